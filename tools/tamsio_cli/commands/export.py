"""`tamsio export`: the frames of data log files to PLY, PCD, LAS, CSV, Parquet, a ROS 2 bag or MCAP,
one file after the other or (Parquet, --workers) on many processes at once."""
import contextlib
import os
import sys
from pathlib import Path

from tamsio_cli import export as exporters
from tamsio_cli import parallel, selection, source, values
from tamsio_cli.folders import make_folder, remove_folders
from tamsio_cli.errors import CliError


def progress(total, enabled):
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, unit="frame", disable=None if enabled else True, file=sys.stderr)


class Export:
    """The files of one export: every one written under its hidden part name,
    all renamed into place once the whole export has succeeded, all removed when
    it fails. A failure names the file it happened in: the input or an output."""

    def __init__(self, args, path, out_dir):
        self.args = args
        self.source = path
        self.stem = Path(path).stem
        self.out_dir = out_dir
        self.pending = {}  # final path -> its Writer, in the order written
        self.seen = {}  # frame index -> how many frames of this run had it
        self.written = []
        self.frames = self.points = 0
        self.stream = None  # stream writer of the one file for all frames
        self.stream_path = None

    def wanted(self, frame):
        first, last = self.args.first, self.args.last
        return (first is None or frame.frame_index >= first) and (last is None or frame.frame_index <= last)

    def target(self, name):
        """A new output: its final path and the Writer of its part-file."""
        p = self.out_dir / name
        if exporters.same_file(p, self.source):
            raise CliError(f"{p}: the input file itself; export to another folder")
        if (p.exists() or p in self.pending) and not self.args.force:
            raise CliError(f"{p}: already exists (--force replaces it)")
        if p in self.pending:
            self.pending.pop(p).abort()
        w = exporters.OUTPUT_WRITERS.get(self.args.format, exporters.Writer)(str(p))
        self.pending[p] = w
        return p, w

    def open_stream(self):
        fmt = self.args.format
        self.stream_path, w = self.target(f"{self.stem}.{fmt}")
        with writing(self.stream_path):
            self.stream = exporters.STREAM_WRITERS[fmt](w.temp)

    def add(self, frame, message_version):
        table = exporters.point_table(frame, valid_only=not self.args.all)
        self.frames += 1
        self.points += len(table)
        if self.stream is not None:
            with writing(self.stream_path):
                self.stream.add(table, frame, message_version)
            return
        fmt = self.args.format
        # A frame index met again (the sensor restarted, its counter wrapped)
        # gets a file of its own: "-2" for the second frame with it, and so on.
        n = self.seen[frame.frame_index] = self.seen.get(frame.frame_index, 0) + 1
        again = f"-{n}" if n > 1 else ""
        p, w = self.target(f"{self.stem}_{frame.frame_index:06d}{again}.{fmt}")
        with writing(p):
            if fmt in exporters.SINGLE_WRITERS:
                exporters.SINGLE_WRITERS[fmt](w.temp, table, frame)
            else:
                one = exporters.STREAM_WRITERS[fmt](w.temp)
                one.add(table, frame, message_version)
                one.close()

    def finish(self):
        """Completes the stream file, still under its part name."""
        if self.stream is not None:
            with writing(self.stream_path):
                stream, self.stream = self.stream, None
                stream.close()

    def commit(self):
        """Completes the stream file and renames every output into place."""
        self.finish()
        for p, w in list(self.pending.items()):
            with writing(p):
                w.close()
            del self.pending[p]
            self.written.append(p)

    def abort(self):
        """Removes every output of the run: the part-files and those already renamed."""
        if self.stream is not None:
            try:
                self.stream.close()
            except Exception:
                pass
            self.stream = None
        for w in self.pending.values():
            w.abort()
        for p in self.written:
            try:
                os.remove(p)
            except OSError:
                pass
        self.pending, self.written = {}, []


@contextlib.contextmanager
def writing(path):
    """Reports a failure to write (a full disk, a refused folder) against the output `path`."""
    try:
        yield
    except OSError as e:
        raise CliError(f"{path}: {e.strerror or e}") from None
    except UnicodeEncodeError:  # a writer that takes UTF-8 names only
        raise CliError(f"{path}: a name that is not UTF-8, which this format's writer cannot take") from None


def empty_selection(args, indices):
    """Why no frame was exported: the selection and the frame indices the file (or the frames --from,
    --to and --every chose) has."""
    where = f"the frames {selection.describe(args)} select" if selection.given(args) else "the file"
    if not indices:
        return "the file holds no readable frames" if where == "the file" else f"{where} hold no readable frame"
    first = "" if args.first is None else f"--first {args.first}"
    last = "" if args.last is None else f"--last {args.last}"
    chosen = " and ".join(t for t in (first, last) if t)
    return f"no frame matches {chosen} ({where} {'has' if where == 'the file' else 'have'} frame indices " \
           f"{min(indices)} to {max(indices)})"


def export_file(args, recording, out_dir, on_frame=None):
    """Writes the outputs of one recording under their part names: its Export, not yet committed.
    `on_frame` is called after each frame read. --from, --to and --every choose its frames. A failure aborts the Export and names the file."""
    path = recording.path
    chosen = selection.positions(args, recording)
    job = Export(args, path, out_dir)
    versions = recording.index.records["message_version"]
    indices = []  # of every readable frame, for the message of an empty selection
    try:
        if not (args.per_frame or args.format in exporters.PER_FRAME_ONLY):
            job.open_stream()
        for record, frame in recording.records(positions=chosen):
            if on_frame is not None:
                on_frame()
            indices.append(frame.frame_index)
            if job.wanted(frame):
                job.add(frame, recording.index.version_text(int(versions[record])))
        if job.frames == 0:
            raise CliError(f"{path}: nothing exported: {empty_selection(args, indices)}")
    except OSError as e:  # reading the input
        job.abort()
        raise CliError(f"{path}: {e.strerror or e}") from None
    except BaseException:
        job.abort()
        raise
    return job


