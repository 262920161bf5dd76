"""Frames to Foxglove: each frame's valid points as a `foxglove.PointCloud` in
the sensor's frame of reference (its invalid points as a second one, on a topic
of their own that a 3D panel shows only when asked), the transform that places
that frame in the world, and counters (the client's statistics, or a file's) as
a JSON message, all at the frame's exact time. `tamsio export --format mcap`
and `tamsio serve` both log through a FoxgloveSink; a notebook's own loop does
the same with log_frame():

    import foxglove
    from tamsio_api.sinks import foxglove as foxglove_sink

    server = foxglove.start_server()          # or: foxglove.open_mcap("frames.mcap")
    for frame in client.frames():
        foxglove_sink.log_frame(frame, client.stats())

The point cloud holds every point field, packed in one little-endian record per
point, in the order and types of TamsioFrame.to_structured(): x, y, z,
radial_vel, snr_linear, calibrated_reflectance, noise_mean_estimate,
min_ramp_snr (float32), nanosecs_since_frame (int32), point_index (uint32),
azimuth_idx, elevation_idx, drop_reason (uint16): 46 bytes a point. Its time is
the frame's timestamp_ns, exactly, as a foxglove Timestamp and as the log time
of every message of the frame; foxglove Timestamps hold the years 1970 to 2106,
so a frame outside them is refused (OutOfRange). Needs foxglove-sdk (pip install
'tamsio_api[viz]'); without it, importing this module raises MissingLibrary."""
from tamsio_api.errors import require

foxglove = require("foxglove", "foxglove-sdk", "tamsio_api.sinks.foxglove", "viz")
from foxglove.channels import FrameTransformsChannel, PointCloudChannel  # noqa: E402
from foxglove.messages import (FrameTransform, FrameTransforms, PackedElementField, PackedElementFieldNumericType,  # noqa: E402
                               PointCloud, Pose, Quaternion, Timestamp, Vector3)

# Topics, as the Foxglove app lists them.
POINTS_TOPIC = "/nimbar/points"
INVALID_POINTS_TOPIC = "/nimbar/invalid_points"
TRANSFORM_TOPIC = "/tf"
COUNTERS_TOPIC = "/nimbar/counters"
# The sensor's frame of reference (the points' origin) and the frame it is placed in.
SENSOR_FRAME = "nimbar"
WORLD_FRAME = "world"
# The JSON schema of the counters message: named whole numbers, as many as the source has.
COUNTERS_SCHEMA = {"type": "object", "title": "tamsio.Counters", "additionalProperties": {"type": "integer"}}

NUMERIC_TYPES = {"<f4": PackedElementFieldNumericType.Float32, "<i4": PackedElementFieldNumericType.Int32,
                 "<u4": PackedElementFieldNumericType.Uint32, "<u2": PackedElementFieldNumericType.Uint16}
# foxglove Timestamps count seconds in 32 bits.
MAX_TIMESTAMP_NS = 2**32 * 1_000_000_000 - 1


class OutOfRange(ValueError):
    """A frame time that a foxglove Timestamp (and an MCAP log time) cannot hold."""


def point_fields(dtype):
    """The PackedElementFields of records of the structured `dtype` (each field at its offset)."""
    return [PackedElementField(name=name, offset=dtype.fields[name][1], type=NUMERIC_TYPES[dtype.fields[name][0].str])
            for name in dtype.names]


_fields_of = {}  # structured dtype -> its PackedElementFields


def frame_time(frame):
    """The frame's timestamp_ns, checked against what a foxglove Timestamp holds."""
    ns = frame.timestamp_ns
    if not 0 <= ns <= MAX_TIMESTAMP_NS:
        raise OutOfRange(f"frame {frame.frame_index}: time {frame.timestamp:.0f} s is outside the years 1970 to "
                         "2106 that a Foxglove timestamp holds")
    return ns


