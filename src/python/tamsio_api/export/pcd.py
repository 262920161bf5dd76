"""PCD (the Point Cloud Library's format): one cloud per file, a text header (the frame's index and
exact time in its first comment) and the points as one binary block, every field of FIELDS."""
from tamsio_api.export.columns import FIELDS, frame_time_comment, rows

PCD_TYPES = {"<f4": ("F", 4), "<i4": ("I", 4), "<u4": ("U", 4), "<u2": ("U", 2), "u1": ("U", 1)}


def write(path, table, frame):
    """Writes the points of `table` (a PointTable) of `frame` to the PCD file `path`."""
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
