"""Many recordings as one table on Dask: read_frames() gives a dask DataFrame of every point of
every frame, and to_parquet_dataset() writes the same rows as a Hive-partitioned Parquet dataset
(recording=NAME/part-NNNN.parquet) that DuckDB, Spark, pyarrow and pandas read as one table.

Both run on whatever Dask scheduler is current: a cluster once a `distributed.Client("tcp://...")`
(or a LocalCluster's) is made, else to_parquet_dataset uses local processes and a read_frames
DataFrame computes where Dask's own default puts it (`.compute(scheduler="processes")` for local
processes). Each partition is read on a worker by the kit's own reader (TamsioPlayback), so
workers decode natively and the client only walks the record headers (RecordIndex) to plan the
partitions: one per file, or one per `frames_per_partition` frames (each such partition starts
reading at its own first record).

A recording is the files of one recorder run: `run.000.tmso`, `run.001.tmso`, ... (the recorder's
split files, in file order) are the recording "run"; any other file is a recording of its own,
named by its file name without the extension. A file damaged before its tail fails the job with
the file's name; a file cut short at its tail (a recorder stopped mid-write) is used up to its
last complete record, with one warning (DatasetWarning) when the job is planned.

Columns: `recording` (categorical), `frame_index` (uint64), `timestamp` (the frame time,
timestamp[ns, UTC]), then the point fields of tamsio_api.parquet_frames.FIELDS, as the `tamsio
export --format parquet` files have them. The DataFrame's index is `timestamp_ns`, the frame time as
exact integer nanoseconds since the Unix epoch; its divisions are known when the partitions' frame
times (as the record headers give them) rise through the whole list, unknown otherwise; with known
divisions, a frame whose own time is not its record header's fails the job naming the file. Needs
dask[dataframe] (and pyarrow for to_parquet_dataset): pip install 'tamsio_api[dataset]'.
"""
import contextlib
import os
import re
import shutil
import urllib.parse
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tamsio_api.cluster import local_cluster
from tamsio_api.parquet_frames import FIELDS, INT64_RANGE, ParquetFile, point_table
from tamsio_api.recording import Recording

__all__ = ["read_frames", "to_parquet_dataset", "local_cluster", "recording_name", "DatasetWarning"]

# The split files of one recording: NAME.000.tmso, NAME.001.tmso, ...
SPLIT_FILE = re.compile(r"^(?P<name>.+)\.(?P<part>\d{3})$")


class DatasetWarning(UserWarning):
    """A file used only in part: cut short at its tail."""


def recording_name(path):
    """The recording a file belongs to: its name without the extension and, for a recorder's split
    file (NAME.000.tmso), without the part number."""
    stem = Path(path).stem
    m = SPLIT_FILE.match(stem)
    return m.group("name") if m else stem


@dataclass(frozen=True)
class Part:
    """The frames of records `start` to `stop` (exclusive) of one file: one partition."""
    recording: str
    path: str
    start: int
    stop: int
    number: int  # within the recording, from 0
    first_ns: int  # frame times (index timestamps) of the part's first and last frame
    last_ns: int
    rising: bool  # frame times never fall inside the part
    versions: tuple  # message version text of each record from start to stop
    record_ns: tuple  # each record's time from start to stop, as its header gives it


def _checked(path):
    """The file as a Recording (DataLogError, an OSError, naming the file when it cannot be read
    past its start), with a DatasetWarning when it is cut short at its tail."""
    recording = Recording(path, warn_cut=False)
    if recording.cut_short:
        warnings.warn(f"{path}: cut short after {len(recording.index)} complete records ({recording.cut_short}); "
                      "using the complete frames", DatasetWarning, stacklevel=4)
    return recording


