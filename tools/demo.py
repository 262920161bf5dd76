"""Main job of the kit: a simulated Nimbar sensor streams a scene over loopback
multicast, a NimbarClient turns the stream into frames, and every second this
prints frames per second, points per frame, the valid share, the invalid
points by reason and the client's own loss counts (NimbarClient.stats()). Ends
after a few seconds, stops the client cleanly and ends the simulator. Every
frame is also recorded to a Tamsio data log file, which is then played back at
twice the recorded speed.

    python tools/demo.py [--seconds 5] [--scene room] [--loss 0.002] [--recording DIR] [--replay-rate 2]
                         [--group 239.255.42.1] [--port 5678] [--interface 127.0.0.1]
"""
import argparse
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import tamsio_api
from tamsio_cli import source

GROUP = source.DEFAULT_GROUP  # site-local multicast; nothing leaves this machine
PORT = source.DEFAULT_PORT
INTERFACE = source.DEFAULT_INTERFACE  # loopback, where the simulator sends


def find_simulator():
    """The installed nimbar-sim (beside this interpreter or on PATH), else a build's."""
    found = source.find_tool("nimbar-sim")
    if found is None:
        sys.exit("nimbar-sim not found: run `make install` (or `pip install .`) first")
    return found


def make_client(group, port, interface):
    config = tamsio_api.NimbarConfig()
    config.set_bind_addr(f"{group}:{port}")
    config.set_group_addr(group)
    config.set_interface_addr(interface)    # where the simulator sends from
    config.set_keep_invalid_points(True)    # keep invalid points to count them by reason
    config.set_peaks_per_frame(6144)        # the simulator's ramps per frame: lost ramps are counted
    return tamsio_api.NimbarClient(config)


class Tally:
    """What arrived since the last report."""

    def __init__(self):
        self.frames = 0
        self.points = 0
        self.valid = 0
        self.by_reason = {}

    def add(self, frame):
        self.frames += 1
        self.points += frame.n_points
        self.valid += frame.n_valid_points
        reasons = frame.to_structured()["drop_reason"]
        codes, counts = np.unique(reasons[reasons != tamsio_api.DropReason.Valid], return_counts=True)
        for code, count in zip(codes, counts):
            name = tamsio_api.DropReason(code).name
            self.by_reason[name] = self.by_reason.get(name, 0) + int(count)


def loss_since(now, before):
    """The client's loss counts between two stats() readings."""
    return {name: getattr(now, name) - getattr(before, name)
            for name in ("peaks_lost", "ramps_dropped", "backpressure_drops", "frames_skipped")}


# ---- Recording and playback ------------------------------------------------------


class Recording:
    """Records every frame the client hands out and remembers what it recorded."""

    def __init__(self, directory):
        self.directory = Path(directory)
        # A timestamp in the name keeps the runs of a kept directory apart.
        self.recorder = tamsio_api.TamsioRecorder(str(self.directory / "demo.tmso"), timestamp_filename=True)
        self.recorded = []  # (frame_index, n_points) of every frame written
        self.stopped = False

    def add(self, frame):
        if self.stopped:
            return
        status = self.recorder.record_frame(frame)
        if status == tamsio_api.RecordStatus.STOP:
            self.stopped = True
        self.recorded.append((frame.frame_index, frame.n_points))

    def finish(self):
        self.recorder.finalize()
        return sorted(self.directory.glob("demo_*.tmso"))[-1]


