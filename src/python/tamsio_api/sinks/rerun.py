"""Frames in the rerun viewer: the valid points coloured by radial velocity on a symmetric scale
(as `tamsio view` draws them), the same points coloured by range, reflectance and SNR as
entities of their own, the invalid points by drop reason, the range image, and the client's
loss and drop counters as time series, all on the frame's sensor time.

`tamsio viz` logs through a FrameLogger; in a notebook or a program of one's own:

    import rerun as rr
    from tamsio_api.sinks import rerun as viz
    rr.init("nimbar", spawn=True)          # or rr.save("run.rrd"), rr.serve_grpc(), ...
    viz.send_blueprint()                   # the layout below; optional
    for frame in client.frames():
        viz.log_frame(frame)

Entities (paths under the recording's root):
    points/radial_velocity      valid points, blue approaching, grey still, red receding
    points/range, points/reflectance, points/snr
                                the same points in other colours (hidden until switched on)
    invalid/<drop reason>       the invalid points of each drop reason (hidden until switched on)
    range_image                 range by elevation row and azimuth column (0 where no point is)
    counters/<name>             loss and drop counters, one time series each
Timelines: `sensor_time` (the frame's time, exact to the nanosecond) and `frame_index`.
Needs rerun-sdk (pip install 'tamsio_api[viz]').
"""
import numpy as np

from tamsio_api.sinks import figure as view

TIMELINE = "sensor_time"
FRAME_TIMELINE = "frame_index"
VELOCITY = "points/radial_velocity"
# The other colourings of the valid points, each its own entity.
ALTERNATIVES = ("points/range", "points/reflectance", "points/snr")
INVALID = "invalid"
RANGE_IMAGE = "range_image"
COUNTERS = "counters"
# The counters drawn as time series, where the frame source has them: datagrams and ramps the
# client lost or dropped, frames it replaced before they were read, and frames the viewer skipped.
LOSS_COUNTERS = ("peaks_lost", "peaks_stray", "heartbeats_lost", "sensor_restarts", "backpressure_drops",
                 "ramps_dropped", "ramps_late", "undecodable", "frames_skipped", "skipped")
# Point size on screen, in UI points.
POINT_SIZE = 2.0
# Velocity colours as `tamsio view` has them, 0-255 RGB: approaching, still, receding.
VELOCITY_RGB = np.array([[int(c[i:i + 2], 16) for i in (1, 3, 5)] for c in view.VELOCITY_COLOURS], np.float32)
# A perceptually even ramp from dark blue to yellow (viridis at 0, 0.25, 0.5, 0.75 and 1) for range,
# reflectance and SNR.
RAMP_RGB = np.array([[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]], np.float32)
I64_MAX = 2**63 - 1
# Where the 3D view looks from at first: behind and above the sensor (x ahead, y left, z up),
# towards a point ahead of it.
EYE = (-10.0, -5.0, 4.0)
LOOK_AT = (20.0, 0.0, 0.0)


# Levels of each colour scale: values are binned to one of this many colours.
LEVELS = 256


def _lookup_table(stops):
    """LEVELS packed 0xRRGGBBAA colours running evenly through the colour stops."""
    where = np.linspace(0.0, 1.0, len(stops))
    t = np.linspace(0.0, 1.0, LEVELS)
    rgb = np.stack([np.rint(np.interp(t, where, stops[:, c])) for c in range(3)], axis=1).astype(np.uint32)
    return (rgb[:, 0] << 24) | (rgb[:, 1] << 16) | (rgb[:, 2] << 8) | np.uint32(0xFF)


VELOCITY_TABLE = _lookup_table(VELOCITY_RGB)
RAMP_TABLE = _lookup_table(RAMP_RGB)


def _ramp(values, low, high, table):
    """Packed colours of `values` from `low` (the table's first) to `high` (its last); values
    beyond take the end colours, NaN the first."""
    span = high - low
    if not span > 0:
        return np.full(len(values), table[0], np.uint32)
    scaled = (np.asarray(values, np.float32) - np.float32(low)) * np.float32((LEVELS - 1) / span) + np.float32(0.5)
    np.clip(scaled, 0, LEVELS - 1, out=scaled)
    return table[np.nan_to_num(scaled, nan=0.0, copy=False).astype(np.uint8)]


def velocity_colours(velocities, vmax=None):
    """Packed 0xRRGGBBAA colours of radial velocities on the scale -s..s, s as `tamsio view` picks
    it (`vmax`, else the largest |v|, at least 1 m/s); beyond the scale they take its end colours."""
    scale = view.velocity_scale(velocities, vmax)
    return _ramp(velocities, -scale, scale, VELOCITY_TABLE)


def spread_colours(values):
    """Packed 0xRRGGBBAA colours of `values` from their smallest (dark blue) to their largest (yellow)."""
    values = np.asarray(values, np.float32)
    finite = values[np.isfinite(values)]
    if len(finite) == 0:
        return _ramp(values, 0.0, 0.0, RAMP_TABLE)
    return _ramp(values, float(finite.min()), float(finite.max()), RAMP_TABLE)


def unpack(colours):
    """(N, 3) uint8 RGB of packed 0xRRGGBBAA colours."""
    colours = np.asarray(colours, np.uint32)
    return np.stack([(colours >> s) & 0xFF for s in (24, 16, 8)], axis=1).astype(np.uint8)


