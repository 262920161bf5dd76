"""The `tamsio` command's heavy paths, each against a baseline of the same run.

Export: a recording of 23,040-point test frames exported to every format whose
library is installed (all points), against the same data written by the
format's library: CSV against pyarrow.csv writing the same columns, Parquet
against pyarrow with the float columns plain-encoded, PLY, PCD, LAS and MCAP
against reading the frames and writing them with plyfile, NumPy, laspy and
foxglove-sdk; beside it,
the bytes written against writing as many bytes raw to a file. Capture:
`tamsio capture` beside `nimbar-sim` at 1x, 4x and 8x the sensor's rate,
datagrams written against datagrams sent.

    python bench/bench_cli.py [--frames N] [--runs R] [--seconds S] [--only export|capture]
"""
import argparse
import contextlib
import io
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import tamsio_api
from tamsio_api.parquet_frames import PARQUET_DICTIONARY
from tamsio_api.export import FORMATS, require
from tamsio_api.export.columns import FIELDS
from tamsio_api.export.mcap import MCAP_ZSTD_LEVEL
from tamsio_api.export.pcd import PCD_TYPES
from tamsio_api.export.ply import PLY_TYPES
from tamsio_cli import cli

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


def clear(folder):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


def timed(work):
    """(wall seconds, CPU seconds of this process) of work()."""
    wall, cpu = time.perf_counter(), time.process_time()
    work()
    return time.perf_counter() - wall, time.process_time() - cpu


def read_frames(log):
    playback = tamsio_api.TamsioPlayback(filter_points=False)
    playback.open(log)
    return list(playback)


# ---- the baselines: the same data through the format's library alone ----------------------------


def arrow_tables(log):
    """The columns the CSV and Parquet exports write, one pyarrow table per frame (built untimed)."""
    import pyarrow as pa

    tables = []
    for frame in read_frames(log):
        points = frame.to_structured()
        n = len(points)
        columns = {"frame_index": pa.array(np.full(n, frame.frame_index, dtype=np.uint64)),
                   "timestamp_ns": pa.array(np.full(n, frame.timestamp_ns, dtype=np.int64))}
        for name, kind in FIELDS:
            columns[name] = pa.array(points[name].astype(kind))
        tables.append(pa.table(columns))
    return tables


def pyarrow_csv(tables, out):
    import pyarrow.csv as pa_csv

    with pa_csv.CSVWriter(os.path.join(out, "base.csv"), tables[0].schema) as writer:
        for table in tables:
            writer.write_table(table)


def parquet_tables(log):
    """The tables of arrow_tables with the Parquet export's timestamp column."""
    import pyarrow as pa

    tables = arrow_tables(log)
    schema = tables[0].schema.set(1, pa.field("timestamp", pa.timestamp("ns", tz="UTC")))
    return [table.rename_columns(schema.names).cast(schema) for table in tables]


def pyarrow_parquet(tables, out):
    import pyarrow.parquet as pq

    # A row group per frame, dictionary encoding for the export's columns: the integers that repeat.
    schema = tables[0].schema
    with pq.ParquetWriter(os.path.join(out, "base.parquet"), schema,
                          use_dictionary=PARQUET_DICTIONARY) as writer:
        for table in tables:
            writer.write_table(table, row_group_size=max(len(table), 1))


def packed(points, types):
    """The export's fields of `points`, packed in the types given."""
    table = np.empty(len(points), dtype=[(name, types[kind]) for name, kind in FIELDS])
    for name, _ in FIELDS:
        table[name] = points[name]
    return table


def read_and_write_ply(log, out):
    """plyfile's write (NumPy's when plyfile is missing) of the frames read from `log`."""
    try:
        import plyfile
    except ImportError:
        plyfile = None
    types = {kind: PLY_TYPES[kind][1] for kind in PLY_TYPES}
    for frame in read_frames(log):
        table = packed(frame.to_structured(), types)
        path = os.path.join(out, f"{frame.frame_index}.ply")
        if plyfile is not None:
            plyfile.PlyData([plyfile.PlyElement.describe(table, "vertex")], byte_order="<").write(path)
        else:
            write_numpy(path, b"ply\n...\nend_header\n", table)


def write_numpy(path, header, table):
    with open(path, "wb") as f:
        f.write(header)
        table.tofile(f)


def read_and_write_pcd(log, out):
    """NumPy's write of the frames read from `log`, after a PCD header."""
    types = {kind: kind for kind in PCD_TYPES}
    for frame in read_frames(log):
        table = packed(frame.to_structured(), types)
        write_numpy(os.path.join(out, f"{frame.frame_index}.pcd"), b"# .PCD v0.7\n...\nDATA binary\n", table)


def read_and_write_las(log, out):
    """laspy's write of the frames read from `log`: the same point format, dimensions and extra
    dimensions as the export."""
    import laspy

    for frame in read_frames(log):
        points = frame.to_structured()
        header = laspy.LasHeader(point_format=6, version="1.4")
        header.scales = np.array([0.0001, 0.0001, 0.0001])
        header.offsets = np.zeros(3)
        header.add_extra_dims([laspy.ExtraBytesParams(name=name, type=np.dtype(kind))
                               for name, kind in FIELDS[3:]])
        las = laspy.LasData(header)
        las.x, las.y, las.z = points["x"], points["y"], points["z"]
        las.gps_time = points["nanosecs_since_frame"] * 1e-9
        las.intensity = np.zeros(len(points), dtype=np.uint16)
        las.return_number = np.ones(len(points), dtype=np.uint8)
        las.number_of_returns = np.ones(len(points), dtype=np.uint8)
        for name, kind in FIELDS[3:]:
            las[name] = points[name].astype(kind)
        with open(os.path.join(out, f"{frame.frame_index}.las"), "wb") as f:
            las.write(f)


