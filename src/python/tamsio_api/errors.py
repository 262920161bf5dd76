"""The failures of the package's Python modules, each naming what failed (a file, an output, a
library) in one readable text:

- DataLogError: a data log file (or another input file) that cannot be read: missing, not a
  regular file, damaged, or a failure while reading it. An OSError.
- OutputError: an output that cannot be made, written or finished (a folder in the way, a full
  disk, a frame time the format cannot hold). An OSError.
- MissingLibrary: an optional library a format or sink needs is not installed; the text says
  which pip package (and which extra of tamsio_api) brings it. An ImportError.

All three are also CliError, the `tamsio` command's failure, for code written when the writers
raised that: catching CliError around a writer keeps working for this release.
"""

__all__ = ["CliError", "DataLogError", "OutputError", "MissingLibrary"]


class CliError(Exception):
    """Ends the `tamsio` command with its text on one line and exit status 2."""


class DataLogError(OSError, CliError):
    """A data log file (or another input file) that cannot be read; the text begins with its path."""


class OutputError(OSError, CliError):
    """An output that cannot be made, written or finished; the text names the output."""


class MissingLibrary(ImportError, CliError):
    """An optional library is not installed; the text says how to install it."""


def require(module, pip_name, why, extra):
    """Imports the optional library `module`, or raises MissingLibrary: "`why` needs the Python
    package PIP (pip install PIP, or pip install 'tamsio_api[EXTRA]')"."""
    try:
        return __import__(module)
    except ImportError:
        raise MissingLibrary(f"{why} needs the Python package {pip_name} "
                             f"(pip install {pip_name}, or pip install 'tamsio_api[{extra}]')") from None
