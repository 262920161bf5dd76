"""Frames per second that `tamsio export --format rosbag2` writes (read, decoded, converted to
PointCloud2 and written to the bag's MCAP file), against the sensor's 10 frames per second: a
recording of the 23,040-point test frame, valid points and all points, median of three runs."""
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time

import tamsio_api
from tamsio_cli import cli

FRAMES = 100
SENSOR_HZ = 10.0


def export(path, out, flags):
    with contextlib.redirect_stdout(io.StringIO()):
        status = cli.main(["export", path, "--format", "rosbag2", "--out", out, "--quiet", "--force", *flags])
    if status != 0:
        sys.exit(f"export failed with status {status}")


def main():
    frame = tamsio_api.create_test_frame(drop_center=True)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "run.tmso")
        with tamsio_api.TamsioRecorder(path, timestamp_filename=False) as recorder:
            for i in range(FRAMES):
                recorder.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + i // 10,
                                                                   timestamp_nanoseconds=(i % 10) * 100_000_000,
                                                                   frame_index=i, drop_center=True))
        for label, flags in (("valid points", []), ("all points (--all)", ["--all"])):
            seconds = []
            for _ in range(3):
                start = time.perf_counter()
                export(path, d, flags)
                seconds.append(time.perf_counter() - start)
            rate = FRAMES / statistics.median(seconds)
            points = frame.n_valid_points if not flags else frame.n_points
            print(f"  rosbag2 export, {label:18} {points:6d} points/frame: {rate:7.1f} frames/s = "
                  f"{rate / SENSOR_HZ:5.1f}x the sensor's {SENSOR_HZ:.0f} Hz (aim 10x)")


if __name__ == "__main__":
    main()
