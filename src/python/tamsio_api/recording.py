"""A data log file as the package's readers take it: checked through its record index, then read
frame by frame through TamsioPlayback. A file the index calls damaged is refused (DataLogError
naming the file and the record); a file whose only damage is a cut tail (it ends inside the header
or the payload of the record after its last complete one, as a recorder stopped mid-write or a copy
cut short leaves it) gives its complete frames, with one CutShortWarning.

    recording = Recording("run.tmso")
    for frame in recording.frames():
        ...

Frames are numbered by position among the frame records, as len() and playback[i] number them;
`frames_at` holds their record numbers.
"""
import os
import stat
import warnings

import numpy as np

from tamsio_api import record_checks
from tamsio_api.errors import DataLogError

__all__ = ["Recording", "CutShortWarning", "check_input"]


class CutShortWarning(UserWarning):
    """A data log file cut short at its tail: only its complete frames are used."""


def check_input(path, kind="data log file", missing="no such file"):
    """Refuses a path that is not a regular file to read (missing, a folder, a FIFO that would wait
    for a writer, a symbolic link that loops) or whose name the kit cannot open (not UTF-8), with a
    DataLogError; `kind` names the file wanted, `missing` what is said when there is none."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise DataLogError(f"{path}: {missing}") from None
    except OSError as e:
        raise DataLogError(f"{path}: {e.strerror or e}") from None
    if stat.S_ISDIR(mode):
        raise DataLogError(f"{path}: a folder, not a {kind}")
    if not stat.S_ISREG(mode):
        raise DataLogError(f"{path}: not a regular file (a FIFO, socket or device), not a {kind}")
    try:
        os.fspath(path).encode("utf-8")
    except UnicodeEncodeError:
        raise DataLogError(f"{path}: the file name is not UTF-8; rename or link it to a UTF-8 name") from None


class Recording:
    """A data log file checked through its RecordIndex (`index`). `cut_short` is the index's
    description of a cut tail (None for a whole file). With `warn_cut`, a cut tail gives one
    CutShortWarning naming the last complete frame: when the file is opened, or, when that frame
    cannot be read there, once reading reaches the cut."""

    def __init__(self, path, warn_cut=True):
        import tamsio_api

        self.path = path
        check_input(path)
        try:
            with open(path, "rb"):
                pass
            self.index = tamsio_api.RecordIndex(path)
        except OSError as e:
            raise DataLogError(f"{path}: {e}") from None
        damage = record_checks.damage(self.index)
        if damage:
            raise DataLogError(f"{path}: {damage}")
        self.frames_at = record_checks.frame_records(self.index.records)
        self.cut_short = self.index.cut_tail
        self.skipped = []
        self.warned = not warn_cut
        if self.cut_short and not self.warned:
            last = self._last_complete_frame()
            if last is not False:  # else that record is damaged too, and reading it fails
                self._reached_cut(last)

    def _last_complete_frame(self):
        """The frame index of the last complete record that holds a frame, None when none does, False
        when that record's message cannot be read."""
        import tamsio_api

        if len(self.frames_at) == 0:
            return None
        record = self.index.records[self.frames_at[-1]]
        try:
            with open(self.path, "rb") as f:
                f.seek(int(record["offset"]) + self.index.RECORD_HEADER_SIZE)
                return tamsio_api.TamsioFrame.from_bytes(f.read(int(record["data_size"]))).frame_index
        except (OSError, ValueError):
            return False

    def _reached_cut(self, last_frame_index):
        """Warns once of the cut tail, after the frame index of the last frame before it."""
        if self.cut_short and not self.warned:
            self.warned = True
            after = "before its first frame" if last_frame_index is None else f"after frame {last_frame_index}"
            warnings.warn(f"{self.path}: cut short {after} ({self.cut_short}); using the complete frames",
                          CutShortWarning, stacklevel=3)

    def __len__(self):
        """The number of frames: the frame records."""
        return len(self.frames_at)

    def position(self, record):
        """The frame position of frame record number `record`."""
        return int(np.searchsorted(self.frames_at, record))

    def timestamps(self):
        """Each frame's record timestamp in seconds since the Unix epoch, in file order."""
        records = self.index.records[self.frames_at]
        return [int(s) + int(ns) * 1e-9
                for s, ns in zip(records["timestamp_seconds"], records["timestamp_nanoseconds"])]

    def frames(self, filter_points=False):
        """The frames of the file, in order; one that cannot be read raises DataLogError."""
        for _, frame in self.records(filter_points):
            yield frame

    def records(self, filter_points=False, positions=None):
        """(record number, frame) of each readable frame, in file order, counting records from 0; only
        those whose numbers are in `positions` (ascending) when it is given, reading no further than
        the last of them, nor past the records the file held when it was opened (a recorder may still
        be appending to it). Reading starts at the first chosen record: the frames before it are not
        read. The numbers of the invalid frames playback skips collect in `skipped`; a record that
        cannot be read raises DataLogError naming it by its number."""
        import tamsio_api

        wanted = None
        if positions is not None:
            wanted = set(int(p) for p in positions)
            if not wanted:
                return
            end = max(wanted)

        self.skipped = []
        playback = tamsio_api.TamsioPlayback(filter_points=filter_points)
        try:
            playback.open(str(self.path))
        except OSError as e:
            raise DataLogError(f"{self.path}: {e}") from None
        done = 0  # records read so far
        if wanted:
            # Straight to the first chosen record: the frames before it are not read at all.
            frames_before = self.position(min(wanted))
            if frames_before:
                try:
                    playback.seek(frames_before)
                except (OSError, IndexError) as e:
                    raise DataLogError(f"{self.path}: {e}") from None
                done = playback.records_read
        last = None  # frame index of the last frame read
        while True:
            try:
                with warnings.catch_warnings():
                    # The cut tail's warning is this Recording's own, given once.
                    warnings.simplefilter("ignore", UserWarning)
                    frame = next(playback)
            except StopIteration:
                self.skipped.extend(range(done, min(playback.records_read, len(self.index))))
                self._reached_cut(last)
                return
            except OSError as e:
                # The failing record is the last one read, unless its header could not be read at all.
                failed = max(done, playback.records_read - 1)
                raise DataLogError(f"{self.path}: damaged: frame record {failed}: {e}") from None
            record = playback.records_read - 1
            if record >= len(self.index):  # appended after the file was opened: not part of this reading
                self.skipped.extend(range(done, len(self.index)))
                self._reached_cut(last)
                return
            self.skipped.extend(range(done, record))
            done = record + 1
            last = frame.frame_index
            if wanted is None or record in wanted:
                yield record, frame
            if wanted is not None and record >= end:
                return
