"""`tamsio view`: a picture of one frame from a data log file or the sensor."""
from pathlib import Path

from tamsio_cli import export as exporters
from tamsio_cli import source, values
from tamsio_cli.errors import CliError

# Pixels on a side of the picture: at least enough to read, at most what fits in memory.
MIN_SIDE, MAX_SIDE = 100, 10_000


def picture_size(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
        if not (MIN_SIDE <= width <= MAX_SIDE and MIN_SIDE <= height <= MAX_SIDE):
            raise ValueError
    except ValueError:
        raise CliError(f"--size {text}: expected WIDTHxHEIGHT in pixels, each from {MIN_SIDE} to {MAX_SIDE}") \
            from None
    return width, height


def file_frame(path, frame_index):
    """The frame with `frame_index` (the first frame when None) of a data log file."""
    for frame in source.Recording(path).frames():
        if frame_index is None or frame.frame_index == frame_index:
            return frame
    raise CliError(f"{path}: no frame with frame index {frame_index}")


def run(args):
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("view needs the Python package matplotlib (pip install matplotlib, "
                       "or pip install 'tamsio_api[view]')") from None
    from tamsio_cli.view import frame_figure

    out = Path(args.out)
    if out.suffix.lower() != ".png":
        raise CliError(f"--out {out}: the picture's name ends in .png")
    if not out.parent.is_dir():
        raise CliError(f"--out {out}: folder {out.parent} does not exist")
    width, height = picture_size(args.size)
    if args.source == "live":
        frame = source.live_frame(args, args.frame if args.frame is not None else 0, args.timeout)
        if frame is None:
            raise CliError(f"live: no frame within {args.timeout:g} s on the sensor's group")
    else:
        frame = file_frame(args.source, args.frame)
    dpi = 100
    fig = frame_figure(frame, width / dpi, height / dpi, dpi)
    w = exporters.Writer(str(out))
    try:
        fig.savefig(w.temp, format="png", dpi=dpi)
        w.close()
    except OSError as e:
        w.abort()
        raise CliError(f"{out}: {e.strerror or e}") from None
    except BaseException:
        w.abort()
        raise
    print(f"frame {frame.frame_index} ({frame.n_valid_points} valid points) drawn to {out} ({width}x{height})")
    return 0


def register(sub):
    s = sub.add_parser("view", help="a picture of one frame",
                       description="Draws a frame to a PNG: a bird's-eye view coloured by radial velocity beside "
                       "a range image. SOURCE is a data log file or `live` (the sensor). Needs matplotlib.")
    s.add_argument("source", metavar="FILE|live")
    s.add_argument("--out", required=True, metavar="PICTURE.png")
    s.add_argument("--frame", type=values.frame_index("--frame"),
                   help="file: the frame index to draw (default the first frame); "
                   "live: how many frames to let pass first (default 0)")
    s.add_argument("--size", default="1200x500", metavar="WxH", help="picture size in pixels (default 1200x500)")
    s.add_argument("--timeout", type=values.seconds("--timeout"), default=10.0,
                   help="live: seconds to wait for a frame (default 10)")
    source.add_sensor_options(s, length=False)
    s.set_defaults(run=run)
