"""Frames to point-cloud files: PLY, PCD, LAS, CSV, Parquet, MCAP and ROS 2 bags, one module per
format under this package, found by the format's name or by the file's suffix:

    from tamsio_api import export
    export.write(frame, "frame.las")              # one frame to one file
    export.write(playback, "run.parquet")         # every frame of an iterable, in one file
    export.write(playback, "clouds/run.ply")      # one cloud per file: clouds/run_000012.ply, ...

Each frame becomes one table of its points (tamsio_api.parquet_frames.PointTable) and is written in
one call. Every point keeps its radial velocity, SNR, reflectance, drop reason, point index and scan
position (azimuth_idx, elevation_idx) beside its position; every file keeps the frame's time as
exact integer nanoseconds since the Unix epoch. Files appear under their names only once complete.

A format is one module here and one entry of FORMATS. The module writes either one cloud per file,
`write(path, table, frame)`, or many frames per file, a class `File(path)` with
`add(table, frame, message_version=None)` and `close()`; it may name the class that puts its output
into place (`Output`, a tamsio_api.outputs.Writer) when that is not a plain file. Its optional library
is imported only when it writes.
"""
import importlib
import os
from dataclasses import dataclass
from pathlib import Path

from tamsio_api.errors import MissingLibrary, OutputError
from tamsio_api.outputs import Writer, same_file, writing

__all__ = ["FORMATS", "Format", "Export", "write", "format_for", "require"]


@dataclass(frozen=True)
class Format:
    """One export format: its name (the module under tamsio_api.export that writes it), the file
    suffixes it is found by, the optional library it needs (import name and pip name) and the extra
    of tamsio_api that brings it, and whether a file holds one cloud only."""
    name: str
    suffixes: tuple
    library: str = None
    pip_name: str = None
    extra: str = "export"
    one_cloud: bool = False

    def module(self):
        return importlib.import_module(f"{__name__}.{self.name}")


# Every format, in the order the `tamsio export` command lists them.
FORMATS = {f.name: f for f in (
    Format("ply", (".ply",), one_cloud=True),
    Format("pcd", (".pcd",), one_cloud=True),
    Format("las", (".las",), "laspy", "laspy", one_cloud=True),
    Format("csv", (".csv",)),
    Format("parquet", (".parquet", ".pq")),
    Format("rosbag2", (".rosbag2",), "rosbags", "rosbags"),
    Format("mcap", (".mcap",), "foxglove", "foxglove-sdk"),
)}


def format_for(path, format=None):
    """The Format named `format`, else the one whose suffix `path` has; ValueError when there is none."""
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"format {format!r}: unknown (one of {', '.join(FORMATS)})")
        return FORMATS[format]
    suffix = Path(path).suffix.lower()
    for f in FORMATS.values():
        if suffix in f.suffixes:
            return f
    known = ", ".join(s for f in FORMATS.values() for s in f.suffixes)
    raise ValueError(f"{path}: no export format for the suffix {suffix or '(none)'!r} (one of {known})")


def require(fmt):
    """Imports the library the format `fmt` (a name or a Format) needs, or raises MissingLibrary with
    how to get it."""
    f = FORMATS[fmt] if isinstance(fmt, str) else fmt
    if f.library is None:
        return None
    try:
        return importlib.import_module(f.library)
    except ImportError:
        raise MissingLibrary(f"--format {f.name} needs the Python package {f.pip_name} "
                             f"(pip install {f.pip_name}, or pip install 'tamsio_api[{f.extra}]')") from None


