"""`tamsio export`: the frames of a data log file to PLY, PCD, LAS, CSV, Parquet, a ROS 2 bag or MCAP."""
import contextlib
import os
import sys
from pathlib import Path

from tamsio_cli import export as exporters
from tamsio_cli import selection, source, values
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

    def commit(self):
        """Completes the stream file and renames every output into place."""
        if self.stream is not None:
            with writing(self.stream_path):
                stream, self.stream = self.stream, None
                stream.close()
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


def make_folder(folder):
    """Creates `folder` and any missing parents; the folders it created, deepest first."""
    made = []
    at = folder
    while not at.exists() and at != at.parent:
        made.append(at)
        at = at.parent
    if folder.exists() and not folder.is_dir():
        raise CliError(f"--out {folder}: not a folder")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        remove_folders(made)
        raise CliError(f"--out {folder}: {e.strerror or e}") from None
    return made


def remove_folders(folders):
    """Removes the folders a failed export created, when they are still empty."""
    for folder in folders:
        try:
            folder.rmdir()
        except OSError:
            break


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


def run(args):
    path = args.file
    if args.format not in exporters.FORMATS:
        raise CliError(f"--format {args.format}: unknown format (one of {', '.join(exporters.FORMATS)})")
    if args.first is not None and args.last is not None and args.first > args.last:
        raise CliError(f"--first {args.first} is after --last {args.last}")
    source.must_exist(path)
    try:
        exporters.require(args.format)
    except exporters.MissingLibrary as e:
        raise CliError(str(e)) from None
    out_dir = Path(args.out or ".")
    recording = source.Recording(path)
    chosen = selection.positions(args, recording)
    made = make_folder(out_dir)
    job = Export(args, path, out_dir)
    bar = progress(len(recording) if chosen is None else len(chosen), not args.quiet)
    versions = recording.index.records["message_version"]
    indices = []  # of every readable frame, for the message of an empty selection
    try:
        if not (args.per_frame or args.format in exporters.PER_FRAME_ONLY):
            job.open_stream()
        for record, frame in recording.records(positions=chosen):
            if bar is not None:
                bar.update(1)
            indices.append(frame.frame_index)
            if job.wanted(frame):
                job.add(frame, recording.index.version_text(int(versions[record])))
        if job.frames == 0:
            raise CliError(f"{path}: nothing exported: {empty_selection(args, indices)}")
        job.commit()
    except OSError as e:  # reading the input
        job.abort()
        remove_folders(made)
        raise CliError(f"{path}: {e.strerror or e}") from None
    except BaseException:
        job.abort()
        remove_folders(made)
        raise
    finally:
        if bar is not None:
            bar.close()
    written = job.written
    where = str(written[0]) if len(written) == 1 else f"{len(written)} files in {out_dir}"
    print(f"exported {job.frames} frames, {job.points} points ({'all' if args.all else 'valid only'}) to {where}")
    return 0


def register(sub):
    s = sub.add_parser("export", help="frames to PLY, PCD, LAS, CSV, Parquet, a ROS 2 bag or MCAP",
                       description="Exports frames of a data log file. Every point keeps x, y, z, radial_vel, "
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
                       "the frame's exact time; the Foxglove app opens it. An export that selects no frame fails "
                       "and writes nothing. LAS needs laspy, Parquet pyarrow, rosbag2 rosbags, MCAP foxglove-sdk.")
    s.add_argument("file", metavar="FILE")
    s.add_argument("--format", required=True, metavar="|".join(exporters.FORMATS))
    s.add_argument("--out", metavar="DIR", help="output folder, created when missing (default: the current folder)")
    s.add_argument("--first", type=values.frame_index("--first"), metavar="INDEX", help="first frame index to export")
    s.add_argument("--last", type=values.frame_index("--last"), metavar="INDEX", help="last frame index to export")
    s.add_argument("--all", action="store_true", help="all points, not only the valid ones")
    selection.add_options(s)
    s.add_argument("--per-frame", action="store_true", help="csv, parquet, mcap: one file per frame")
    s.add_argument("--force", action="store_true", help="replace existing files")
    s.add_argument("--quiet", action="store_true", help="no progress bar")
    s.set_defaults(run=run)
