"""Frames per second the Foxglove sinks take, against the sensor's 10 frames a second.

A recording of the simulator's moving scene (24,576 points a frame) is made first. MCAP:
`tamsio export --format mcap --all` of it (median of the runs), frames per second of wall and of
CPU time. Foxglove server: `tamsio serve` of it as fast as it goes (--rate 0 --loop) with one
WebSocket client subscribed to the points, frames per second the client receives whole, beside
the frames per second the command logged.

    python bench/bench_foxglove.py [--seconds S] [--runs R]
"""
import argparse
import contextlib
import io
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

from tamsio_cli import cli, source

SENSOR_FPS = 10.0
GROUP, PORT, WS_PORT = "239.255.101.250", 49198, 49199
SUBPROTOCOLS = ["foxglove.sdk.v1", "foxglove.websocket.v1"]


def record(path, seconds):
    """The simulator's moving scene at the sensor's pace, recorded to `path`; its frame count."""
    sim = source.find_tool("nimbar-sim")
    if sim is None:
        sys.exit("bench_foxglove: needs the nimbar-sim program (pip install . or make install)")
    sender = subprocess.Popen([sim, "--scene", "moving", "--group", GROUP, "--port", str(PORT), "--seconds",
                               str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            cli.main(["record", path, "--group", GROUP, "--port", str(PORT), "--seconds", str(seconds + 0.5)])
    finally:
        sender.wait()
    return int(re.search(r"recorded (\d+) frames", out.getvalue()).group(1))


def bench_mcap(log, frames, runs, tmp):
    walls, cpus = [], []
    for _ in range(runs):
        wall, cpu = time.perf_counter(), time.process_time()
        with contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["export", log, "--format", "mcap", "--out", tmp, "--all", "--quiet", "--force"])
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)  # with the writer's compression threads
        if status != 0:
            sys.exit(f"bench_foxglove: the MCAP export failed with status {status}")
    size = os.path.getsize(os.path.join(tmp, "frames.mcap"))
    wall_fps, cpu_fps = frames / statistics.median(walls), frames / statistics.median(cpus)
    print(f"  MCAP export ({frames} frames, median of {runs}): {wall_fps:6.1f} frames/s wall "
          f"({wall_fps / SENSOR_FPS:5.1f}x the sensor), {cpu_fps:6.1f} frames/s of CPU time "
          f"({cpu_fps / SENSOR_FPS:5.1f}x); {size / frames / 1e3:.0f} kB a frame")


def bench_server(log, seconds):
    from websockets.sync.client import connect

    serve = subprocess.Popen(cli_command() + ["serve", log, "--rate", "0", "--loop", "--ws-port", str(WS_PORT),
                                              "--seconds", str(seconds + 5)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = re.search(r" on (ws://\S+): ", serve.stdout.readline()).group(1)
        received, first, last = 0, None, None
        with connect(url, subprotocols=SUBPROTOCOLS, max_size=None, open_timeout=20) as ws:
            channels = {}
            while "/nimbar/points" not in channels:
                message = ws.recv(timeout=20)
                if isinstance(message, str) and json.loads(message)["op"] == "advertise":
                    channels.update({c["topic"]: c["id"] for c in json.loads(message)["channels"]})
            ws.send(json.dumps({"op": "subscribe", "subscriptions": [{"id": 1, "channelId": channels["/nimbar/points"]}]}))
            while first is None or time.perf_counter() - first < seconds:
                message = ws.recv(timeout=20)
                if isinstance(message, bytes):
                    last = time.perf_counter()
                    if first is None:
                        first = last
                    else:
                        received += 1
        out, _ = serve.communicate(timeout=60)
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.wait()
    served = re.search(r"served (\d+) frames in ([\d.]+) s", out)
    logged = int(served.group(1)) / float(served.group(2))
    fps = received / (last - first)
    print(f"  Foxglove server, one client subscribed to the points: {fps:6.1f} frames/s received whole "
          f"({fps / SENSOR_FPS:5.1f}x the sensor); the command logged {logged:6.1f} frames/s")


def cli_command():
    here = os.path.dirname(sys.executable)
    tamsio = os.path.join(here, "tamsio")
    return [tamsio] if os.path.exists(tamsio) else [sys.executable, "-m", "tamsio_cli"]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=5.0, help="of the simulator's recording and of the server run")
    p.add_argument("--runs", type=int, default=3, help="MCAP exports, of which the median counts")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "frames.tmso")
        frames = record(log, args.seconds)
        bench_mcap(log, frames, args.runs, tmp)
        bench_server(log, args.seconds)


if __name__ == "__main__":
    main()