class Export:
    """The files one export writes to the folder `out_dir`: in the format `fmt` (a name or a Format),
    every one under its hidden part name, all renamed into place by commit(), all removed by abort().
    A many-frame format writes every frame to one file, STEM plus `suffix` (default "." and the
    format's name), unless `per_frame`; otherwise each frame gets a file of its own,
    STEM_FRAMEINDEX plus `suffix` ("-2" and on for a frame index met again). An existing output is
    an OutputError unless `force`; so is the input `source` itself. Only the valid points are
    written with `valid_only`. Failures are OutputErrors naming the output."""

    def __init__(self, out_dir, stem, fmt, *, per_frame=False, valid_only=True, force=False, source=None,
                 suffix=None):
        self.format = FORMATS[fmt] if isinstance(fmt, str) else fmt
        self.out_dir = Path(out_dir)
        self.stem = stem
        self.suffix = f".{self.format.name}" if suffix is None else suffix
        self.per_frame = per_frame or self.format.one_cloud
        self.valid_only = valid_only
        self.force = force
        self.source = source
        self.pending = {}  # final path -> its Writer, in the order written
        self.seen = {}  # frame index -> how many frames of this export had it
        self.written = []
        self.frames = self.points = 0
        self.stream = None  # the one file of every frame, once opened
        self.stream_path = None

    def target(self, name):
        """A new output: its final path and the Writer of its part-file."""
        p = self.out_dir / name
        if self.source is not None and same_file(p, self.source):
            raise OutputError(f"{p}: the input file itself; export to another folder")
        if (p.exists() or p in self.pending) and not self.force:
            raise OutputError(f"{p}: already exists (--force replaces it)")
        if p in self.pending:
            self.pending.pop(p).abort()
        w = getattr(self.format.module(), "Output", Writer)(str(p))
        self.pending[p] = w
        return p, w

    def open(self):
        """Opens the one file of a many-frame export; add() does it when not done before."""
        if self.stream is None and not self.per_frame:
            self.stream_path, w = self.target(f"{self.stem}{self.suffix}")
            with writing(self.stream_path):
                self.stream = self.format.module().File(w.temp)

    def add(self, frame, message_version=None, name=None):
        """Writes `frame` (`message_version`: the frame message's version text, which some formats
        keep); `name` replaces the file name of a frame written to a file of its own."""
        from tamsio_api.parquet_frames import point_table

        table = point_table(frame, self.valid_only)
        self.frames += 1
        self.points += len(table)
        if not self.per_frame:
            self.open()
            with writing(self.stream_path):
                self.stream.add(table, frame, message_version)
            return
        if name is None:
            n = self.seen[frame.frame_index] = self.seen.get(frame.frame_index, 0) + 1
            name = f"{self.stem}_{frame.frame_index:06d}{f'-{n}' if n > 1 else ''}{self.suffix}"
        p, w = self.target(name)
        module = self.format.module()
        with writing(p):
            if self.format.one_cloud:
                module.write(w.temp, table, frame)
            else:
                one = module.File(w.temp)
                one.add(table, frame, message_version)
                one.close()

    def finish(self):
        """Completes the one file of every frame, still under its part name."""
        if self.stream is not None:
            with writing(self.stream_path):
                stream, self.stream = self.stream, None
                stream.close()

    def commit(self):
        """Completes the one file of every frame and renames every output into place."""
        self.finish()
        for p, w in list(self.pending.items()):
            with writing(p):
                w.close()
            del self.pending[p]
            self.written.append(p)

    def abort(self):
        """Removes every output of the export: the part-files and those already renamed."""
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


def write(frames, path, format=None, *, valid_only=True, force=True):
    """Writes `frames` (one TamsioFrame, or an iterable of them such as a TamsioPlayback) to `path`
    in the format its suffix names (or `format`, by name) and returns the paths written. One frame
    goes to `path` itself; the frames of an iterable go to `path` in a many-frame format, and each
    to a file of its own beside it in a one-cloud format (PLY, PCD, LAS: run_000012.ply for
    run.ply). Only the valid points unless `valid_only` is False; an existing file is replaced unless
    `force` is False. Failures: OutputError (nothing is left behind), MissingLibrary, ValueError for
    an unknown format or no frames at all."""
    import tamsio_api

    path = Path(path)
    fmt = format_for(path, format)
    require(fmt)
    single = isinstance(frames, tamsio_api.TamsioFrame)
    job = Export(path.parent, path.stem, fmt, valid_only=valid_only, force=force, suffix=path.suffix)
    try:
        if single and fmt.one_cloud:
            job.add(frames, name=path.name)
        else:
            for frame in ([frames] if single else frames):
                job.add(frame)
        if job.frames == 0:
            raise ValueError(f"{path}: no frames to write")
        job.commit()
    except BaseException:
        job.abort()
        raise
    return job.written


def __getattr__(name):
    # A format's module as an attribute (`tamsio_api.export.rosbag2.Rosbag2File`), imported when first
    # named, with its optional library.
    if name in FORMATS or name == "columns":
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
