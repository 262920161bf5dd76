"""tamsio: everyday jobs with a Nimbar sensor and its recordings, without writing a program.

Every failure of the input (a bad address, a missing or damaged file, an unknown
format) ends the command with one line on standard error naming what and where,
and exit status 2. Files appear under their final name only once complete.
"""
import argparse
import os
import re
import signal
import sys

import tamsio_api
from tamsio_cli.commands import export, info, listen, pcap, record, serve, slice_file, view, viz
from tamsio_cli import errors
from tamsio_cli.errors import CliError

# In the order `tamsio --help` lists them; pcap adds capture and replay.
COMMANDS = (listen, record, info, export, slice_file, view, viz, serve, pcap)


class Parser(argparse.ArgumentParser):
    """Reports a wrong command line like any other failure: one line, status 2."""

    def error(self, message):
        # "argument --seconds: --seconds -1: ..." from a checked value reads "--seconds -1: ...".
        m = re.match(r"argument (\S+): (.*)", message, re.S)
        if m and m.group(2).startswith(m.group(1).split("/")[-1] + " "):
            self.exit(2, f"{self.prog}: {one_line(m.group(2))}\n")
        self.exit(2, f"{self.prog}: {one_line(message)} (see {self.prog} --help)\n")


def one_line(text):
    return " ".join(str(text).splitlines())


def parser():
    p = Parser(prog="tamsio", description=__doc__.splitlines()[0])
    p.add_argument("--version", action="version", version=f"%(prog)s {tamsio_api.__version__}",
                   help="print the kit's version (as pip shows it) and exit")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.register(sub)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    errors.command = args.command
    before = signal.signal(signal.SIGTERM, errors.terminate)
    try:
        return args.run(args)
    except CliError as e:
        print(f"tamsio {args.command}: {one_line(e)}", file=sys.stderr)
        return 2
    except errors.Terminated:
        return 143
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:  # the reader went away (`tamsio info ... | head`)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as e:  # a failure no command foresaw still ends on one line
        print(f"tamsio {args.command}: {one_line(e)}", file=sys.stderr)
        return 2
    finally:
        signal.signal(signal.SIGTERM, before)