def timestamp(ns):
    return Timestamp(ns // 1_000_000_000, ns % 1_000_000_000)


def point_cloud(frame, valid_only=False, frame_id=SENSOR_FRAME, points=None):
    """The frame as a foxglove PointCloud: every point (the valid ones with `valid_only`), every field;
    or, given `points` (records of to_structured()'s type), those points at the frame's time."""
    if points is None:
        points = frame.to_structured(valid_only=valid_only)
    fields = _fields_of.get(points.dtype)
    if fields is None:
        fields = _fields_of[points.dtype] = point_fields(points.dtype)
    return PointCloud(timestamp=timestamp(frame_time(frame)), frame_id=frame_id, point_stride=points.dtype.itemsize,
                      fields=fields, pose=Pose(position=Vector3(), orientation=Quaternion(w=1.0)),
                      data=points.tobytes())


def sensor_transform(timestamp_ns, frame_id=SENSOR_FRAME, parent_frame_id=WORLD_FRAME):
    """The sensor's frame placed in `parent_frame_id`: at its origin, unrotated."""
    return FrameTransforms(transforms=[FrameTransform(
        timestamp=timestamp(timestamp_ns), parent_frame_id=parent_frame_id, child_frame_id=frame_id,
        translation=Vector3(), rotation=Quaternion(w=1.0))])


def counters_message(counters):
    """A dict of named counts from a dict, or from the client's statistics (NimbarClientStats)."""
    if hasattr(counters, "_asdict"):
        counters = counters._asdict()
    return {str(name): int(value) for name, value in counters.items()}


class FoxgloveSink:
    """The channels a frame is logged on (points, with invalid_points their invalid ones, transform,
    counters), on a foxglove Context: the default one when None. What the Context's sinks (an MCAP
    writer, a WebSocket server) do with the messages is theirs; a message no sink takes is not even
    built. close() ends the channels; a server then unadvertises them."""

    def __init__(self, context=None, invalid_points=True, frame_id=SENSOR_FRAME, parent_frame_id=WORLD_FRAME):
        self.frame_id = frame_id
        self.parent_frame_id = parent_frame_id
        self.points = PointCloudChannel(POINTS_TOPIC, context=context)
        self.invalid = PointCloudChannel(INVALID_POINTS_TOPIC, context=context) if invalid_points else None
        self.transform = FrameTransformsChannel(TRANSFORM_TOPIC, context=context)
        self.counters = foxglove.Channel(COUNTERS_TOPIC, schema=COUNTERS_SCHEMA, context=context)

    def log(self, frame, counters=None, points=None):
        """Logs the frame's valid points and, on invalid_points, its invalid ones, the transform, and
        `counters` (a dict or NimbarClientStats) when given, all with the frame's time as log time.
        `points` (records of to_structured()'s type) replaces the frame's points on the points topic."""
        ns = frame_time(frame)
        if self.points.has_sinks():
            self.points.log(point_cloud(frame, True, self.frame_id, points), log_time=ns)
        if self.invalid is not None and self.invalid.has_sinks():
            every = frame.to_structured()
            self.invalid.log(point_cloud(frame, False, self.frame_id, every[every["drop_reason"] != 1]), log_time=ns)
        if self.transform.has_sinks():
            self.transform.log(sensor_transform(ns, self.frame_id, self.parent_frame_id), log_time=ns)
        if counters is not None and self.counters.has_sinks():
            self.counters.log(counters_message(counters), log_time=ns)

    def close(self):
        for channel in (self.points, self.invalid, self.transform, self.counters):
            if channel is not None:
                channel.close()


_sinks = {}  # id of the context (None: the default one) -> (the context, its FoxgloveSink)


def log_frame(frame, counters=None, *, context=None):
    """Logs `frame` (and `counters`: a dict, or the client's stats()) on the Foxglove sinks open now,
    those of the default context or of `context`, as FoxgloveSink.log does. The channels are made at
    the first call for a context and kept."""
    key = None if context is None else id(context)
    if key not in _sinks:
        _sinks[key] = (context, FoxgloveSink(context))
    _sinks[key][1].log(frame, counters)
