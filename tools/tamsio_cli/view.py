"""A picture of one frame: a bird's-eye view coloured by radial velocity beside
a range image (elevation rows by azimuth columns, the top of the field of view
at the top)."""
import numpy as np


def _rows_grow_upwards(frame):
    """True when the range image's later rows look further up than its earlier
    ones (a test frame), False when row 0 is the top (the sensor)."""
    elevation = frame.range_image("elevation")
    filled = np.flatnonzero(~np.isnan(elevation).all(axis=1)) if elevation.size else []
    if len(filled) < 2:
        return False
    first, last = (float(np.nanmean(elevation[row])) for row in (filled[0], filled[-1]))
    return last > first


def frame_figure(frame, width=12.0, height=5.0, dpi=100):
    """A matplotlib Figure of `frame` (valid points only), `width` × `height`
    inches at `dpi`. Works without a display (no pyplot); in a notebook the
    returned figure shows itself."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), dpi=dpi, layout="constrained")
    bev, rim = fig.subplots(1, 2, gridspec_kw={"width_ratios": [1, 1.3]})

    xyzv = frame.valid_xyzv()
    vmax = float(np.max(np.abs(xyzv[:, 3]))) if len(xyzv) else 1.0
    vmax = vmax if vmax > 0 else 1.0
    dots = bev.scatter(xyzv[:, 0], xyzv[:, 1], c=xyzv[:, 3], s=1.0, cmap="coolwarm", vmin=-vmax, vmax=vmax,
                       linewidths=0)
    bev.set_aspect("equal", adjustable="datalim")
    bev.set_xlabel("x (m)")
    bev.set_ylabel("y (m)")
    bev.set_title(f"frame {frame.frame_index}: bird's-eye view")
    bev.grid(True, linewidth=0.3)
    fig.colorbar(dots, ax=bev, label="radial velocity (m/s)")

    image = frame.range_image("range")
    if image.size == 0:
        image = np.full((1, 1), np.nan, dtype=np.float32)
    # Row 0 at the top unless the frame's rows count upwards in elevation.
    origin = "lower" if _rows_grow_upwards(frame) else "upper"
    shown = rim.imshow(image, origin=origin, aspect="auto", cmap="viridis", interpolation="nearest")
    rim.set_xlabel("azimuth column")
    rim.set_ylabel("elevation row")
    rim.set_title(f"range image, {frame.n_valid_points} of {frame.n_points} points valid")
    fig.colorbar(shown, ax=rim, label="range (m)")
    return fig