def drop_reason_name(value):
    import tamsio_api

    try:
        return tamsio_api.DropReason(int(value)).name
    except ValueError:
        return f"Reason{int(value)}"


def blueprint():
    """The viewer's layout: the 3D points (other colourings and invalid points hidden until
    switched on in the entity tree) beside the range image above the counters."""
    import rerun.blueprint as rrb

    hidden = {path: rrb.EntityBehavior(visible=False) for path in (*ALTERNATIVES, INVALID)}
    return rrb.Blueprint(
        rrb.Horizontal(
            rrb.Spatial3DView(name="points", origin="/", contents=["points/**", f"{INVALID}/**"],
                              overrides=hidden,
                              eye_controls=rrb.EyeControls3D(position=EYE, look_target=LOOK_AT, eye_up=(0, 0, 1))),
            rrb.Vertical(
                rrb.Spatial2DView(name="range image", origin=RANGE_IMAGE),
                rrb.TimeSeriesView(name="losses and drops", origin=COUNTERS),
                row_shares=[2, 1]),
            column_shares=[3, 2]),
        rrb.TimePanel(timeline=TIMELINE, state="collapsed"),
        collapse_panels=True)


def send_blueprint(recording=None):
    """Sends blueprint() to the recording's viewer (the global recording when None)."""
    import rerun as rr

    rr.send_blueprint(blueprint(), recording=recording)


class FrameLogger:
    """Logs frames to one rerun recording (the global one when None). Keeps what it needs between
    frames: which drop reasons it drew last, so a reason that is gone is cleared, and which way
    up the range image goes."""

    def __init__(self, recording=None, vmax=None):
        self.recording = recording
        self.vmax = vmax
        self.reasons_shown = set()
        self.flip_image = None
        self.started = False

    def start(self):
        """Logs what holds for every frame (the sensor's axes: x ahead, y to the left, z up); the
        first log_frame() does it when not done before."""
        import rerun as rr

        rr.log("/", rr.ViewCoordinates.RIGHT_HAND_Z_UP, static=True, recording=self.recording)
        self.started = True

    def log_frame(self, frame, counters=None):
        """Logs `frame` at its sensor time; `counters` (a dict such as the client's stats
        `_asdict()`) adds those of LOSS_COUNTERS it has as time series."""
        import rerun as rr

        rec = self.recording
        if not self.started:
            self.start()
        rr.set_time(TIMELINE, timestamp=np.datetime64(frame.timestamp_ns, "ns"), recording=rec)
        if frame.frame_index <= I64_MAX:
            rr.set_time(FRAME_TIMELINE, sequence=frame.frame_index, recording=rec)

        points = frame.records_view()
        valid = points["drop_reason"] == 1
        xyzv = frame.valid_xyzv()
        xyz = np.ascontiguousarray(xyzv[:, :3])
        radius = rr.Radius.ui_points(POINT_SIZE)
        rr.log(VELOCITY, rr.Points3D(xyz, colors=velocity_colours(xyzv[:, 3], self.vmax), radii=radius),
               recording=rec)
        ranges = np.sqrt(np.einsum("ij,ij->i", xyz, xyz))
        with np.errstate(divide="ignore", invalid="ignore"):
            snr_db = 10.0 * np.log10(points["snr_linear"][valid])
            reflectance = np.log10(1.0 + points["calibrated_reflectance"][valid])
        for path, values in zip(ALTERNATIVES, (ranges, reflectance, snr_db)):
            rr.log(path, rr.Points3D(xyz, colors=spread_colours(values), radii=radius), recording=rec)
        self._log_invalid(points[~valid], rr, radius)
        self._log_range_image(frame, rr)
        if counters:
            for name in LOSS_COUNTERS:
                if name in counters:
                    rr.log(f"{COUNTERS}/{name}", rr.Scalars(float(counters[name])), recording=rec)

    def _log_invalid(self, bad, rr, radius):
        present = set(np.unique(bad["drop_reason"]).tolist()) if len(bad) else set()
        for reason in sorted(present | self.reasons_shown):
            path = f"{INVALID}/{drop_reason_name(reason)}"
            if reason in present:
                these = bad[bad["drop_reason"] == reason]
                xyz = np.stack([these["x"], these["y"], these["z"]], axis=1)
                rr.log(path, rr.Points3D(xyz, radii=radius), recording=self.recording)
            else:
                rr.log(path, rr.Clear(recursive=False), recording=self.recording)
        self.reasons_shown = present

    def _log_range_image(self, frame, rr):
        image = frame.range_image("range")
        if image.size == 0:
            return
        if self.flip_image is None:
            self.flip_image = view.rows_grow_upwards(frame)
        if self.flip_image:
            image = image[::-1]
        rr.log(RANGE_IMAGE, rr.DepthImage(np.nan_to_num(image, nan=0.0), meter=1.0, colormap="turbo"),
               recording=self.recording)


# One logger per recording for log_frame(), keyed by the recording (None: the global one).
_loggers = {}


def log_frame(frame, counters=None, recording=None, vmax=None):
    """Logs one frame (and the loss counters in `counters`, if given) to the current rerun
    recording, or to `recording`: see the module's documentation for what goes where.
    `vmax` fixes the velocity colour scale at -vmax..vmax m/s."""
    logger = _loggers.get(id(recording))
    if logger is None or logger.recording is not recording:
        logger = _loggers[id(recording)] = FrameLogger(recording)
    logger.vmax = vmax
    logger.log_frame(frame, counters)
