"""Where the commands get frames from: the sensor, through a NimbarClient made
from the command's options and run for --seconds or --frames with a report
once a second (a data log file is a tamsio_api.recording.Recording). Also the
client's loss counts and the kit's programs installed beside this one
(nimbar-sim, tamsio-pcap)."""
import ipaddress
import shutil
import sys
import time
from pathlib import Path

from tamsio_api.playout import QUIET_HINT_SECONDS, nothing_received, say_if_quiet
from tamsio_api.recording import check_input
from tamsio_cli import values
from tamsio_cli.errors import CliError

DEFAULT_GROUP = "239.255.42.1"
DEFAULT_PORT = 5678
DEFAULT_INTERFACE = "127.0.0.1"
MB = 1_048_576


# ---- the sensor --------------------------------------------------------------------------


def add_sensor_options(p, length=True):
    g = p.add_argument_group("sensor")
    g.add_argument("--group", help=f"multicast group the sensor sends to (default {DEFAULT_GROUP})")
    g.add_argument("--port", type=values.port(), help=f"UDP port (default {DEFAULT_PORT})")
    g.add_argument("--interface", help=f"local interface to join the group on (default {DEFAULT_INTERFACE})")
    g.add_argument("--sensor", metavar="ADDR", help="take datagrams only from the sensor at this IPv4 address "
                   "(default: any sender)")
    g.add_argument("--config", metavar="FILE", help="client configuration (JSON); --group, --port and "
                   "--interface override its receiver addresses")
    g.add_argument("--valid-only", action="store_true", help="drop invalid points in the client")
    if length:
        g.add_argument("--seconds", type=values.seconds("--seconds"),
                       help="stop after this many seconds (default: Ctrl+C)")
        g.add_argument("--frames", type=values.count("--frames"), help="stop after this many frames")


def _is_ipv4(text, multicast=False):
    try:
        a = ipaddress.IPv4Address(text)
    except ValueError:
        return False
    return a.is_multicast or not multicast


def listening_on(config):
    """"GROUP:PORT via INTERFACE" of a client configuration, as a hint names it."""
    multicast = config.to_dict()["receiver"]["multicast"]
    host, _, port = multicast["bind_addr"].rpartition(":")
    return f"{multicast['group_addr'] or host}:{port} via {multicast['interface_addr']}"


def make_client(args):
    """A started NimbarClient on the sensor options of `args`; `args.listening_on`
    becomes where it listens ("GROUP:PORT via INTERFACE")."""
    import tamsio_api

    if args.config:
        check_input(args.config, "configuration file", "no such configuration file")
        try:
            config = tamsio_api.NimbarConfig.from_json(args.config)
        except ValueError as e:
            raise CliError(f"{args.config}: {str(e).splitlines()[0]}") from None
    else:
        config = tamsio_api.NimbarConfig()
    if not args.config or any(v is not None for v in (args.group, args.port, args.interface)):
        group = DEFAULT_GROUP if args.group is None else args.group
        port = DEFAULT_PORT if args.port is None else args.port
        interface = DEFAULT_INTERFACE if args.interface is None else args.interface
        try:
            if not ipaddress.IPv4Address(group).is_multicast:
                raise ValueError("not a multicast group")
            ipaddress.IPv4Address(interface)
        except ValueError:
            bad = group if args.group is not None and not _is_ipv4(group, multicast=True) else interface
            what = "--group" if bad == group else "--interface"
            raise CliError(f"{what} {bad}: not an IPv4 {'multicast group' if what == '--group' else 'address'}") \
                from None
        if not 0 < port < 65536:
            raise CliError(f"--port {port}: not a port number (1 to 65535)")
        config.set_bind_addr(f"{group}:{port}")
        config.set_group_addr(group)
        config.set_interface_addr(interface)
    if args.sensor is not None:
        if not _is_ipv4(args.sensor) or ipaddress.IPv4Address(args.sensor).is_multicast:
            raise CliError(f"--sensor {args.sensor}: not an IPv4 address")
        config.set_source_addr(args.sensor)
    config.set_keep_invalid_points(not args.valid_only)
    args.listening_on = listening_on(config)
    try:
        client = tamsio_api.NimbarClient(config)
        client.start()
    except OSError as e:
        raise CliError(str(e).splitlines()[0]) from None
    return client


class Losses:
    """Datagrams lost and dropped so far, from the client's statistics."""

    def __init__(self, client):
        self.client = client

    def read(self):
        s = self.client.stats()
        lost = s.peaks_lost + s.heartbeats_lost
        dropped = s.backpressure_drops + s.ramps_dropped + s.undecodable
        return lost, dropped


class SensorRun:
    """A started client run until Ctrl+C, --seconds or --frames: on_frame sees
    every frame (returning False ends the run), on_second is called once a
    second. When no datagram at all has arrived after QUIET_HINT_SECONDS, one
    line on standard error says where the client listens. The client is
    stopped at the end, whatever ends the run."""

    def __init__(self, client, seconds=None, frames=None, listening_on=None):
        self.client = client
        self.seconds = seconds
        self.max_frames = frames
        self.losses = Losses(client)
        self.listening_on = listening_on

    def nothing_received(self):
        return nothing_received(self.client)

    def on_frame(self, frame):
        return True

    def on_second(self, elapsed):
        pass

    def run(self):
        """(frames, seconds) of the run."""
        started = time.monotonic()
        report_at = started + 1.0
        hint_at = started + QUIET_HINT_SECONDS if self.listening_on else None
        count = 0
        try:
            while self.client.is_running():
                now = time.monotonic()
                if hint_at is not None and now >= hint_at:
                    hint_at = None
                    say_if_quiet(self.client, self.listening_on)
                if self.seconds is not None and now - started >= self.seconds:
                    break
                if self.max_frames is not None and count >= self.max_frames:
                    break
                frame = self.client.receive_frame(min(0.1, max(0.0, report_at - now)))
                if frame is not None:
                    count += 1
                    if self.on_frame(frame) is False:
                        break
                if time.monotonic() >= report_at:
                    self.on_second(time.monotonic() - started)
                    report_at += 1.0
        except KeyboardInterrupt:
            pass
        finally:
            self.client.stop()
        return count, time.monotonic() - started


def live_frame(args, skip, timeout):
    """The frame after the first `skip` the sensor sends within `timeout` seconds, or None."""
    seen, frame = 0, None
    client = make_client(args)
    try:
        deadline = time.monotonic() + timeout
        while seen <= skip and time.monotonic() < deadline and client.is_running():
            f = client.receive_frame(0.1)
            if f is not None:
                seen += 1
                frame = f
    except KeyboardInterrupt:
        pass
    finally:
        client.stop()
    return frame if seen > skip else None


# ---- the kit's programs --------------------------------------------------------------------


def find_tool(name):
    """The installed program `name` (the wheel's own, beside this interpreter or on PATH), else a
    build's, else None."""
    try:
        import tamsio_programs
    except ImportError:
        pass
    else:
        found = tamsio_programs.program_path(name)
        if found:
            return found
    beside = Path(sys.executable).parent / name
    if beside.exists():
        return str(beside)
    found = shutil.which(name)
    if found:
        return found
    repo = Path(__file__).resolve().parent.parent.parent
    for built in sorted(repo.glob(f"build/*/tools/{name}")):
        return str(built)
    return None
