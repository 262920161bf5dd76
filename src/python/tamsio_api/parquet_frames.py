"""Frames as rows of point columns, and the Parquet file that holds them: the one definition of the
columns that every format of tamsio_api.export and tamsio_api.dataset write. Each point keeps its
position, radial velocity, SNR, reflectance, drop reason, point index and scan position
(azimuth_idx, elevation_idx); each frame its index and its time as exact integer nanoseconds.
Needs NumPy; ParquetFile needs pyarrow."""
import numpy as np

# Field name and NumPy type of each exported column, taken from the frame's to_structured().
FIELDS = [
    ("x", "<f4"), ("y", "<f4"), ("z", "<f4"),
    ("radial_vel", "<f4"),
    ("snr_linear", "<f4"),
    ("calibrated_reflectance", "<f4"),
    ("noise_mean_estimate", "<f4"),
    ("min_ramp_snr", "<f4"),
    ("nanosecs_since_frame", "<i4"),
    ("drop_reason", "u1"),
    ("point_index", "<u4"),
    ("azimuth_idx", "<u2"),
    ("elevation_idx", "<u2"),
]
DTYPE = np.dtype(FIELDS)
# drop_reason of a valid point (DropReason.Valid).
VALID = 1
# The times Parquet's timestamp[ns] holds: integer nanoseconds in int64 (the years 1677 to 2262).
INT64_RANGE = (-2**63, 2**63)
# The columns Parquet dictionary-encodes: the integers whose values repeat within a frame (a row
# group). Float columns and point_index, unique to each point of a frame, are plain-encoded: a
# dictionary of them is larger than the column and costs time to build.
PARQUET_DICTIONARY = ["frame_index", "timestamp"] + [name for name, kind in FIELDS
                                                     if kind != "<f4" and name != "point_index"]


class PointTable:
    """One frame's points as the exports take them, built as the writer asks: each field
    (table[name]) as a contiguous array of its FIELDS type, copied straight from the frame's own
    point records (records_view()); rows() as one structured array of DTYPE; `points` as the
    frame's to_structured(). len(table) is the number of points. With `valid_only` only the valid
    points are taken."""

    def __init__(self, frame, valid_only):
        self.frame = frame
        self.valid_only = valid_only
        self.records = frame.records_view()
        self.valid = self.records["drop_reason"] == VALID if valid_only else None
        self.count = int(np.count_nonzero(self.valid)) if valid_only else len(self.records)
        self.columns = {}
        self._points = None

    def __len__(self):
        return self.count

    @property
    def points(self):
        if self._points is None:
            self._points = self.frame.to_structured(valid_only=self.valid_only)
        return self._points

    def __getitem__(self, name):
        column = self.columns.get(name)
        if column is None:
            column = self.columns[name] = self._column(name)
        return column

    def _column(self, name):
        # The scan position is packed into the point index: azimuth in bits 12-27, elevation in
        # bits 0-11 (the frame's azimuth_idx() and elevation_idx()).
        if name == "azimuth_idx":
            return ((self["point_index"] >> 12) & 0xFFFF).astype(DTYPE[name])
        if name == "elevation_idx":
            return (self["point_index"] & 0xFFF).astype(DTYPE[name])
        field = self.records[name]
        if self.valid is not None:
            field = field[self.valid]
        return np.ascontiguousarray(field, dtype=DTYPE[name])

    def rows(self):
        table = np.empty(len(self), dtype=DTYPE)
        for name, _ in FIELDS:
            table[name] = self.points[name]
        return table


def point_table(frame, valid_only):
    """The frame's points as a PointTable."""
    return PointTable(frame, valid_only)


def kit_version():
    import tamsio_api

    return tamsio_api.__version__


def arrow_columns(pa, table):
    """The table's columns as Arrow arrays of their own types (of the PointTable's own memory)."""
    return [pa.array(table[name]) for name, _ in FIELDS]


def parquet_schema(pa):
    """frame_index, timestamp (timestamp[ns, UTC]), then the point fields."""
    return pa.schema([("frame_index", pa.uint64()), ("timestamp", pa.timestamp("ns", tz="UTC"))] +
                     [(name, pa.from_numpy_dtype(np.dtype(kind))) for name, kind in FIELDS])


class TimeBeyondParquet(ValueError):
    """A frame time that Parquet's timestamp[ns] cannot hold."""


class ParquetFile:
    """One row group per frame, with the frame's index and time (timestamp[ns, UTC]) as columns.
    The file's key-value metadata: tamsio_api_version; of the frames written, device_id and
    message_version (each distinct value, in order, comma-separated); and config, the client
    configuration text the first frame that carries one holds (none of the frames this kit
    builds do). The file is created with the first frame; a frame time beyond int64 nanoseconds
    raises TimeBeyondParquet."""

    def __init__(self, path):
        import pyarrow as pa

        self.pa = pa
        self.path = path
        self.schema = parquet_schema(pa)
        self.writer = None
        self.seen = {"device_id": [], "message_version": [], "config": []}

    def note(self, key, value):
        if value and value not in self.seen[key]:
            self.seen[key].append(value)

    def metadata(self):
        metadata = {"tamsio_api_version": kit_version()}
        metadata.update({key: ",".join(values) for key, values in self.seen.items() if key != "config" and values})
        if self.seen["config"]:
            metadata["config"] = self.seen["config"][0]
        return metadata

    def add(self, table, frame, message_version=None):
        import pyarrow.parquet as pq

        pa = self.pa
        n = len(table)
        if not INT64_RANGE[0] <= frame.timestamp_ns < INT64_RANGE[1]:
            raise TimeBeyondParquet(f"frame {frame.frame_index}: time {frame.timestamp:.0f} s is beyond the years "
                                    "1677 to 2262 that Parquet's timestamp[ns] holds")
        self.note("device_id", frame.device_id)
        self.note("message_version", message_version)
        self.note("config", frame.config)
        if self.writer is None:
            self.written = self.metadata()
            self.writer = pq.ParquetWriter(self.path, self.schema.with_metadata(self.written),
                                           use_dictionary=PARQUET_DICTIONARY)
        arrays = [pa.repeat(pa.scalar(frame.frame_index, pa.uint64()), n),
                  pa.repeat(pa.scalar(frame.timestamp_ns, self.schema.field("timestamp").type), n)]
        arrays += arrow_columns(pa, table)
        self.writer.write_table(pa.Table.from_arrays(arrays, schema=self.schema), row_group_size=max(n, 1))

    def close(self):
        if self.writer is None:
            return
        final = self.metadata()
        if final != self.written and hasattr(self.writer, "add_key_value_metadata"):  # pyarrow 13 and later
            self.writer.add_key_value_metadata(final)
        self.writer.close()
