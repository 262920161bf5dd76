"""Output files that appear under their final name only once complete: each is written under a
hidden part name beside it and renamed into place, or removed when the work fails. What the
exports, the pictures and the rerun recordings of the kit write goes through a Writer."""
import contextlib
import os
import stat

from tamsio_api.errors import OutputError

__all__ = ["Writer", "pending", "same_file", "writing"]


def pending(path):
    """The temporary name a file is written under before it is renamed to `path`."""
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.{os.getpid()}.part")


def same_file(path, other):
    """Whether `path` exists and is the file `other` (under any name)."""
    return os.path.exists(path) and os.path.exists(other) and os.path.samefile(path, other)


class Writer:
    """Writes to a temporary file beside `path` (`temp`); close() renames it into place, abort()
    removes it. A folder or something other than a regular file under `path` is refused
    (OutputError): renaming onto a FIFO, socket or device would replace it."""

    # What it writes is a folder.
    folder = False

    def __init__(self, path):
        self.path = path
        self.temp = pending(path)
        try:
            mode = os.stat(path).st_mode
        except OSError:  # nothing there yet (or nothing to replace that stat can see)
            return
        if stat.S_ISDIR(mode) and not self.folder:
            raise OutputError(f"{path}: a folder, not a file")
        if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
            raise OutputError(f"{path}: not a regular file (a FIFO, socket or device), which is never replaced")

    def close(self):
        os.replace(self.temp, self.path)

    def abort(self):
        try:
            os.remove(self.temp)
        except OSError:  # never written, or the folder refuses: nothing more to undo
            pass


@contextlib.contextmanager
def writing(path):
    """Reports a failure to write (a full disk, a refused folder) as an OutputError naming `path`."""
    try:
        yield
    except OutputError:
        raise
    except OSError as e:
        raise OutputError(f"{path}: {e.strerror or e}") from None
    except UnicodeEncodeError:  # a writer that takes UTF-8 names only
        raise OutputError(f"{path}: a name that is not UTF-8, which this format's writer cannot take") from None
