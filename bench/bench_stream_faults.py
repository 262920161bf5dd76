"""The sensor client with its default configuration against the simulator's
network faults: frames per run, points per frame and the client's loss counts,
each row beside the fault-free row of the same run. With --soak, one long run
with every fault at once, reporting frames per second and the resident size
as it goes.

    python bench/bench_stream_faults.py [--seconds 4] [--rate 1]
    python bench/bench_stream_faults.py --soak --seconds 600 --rate 2
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import tamsio_api

GROUP = "239.255.42.7"  # site-local multicast on loopback; nothing leaves this machine
FIRST_PORT = 47860

ROWS = [
    ("none", [], None),
    ("--loss 0.001", ["--loss", "0.001"], None),
    ("--duplicate 0.001", ["--duplicate", "0.001"], None),
    ("--reorder 0.001", ["--reorder", "0.001"], None),
    ("--reorder 0.001, peaks_per_frame 6144", ["--reorder", "0.001"], 6144),
    ("--reorder 0.01 --reorder-distance 8 --reorder-across-heartbeats",
     ["--reorder", "0.01", "--reorder-distance", "8", "--reorder-across-heartbeats"], None),
    ("the same, peaks_per_frame 6144",
     ["--reorder", "0.01", "--reorder-distance", "8", "--reorder-across-heartbeats"], 6144),
]
ALL_FAULTS = ["--loss", "0.001", "--duplicate", "0.001", "--reorder", "0.001", "--corrupt", "0.001",
              "--truncate", "0.001", "--reorder-distance", "4", "--reorder-across-heartbeats"]


def simulator():
    beside = Path(sys.executable).parent / "nimbar-sim"
    found = str(beside) if beside.exists() else shutil.which("nimbar-sim")
    if not found:
        sys.exit("nimbar-sim not found: run `make install` first")
    return found


def client(port, peaks_per_frame):
    config = tamsio_api.NimbarConfig()
    config.set_bind_addr(f"{GROUP}:{port}")
    config.set_group_addr(GROUP)
    config.set_interface_addr("127.0.0.1")
    if peaks_per_frame:
        config.set_peaks_per_frame(peaks_per_frame)
    return tamsio_api.NimbarClient(config)


def resident_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run(port, faults, peaks_per_frame, seconds, rate, report_every=None):
    c = client(port, peaks_per_frame)
    c.start()
    sim = subprocess.Popen([simulator(), "--group", GROUP, "--port", str(port), "--bind", "127.0.0.1",
                            "--scene", "room", "--seconds", str(seconds), "--rate", str(rate), *faults],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sizes = []
    began = last_report = time.monotonic()
    frames_at_report = 0
    while sim.poll() is None:
        frame = c.try_receive_frame()
        if frame is not None:
            sizes.append(frame.n_points)
            continue
        now = time.monotonic()
        if report_every and now - last_report >= report_every:
            fps = (len(sizes) - frames_at_report) / (now - last_report)
            print(f"  {now - began:6.0f} s  {fps:6.1f} frames/s  resident {resident_mb():6.1f} MB", flush=True)
            last_report, frames_at_report = now, len(sizes)
        time.sleep(0.0005)
    time.sleep(0.3)
    while (frame := c.try_receive_frame()) is not None:
        sizes.append(frame.n_points)
    c.stop()
    stats = c.stats()
    out = sim.stdout.read()
    sim_faults = re.search(r"faults: (\d+) lost, \d+ heartbeats lost, (\d+) duplicated, (\d+) reordered", out)
    return sizes, stats, sim_faults.groups() if sim_faults else ("?", "?", "?")


def table(seconds, rate):
    print(f"Default client configuration, room scene, {seconds:g} s at {rate:g}x the sensor's rate, polling caller")
    print(f"{'simulator faults':66} {'frames':>6} {'median pts':>10} {'peaks_lost':>10} {'sim lost':>8} "
          f"{'reordered':>9} {'sim reord':>9} {'ramps_dropped':>13} {'ramps_late':>10}")
    for i, (name, faults, ppf) in enumerate(ROWS):
        sizes, s, (lost, _dup, reordered) = run(FIRST_PORT + i, faults, ppf, seconds, rate)
        median = int(statistics.median(sizes)) if sizes else 0
        print(f"{name:66} {len(sizes):6d} {median:10,d} {s.peaks_lost:10d} {lost:>8} {s.peaks_reordered:9d} "
              f"{reordered:>9} {s.ramps_dropped:13d} {s.ramps_late:10d}", flush=True)


def soak(seconds, rate):
    print(f"Soak: {seconds:g} s at {rate:g}x, every fault at 0.1% ({' '.join(ALL_FAULTS)})")
    start_mb = resident_mb()
    sizes, s, (lost, dup, reordered) = run(FIRST_PORT + 20, ALL_FAULTS, None, seconds, rate, report_every=30)
    print(f"frames {len(sizes)} ({len(sizes) / seconds:.1f}/s), median points {int(statistics.median(sizes)):,d}, "
          f"resident {start_mb:.1f} -> {resident_mb():.1f} MB")
    print(f"peaks_lost {s.peaks_lost} (simulator lost {lost}), peaks_duplicated {s.peaks_duplicated} "
          f"(simulator {dup}), peaks_reordered {s.peaks_reordered} (simulator {reordered}), undecodable "
          f"{s.undecodable}, ramps_late {s.ramps_late}, frames_skipped {s.frames_skipped}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--rate", type=float, default=1.0)
    parser.add_argument("--soak", action="store_true")
    args = parser.parse_args()
    if not (0 < args.seconds <= 86400 and 0 < args.rate <= 16):
        parser.error("--seconds must be within (0, 86400] and --rate within (0, 16]")
    if args.soak:
        soak(args.seconds, args.rate)
    else:
        table(args.seconds, args.rate)


if __name__ == "__main__":
    main()
