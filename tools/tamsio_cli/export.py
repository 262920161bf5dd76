"""Writing frames to point-cloud files: PLY and PCD by hand (a header and one
binary block), CSV through pyarrow.csv (by NumPy when pyarrow is missing), LAS
through laspy, Parquet through pyarrow, ROS 2 bags through rosbags (see
rosbag2_sink), MCAP through foxglove-sdk (one foxglove.PointCloud message a
frame, see foxglove_sink). Each frame becomes one table, taken from
its to_structured(), and is written in one call. Every point keeps its radial
velocity, SNR, reflectance, drop reason, point index and scan position (azimuth_idx,
elevation_idx) beside its position; every file keeps the frame's time as exact
integer nanoseconds since the Unix epoch. The point columns and the Parquet
file are tamsio_api.parquet_frames', which tamsio_api.dataset writes too.

LAS specifics:

- gps_time is adjusted standard GPS time (the header's global encoding says
  so): GPS seconds - 1e9, where GPS seconds = Unix seconds - 315,964,800 + the
  leap seconds in force at that time (LEAP_SECONDS below: every one from 1981,
  18 since 2017-01-01; a leap second announced later is not known). It is
  computed from the integer nanoseconds of the frame time plus the point's
  nanosecs_since_frame, rounded once to the float64 the format stores
  (about 0.06 microseconds in this era).
- intensity holds the calibrated reflectance r on a logarithmic scale:
  intensity = round(INTENSITY_PER_DECADE * log10(1 + r)), with
  INTENSITY_PER_DECADE = 8192, clipped to 0..65535 (r of 1e8 and above gives
  65535; a negative or NaN r gives 0). Back: r = 10 ** (intensity / 8192) - 1.
  The exact value stays in the calibrated_reflectance extra dimension.
- return_number and number_of_returns are 1: each point is one return.
- generating software and system identifier name this kit and its version
  (the system identifier also the frame's device id).
"""
import calendar
import os
import stat

import numpy as np

from tamsio_api import parquet_frames
from tamsio_api.parquet_frames import (DTYPE, FIELDS, INT64_RANGE, PointTable, arrow_columns,  # noqa: F401
                                       kit_version, point_table)
from tamsio_cli.errors import CliError

FORMATS = ("ply", "pcd", "las", "csv", "parquet", "rosbag2", "mcap")
# The formats that hold one cloud per file; the others hold many frames in one.
PER_FRAME_ONLY = ("ply", "pcd", "las")
LIBRARIES = {"las": "laspy", "parquet": "pyarrow", "rosbag2": "rosbags", "mcap": "foxglove"}
# The pip name of a library whose import name differs.
PIP_NAMES = {"foxglove": "foxglove-sdk"}

# Unix seconds from 1970 to the start of GPS time, 1980-01-06 00:00:00 UTC.
GPS_EPOCH_UNIX = 315_964_800
# Adjusted standard GPS time is GPS seconds minus this.
GPS_ADJUSTMENT = 1_000_000_000
# The first UTC day (year, month; always the 1st) of each leap second since GPS time began: GPS time
# is ahead of UTC by as many of them as have begun.
LEAP_SECONDS = [(1981, 7), (1982, 7), (1983, 7), (1985, 7), (1988, 1), (1990, 1), (1991, 1), (1992, 7),
                (1993, 7), (1994, 7), (1996, 1), (1997, 7), (1999, 1), (2006, 1), (2009, 1), (2012, 7),
                (2015, 7), (2017, 1)]
LEAP_STARTS = np.array([calendar.timegm((y, m, 1, 0, 0, 0)) for y, m in LEAP_SECONDS], dtype=np.int64)
INTENSITY_PER_DECADE = 8192


class MissingLibrary(Exception):
    pass


def require(fmt):
    """Imports the library a format needs, or raises MissingLibrary with how to get it."""
    name = LIBRARIES.get(fmt)
    if name is None:
        return None
    try:
        return __import__(name)
    except ImportError:
        pip_name = PIP_NAMES.get(name, name)
        raise MissingLibrary(f"--format {fmt} needs the Python package {pip_name} "
                             f"(pip install {pip_name}, or pip install 'tamsio_api[export]')") from None


