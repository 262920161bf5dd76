"""`tamsio serve`: frames from a data log file or the sensor on a Foxglove WebSocket server."""
import logging
import threading

from tamsio_cli import front_door, playout, values
from tamsio_cli.errors import CliError

DEFAULT_WS_HOST = "127.0.0.1"
DEFAULT_WS_PORT = 8765
# Messages the server keeps for a client that reads slower than frames come (three a frame); past
# that it drops the oldest, so a slow client sees recent frames instead of a growing delay.
CLIENT_BACKLOG = 48
# How long the end of `serve` lets clients take the server's close before it drops them, and how
# long it then waits for the Foxglove server to stop.
GRACE_SECONDS = 0.5
STOP_SECONDS = 3.0


def websocket_url(host, port):
    return f"ws://[{host}]:{port}" if ":" in host else f"ws://{host}:{port}"


def start_server(args, context):
    """The Foxglove server on a port of its own on 127.0.0.1, and the FrontDoor that lets clients
    reach it from --ws-host and --ws-port: a client that stalls its handshake or stops reading is
    closed after a timeout, and stopping never waits on one."""
    import foxglove

    try:
        server = foxglove.start_server(name="tamsio", host="127.0.0.1", port=0, context=context,
                                       message_backlog_size=CLIENT_BACKLOG)
    except RuntimeError as e:
        raise CliError(f"the Foxglove server: {str(e).removeprefix('FoxgloveError: ')}") from None
    try:
        door = front_door.FrontDoor(args.ws_host, args.ws_port, server.port)
    except OSError as e:
        stop_server(server)
        raise CliError(f"--ws-host {args.ws_host} --ws-port {args.ws_port}: {front_door.bind_failure(e)}") \
            from None
    return server, door


def stop_server(server, door=None):
    """Stops the Foxglove server: its clients get GRACE_SECONDS to take the close, then `door` ends
    the connections left (clients that stall), which lets the stop end; a stop that hangs past
    STOP_SECONDS all the same is left to end with the process."""
    stopping = threading.Thread(target=server.stop, name="tamsio-serve-stop", daemon=True)
    stopping.start()
    try:
        stopping.join(GRACE_SECONDS)
    finally:
        if door is not None:
            door.close()
    stopping.join(STOP_SECONDS)


def run(args):
    try:
        import foxglove
        # A line per message to a client that went away (or never finished its handshake) says
        # nothing a user of `serve` can act on.
        logging.getLogger("foxglove.websocket").setLevel(logging.CRITICAL)
    except ImportError:
        raise CliError("serve needs the Python package foxglove-sdk (pip install foxglove-sdk, "
                       "or pip install 'tamsio_api[viz]')") from None
    from tamsio_api.sinks import foxglove as foxglove_sink

    frames = playout.open_source(args)  # a bad file or address fails before the server starts
    with frames:
        context = foxglove.Context()
        sink = foxglove_sink.FoxgloveSink(context)
        server, door = start_server(args, context)
        try:
            url = websocket_url(args.ws_host, door.port)
            print(f"serving {args.source} on {url}: in Foxglove, Open connection > Foxglove WebSocket > {url}",
                  flush=True)
            for frame, counters in frames:
                try:
                    sink.log(frame, counters)
                except foxglove_sink.OutOfRange as e:
                    raise CliError(str(e)) from None
        finally:
            sink.close()
            stop_server(server, door)
    print(f"served {frames.summary()}")
    return 0


def register(sub):
    s = sub.add_parser("serve", help="frames on a Foxglove WebSocket server",
                       description="Publishes frames on a Foxglove WebSocket server that the Foxglove app connects "
                       "to: each frame as a foxglove.PointCloud on /nimbar/points (x, y, z, radial_vel, snr_linear, "
                       "calibrated_reflectance, noise_mean_estimate, min_ramp_snr, nanosecs_since_frame, "
                       "point_index, azimuth_idx, elevation_idx and drop_reason of every valid point) and its "
                       "invalid points on /nimbar/invalid_points, the sensor's frame `nimbar` placed in `world` on /tf, and the counters (frames, "
                       "skipped, and live the client's statistics) as JSON on /nimbar/counters, all at the frame's "
                       "exact time. A file plays at its recorded pace; live, the server always gets the newest "
                       "frame and the frames it was too slow for are counted as skipped. Ends at the end of the "
                       "file, on --seconds, --frames or Ctrl+C. Needs foxglove-sdk.")
    playout.add_source_options(s)
    g = s.add_argument_group("server")
    g.add_argument("--ws-host", default=DEFAULT_WS_HOST, metavar="ADDR",
                   help=f"address the server listens on (default {DEFAULT_WS_HOST}: this machine only; "
                   "0.0.0.0 for every interface)")
    g.add_argument("--ws-port", type=values.port("--ws-port"), default=DEFAULT_WS_PORT, metavar="PORT",
                   help=f"the server's TCP port (default {DEFAULT_WS_PORT}, Foxglove's own)")
    s.set_defaults(run=run)
