"""`tamsio slice`: a new data log file of some frames of another, copied byte for byte: the file
header, then each selected frame record (header and payload) as it lies in the input, found through
the record index. Each selected frame is first read as `tamsio info` reads it, so that only good
frames are copied: a damaged record fails the command before anything is written, an invalid frame
(which playback skips) is left out, and a file cut short gives its complete frames with the same
warning."""
import contextlib
import os
from pathlib import Path

import numpy as np

from tamsio_api.outputs import Writer, writing
from tamsio_api.recording import Recording
from tamsio_cli import selection, source
from tamsio_cli.errors import CliError
from tamsio_cli.folders import make_folder, remove_folders

# Bytes copied per read.
CHUNK = 8 * source.MB


def byte_ranges(index, positions):
    """(start, end) byte ranges of the file header and the records at `positions` (ascending) of a
    RecordIndex, neighbouring ranges joined."""
    records = index.records
    starts = records["offset"][positions].astype(np.int64)
    ends = starts + index.RECORD_HEADER_SIZE + records["data_size"][positions].astype(np.int64)
    ranges = [[0, index.FIRST_RECORD_OFFSET]]
    for start, end in zip(starts.tolist(), ends.tolist()):
        if start == ranges[-1][1]:
            ranges[-1][1] = end
        else:
            ranges.append([start, end])
    return ranges


def copy_ranges(source_path, target_path, ranges, shown_as):
    """Writes the bytes of `ranges` of the file at `source_path` one after another to `target_path`; the
    number of bytes written. A failure is a CliError naming the input, or the output as `shown_as`."""
    written = 0
    with writing(shown_as):
        out = open(target_path, "wb")
    with out:
        with reading(source_path):
            f = open(source_path, "rb")
        with f:
            for start, end in ranges:
                left = end - start
                with reading(source_path):
                    f.seek(start)
                while left:
                    with reading(source_path):
                        chunk = f.read(min(left, CHUNK))
                    if not chunk:
                        raise CliError(f"{source_path}: ends at byte {start + (end - start - left)}, inside the "
                                       "records its index lists")
                    with writing(shown_as):
                        out.write(chunk)
                    left -= len(chunk)
                    written += len(chunk)
    return written


@contextlib.contextmanager
def reading(path):
    try:
        yield
    except OSError as e:
        raise CliError(f"{path}: {e.strerror or e}") from None


def run(args):
    path, out = args.file, Path(args.out)
    recording = Recording(path)
    index = recording.index
    chosen = selection.positions(args, recording)
    if chosen is None:
        chosen = recording.frames_at
        if len(chosen) == 0:
            raise CliError(f"{path}: nothing selected: the file holds no frames")
    if out.exists():
        if os.path.samefile(path, out):
            raise CliError(f"{out}: the input file itself; slice into a new file")
        if not args.force:
            raise CliError(f"{out}: already exists (--force replaces it)")
        if out.is_dir():
            raise CliError(f"{out}: a folder, not a file")
    if out.parent.exists() and not out.parent.is_dir():
        raise CliError(f"{out}: {out.parent} is not a folder")
    # Every selected frame read as info reads it, before anything is written.
    good = np.array([record for record, _ in recording.records(positions=chosen)], dtype=np.int64)
    if len(good) == 0:
        raise CliError(f"{path}: nothing sliced: the selected frames are all invalid")
    made = make_folder(out.parent, f"{out}: folder {out.parent}")
    try:
        w = Writer(str(out))
        try:
            size = copy_ranges(path, w.temp, byte_ranges(index, good), out)
            with writing(out):
                w.close()
        except BaseException:
            w.abort()
            raise
    except BaseException:
        remove_folders(made)
        raise
    print(f"sliced {len(good)} of {len(recording)} frames ({size} bytes) to {out}")
    return 0


def register(sub):
    s = sub.add_parser("slice", help="some frames of a data log file to a new one",
                       description="Writes a new data log file with the frames of FILE that --from, --to and "
                       "--every select (default: every complete frame), copying their records byte for byte after "
                       "reading each as info does: a damaged record fails the command and writes nothing, invalid "
                       "frames are left out. A file cut short inside its last record gives its complete frames, "
                       "with a warning.")
    s.add_argument("file", metavar="FILE")
    s.add_argument("out", metavar="OUT", help="the new data log file (missing folders are made)")
    s.add_argument("--force", action="store_true", help="replace OUT when it exists")
    selection.add_options(s)
    s.set_defaults(run=run)