def check_options(args):
    if args.format not in exporters.FORMATS:
        raise CliError(f"--format {args.format}: unknown format (one of {', '.join(exporters.FORMATS)})")
    if args.first is not None and args.last is not None and args.first > args.last:
        raise CliError(f"--first {args.first} is after --last {args.last}")
    if args.scheduler is not None and args.workers is None:
        raise CliError("--scheduler needs --workers")
    if args.workers is not None and args.format != "parquet":
        raise CliError(f"--workers: --format {args.format} is exported by one process (--workers needs --format "
                       "parquet)")
    for path in args.files:
        source.must_exist(path)
    stems = {}
    for path in args.files:
        if Path(path).stem in stems:
            raise CliError(f"{path}: same output name as {stems[Path(path).stem]}")
        stems[Path(path).stem] = path
    try:
        exporters.require(args.format)
        if args.workers is not None:
            parallel.require()
    except exporters.MissingLibrary as e:
        raise CliError(str(e)) from None


def run(args):
    check_options(args)
    out_dir = Path(args.out or ".")
    recordings = [source.Recording(path) for path in args.files]
    # Each file's frames, chosen before anything is written: a file with none fails the export here.
    chosen = [selection.positions(args, r) for r in recordings]
    made = make_folder(out_dir)
    bar = progress(sum(len(r) if c is None else len(c) for r, c in zip(recordings, chosen)), not args.quiet)
    jobs = []
    try:
        if args.workers is not None:
            jobs = parallel.export_files(args, recordings, out_dir, bar)
        else:
            for recording in recordings:
                jobs.append(export_file(args, recording, out_dir, None if bar is None else lambda: bar.update(1)))
        for job in jobs:
            job.commit()
    except BaseException:
        for job in jobs:
            job.abort()
        remove_folders(made)
        raise
    finally:
        if bar is not None:
            bar.close()
    written = [p for job in jobs for p in job.written]
    frames, points = sum(job.frames for job in jobs), sum(job.points for job in jobs)
    where = str(written[0]) if len(written) == 1 else f"{len(written)} files in {out_dir}"
    print(f"exported {frames} frames, {points} points ({'all' if args.all else 'valid only'}) to {where}")
    return 0


def register(sub):
    s = sub.add_parser("export", help="frames to PLY, PCD, LAS, CSV, Parquet, a ROS 2 bag or MCAP",
                       description="Exports frames of data log files. Every point keeps x, y, z, radial_vel, "
                       "snr_linear, calibrated_reflectance, noise_mean_estimate, min_ramp_snr, "
                       "nanosecs_since_frame, drop_reason, point_index, azimuth_idx and elevation_idx. PLY, PCD and "
                       "LAS get one file per frame, the frame time (integer nanoseconds since the Unix epoch) in "
                       "the PLY and PCD header comment (LAS: the fields beyond x, y, z as extra dimensions, "
                       "adjusted standard GPS time, intensity from the calibrated reflectance); CSV and Parquet "
                       "one file for all frames with frame_index and timestamp_ns (Parquet: timestamp, "
                       "timestamp[ns, UTC]) columns (Parquet: one row group per frame), or one per frame with "
                       "--per-frame. rosbag2: a ROS 2 bag folder (metadata.yaml and one MCAP file) with one "
                       "sensor_msgs/msg/PointCloud2 per frame on /nimbar/points, every point field packed, "
                       "stamped with the frame's exact time. MCAP: one file for all frames, each a "
                       "foxglove.PointCloud message on /nimbar/points (every field above, drop_reason as uint16) "
                       "with the sensor's transform on /tf and the file's counters on /nimbar/counters, logged at "
                       "the frame's exact time; the Foxglove app opens it. An export where a file has no selected "
                       "frame fails and writes nothing. LAS needs laspy, Parquet pyarrow, rosbag2 rosbags, MCAP foxglove-sdk.")
    s.add_argument("files", nargs="+", metavar="FILE")
    s.add_argument("--format", required=True, metavar="|".join(exporters.FORMATS))
    s.add_argument("--out", metavar="DIR", help="output folder, created when missing (default: the current folder)")
    s.add_argument("--first", type=values.frame_index("--first"), metavar="INDEX", help="first frame index to export")
    s.add_argument("--last", type=values.frame_index("--last"), metavar="INDEX", help="last frame index to export")
    s.add_argument("--all", action="store_true", help="all points, not only the valid ones")
    selection.add_options(s)
    s.add_argument("--per-frame", action="store_true", help="csv, parquet, mcap: one file per frame")
    s.add_argument("--force", action="store_true", help="replace existing files")
    s.add_argument("--quiet", action="store_true", help="no progress bar")
    s.add_argument("--workers", type=values.count("--workers", 1, parallel.MAX_WORKERS, "a number of workers"),
                   metavar="N", help="parquet: export the files on N local worker processes at once (or on the "
                   "cluster of --scheduler), the same files as one process writes; needs dask and distributed")
    s.add_argument("--scheduler", metavar="ADDR", help="with --workers: the address of a running Dask "
                   "scheduler (tcp://HOST:PORT) whose workers export the files; --out must be the same folder "
                   "on each of them")
    s.set_defaults(run=run)
