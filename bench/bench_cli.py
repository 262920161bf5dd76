"""The `tamsio` command's heavy paths, each against a baseline of the same run.

Export: a recording of 23,040-point test frames exported to every format whose
library is installed (all points), as bytes written per second against writing
the same number of bytes raw to a file. Capture: `tamsio capture` beside
`nimbar-sim` at 1x, 4x and 8x the sensor's rate, datagrams written against
datagrams sent.

    python bench/bench_cli.py [--frames N] [--seconds S]
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import tamsio_api
from tamsio_cli import cli, export as exporters

GROUP = "239.255.45.8"
PORT = 47460


def record(path, frames):
    with tamsio_api.TamsioRecorder(path, timestamp_filename=False) as recorder:
        for i in range(frames):
            recorder.record_frame(tamsio_api.create_test_frame(frame_index=i))


def folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))


def raw_write_seconds(size, folder):
    block = os.urandom(1 << 20)
    path = os.path.join(folder, "raw.bin")
    start = time.perf_counter()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
    seconds = time.perf_counter() - start
    os.remove(path)
    return seconds


def bench_export(frames):
    print(f"  export of {frames} frames of 23,040 points (all points), against a raw write of the same bytes:")
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "frames.tmso")
        record(log, frames)
        for fmt in exporters.FORMATS:
            try:
                exporters.require(fmt)
            except Exception as e:  # the format's library is not installed
                print(f"    {fmt:8} skipped: {e}")
                continue
            out = os.path.join(tmp, fmt)
            os.mkdir(out)
            start = time.perf_counter()
            status = cli.main(["export", log, "--format", fmt, "--out", out, "--all", "--quiet"])
            seconds = time.perf_counter() - start
            if status != 0:
                print(f"    {fmt:8} failed with status {status}")
                continue
            size = folder_bytes(out)
            raw = raw_write_seconds(size, tmp)
            print(f"    {fmt:8} {size / 1e6:8.1f} MB in {seconds:6.2f} s = {size / seconds / 1e6:7.1f} MB/s, "
                  f"{raw / seconds:5.3f}x the raw write ({size / raw / 1e6:.0f} MB/s)")
            shutil.rmtree(out)


def pcap_records(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return 0
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    count, offset = 0, 24
    while offset + 16 <= len(data):
        captured = struct.unpack_from(endian + "I", data, offset + 8)[0]
        offset += 16 + captured
        count += 1
    return count


def bench_capture(seconds):
    print(f"  capture over {seconds:.0f} s, datagrams written against datagrams sent:")
    sim = shutil.which("nimbar-sim")
    with tempfile.TemporaryDirectory() as tmp:
        for rate in (1, 4, 8):
            out = os.path.join(tmp, f"capture_{rate}.pcap")
            capture = subprocess.Popen([sys.executable, "-m", "tamsio_cli", "capture", out, "--group", GROUP,
                                        "--port", str(PORT + rate), "--idle", "1.5"],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            time.sleep(0.5)
            sent = subprocess.run([sim, "--scene", "room", "--rate", str(rate), "--seconds", str(seconds),
                                   "--group", GROUP, "--port", str(PORT + rate), "--bind", "127.0.0.1"],
                                  check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
            capture.wait(timeout=seconds + 30)
            match = re.search(r"sent (\d+) datagrams", sent)
            total = int(match.group(1)) if match else 0
            written = pcap_records(out)
            print(f"    {rate}x: {written} of {total} written ({written / total if total else 0:.4f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    bench_export(args.frames)
    bench_capture(args.seconds)


if __name__ == "__main__":
    main()
