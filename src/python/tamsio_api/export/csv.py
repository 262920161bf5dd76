"""CSV: many frames in one file, a row per point with its frame's index and exact time, through
pyarrow.csv (by NumPy when pyarrow is missing)."""
import numpy as np

from tamsio_api.export.columns import FIELDS, INT64_RANGE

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


File = CsvFile
