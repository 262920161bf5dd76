"""`tamsio viz`: the frames of a file or the sensor in the rerun viewer, as they come."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import quote

from tamsio_api.outputs import Writer, same_file
from tamsio_cli import playout, values
from tamsio_cli.commands.view import speed
from tamsio_cli.errors import CliError
from tamsio_cli.folders import make_folder, remove_folders

APPLICATION = "tamsio"
DEFAULT_WEB_PORT = 9090
DEFAULT_GRPC_PORT = 9876
# What the viewer's server keeps of a long run before it lets the oldest data go.
SERVER_MEMORY = "1GiB"
# The web viewer and its data are served on the loopback interface only.
WEB_HOST = "127.0.0.1"
# Seconds the web viewer's server may take to start.
SERVER_START_SECONDS = 30.0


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
    """Refuses a port another program listens on."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # As the server binds it: a connection closed a moment ago does not hold the port.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((WEB_HOST, port))
        except OSError as e:
            raise CliError(f"{flag} {port}: {e.strerror or e}") from None


def start_web_viewer(grpc_port, web_port, wait=SERVER_START_SECONDS):
    """The rerun program serving the web viewer on `web_port` and its data on `grpc_port`, both on
    the loopback interface only (the SDK's own servers would listen on every interface), once its
    data port takes connections."""
    log = tempfile.TemporaryFile()  # what it says, for the error when it cannot start
    server = subprocess.Popen([rerun_program(), "--serve-web", "--bind", WEB_HOST,
                               "--port", str(grpc_port), "--web-viewer-port", str(web_port),
                               "--server-memory-limit", SERVER_MEMORY],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                              preexec_fn=end_with_parent if sys.platform.startswith("linux") else None)
    server.log = log
    try:
        wait_for_port(server, grpc_port, wait)
    except BaseException:
        stop_server(server)
        raise
    return server


def rerun_program():
    """The rerun program that rerun-sdk installs (started directly, so that ending it ends the server)."""
    import rerun_cli

    path = os.environ.get("RERUN_CLI_PATH") or os.path.join(os.path.dirname(rerun_cli.__file__), "rerun")
    if not os.access(path, os.X_OK):
        raise CliError(f"--web needs the rerun program of rerun-sdk, not found at {path} "
                       "(pip install rerun-sdk, or pip install 'tamsio_api[viz]')")
    return path


def end_with_parent():
    """In the server's process before it starts: the kernel ends it when this command ends, however
    this command ends (even killed), so no server is left listening."""
    import ctypes

    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_for_port(server, grpc_port, wait):
    """Returns once `server` takes connections on `grpc_port`; a CliError when it ends or is not
    ready within `wait` seconds."""
    deadline = time.monotonic() + wait
    while True:
        if server.poll() is not None:
            server.log.seek(0)
            said = [line for line in server.log.read().decode(errors="replace").splitlines() if line.strip()]
            raise CliError(f"the web viewer's server ended at once (status {server.returncode}"
                           f"{': ' + said[-1] if said else ''})")
        try:
            socket.create_connection((WEB_HOST, grpc_port), timeout=0.5).close()
            return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise CliError(f"the web viewer's server did not take connections on {WEB_HOST}:{grpc_port} "
                           f"within {wait:g} s")
        time.sleep(0.1)


def stop_server(server):
    """Ends the web viewer's server and waits for it."""
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    server.log.close()


def web_address(web_port, grpc_port):
    """The page of the web viewer that shows the stream of the gRPC server on `grpc_port`."""
    stream = f"rerun+http://{WEB_HOST}:{grpc_port}/proxy"
    return f"http://{WEB_HOST}:{web_port}/?url={quote(stream, safe='')}"


class Sink:
    """Where the frames go: a .rrd file (kept only once complete), the web viewer, or the native one."""

    def __init__(self, args, rr):
        self.args = args
        self.rr = rr
        self.writer = None
        self.address = None
        self.server = None
        self.made = []  # folders made for the recording, deepest first

    def check(self):
        """Fails on a bad destination before any frame is read."""
        args = self.args
        if args.save:
            out = Path(args.save)
            if out.suffix != ".rrd":
                raise CliError(f"--save {out}: a rerun recording's name ends in .rrd")
            if out.parent.exists() and not out.parent.is_dir():
                raise CliError(f"--save {out}: {out.parent} is not a folder")
            if same_file(out, args.source):
                raise CliError(f"--save {out}: the input file itself")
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
        if args.save:
            self.made = make_folder(Path(args.save).parent, f"--save {args.save}: folder {Path(args.save).parent}")
            writer = Writer(args.save)
            try:  # before the SDK holds any data, which it would complain of dropping
                open(writer.temp, "wb").close()
            except OSError as e:
                raise CliError(f"--save {args.save}: {e.strerror or e}") from None
        rr.init(APPLICATION)
        if args.save:
            self.writer = writer
            try:
                rr.save(self.writer.temp, default_blueprint=blueprint)
            except Exception as e:  # the SDK cannot create the file
                raise CliError(f"--save {args.save}: {str(e).splitlines()[0] if str(e) else type(e).__name__}") \
                    from None
        elif args.web:
            self.server = start_web_viewer(args.grpc_port, args.web_port)
            rr.connect_grpc(f"rerun+http://{WEB_HOST}:{args.grpc_port}/proxy", default_blueprint=blueprint)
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
        self.stop_server()

    def abort(self):
        if self.writer is not None:
            try:
                self.rr.disconnect()
            finally:
                self.writer.abort()
                self.writer = None
        remove_folders(self.made)
        self.made = []
        self.stop_server()

    def stop_server(self):
        if self.server is not None:
            stop_server(self.server)
            self.server = None


def interrupt_on_terminate(signum, frame):
    raise KeyboardInterrupt


def run(args):
    rr = require_rerun()
    from tamsio_api.sinks import rerun as viz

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
