"""`tamsio viz`: the frames of a file or the sensor in the rerun viewer, as they come."""
import os
import signal
import socket
import sys
import time
from pathlib import Path
from urllib.parse import quote

from tamsio_cli import export as exporters
from tamsio_cli import playout, values
from tamsio_cli.commands.view import speed
from tamsio_cli.errors import CliError

APPLICATION = "tamsio"
DEFAULT_WEB_PORT = 9090
DEFAULT_GRPC_PORT = 9876
# What the viewer's server keeps of a long run before it lets the oldest data go.
SERVER_MEMORY = "1GiB"


def require_rerun():
    # The SDK's own log lines (servers listening, connections) only at warn and above unless asked.
    os.environ.setdefault("RUST_LOG", "warn")
    try:
        import rerun
    except ImportError:
        raise CliError("viz needs the Python package rerun-sdk (pip install rerun-sdk, "
                       "or pip install 'tamsio_api[viz]')") from None
    return rerun


def port_free(flag, port):
    """Refuses a port another program listens on (the viewer's servers listen on every interface)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError as e:
            raise CliError(f"{flag} {port}: {e.strerror or e}") from None


def web_address(web_port, grpc_port):
    """The page of the web viewer that shows the stream of the gRPC server on `grpc_port`."""
    stream = f"rerun+http://127.0.0.1:{grpc_port}/proxy"
    return f"http://127.0.0.1:{web_port}/?url={quote(stream, safe='')}"


class Sink:
    """Where the frames go: a .rrd file (kept only once complete), the web viewer, or the native one."""

    def __init__(self, args, rr):
        self.args = args
        self.rr = rr
        self.writer = None
        self.address = None

    def check(self):
        """Fails on a bad destination before any frame is read."""
        args = self.args
        if args.save:
            out = Path(args.save)
            if out.suffix != ".rrd":
                raise CliError(f"--save {out}: a rerun recording's name ends in .rrd")
            if not out.parent.is_dir():
                raise CliError(f"--save {out}: folder {out.parent} does not exist")
            if out.exists() and not args.force:
                raise CliError(f"{out}: already exists (--force replaces it)")
        elif args.web:
            if args.web_port == args.grpc_port:
                raise CliError(f"--web-port {args.web_port}: the same port as --grpc-port")
            port_free("--grpc-port", args.grpc_port)
            port_free("--web-port", args.web_port)
        elif sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            raise CliError("no display for the native viewer (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                           "--web serves the web viewer to open in a browser, --save FILE.rrd writes a recording")

    def start(self, blueprint):
        rr, args = self.rr, self.args
        rr.init(APPLICATION)
        if args.save:
            self.writer = exporters.Writer(args.save)
            rr.save(self.writer.temp, default_blueprint=blueprint)
        elif args.web:
            uri = rr.serve_grpc(grpc_port=args.grpc_port, default_blueprint=blueprint,
                                server_memory_limit=SERVER_MEMORY)
            try:
                rr.serve_web_viewer(web_port=args.web_port, open_browser=False, connect_to=uri)
            except RuntimeError as e:
                raise CliError(f"--web-port {args.web_port}: {str(e).splitlines()[0]}") from None
            self.address = web_address(args.web_port, args.grpc_port)
            print(f"web viewer: open {self.address}", flush=True)
        else:
            try:
                rr.spawn(port=args.grpc_port, default_blueprint=blueprint)
            except Exception as e:  # the viewer program is missing or cannot start
                raise CliError(f"the native viewer did not start ({str(e).splitlines()[0]}); "
                               "--web serves the web viewer, --save FILE.rrd writes a recording") from None

    def finish(self, frames, interrupted):
        """Completes the recording (the file appears under its name now) or, when the frames ran
        out by themselves, keeps serving the web viewer until Ctrl+C."""
        rr, args = self.rr, self.args
        if self.writer is not None:
            rr.disconnect()
            self.writer.close()
            self.writer = None
            print(f"saved {frames} frame{'' if frames == 1 else 's'} to {args.save}")
        elif self.address is not None and not interrupted:
            print(f"the web viewer keeps showing them at {self.address} until Ctrl+C", flush=True)
            try:
                while True:
                    time.sleep(3600)
            except KeyboardInterrupt:
                pass
            rr.disconnect()
        else:
            rr.disconnect()

    def abort(self):
        if self.writer is not None:
            try:
                self.rr.disconnect()
            finally:
                self.writer.abort()
                self.writer = None


def interrupt_on_terminate(signum, frame):
    raise KeyboardInterrupt


def run(args):
    rr = require_rerun()
    from tamsio_cli import viz

    sink = Sink(args, rr)
    sink.check()
    playout.check(args)
    live = args.source == "live"
    # A file is checked before the viewer starts; the sensor's client starts once the viewer is
    # ready, so no frame goes by while it gets ready.
    frames = None if live else playout.open_source(args)
    before = signal.signal(signal.SIGTERM, interrupt_on_terminate)  # ends like Ctrl+C
    try:
        sink.start(viz.blueprint())
        logger = viz.FrameLogger(vmax=args.vmax)
        logger.start()
        if live:
            frames = playout.open_source(args)
        with frames:
            for frame, counters in frames:
                logger.log_frame(frame, counters)
        if frames.frames == 0:
            if args.source != "live":
                raise CliError(f"{args.source}: the file holds no frames")
            heard = getattr(args, "listening_on", None)
            raise CliError(f"no frame received{f' on {heard}' if heard else ''} in {frames.elapsed():.1f} s")
        print(frames.summary(), flush=True)
        sink.finish(frames.frames, frames.interrupted)
    except BaseException:
        sink.abort()
        raise
    finally:
        signal.signal(signal.SIGTERM, before)
    return 0


def register(sub):
    s = sub.add_parser("viz", help="the frames in the rerun 3D viewer, as they come",
                       description="Shows the frames of a data log file (at the pace they were recorded) or of "
                       "the sensor (always the newest; the frames the viewer was too slow for are counted) in the "
                       "rerun viewer: the valid points coloured by radial velocity, the same points by range, "
                       "reflectance and SNR and the invalid points by drop reason (switched on in the viewer's "
                       "entity tree), the range image, and the loss and drop counters, on the frames' sensor "
                       "time. By default it starts the native viewer; --web serves the web viewer, --save "
                       "writes a .rrd recording. Needs rerun-sdk (pip install 'tamsio_api[viz]').")
    playout.add_source_options(s)
    g = s.add_argument_group("viewer")
    where = g.add_mutually_exclusive_group()
    where.add_argument("--web", action="store_true",
                       help="serve the web viewer and print the address to open in a browser (it keeps serving "
                       "after the last frame, until Ctrl+C)")
    where.add_argument("--save", metavar="FILE.rrd", help="write a rerun recording instead of showing the frames")
    g.add_argument("--force", action="store_true", help="--save: replace an existing file")
    g.add_argument("--web-port", type=values.port("--web-port"), default=DEFAULT_WEB_PORT,
                   help=f"--web: the web viewer's HTTP port (default {DEFAULT_WEB_PORT})")
    g.add_argument("--grpc-port", type=values.port("--grpc-port"), default=DEFAULT_GRPC_PORT,
                   help=f"the port the viewer receives the frames on (default {DEFAULT_GRPC_PORT})")
    g.add_argument("--vmax", type=speed, metavar="M/S",
                   help="radial velocity at the ends of the colour scale in m/s "
                   "(default each frame's fastest, at least 1)")
    s.set_defaults(run=run)