def rows(table):
    """The points of `table` (a PointTable or a structured array of DTYPE) as one structured array
    of DTYPE."""
    return table.rows() if isinstance(table, PointTable) else np.ascontiguousarray(table, dtype=DTYPE)


def frame_time_comment(frame):
    """The frame's number and exact time, as PLY and PCD headers carry them."""
    return f"tamsio frame_index {frame.frame_index} timestamp_ns {frame.timestamp_ns}"


def pending(path):
    """The temporary name a file is written under before it is renamed to `path`."""
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.{os.getpid()}.part")


def same_file(path, other):
    """Whether `path` exists and is the file `other` (under any name)."""
    return os.path.exists(path) and os.path.exists(other) and os.path.samefile(path, other)


class Writer:
    """Writes to a temporary file beside `path`; close() renames it into place, abort() removes it."""

    # What it writes is a folder.
    folder = False

    def __init__(self, path):
        self.path = path
        self.temp = pending(path)
        try:
            mode = os.stat(path).st_mode
        except OSError:  # nothing there yet (or nothing to replace that stat can see)
            return
        if stat.S_ISDIR(mode) and not self.folder:
            raise CliError(f"{path}: a folder, not a file")
        if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
            # Renaming onto it would replace the FIFO, socket or device itself.
            raise CliError(f"{path}: not a regular file (a FIFO, socket or device), which is never replaced")

    def close(self):
        os.replace(self.temp, self.path)

    def abort(self):
        try:
            os.remove(self.temp)
        except OSError:  # never written, or the folder refuses: nothing more to undo
            pass


# ---- one cloud per file --------------------------------------------------------------

# PLY type names and the type each is written in. Integers are written in the types Open3D's
# tensor reader keeps (uint8, uint16, int32): point_index (bits 0 to 27) fits int32 exactly.
PLY_TYPES = {"<f4": ("float32", "<f4"), "<i4": ("int32", "<i4"), "<u4": ("int32", "<i4"),
             "<u2": ("uint16", "<u2"), "u1": ("uint8", "u1")}
# The PLY body is the table's own bytes: each PLY type is the same size as the table's, and
# point_index (uint32) is written as the int32 of the same bits.
PLY_DTYPE = np.dtype([(name, PLY_TYPES[kind][1]) for name, kind in FIELDS])
PCD_TYPES = {"<f4": ("F", 4), "<i4": ("I", 4), "<u4": ("U", 4), "<u2": ("U", 2), "u1": ("U", 1)}


def write_ply(path, table, frame):
    header = ["ply", "format binary_little_endian 1.0", f"comment {frame_time_comment(frame)}",
              f"element vertex {len(table)}"]
    header += [f"property {PLY_TYPES[kind][0]} {name}" for name, kind in FIELDS]
    header.append("end_header")
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode())
        f.write(rows(table).view(PLY_DTYPE).data)


def write_pcd(path, table, frame):
    kinds = [PCD_TYPES[kind] for _, kind in FIELDS]
    header = [
        f"# .PCD v0.7 - {frame_time_comment(frame)}",
        "VERSION 0.7",
        "FIELDS " + " ".join(name for name, _ in FIELDS),
        "SIZE " + " ".join(str(size) for _, size in kinds),
        "TYPE " + " ".join(t for t, _ in kinds),
        "COUNT " + " ".join("1" for _ in FIELDS),
        f"WIDTH {len(table)}", "HEIGHT 1", "VIEWPOINT 0 0 0 1 0 0 0", f"POINTS {len(table)}", "DATA binary",
    ]
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode())
        f.write(rows(table).data)


def gps_time(timestamp_ns, nanosecs_since_frame):
    """Adjusted standard GPS time (seconds, float64) of each point: the frame time `timestamp_ns`
    (integer nanoseconds since the Unix epoch) plus the point's offset, with the leap seconds of
    LEAP_SECONDS. Whole seconds and nanoseconds stay integers until the one rounding at the end."""
    seconds, nanoseconds = divmod(int(timestamp_ns), 1_000_000_000)
    carry, part = np.divmod(nanoseconds + np.asarray(nanosecs_since_frame, dtype=np.int64), 1_000_000_000)
    unix = seconds + carry  # whole Unix seconds of each point
    leap = np.searchsorted(LEAP_STARTS, unix, side="right")
    whole = unix - GPS_EPOCH_UNIX + leap - GPS_ADJUSTMENT
    return whole.astype(np.float64) + part.astype(np.float64) * 1e-9


