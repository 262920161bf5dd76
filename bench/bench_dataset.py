"""Many recordings to Parquet on local Dask workers, against the export of one process.

8 recordings of 50 frames of the 23,040-point test frame (all points) become a Hive-partitioned
Parquet dataset with tamsio_api.dataset.to_parquet_dataset on a running local cluster made by
tamsio_api.dataset.local_cluster, of 2 worker processes and of 1; the baseline is `tamsio export
--format parquet` of the same files in this one process. The host's speed drifts from minute to
minute, so each cluster's runs alternate with serial exports: each round times one serial export,
then one dataset run, and its ratio compares the two. Printed: the median seconds of each and the
median of the rounds' ratios: the speed-up of 2 workers over the serial export (aim >= 1.6x) and the
rate of the single worker against the serial export (aim >= 0.8x); beside them the same files
exported by two processes of a plain process pool, half each (what two processes gain on this host
at most), a plain LocalCluster of 2 workers (Dask's own worker settings), `tamsio export --workers
2` end to end, its cluster's start included, and the load of the machine.

    python bench/bench_dataset.py [--recordings N] [--frames N] [--runs R]
"""
import argparse
import contextlib
import io
import logging
import os
import shutil
import statistics
import sys
import tempfile
import time

import tamsio_api
from tamsio_api import dataset
from tamsio_cli import cli


def record(path, frames, first_second):
    with tamsio_api.TamsioRecorder(path, timestamp_filename=False) as recorder:
        for i in range(frames):
            recorder.record_frame(tamsio_api.create_test_frame(timestamp_seconds=first_second + i, frame_index=i))


def timed(run, runs, out):
    """Median seconds of `runs` calls of run(out), `out` emptied before each."""
    seconds = []
    for _ in range(runs):
        shutil.rmtree(out, ignore_errors=True)
        start = time.perf_counter()
        run(out)
        seconds.append(time.perf_counter() - start)
    shutil.rmtree(out, ignore_errors=True)
    return statistics.median(seconds)


def tamsio(*args):
    with contextlib.redirect_stdout(io.StringIO()):
        status = cli.main([str(a) for a in args])
    if status != 0:
        sys.exit(f"tamsio {' '.join(map(str, args))}: status {status}")


def serial_export(files, out):
    tamsio("export", *files, "--format", "parquet", "--all", "--quiet", "--out", out)


def export_half(job):
    """Runs in a pool process: the serial export of some of the files."""
    files, out = job
    serial_export(files, out)


def rounds_of(run, files, runs, out):
    """(median serial seconds, median seconds of `run`, median of the rounds' serial/run ratios)."""
    rounds = [(timed(lambda o: serial_export(files, o), 1, out), timed(run, 1, out)) for _ in range(runs)]
    return (statistics.median(s for s, _ in rounds), statistics.median(d for _, d in rounds),
            statistics.median(s / d for s, d in rounds))


def on_two_processes(files, runs, out):
    """rounds_of two already started pool processes, each exporting half the files: the most that two
    processes of this host give, without Dask."""
    import multiprocessing

    def run(o):
        os.makedirs(o)
        pool.map(export_half, [(files[0::2], o), (files[1::2], o)], chunksize=1)

    with multiprocessing.get_context("spawn").Pool(2) as pool:
        timed(run, 1, out)
        return rounds_of(run, files, runs, out)


def on_cluster(workers, files, runs, out, plain=False):
    """(median serial seconds, median dataset seconds, median of the rounds' serial/dataset ratios)
    on a running local cluster of `workers` processes (dataset.local_cluster's, or with `plain` a
    LocalCluster with Dask's own worker settings), one warm-up run first."""
    from distributed import Client, LocalCluster

    def run(o):
        dataset.to_parquet_dataset(files, o, valid_only=False)

    make = LocalCluster if plain else dataset.local_cluster
    with make(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None,
              silence_logs=logging.ERROR) as cluster, Client(cluster):
        timed(run, 1, out)
        return rounds_of(run, files, runs, out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--recordings", type=int, default=8)
    p.add_argument("--frames", type=int, default=50)
    p.add_argument("--runs", type=int, default=7)
    args = p.parse_args()
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="bench_dataset_") as folder:
        files = [os.path.join(folder, f"run{k}.tmso") for k in range(args.recordings)]
        for k, path in enumerate(files):
            record(path, args.frames, 1_700_000_000 + 1000 * k)
        out = os.path.join(folder, "out")
        serial_export(files, out)  # the first run's imports are not timed
        shutil.rmtree(out)
        serial_pool, pool, pool_speedup = on_two_processes(files, args.runs, out)
        serial2, two, speedup = on_cluster(2, files, args.runs, out)
        serial1, one, rate = on_cluster(1, files, args.runs, out)
        command = timed(lambda o: tamsio("export", *files, "--format", "parquet", "--all", "--quiet", "--workers", "2",
                                         "--out", o), 1, out)
        # Last: Dask's nanny leaves its MALLOC_TRIM_THRESHOLD_ in this process's environment, where
        # every later worker would inherit it.
        serial_plain, plain, plain_speedup = on_cluster(2, files, args.runs, out, plain=True)
    frames = args.recordings * args.frames
    print(f"  {args.recordings} recordings x {args.frames} frames, load {load:.1f} (1 min) before the run, "
          f"{os.cpu_count()} cores")
    print(f"  {args.runs} rounds each; a round is one serial export (one process) and one dataset run")
    print(f"  two pool processes, half each     {pool:6.2f} s  {frames / pool:6.1f} frames/s: "
          f"{pool_speedup:.2f}x the serial export (this host's ceiling for two; serial {serial_pool:.2f} s)")
    print(f"  dataset, 2 local workers           {two:6.2f} s  {frames / two:6.1f} frames/s: "
          f"{speedup:.2f}x the serial export (aim 1.6x; serial {serial2:.2f} s)")
    print(f"  dataset, 1 local worker            {one:6.2f} s  {frames / one:6.1f} frames/s: "
          f"{rate:.2f}x the serial export per worker (aim 0.8x; serial {serial1:.2f} s)")
    print(f"  dataset, 2 plain LocalCluster workers {plain:6.2f} s  {frames / plain:6.1f} frames/s: "
          f"{plain_speedup:.2f}x the serial export (serial {serial_plain:.2f} s)")
    print(f"  tamsio export --workers 2          {command:6.2f} s  (its local cluster's start included, one run)")


if __name__ == "__main__":
    main()