def replay(path, rate, recorded):
    """Plays the recording back at `rate` times its own pace and prints what it reads."""
    size_mb = path.stat().st_size / 1_048_576
    print(f"\nRecorded {len(recorded)} frames ({size_mb:.1f} MB) to {path}")
    playback = tamsio_api.TamsioPlayback(rate=rate, filter_points=False)
    playback.open(str(path))
    print(f"Playing it back at {rate:g}x the recorded speed:")
    played, points, first_stamp, last_stamp = [], 0, None, None
    started = time.monotonic()
    for frame in playback:
        played.append((frame.frame_index, frame.n_points))
        points += frame.n_points
        first_stamp = frame.timestamp if first_stamp is None else first_stamp
        last_stamp = frame.timestamp
    took = time.monotonic() - started
    span = (last_stamp - first_stamp) if played else 0.0
    fps = (len(played) - 1) / took if len(played) > 1 and took > 0 else 0.0
    pace = span / took if took > 0 else 0.0
    print(f"  {len(played)} frames, {points} points in {took:.2f} s: {fps:.1f} frames/s, "
          f"{pace:.2f}x the recorded pace ({span:.2f} s of sensor time)")
    same = played == recorded
    print("  every frame matches what the client handed out" if same
          else "  the replay differs from what the client handed out")
    return same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--scene", default="room", choices=["wall", "room", "moving"])
    parser.add_argument("--loss", type=float, default=0.002, help="fraction of peaks datagrams the sensor loses")
    parser.add_argument("--recording", metavar="DIR",
                        help="keep the recording in DIR (default: a temporary directory, removed at the end)")
    parser.add_argument("--replay-rate", type=float, default=2.0, help="playback speed against the recording")
    parser.add_argument("--group", default=GROUP, help=f"multicast group of the stream (default {GROUP})")
    parser.add_argument("--port", type=int, default=PORT, help=f"UDP port of the stream (default {PORT})")
    parser.add_argument("--interface", default=INTERFACE,
                        help=f"local address the simulator sends from and the client joins on (default {INTERFACE})")
    args = parser.parse_args()
    keep = args.recording is not None
    directory = args.recording if keep else tempfile.mkdtemp(prefix="tamsio_demo_")
    recording = Recording(directory)

    client = make_client(args.group, args.port, args.interface)
    client.start()
    simulator = subprocess.Popen(
        [find_simulator(), "--scene", args.scene, "--group", args.group, "--port", str(args.port),
         "--bind", args.interface,
         "--seconds", str(args.seconds + 1.0), "--loss", str(args.loss), "--seed", "7"])
    print(f"nimbar-sim streams the '{args.scene}' scene to {args.group}:{args.port} from {args.interface}; "
          f"NimbarClient running for {args.seconds:g} s\n")
    print(f"{'time':>6} {'fps':>5} {'points/frame':>13} {'valid':>7}  {'peaks lost':>10} {'ramps lost':>10} "
          f"{'frames skipped':>14}  invalid points by reason")

    started = time.monotonic()
    report_at = started + 1.0
    tally, totals = Tally(), Tally()
    last_stats = client.stats()
    try:
        while client.is_running() and time.monotonic() - started < args.seconds:
            # Sleeps until a frame is assembled (or the report is due); Ctrl+C stops the client.
            frame = client.receive_frame(timeout=max(0.0, report_at - time.monotonic()))
            if frame is not None:
                tally.add(frame)
                totals.add(frame)
                recording.add(frame)
            now = time.monotonic()
            if now >= report_at:
                stats = client.stats()
                loss = loss_since(stats, last_stats)
                last_stats = stats
                per_frame = tally.points / tally.frames if tally.frames else 0.0
                share = tally.valid / tally.points if tally.points else 0.0
                reasons = ", ".join(f"{name} {n}" for name, n in sorted(tally.by_reason.items())) or "none"
                print(f"{now - started:5.1f}s {tally.frames:5d} {per_frame:13.0f} {share:7.1%}  "
                      f"{loss['peaks_lost']:10d} {loss['ramps_dropped']:10d} {loss['frames_skipped']:14d}  "
                      f"{reasons}", flush=True)
                tally = Tally()
                report_at += 1.0
    except KeyboardInterrupt:
        pass
    finally:
        client.stop()
        simulator.send_signal(signal.SIGINT)
        try:
            simulator.wait(timeout=5)
        except subprocess.TimeoutExpired:
            simulator.kill()
            simulator.wait()

    stats = client.stats()  # kept by stop: the figures the shutdown summary reports
    share = totals.valid / totals.points if totals.points else 0.0
    print(f"\n{totals.frames} frames, {totals.points} points ({share:.1%} valid); the client counted "
          f"{stats.peaks_lost} peaks datagrams lost, {stats.heartbeats_lost} heartbeats lost, "
          f"{stats.ramps_dropped} ramps dropped, {stats.backpressure_drops} messages dropped for backpressure "
          f"and {stats.frames_skipped} frames skipped; client stopped, simulator ended (its line above counts "
          "the datagrams it lost on purpose).")

    replayed = replay(recording.finish(), args.replay_rate, recording.recorded)
    if not keep:
        shutil.rmtree(directory, ignore_errors=True)
    return 0 if totals.frames > 0 and replayed else 1


if __name__ == "__main__":
    sys.exit(main())
