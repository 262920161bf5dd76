"""The `tamsio` command line: its parser, which reports a wrong command line as every other
failure (one line, status 2), and the command modules that each add their command to it."""
import argparse
import re

from tamsio_cli.errors import one_line

# What `tamsio --help` says first.
DESCRIPTION = "tamsio: everyday jobs with a Nimbar sensor and its recordings, without writing a program."


class Parser(argparse.ArgumentParser):
    """Reports a wrong command line like any other failure: one line, status 2."""

    def error(self, message):
        # "argument --seconds: --seconds -1: ..." from a checked value reads "--seconds -1: ...".
        m = re.match(r"argument (\S+): (.*)", message, re.S)
        if m and m.group(2).startswith(m.group(1).split("/")[-1] + " "):
            self.exit(2, f"{self.prog}: {one_line(m.group(2))}\n")
        self.exit(2, f"{self.prog}: {one_line(message)} (see {self.prog} --help)\n")


def commands():
    """The command modules, in the order `tamsio --help` lists them; pcap adds capture and replay."""
    from tamsio_cli.commands import export, info, listen, pcap, record, serve, slice_file, view, viz

    return (listen, record, info, export, slice_file, view, viz, serve, pcap)


def parser():
    """The whole command line, every command's options included (this imports the kit)."""
    import tamsio_api

    p = Parser(prog="tamsio", description=DESCRIPTION)
    p.add_argument("--version", action="version", version=f"%(prog)s {tamsio_api.__version__}",
                   help="print the kit's version (as pip shows it) and exit")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in commands():
        command.register(sub)
    return p
