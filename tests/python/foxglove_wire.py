"""Reading what the Foxglove sinks send, without Foxglove's own code: a small decoder of the
protobuf wire format, foxglove.PointCloud and foxglove.FrameTransforms messages as plain values,
and a cloud's packed data as a NumPy structured array built from the message's own fields."""
import struct

import numpy as np

# PackedElementField.NumericType -> NumPy type (little-endian).
NUMERIC_TYPES = {1: "u1", 2: "i1", 3: "<u2", 4: "<i2", 5: "<u4", 6: "<i4", 7: "<f4", 8: "<f8"}


def fields_of(data):
    """The fields of one protobuf message: {field number: [values]}, each value an int (varint,
    fixed32, fixed64) or bytes (length-delimited)."""
    out, at = {}, 0

    def varint():
        nonlocal at
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    while at < len(data):
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            value = varint()
        elif wire == 1:
            value = struct.unpack_from("<Q", data, at)[0]
            at += 8
        elif wire == 2:
            size = varint()
            value = bytes(data[at:at + size])
            at += size
        elif wire == 5:
            value = struct.unpack_from("<I", data, at)[0]
            at += 4
        else:
            raise ValueError(f"wire type {wire} of field {number}")
        out.setdefault(number, []).append(value)
    return out


def one(fields, number, default=0):
    return fields.get(number, [default])[-1]


def timestamp_ns(data):
    """google.protobuf.Timestamp (seconds = 1, nanos = 2) as integer nanoseconds."""
    f = fields_of(data)
    return one(f, 1) * 1_000_000_000 + one(f, 2)


def double(value):
    return struct.unpack("<d", struct.pack("<Q", value))[0]


def vector(data, names):
    """A message of doubles numbered 1, 2, ... in the order of `names`, as a dict (0.0 when absent)."""
    f = fields_of(data)
    return {name: double(one(f, i)) for i, name in enumerate(names, start=1)}


def point_cloud(data):
    """foxglove.PointCloud: timestamp 1, frame_id 2, pose 3, point_stride 4, fields 5
    (PackedElementField: name 1, offset 2, type 3), data 6."""
    f = fields_of(data)
    fields = []
    for raw in f.get(5, []):
        e = fields_of(raw)
        fields.append((one(e, 1, b"").decode(), one(e, 2), one(e, 3)))
    pose = fields_of(one(f, 3, b""))
    return {"timestamp_ns": timestamp_ns(one(f, 1, b"")), "frame_id": one(f, 2, b"").decode(),
            "position": vector(one(pose, 1, b""), "xyz"), "orientation": vector(one(pose, 2, b""), "xyzw"),
            "point_stride": one(f, 4), "fields": fields, "data": one(f, 6, b"")}


def points(cloud):
    """The cloud's data as a structured array whose fields, offsets and types are the message's own."""
    dtype = np.dtype({"names": [n for n, _, _ in cloud["fields"]],
                      "formats": [NUMERIC_TYPES[t] for _, _, t in cloud["fields"]],
                      "offsets": [o for _, o, _ in cloud["fields"]], "itemsize": cloud["point_stride"]})
    assert len(cloud["data"]) % cloud["point_stride"] == 0
    return np.frombuffer(cloud["data"], dtype=dtype)


def frame_transforms(data):
    """foxglove.FrameTransforms (transforms 1; FrameTransform: timestamp 1, parent_frame_id 2,
    child_frame_id 3, translation 4, rotation 5) as a list of dicts."""
    out = []
    for raw in fields_of(data).get(1, []):
        t = fields_of(raw)
        out.append({"timestamp_ns": timestamp_ns(one(t, 1, b"")), "parent_frame_id": one(t, 2, b"").decode(),
                    "child_frame_id": one(t, 3, b"").decode(), "translation": vector(one(t, 4, b""), "xyz"),
                    "rotation": vector(one(t, 5, b""), "xyzw")})
    return out
