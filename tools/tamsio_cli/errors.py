"""The one way a `tamsio` command fails, the way it warns, and how it ends on a signal.

CliError, which ends a command with its text on one line and status 2, is the library's
(tamsio_api.errors.CliError, the base of the library's own errors for code that catches it around
a writer); it is imported on first use, so that `tamsio` starts without the kit."""
import contextlib
import signal
import sys

# The running command's name, set by the command line's entry point; warnings begin with it.
command = None


def __getattr__(name):
    if name == "CliError":
        from tamsio_api.errors import CliError

        return CliError
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class Terminated(KeyboardInterrupt):
    """SIGTERM: ends the command as Ctrl+C does (what it was writing removed), with status 143."""


def terminate(signum, frame):
    raise Terminated


@contextlib.contextmanager
def signals_deferred():
    """Holds Ctrl+C and SIGTERM back until the block ends, then delivers the first that came: for
    work that an interruption would leave half done (a local cluster that starts, modules being
    imported, where Python may even drop the KeyboardInterrupt with a traceback)."""
    came = []
    before = {s: signal.signal(s, lambda signum, frame: came.append(signum)) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)
        if came:
            signal.raise_signal(came[0])


def one_line(text):
    """`text` with its lines joined by spaces."""
    return " ".join(str(text).splitlines())


def warn(text):
    """One line on standard error, "tamsio COMMAND: TEXT"; the command goes on."""
    text = one_line(text)
    print(f"tamsio {command}: {text}" if command else f"tamsio: {text}", file=sys.stderr)