def _paths(paths):
    """A path, a folder (its *.tmso files) or an iterable of them, as a list of file paths."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out = []
    for p in paths:
        p = Path(p)
        if p.is_dir():
            out.extend(sorted(str(f) for f in p.glob("*.tmso")))
        elif not p.exists():
            raise FileNotFoundError(f"{p}: no such file")
        else:
            out.append(str(p))
    if not out:
        raise ValueError("no data log files given")
    return out


def recordings(paths):
    """{recording name: [file paths in file order]} of the given files (see recording_name). Two
    files of the same name in different folders are refused: they would be one recording."""
    groups = {}
    seen = {}  # the file each path leads to (links followed): its frames are read once
    for path in _paths(paths):
        real = os.path.realpath(path)
        if real in seen:
            same = "" if seen[real] == path else f" (as {seen[real]})"
            raise ValueError(f"{path}: given twice{same}")
        seen[real] = path
        groups.setdefault(recording_name(path), []).append(path)
    for name, files in groups.items():
        folders = {str(Path(f).resolve().parent) for f in files}
        if len(folders) > 1:
            raise ValueError(f"recording {name!r} is in more than one folder: {', '.join(sorted(folders))}")
        groups[name] = sorted(files, key=lambda f: Path(f).name)
    return groups


def plan(paths, frames_per_partition=None):
    """The partitions of the frames of `paths`, recordings in name order, each recording's files in
    file order: one per file, or one per `frames_per_partition` frames of a file."""
    if frames_per_partition is not None and (isinstance(frames_per_partition, bool) or
                                             not isinstance(frames_per_partition, int) or frames_per_partition < 1):
        raise ValueError(f"frames_per_partition {frames_per_partition!r}: not a whole number above 0")
    parts = []
    for name, files in sorted(recordings(paths).items()):
        number = 0
        for path in files:
            recording = _checked(path)
            index = recording.index
            records = index.records
            frames = recording.frames_at
            if len(frames) == 0:
                continue
            times = [int(s) * 1_000_000_000 + int(ns)
                     for s, ns in zip(records["timestamp_seconds"], records["timestamp_nanoseconds"])]
            step = frames_per_partition or len(frames)
            for k in range(0, len(frames), step):
                chunk = frames[k:k + step]
                start = int(chunk[0]) if k else 0
                # The last part ends after the file's last frame record: what follows it yields no frame,
                # and a record cut short there is the tail the warning names, not damage.
                stop = int(frames[k + step]) if k + step < len(frames) else int(frames[-1]) + 1
                chunk_times = [times[i] for i in chunk]
                parts.append(Part(name, path, start, stop, number, min(chunk_times), max(chunk_times),
                                  all(a <= b for a, b in zip(chunk_times, chunk_times[1:])),
                                  tuple(index.version_text(int(v)) for v in records["message_version"][start:stop]),
                                  tuple(times[start:stop])))
                number += 1
    if not parts:
        raise ValueError("the files hold no frames")
    return parts


def divisions(parts):
    """The index divisions of `parts`: known when each part's times rise and every part ends before the
    next begins, else unknown (None for each)."""
    known = all(p.rising for p in parts) and all(a.last_ns < b.first_ns for a, b in zip(parts, parts[1:]))
    if not known:
        return (None,) * (len(parts) + 1)
    return tuple(p.first_ns for p in parts) + (parts[-1].last_ns,)


def part_frames(part):
    """(record number, frame) of each frame of `part`, read by TamsioPlayback from the part's first
    record on; DataLogError (an OSError) naming the file and record when one cannot be read."""
    recording = Recording(part.path, warn_cut=False)
    at = recording.frames_at
    yield from recording.records(positions=at[(at >= part.start) & (at < part.stop)])


def _frame_ns(part, frame):
    t = frame.timestamp_ns
    if not INT64_RANGE[0] <= t < INT64_RANGE[1]:
        raise ValueError(f"{part.path}: frame {frame.frame_index}: time {frame.timestamp:.0f} s is beyond the years "
                         "1677 to 2262 that a timestamp[ns] holds")
    return t


def read_part(part, names, valid_only, known_divisions=False):
    """The rows of one part as a pandas DataFrame (see the module's columns); `names` are the
    categories of the recording column. With `known_divisions` (planned from the record headers'
    times), a frame whose own time is not its record's fails naming the file: the divisions would
    not hold its rows."""
    tables, frame_indices, times = [], [], []
    for record, frame in part_frames(part):
        ns = _frame_ns(part, frame)
        if known_divisions and ns != part.record_ns[record - part.start]:
            raise ValueError(f"{part.path}: frame record {record}: the frame's time {ns} ns is not its record's time "
                             f"{part.record_ns[record - part.start]} ns")
        table = point_table(frame, valid_only)
        tables.append(table)
        frame_indices.append(np.full(len(table), frame.frame_index, dtype=np.uint64))
        times.append(np.full(len(table), ns, dtype=np.int64))
    return _table(tables, frame_indices, times, names.index(part.recording), names)


def _table(tables, frame_indices, times, code, names):
    import pandas as pd

    def joined(arrays, dtype):
        return np.concatenate(arrays) if arrays else np.empty(0, dtype=dtype)

    ns = joined(times, np.int64)
    columns = {
        "recording": pd.Categorical.from_codes(np.full(len(ns), code, dtype=np.int32), categories=names),
        "frame_index": joined(frame_indices, np.uint64),
        "timestamp": pd.to_datetime(ns, unit="ns", utc=True),
    }
    for name, kind in FIELDS:
        columns[name] = joined([t[name] for t in tables], np.dtype(kind))
    return pd.DataFrame(columns, index=pd.Index(ns, name="timestamp_ns"))


def read_frames(paths, *, frames_per_partition=None, valid_only=True):
    """Every point of every frame of `paths` (data log files, folders of them, or one of either) as a
    dask DataFrame, one partition per file or per `frames_per_partition` frames; only the valid
    points unless `valid_only` is False. Nothing is read but the record headers until it is computed."""
    import dask.dataframe as dd

    parts = plan(paths, frames_per_partition)
    names = sorted({p.recording for p in parts})
    meta = _table([], [], [], 0, names)
    bounds = divisions(parts)
    return dd.from_map(read_part, parts, args=(names, valid_only, bounds[0] is not None), meta=meta,
                       divisions=bounds, label="tamsio-frames", enforce_metadata=False)


def _client():
    """The current distributed Client, or None."""
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _compute(tasks):
    """The results of `tasks` on the current scheduler: a distributed Client's (every task ended before
    the first failure is raised), a configured one, else local processes."""
    import dask

    client = _client()
    if client is None:
        return dask.compute(*tasks, scheduler=None if dask.config.get("scheduler", None) else "processes")
    from distributed import wait

    futures = client.compute(tasks)
    wait(futures)
    return client.gather(futures)


def _hive_folder(out, recording):
    return Path(out) / f"recording={urllib.parse.quote(recording, safe='')}"


def write_part(part, out, valid_only):
    """Writes one part to its recording's folder under a hidden name; (temporary path, final path,
    frames, points). A part without points writes no file."""
    folder = _hive_folder(out, part.recording)
    folder.mkdir(parents=True, exist_ok=True)
    final = folder / f"part-{part.number:04d}.parquet"
    temp = folder / f".part-{part.number:04d}.parquet.{os.getpid()}.tmp"
    writer = ParquetFile(str(temp))
    frames = points = 0
    try:
        for record, frame in part_frames(part):
            _frame_ns(part, frame)
            table = point_table(frame, valid_only)
            writer.add(table, frame, part.versions[record - part.start])
            frames += 1
            points += len(table)
        writer.close()
    except BaseException:
        with contextlib.suppress(Exception):
            writer.close()
        temp.unlink(missing_ok=True)
        raise
    return (str(temp) if writer.writer is not None else None), str(final), frames, points


def to_parquet_dataset(paths, out, *, frames_per_partition=None, valid_only=True):
    """Writes the frames of `paths` (as read_frames reads them) to the folder `out` as a Hive-
    partitioned Parquet dataset: out/recording=NAME/part-NNNN.parquet, each file as `tamsio export
    --format parquet` writes one (one row group per frame, the kit's metadata), one per partition.
    `out` is created and must hold no files yet; every worker must reach it at the same path. The
    files appear under their names once every partition is written; a failure leaves none behind.
    Returns {"files": [paths written], "frames": n, "points": n}."""
    import dask

    out = Path(out).absolute()
    if out.exists() and (not out.is_dir() or any(out.iterdir())):
        raise FileExistsError(f"{out}: exists and is not an empty folder")
    parts = plan(paths, frames_per_partition)
    made = not out.exists()
    out.mkdir(parents=True, exist_ok=True)
    tasks = [dask.delayed(write_part, pure=False)(p, str(out), valid_only) for p in parts]
    try:
        written = _compute(tasks)
        files = []
        for temp, final, _, _ in written:
            if temp is not None:
                os.replace(temp, final)
                files.append(final)
    except BaseException:
        for recording in {p.recording for p in parts}:
            shutil.rmtree(_hive_folder(out, recording), ignore_errors=True)
        if made:
            shutil.rmtree(out, ignore_errors=True)
        raise
    return {"files": files, "frames": sum(w[2] for w in written), "points": sum(w[3] for w in written)}
