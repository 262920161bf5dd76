"""PLY: one cloud per file, a text header (the frame's index and exact time in a comment) and the
points as one little-endian binary block, every field of FIELDS."""
import numpy as np

from tamsio_api.export.columns import FIELDS, frame_time_comment, rows

# PLY type names and the type each is written in. Integers are written in the types Open3D's
# tensor reader keeps (uint8, uint16, int32): point_index (bits 0 to 27) fits int32 exactly.
PLY_TYPES = {"<f4": ("float32", "<f4"), "<i4": ("int32", "<i4"), "<u4": ("int32", "<i4"),
             "<u2": ("uint16", "<u2"), "u1": ("uint8", "u1")}
# The PLY body is the table's own bytes: each PLY type is the same size as the table's, and
# point_index (uint32) is written as the int32 of the same bits.
PLY_DTYPE = np.dtype([(name, PLY_TYPES[kind][1]) for name, kind in FIELDS])


def write(path, table, frame):
    """Writes the points of `table` (a PointTable) of `frame` to the PLY file `path`."""
    header = ["ply", "format binary_little_endian 1.0", f"comment {frame_time_comment(frame)}",
              f"element vertex {len(table)}"]
    header += [f"property {PLY_TYPES[kind][0]} {name}" for name, kind in FIELDS]
    header.append("end_header")
    with open(path, "wb") as f:
        f.write(("\n".join(header) + "\n").encode())
        f.write(rows(table).view(PLY_DTYPE).data)
