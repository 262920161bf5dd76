"""A picture of one frame: a bird's-eye view coloured by radial velocity beside
a range image (elevation rows by azimuth columns)."""
import numpy as np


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

    # azimuth_idx, elevation_idx, range, radial_vel, snr_linear
    cells = frame.valid_special_test()
    if len(cells):
        az = cells[:, 0].astype(np.int64)
        el = cells[:, 1].astype(np.int64)
        image = np.full((el.max() + 1, az.max() + 1), np.nan, dtype=np.float32)
        image[el, az] = cells[:, 2]
    else:
        image = np.full((1, 1), np.nan, dtype=np.float32)
    shown = rim.imshow(image, origin="lower", aspect="auto", cmap="viridis", interpolation="nearest")
    rim.set_xlabel("azimuth column")
    rim.set_ylabel("elevation row")
    rim.set_title(f"range image, {frame.n_valid_points} of {frame.n_points} points valid")
    fig.colorbar(shown, ax=rim, label="range (m)")
    return fig
