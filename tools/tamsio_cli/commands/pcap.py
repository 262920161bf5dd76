"""`tamsio capture` and `tamsio replay`: raw sensor datagrams to and from pcap
files, done by the kit's tamsio-pcap program, which this process becomes with
the command's options."""
import os
import sys

from tamsio_cli import source, values
from tamsio_cli.errors import CliError

# Each command's options: (flag, add_argument keywords), passed on to tamsio-pcap as given.
CAPTURE_OPTIONS = [
    ("--group", dict(help=f"multicast group (default {source.DEFAULT_GROUP})")),
    ("--port", dict(type=values.port(), help=f"UDP port (default {source.DEFAULT_PORT})")),
    ("--interface", dict(help=f"local interface to join on (default {source.DEFAULT_INTERFACE})")),
    ("--seconds", dict(type=values.seconds("--seconds"), help="stop after this many seconds")),
    ("--datagrams", dict(type=values.count("--datagrams", high=2**63 - 1), help="stop after this many datagrams")),
    ("--idle", dict(type=values.seconds("--idle"), help="stop once nothing has arrived for this many seconds")),
    ("--force", dict(action="store_true", help="replace OUT when it is an existing file (a device, FIFO, socket or "
                                               "link is never replaced)")),
]
REPLAY_OPTIONS = [
    ("--group", dict(help=f"multicast group (default {source.DEFAULT_GROUP})")),
    ("--port", dict(type=values.port(), help=f"UDP port (default {source.DEFAULT_PORT})")),
    ("--bind", dict(help="local address to send from (default 127.0.0.1)")),
    ("--ttl", dict(type=int, help="multicast time to live (default 1)")),
    ("--rate", dict(type=float, help="pace as recorded times this, from 0.001 to 1000 (default 1; 0: as fast "
                                     "as possible)")),
    ("--loop", dict(action="store_true", help="start over at the end, until Ctrl+C or --seconds; each pass carries "
                                              "on the sensor's sequence numbers, frame counters and ramp times")),
    ("--as-recorded", dict(action="store_true", help="with --loop, send every pass's bytes as recorded")),
    ("--seconds", dict(type=float, help="stop after this many seconds")),
    ("--only-port", dict(type=values.port("--only-port"), help="send only datagrams whose destination port was this")),
]


def tool_argv(tool, args, options):
    """tamsio-pcap's arguments: the command, the file, each option given (flags last)."""
    values = [(flag, getattr(args, flag[2:].replace("-", "_")), spec) for flag, spec in options]
    argv = [tool, args.command, args.file]
    for flag, value, spec in values:
        if value is not None and spec.get("action") != "store_true":
            argv += [flag, str(value)]
    return argv + [flag for flag, value, spec in values if spec.get("action") == "store_true" and value]


def run(args):
    tool = source.find_tool("tamsio-pcap")
    if tool is None:
        raise CliError(f"tamsio-pcap not found beside {sys.executable} or on PATH: run `pip install .` first")
    argv = tool_argv(tool, args, args.options)
    sys.stdout.flush()
    env = dict(os.environ, TAMSIO_PCAP_NAME=f"tamsio {args.command}")
    os.execve(tool, argv, env)


def register(sub):
    s = sub.add_parser("capture", help="raw sensor datagrams to a pcap file",
                       description="Writes every datagram sent to the sensor's group to a pcap file (arrival "
                       "times in nanoseconds, raw IPv4 link type), which tcpdump and Wireshark open. Ends on Ctrl+C "
                       "or after --seconds, --datagrams or --idle. OUT appears only once complete; missing folders "
                       "are created.")
    s.add_argument("file", metavar="OUT.pcap")
    for flag, spec in CAPTURE_OPTIONS:
        s.add_argument(flag, **spec)
    s.set_defaults(run=run, options=CAPTURE_OPTIONS)

    s = sub.add_parser("replay", help="send a pcap file's datagrams to a multicast group",
                       description="Sends the UDP payloads of a pcap file, in order, to a multicast group from "
                       "127.0.0.1, paced as recorded or at a multiple, so a NimbarClient reprocesses them. A damaged "
                       "record ends it with status 2 once the datagrams before it are sent.")
    s.add_argument("file", metavar="IN.pcap")
    for flag, spec in REPLAY_OPTIONS:
        s.add_argument(flag, **spec)
    s.set_defaults(run=run, options=REPLAY_OPTIONS)
