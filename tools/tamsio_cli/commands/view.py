"""`tamsio view`: a picture of one frame from a data log file or the sensor."""
import argparse
import math
import os
from pathlib import Path

from tamsio_api.outputs import Writer, same_file
from tamsio_api.recording import Recording
from tamsio_cli import selection, source, values
from tamsio_cli.errors import CliError
from tamsio_cli.folders import make_folder, remove_folders

# Pixels on a side of the picture: at least enough to read, at most what fits in memory.
MIN_SIDE, MAX_SIDE = 100, 10_000
# Formats matplotlib writes that need more than matplotlib (pgf: a LaTeX installation).
UNWRITABLE = {"pgf"}


def picture_size(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
        if not (MIN_SIDE <= width <= MAX_SIDE and MIN_SIDE <= height <= MAX_SIDE):
            raise ValueError
    except ValueError:
        raise CliError(f"--size {text}: expected WIDTHxHEIGHT in pixels, each from {MIN_SIDE} to {MAX_SIDE}") \
            from None
    return width, height


def speed(text):
    """A finite speed above 0 in m/s."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"--vmax {text}: not a speed above 0 (m/s)")
    return value


def picture_format(out):
    """The format matplotlib writes `out` in, named by its suffix."""
    from matplotlib.backend_bases import FigureCanvasBase

    formats = sorted(set(FigureCanvasBase.get_supported_filetypes()) - UNWRITABLE)
    suffix = out.suffix.lower().lstrip(".")
    if suffix not in formats:
        given = f"unknown picture format .{suffix}" if suffix else "no picture format in the name"
        raise CliError(f"--out {out}: {given}, expected one of {', '.join('.' + f for f in formats)}")
    return suffix


def file_frame(path, frame_index):
    """The frame with `frame_index` (the first frame when None) of a data log file."""
    indices = []
    for frame in Recording(path).frames():
        if frame_index is None or frame.frame_index == frame_index:
            return frame
        indices.append(frame.frame_index)
    if not indices:
        raise CliError(f"{path}: the file holds no frames")
    raise CliError(f"{path}: no frame with frame index {frame_index} "
                   f"(its {len(indices)} frames have indices {min(indices)} to {max(indices)})")


def run(args):
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CliError("view needs the Python package matplotlib (pip install matplotlib, "
                       "or pip install 'tamsio_api[view]')") from None
    out = Path(args.out)
    kind = picture_format(out)
    if out.parent.exists() and not out.parent.is_dir():
        raise CliError(f"--out {out}: {out.parent} is not a folder")
    width, height = picture_size(args.size)
    if args.source != "live" and same_file(out, args.source):
        raise CliError(f"--out {out}: the input file itself")
    if args.source == "live":
        if selection.given(args):
            raise CliError(f"{selection.describe(args)}: choose a file's frames; live takes --skip N "
                           "(frames to let pass first)")
        if args.frame is not None:
            raise CliError(f"--frame {args.frame}: a frame index picks a frame of a file; "
                           "live takes --skip N (frames to let pass first)")
        skip = args.skip or 0
        frame = source.live_frame(args, skip, args.timeout)
        if frame is None:
            after = f" after letting {skip} pass" if skip else ""
            raise CliError(f"live: no frame within {args.timeout:g} s on the sensor's group{after}")
    else:
        if args.skip is not None:
            raise CliError(f"--skip {args.skip}: live only; pick a file's frame by --frame INDEX")
        if selection.given(args):
            if args.frame is not None:
                raise CliError(f"--frame {args.frame}: picks one frame by its frame index; "
                               f"{selection.describe(args)} choose by position or time: give one or the other")
            return draw_selection(args, out, kind, width, height)
        frame = file_frame(args.source, args.frame)
    pictures = Pictures(kind, width, height, args.vmax)
    try:
        pictures.draw(frame, out)
        pictures.commit()
    except BaseException:
        pictures.abort()
        raise
    print(f"frame {frame.frame_index} ({frame.n_valid_points} valid points) drawn to {out} ({width}x{height})")
    return 0


class Pictures:
    """Pictures of frames, each written under its part name until commit() renames them all into
    place; abort() removes them and the folders made for them."""

    def __init__(self, kind, width, height, vmax):
        self.kind, self.width, self.height, self.vmax = kind, width, height, vmax
        self.pending = []
        self.written = []
        self.made = []  # folders made for the pictures, deepest first

    def draw(self, frame, out):
        from tamsio_api.sinks.figure import frame_figure

        if not out.parent.is_dir():
            self.made = make_folder(out.parent, f"--out {out}: folder {out.parent}") + self.made
        dpi = 100
        fig = frame_figure(frame, self.width / dpi, self.height / dpi, dpi, vmax=self.vmax)
        w = Writer(str(out))
        self.pending.append(w)
        try:
            fig.savefig(w.temp, format=self.kind, dpi=dpi)
        except OSError as e:
            raise CliError(f"{out}: {e.strerror or e}") from None
        except Exception as e:  # a format whose writer is missing or refuses the picture
            raise CliError(f"{out}: {str(e).splitlines()[0] if str(e) else type(e).__name__}") from None

    def commit(self):
        for w in self.pending:
            try:
                w.close()
            except OSError as e:
                raise CliError(f"{w.path}: {e.strerror or e}") from None
            self.written.append(w.path)
        self.pending = []

    def abort(self):
        """Removes the part-files and the pictures already renamed."""
        for w in self.pending:
            w.abort()
        for path in self.written:
            try:
                os.remove(path)
            except OSError:
                pass
        remove_folders(self.made)
        self.pending, self.written, self.made = [], [], []


def draw_selection(args, out, kind, width, height):
    """Draws the frames --from, --to and --every choose: to --out when it is one frame, else each to
    --out's name with the frame's position in the file added (frame_000120.png)."""
    recording = Recording(args.source)
    chosen = selection.positions(args, recording)
    pictures = Pictures(kind, width, height, args.vmax)
    drawn = []
    try:
        for record, frame in recording.records(positions=chosen):
            position = recording.position(record)
            target = out if len(chosen) == 1 else out.with_name(f"{out.stem}_{position:06d}{out.suffix}")
            pictures.draw(frame, target)
            drawn.append((frame, target))
        if not drawn:
            raise CliError(f"{args.source}: nothing drawn: the frames {selection.describe(args)} select "
                           "hold no readable frame")
        pictures.commit()
    except BaseException:
        pictures.abort()
        raise
    if len(drawn) == 1:
        frame, target = drawn[0]
        print(f"frame {frame.frame_index} ({frame.n_valid_points} valid points) drawn to {target} ({width}x{height})")
    else:
        print(f"{len(drawn)} frames drawn to {drawn[0][1]} to {drawn[-1][1]} ({width}x{height})")
    return 0


def register(sub):
    s = sub.add_parser("view", help="a picture of one frame",
                       description="Draws a frame to a picture: a bird's-eye view coloured by radial velocity "
                       "beside a range image. SOURCE is a data log file or `live` (the sensor). The suffix of "
                       "--out names the format (.png, .jpg, .svg, .pdf, ...). Needs matplotlib.")
    s.add_argument("source", metavar="FILE|live")
    s.add_argument("--out", required=True, metavar="PICTURE", help="the picture to write, e.g. frame.png; when --from, --to and --every choose several "
                   "frames, one picture each, named with the frame's position (frame_000120.png); missing "
                   "folders are made")
    s.add_argument("--frame", type=values.frame_index("--frame"), metavar="INDEX",
                   help="file: the frame index of the frame to draw (default the file's first frame)")
    s.add_argument("--skip", type=values.count("--skip", 0, values.MAX_FRAMES, "a number of frames"), metavar="N",
                   help="live: how many frames to let pass before the one drawn (default 0)")
    s.add_argument("--vmax", type=speed, metavar="M/S",
                   help="radial velocity at the ends of the colour scale in m/s "
                   "(default the frame's fastest, at least 1)")
    s.add_argument("--size", default="1200x500", metavar="WxH", help="picture size in pixels (default 1200x500)")
    s.add_argument("--timeout", type=values.seconds("--timeout"), default=10.0,
                   help="live: seconds to wait for a frame (default 10)")
    selection.add_options(s)
    source.add_sensor_options(s, length=False)
    s.set_defaults(run=run)
