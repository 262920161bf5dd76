"""The one way a `tamsio` command fails, and the way it warns."""
import sys

# The running command's name, set by the command line's entry point; warnings begin with it.
command = None


class CliError(Exception):
    """Ends the command with its text on one line and exit status 2."""


class Terminated(KeyboardInterrupt):
    """SIGTERM: ends the command as Ctrl+C does (what it was writing removed), with status 143."""


def terminate(signum, frame):
    raise Terminated


def warn(text):
    """One line on standard error, "tamsio COMMAND: TEXT"; the command goes on."""
    text = " ".join(str(text).splitlines())
    print(f"tamsio {command}: {text}" if command else f"tamsio: {text}", file=sys.stderr)