def read_and_write_mcap(log, out):
    """foxglove-sdk's write of one PointCloud of every frame read from `log`, its points as
    to_structured() gives them, into an MCAP file compressed as the export's."""
    import foxglove
    from foxglove.channels import PointCloudChannel
    from foxglove.mcap import MCAPCompression, MCAPWriteOptions
    from foxglove.messages import PackedElementField, PackedElementFieldNumericType, PointCloud, Timestamp

    kinds = {"<f4": PackedElementFieldNumericType.Float32, "<i4": PackedElementFieldNumericType.Int32,
             "<u4": PackedElementFieldNumericType.Uint32, "<u2": PackedElementFieldNumericType.Uint16}
    context = foxglove.Context()
    options = MCAPWriteOptions(compression=MCAPCompression.Zstd, compression_level=MCAP_ZSTD_LEVEL)
    with foxglove.open_mcap(os.path.join(out, "frames.mcap"), context=context, writer_options=options):
        channel = PointCloudChannel("/points", context=context)
        for frame in read_frames(log):
            points = frame.to_structured()
            fields = [PackedElementField(name=n, offset=points.dtype.fields[n][1],
                                         type=kinds[points.dtype.fields[n][0].str]) for n in points.dtype.names]
            ns = frame.timestamp_ns
            channel.log(PointCloud(timestamp=Timestamp(ns // 10**9, ns % 10**9), frame_id="sensor", fields=fields,
                                   point_stride=points.dtype.itemsize, data=points.tobytes()), log_time=ns)


BASELINES = {
    "csv": ("pyarrow.csv writing the same columns", pyarrow_csv, arrow_tables),
    "parquet": ("pyarrow with the same encodings", pyarrow_parquet, parquet_tables),
    "ply": ("reading the frames + plyfile's write", read_and_write_ply, None),
    "pcd": ("reading the frames + NumPy's write", read_and_write_pcd, None),
    "las": ("reading the frames + laspy's write", read_and_write_las, None),
    "mcap": ("reading the frames + foxglove-sdk's write", read_and_write_mcap, None),
}


def bench_export(frames, runs):
    print(f"  export of {frames} frames of 23,040 points (all points), median of {runs}, against the same data")
    print("  written by the format's library (CPU time; wall time and the raw write of the same bytes beside):")
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "frames.tmso")
        record(log, frames)
        for fmt in FORMATS:
            if fmt not in BASELINES:  # measured by a benchmark of its own (rosbag2: bench_rosbag2.py)
                print(f"    {fmt:8} skipped: measured by its own benchmark")
                continue
            try:
                require(fmt)
                if fmt in ("csv", "parquet"):
                    import pyarrow  # noqa: F401  (the baseline's library)
            except Exception as e:  # the format's library is not installed
                print(f"    {fmt:8} skipped: {e}")
                continue
            label, baseline, prepare = BASELINES[fmt]
            base_args = (prepare(log),) if prepare else (log,)  # in memory before the clock starts
            out = os.path.join(tmp, fmt)
            os.mkdir(out)
            failed = None

            def export():
                nonlocal failed
                with contextlib.redirect_stdout(io.StringIO()):  # the summary line
                    status = cli.main(["export", log, "--format", fmt, "--out", out, "--all", "--quiet", "--force"])
                if status != 0:
                    failed = status

            # CSV and Parquet also against reading the frames and building the tables, then the same write.
            reading = (lambda: baseline(prepare(log), out)) if prepare else None
            timings = {"ours": [], "theirs": [], "reading": []}
            for _ in range(runs):
                clear(out)
                timings["ours"].append(timed(export))
                size = folder_bytes(out)
                clear(out)
                timings["theirs"].append(timed(lambda: baseline(*base_args, out)))
                if reading:
                    clear(out)
                    timings["reading"].append(timed(reading))
            if failed is not None:
                print(f"    {fmt:8} failed with status {failed}")
                continue
            clear(out)
            raw = raw_write_seconds(size, tmp)
            wall, cpu = (statistics.median(t[i] for t in timings["ours"]) for i in (0, 1))
            base_wall, base_cpu = (statistics.median(t[i] for t in timings["theirs"]) for i in (0, 1))
            print(f"    {fmt:8} {cpu:6.2f} s CPU against {base_cpu:6.2f} s, {label}: {cpu / base_cpu:5.2f}x "
                  f"(wall {wall:5.2f} s against {base_wall:5.2f} s: {wall / base_wall:5.2f}x); "
                  f"{size / 1e6:6.1f} MB, {raw / wall:5.3f}x the raw write")
            if reading:
                read_cpu = statistics.median(t[1] for t in timings["reading"])
                print(f"    {'':8} {cpu:6.2f} s CPU against {read_cpu:6.2f} s, reading the frames + the same write: "
                      f"{cpu / read_cpu:5.2f}x")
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
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--only", choices=("export", "capture"))
    args = parser.parse_args()
    if args.only != "capture":
        bench_export(args.frames, args.runs)
    if args.only != "export":
        bench_capture(args.seconds)


if __name__ == "__main__":
    main()
