"""Writing frames to point-cloud files: PLY, PCD and CSV by hand, LAS through
laspy, Parquet through pyarrow. Every point keeps its radial velocity, SNR,
reflectance, drop reason and point index beside its position."""
import os

import numpy as np

FORMATS = ("ply", "pcd", "las", "csv", "parquet")
# The formats that hold one cloud per file; csv and parquet hold many frames in one.
PER_FRAME_ONLY = ("ply", "pcd", "las")
# Field name, NumPy type, and the frame's points_extended() column it comes from.
FIELDS = [
    ("x", "<f4", "x"), ("y", "<f4", "y"), ("z", "<f4", "z"),
    ("radial_vel", "<f4", "radial_vel"),
    ("snr_linear", "<f4", "snr_linear"),
    ("calibrated_reflectance", "<f4", "calibrated_reflectance"),
    ("noise_mean_estimate", "<f4", "noise_mean_estimate"),
    ("min_ramp_snr", "<f4", "min_ramp_snr"),
    ("nanosecs_since_frame", "<u4", "nanosecs_since_frame"),
    ("drop_reason", "u1", "drop_reason"),
    ("point_index", "<u4", "point_index"),
]
DTYPE = np.dtype([(name, kind) for name, kind, _ in FIELDS])
LIBRARIES = {"las": "laspy", "parquet": "pyarrow"}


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
        raise MissingLibrary(f"--format {fmt} needs the Python package {name} "
                             f"(pip install {name}, or pip install 'tamsio_api[export]')") from None


def point_table(frame, valid_only):
    """The frame's points as a structured array of DTYPE."""
    import tamsio_api

    cols = tamsio_api.TamsioFrame.points_extended_columns()
    data = frame.valid_points_extended() if valid_only else frame.points_extended()
    table = np.empty(len(data), dtype=DTYPE)
    for name, kind, source in FIELDS:
        column = data[:, cols.index(source)]
        table[name] = np.rint(column).astype(kind) if kind[-2] in "ui" else column
    return table


def pending(path):
    """The temporary name a file is written under before it is renamed to `path`."""
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.{os.getpid()}.part")


class Writer:
    """Writes to a temporary file beside `path`; close() renames it into place, abort() removes it."""

    def __init__(self, path):
        self.path = path
        self.temp = pending(path)

    def close(self):
        os.replace(self.temp, self.path)

    def abort(self):
        try:
            os.remove(self.temp)
        except OSError:  # never written, or the folder refuses: nothing more to undo
            pass


# ---- one cloud per file --------------------------------------------------------------

PLY_TYPES = {"<f4": "float", "<u4": "uint", "u1": "uchar"}
PCD_TYPES = {"<f4": ("F", 4), "<u4": ("U", 4), "u1": ("U", 1)}


def write_ply(path, table, frame):
    header = ["ply", "format binary_little_endian 1.0",
              f"comment tamsio frame_index {frame.frame_index} timestamp {frame.timestamp:.9f}",
              f"element vertex {len(table)}"]
    header += [f"property {PLY_TYPES[kind]} {name}" for name, kind, _ in FIELDS]
    header.append("end_header")
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode())
        f.write(table.tobytes())


def write_pcd(path, table, frame):
    kinds = [PCD_TYPES[kind] for _, kind, _ in FIELDS]
    header = [
        f"# .PCD v0.7 - tamsio frame_index {frame.frame_index} timestamp {frame.timestamp:.9f}",
        "VERSION 0.7",
        "FIELDS " + " ".join(name for name, _, _ in FIELDS),
        "SIZE " + " ".join(str(size) for _, size in kinds),
        "TYPE " + " ".join(t for t, _ in kinds),
        "COUNT " + " ".join("1" for _ in FIELDS),
        f"WIDTH {len(table)}", "HEIGHT 1", "VIEWPOINT 0 0 0 1 0 0 0", f"POINTS {len(table)}", "DATA binary",
    ]
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode())
        f.write(table.tobytes())


def write_las(path, table, frame):
    import laspy

    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = np.array([0.0001, 0.0001, 0.0001])
    header.offsets = np.zeros(3)
    header.add_extra_dims([laspy.ExtraBytesParams(name=name, type=np.dtype(kind))
                           for name, kind, _ in FIELDS[3:]])
    las = laspy.LasData(header)
    las.x, las.y, las.z = table["x"], table["y"], table["z"]
    # GPS time: the frame's time plus the point's offset, in seconds.
    las.gps_time = frame.timestamp + table["nanosecs_since_frame"].astype(np.float64) * 1e-9
    for name, _, _ in FIELDS[3:]:
        las[name] = table[name]
    with open(path, "wb") as f:
        las.write(f)


# ---- many frames per file -------------------------------------------------------------

CSV_FORMATS = ["%.9g"] * 8 + ["%d"] * 3


class CsvFile:
    def __init__(self, path):
        self.file = open(path, "w", newline="")
        self.file.write("frame_index,timestamp," + ",".join(name for name, _, _ in FIELDS) + "\n")

    def add(self, table, frame):
        prefix = f"{frame.frame_index},{frame.timestamp:.9f},"
        if len(table):
            fmt = prefix.replace("%", "%%") + ",".join(CSV_FORMATS)
            np.savetxt(self.file, np.column_stack([table[name] for name, _, _ in FIELDS]).astype(np.float64),
                       fmt=fmt, delimiter=",")

    def close(self):
        self.file.close()


class ParquetFile:
    """One row group per frame, with the frame's index and time as columns."""

    def __init__(self, path):
        import pyarrow as pa
        import pyarrow.parquet as pq

        self.pa = pa
        self.schema = pa.schema([("frame_index", pa.uint64()), ("timestamp", pa.float64())] +
                                [(name, pa.from_numpy_dtype(np.dtype(kind))) for name, kind, _ in FIELDS])
        self.writer = pq.ParquetWriter(path, self.schema)

    def add(self, table, frame):
        pa = self.pa
        n = len(table)
        arrays = [pa.array(np.full(n, frame.frame_index, dtype=np.uint64)),
                  pa.array(np.full(n, frame.timestamp, dtype=np.float64))]
        arrays += [pa.array(table[name]) for name, _, _ in FIELDS]
        self.writer.write_table(pa.Table.from_arrays(arrays, schema=self.schema), row_group_size=max(n, 1))

    def close(self):
        self.writer.close()


SINGLE_WRITERS = {"ply": write_ply, "pcd": write_pcd, "las": write_las}
STREAM_WRITERS = {"csv": CsvFile, "parquet": ParquetFile}