def intensity(reflectance):
    """Calibrated reflectance on the logarithmic uint16 scale of the module's description."""
    r = np.nan_to_num(np.asarray(reflectance, dtype=np.float64), nan=0.0, posinf=np.inf, neginf=0.0)
    scaled = INTENSITY_PER_DECADE * np.log10(1.0 + np.maximum(r, 0.0))
    return np.rint(np.minimum(scaled, 65535.0)).astype(np.uint16)


def las_text(text):
    """At most the 32 bytes a LAS header's text fields hold."""
    return text.encode()[:32].decode(errors="ignore")


def write_las(path, table, frame):
    import laspy

    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = np.array([0.0001, 0.0001, 0.0001])
    header.offsets = np.zeros(3)
    header.global_encoding.gps_time_type = laspy.header.GpsTimeType.STANDARD
    header.generating_software = las_text(f"tamsio_api {kit_version()}")
    header.system_identifier = las_text(f"{frame.device_id} tamsio_api {kit_version()}")
    header.add_extra_dims([laspy.ExtraBytesParams(name=name, type=np.dtype(kind)) for name, kind in FIELDS[3:]])
    las = laspy.LasData(header)
    las.x, las.y, las.z = table["x"], table["y"], table["z"]
    las.gps_time = gps_time(frame.timestamp_ns, table["nanosecs_since_frame"])
    las.intensity = intensity(table["calibrated_reflectance"])
    las.return_number = np.ones(len(table), dtype=np.uint8)
    las.number_of_returns = np.ones(len(table), dtype=np.uint8)
    for name, _ in FIELDS[3:]:
        las[name] = table[name]
    with open(path, "wb") as f:
        las.write(f)


# ---- many frames per file -------------------------------------------------------------

CSV_FORMATS = ["%.9g" if kind == "<f4" else "%d" for _, kind in FIELDS]
CSV_HEADER = "frame_index,timestamp_ns," + ",".join(name for name, _ in FIELDS) + "\n"


def csv_float_text(pa, pc, values):
    """float32 `values` as CSV text that reads back as the same float32 both ways readers take it:
    parsed straight to float32, and parsed to float64 then rounded to float32. Arrow's text (the
    fewest digits that parse to the same float32) in all but the rare values whose float64 parse
    lands on the midpoint between two float32 and rounds away: those get nine significant digits."""
    text = pc.cast(pa.array(values), pa.string())
    back = pc.cast(pc.cast(text, pa.float64()), pa.float32(), safe=False).to_numpy(zero_copy_only=False)
    moved = (back != values) & ~(np.isnan(back) & np.isnan(values))
    if not moved.any():
        return text
    fixed = np.asarray(text.to_pylist(), dtype=object)
    fixed[moved] = ["%.9g" % v for v in values[moved].astype(np.float64)]
    return pa.array(fixed.tolist(), type=pa.string())


