"""A picture of one frame: a bird's-eye view coloured by radial velocity beside
a range image (elevation rows by azimuth columns, the top of the field of view
at the top), as a matplotlib Figure (`tamsio view` writes it to a file):

    from tamsio_api.sinks.figure import frame_figure
    frame_figure(frame)          # in a notebook the figure shows itself

Needs matplotlib (pip install 'tamsio_api[view]')."""
import numpy as np

from tamsio_api.errors import require

# The velocity colour scale runs at least this far either side of 0 (m/s), so
# a still scene stays grey instead of showing rounding noise as motion.
MIN_VMAX = 1.0
# Receding (positive) points red, approaching ones blue, still ones mid grey:
# dark enough to stand out on the white background.
VELOCITY_COLOURS = ["#1d4fd8", "#6e6e6e", "#d8281d"]
# Marker diameter in typographic points (1/72 inch): about 2.8 pixels at 100 dpi.
POINT_DIAMETER = 2.0


def velocity_scale(velocities, vmax=None):
    """The colour scale's half-width: `vmax` when given, else the largest |v|
    of the frame, at least MIN_VMAX."""
    if vmax is not None:
        return float(vmax)
    largest = float(np.max(np.abs(velocities))) if len(velocities) else 0.0
    return max(largest, MIN_VMAX)


def rows_grow_upwards(frame):
    """True when the range image's later rows look further up than its earlier
    ones (a test frame), False when row 0 is the top (the sensor)."""
    elevation = frame.range_image("elevation")
    filled = np.flatnonzero(~np.isnan(elevation).all(axis=1)) if elevation.size else []
    if len(filled) < 2:
        return False
    first, last = (float(np.nanmean(elevation[row])) for row in (filled[0], filled[-1]))
    return last > first


def frame_figure(frame, width=12.0, height=5.0, dpi=100, vmax=None):
    """A matplotlib Figure of `frame` (valid points only), `width` × `height`
    inches at `dpi`. Velocity colours run from -`vmax` to `vmax` m/s (default:
    the frame's largest |v|, at least 1 m/s). Works without a display (no
    pyplot); in a notebook the returned figure shows itself."""
    require("matplotlib", "matplotlib", "frame_figure", "view")
    from matplotlib.colors import LinearSegmentedColormap
    from matplotlib.figure import Figure

    if vmax is not None and not vmax > 0:
        raise ValueError(f"vmax must be above 0, got {vmax}")

    fig = Figure(figsize=(width, height), dpi=dpi, layout="constrained")
    bev, rim = fig.subplots(1, 2, gridspec_kw={"width_ratios": [1, 1.3]})

    xyzv = frame.valid_xyzv()
    scale = velocity_scale(xyzv[:, 3], vmax)
    beyond = len(xyzv) > 0 and float(np.max(np.abs(xyzv[:, 3]))) > scale
    velocity_map = LinearSegmentedColormap.from_list("radial_velocity", VELOCITY_COLOURS)
    dots = bev.scatter(xyzv[:, 0], xyzv[:, 1], c=xyzv[:, 3], s=POINT_DIAMETER ** 2, cmap=velocity_map,
                       vmin=-scale, vmax=scale, linewidths=0)
    bev.set_aspect("equal", adjustable="datalim")
    bev.set_xlabel("x (m)")
    bev.set_ylabel("y (m)")
    bev.set_title(f"frame {frame.frame_index}: bird's-eye view")
    bev.grid(True, linewidth=0.3)
    bev.set_axisbelow(True)
    fig.colorbar(dots, ax=bev, label="radial velocity (m/s)", extend="both" if beyond else "neither")

    image = frame.range_image("range")
    if image.size == 0:
        image = np.full((1, 1), np.nan, dtype=np.float32)
    # Row 0 at the top unless the frame's rows count upwards in elevation.
    origin = "lower" if rows_grow_upwards(frame) else "upper"
    shown = rim.imshow(image, origin=origin, aspect="auto", cmap="viridis", interpolation="nearest")
    rim.set_xlabel("azimuth column")
    rim.set_ylabel("elevation row")
    rim.set_title(f"range image, {frame.n_valid_points} of {frame.n_points} points valid")
    fig.colorbar(shown, ax=rim, label="range (m)")
    return fig
