"""The point columns every export format writes, as tamsio_api.parquet_frames defines them (FIELDS,
DTYPE, PointTable), and what the formats that hold one cloud per file share."""
import numpy as np

from tamsio_api.parquet_frames import DTYPE, FIELDS, INT64_RANGE, PointTable, kit_version, point_table

__all__ = ["DTYPE", "FIELDS", "INT64_RANGE", "PointTable", "kit_version", "point_table", "rows", "frame_time_comment"]


def rows(table):
    """The points of `table` (a PointTable or a structured array of DTYPE) as one structured array
    of DTYPE."""
    return table.rows() if isinstance(table, PointTable) else np.ascontiguousarray(table, dtype=DTYPE)


def frame_time_comment(frame):
    """The frame's number and exact time, as PLY and PCD headers carry them."""
    return f"tamsio frame_index {frame.frame_index} timestamp_ns {frame.timestamp_ns}"