class CsvFile:
    """frame_index and timestamp_ns (the frame time in integer nanoseconds since the Unix epoch)
    before the point fields. Floats are written in the fewest digits that read back as the same
    float32 (see csv_float_text), integers in full. pyarrow.csv writes the rows when it is
    installed; NumPy otherwise (and for a frame time beyond int64, which pyarrow cannot hold)."""

    def __init__(self, path):
        self.file = open(path, "wb")
        self.file.write(CSV_HEADER.encode())
        try:
            import pyarrow as pa
            import pyarrow.compute as pc
            import pyarrow.csv as pa_csv
        except ImportError:
            self.pa = None
        else:
            self.pa, self.pc = pa, pc
            self.schema = pa.schema([("frame_index", pa.uint64()), ("timestamp_ns", pa.int64())] +
                                    [(name, pa.string() if kind == "<f4" else pa.from_numpy_dtype(np.dtype(kind)))
                                     for name, kind in FIELDS])
            options = pa_csv.WriteOptions(include_header=False, quoting_style="none")
            self.writer = pa_csv.CSVWriter(self.file, self.schema, write_options=options)

    def add(self, table, frame, message_version=None):
        n = len(table)
        if not n:
            return
        pa = self.pa
        if pa is None or not INT64_RANGE[0] <= frame.timestamp_ns < INT64_RANGE[1]:
            self.savetxt(table, frame)
            return
        arrays = [pa.repeat(pa.scalar(frame.frame_index, pa.uint64()), n),
                  pa.repeat(pa.scalar(frame.timestamp_ns, pa.int64()), n)]
        arrays += [csv_float_text(pa, self.pc, table[name]) if kind == "<f4" else pa.array(table[name])
                   for name, kind in FIELDS]
        self.writer.write_table(pa.Table.from_arrays(arrays, schema=self.schema))

    def savetxt(self, table, frame):
        prefix = f"{frame.frame_index},{frame.timestamp_ns},"
        fmt = prefix.replace("%", "%%") + ",".join(CSV_FORMATS)
        np.savetxt(self.file, np.column_stack([table[name] for name, _ in FIELDS]).astype(np.float64),
                   fmt=fmt, delimiter=",")

    def close(self):
        try:
            if self.pa is not None:
                self.writer.close()
        finally:
            self.file.close()


class ParquetFile(parquet_frames.ParquetFile):
    """The Parquet file of tamsio_api.parquet_frames; a frame time it cannot hold ends the command."""

    def add(self, table, frame, message_version=None):
        try:
            super().add(table, frame, message_version)
        except parquet_frames.TimeBeyondParquet as e:
            raise CliError(f"--format parquet: {e}") from None


SINGLE_WRITERS = {"ply": write_ply, "pcd": write_pcd, "las": write_las}
STREAM_WRITERS = {"csv": CsvFile, "parquet": ParquetFile}


def rosbag2_file(path):
    from tamsio_cli.rosbag2_sink import Rosbag2File

    return Rosbag2File(path)


def bag_folder_writer(path):
    from tamsio_cli.rosbag2_sink import BagFolderWriter

    return BagFolderWriter(path)


STREAM_WRITERS["rosbag2"] = rosbag2_file
# How each format's output is written into place: a file through Writer unless named here.
OUTPUT_WRITERS = {"rosbag2": bag_folder_writer}


# zstd's fastest level: a sensor frame's points shrink to about 40%, against 27% at zstd's default
# level, which takes 1.4 times as long.
MCAP_ZSTD_LEVEL = 1


class McapFile:
    """Frames as foxglove.PointCloud messages in one MCAP file (chunks compressed by zstd at level
    MCAP_ZSTD_LEVEL), through foxglove_sink: per frame its cloud (every field, the points of the
    export), the sensor's transform and the file's counters (frames: those written so far;
    frame_indices_skipped: the frame indices missing between them), each with the frame's exact
    time as log and publish time. The file is created when the export opens it."""

    def __init__(self, path):
        import foxglove
        from foxglove.mcap import MCAPCompression, MCAPWriteOptions

        from tamsio_cli import foxglove_sink

        self.fox = foxglove_sink
        self.context = foxglove.Context()
        options = MCAPWriteOptions(compression=MCAPCompression.Zstd, compression_level=MCAP_ZSTD_LEVEL)
        self.writer = foxglove.open_mcap(path, allow_overwrite=True, context=self.context, writer_options=options)
        self.sink = foxglove_sink.FoxgloveSink(self.context, invalid_points=False)
        self.frames = self.frame_indices_skipped = 0
        self.last = None

    def add(self, table, frame, message_version=None):
        if self.last is not None and frame.frame_index > self.last + 1:
            self.frame_indices_skipped += frame.frame_index - self.last - 1
        self.last = frame.frame_index
        self.frames += 1
        try:
            self.sink.log(frame, {"frames": self.frames, "frame_indices_skipped": self.frame_indices_skipped},
                          points=getattr(table, "points", table))
        except self.fox.OutOfRange as e:
            raise CliError(f"--format mcap: {e}") from None

    def close(self):
        self.sink.close()
        try:
            self.writer.close()
        except OSError:
            raise
        except Exception as e:  # the writer's own failure to finish the file
            raise OSError(str(e)) from None


STREAM_WRITERS["mcap"] = McapFile
