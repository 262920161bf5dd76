"""Which frames of a data log file a command takes: --from, --to and --every, resolved on the
file's record index (positions and times as the record headers carry them), so choosing never
reads a payload.

Frames are the frame records (records whose header says TamsioFrame), numbered as len() and
playback[i] number them; records of another type are not frames and are never selected.
A bound is either a position or a time, told apart by its form:
- a plain integer is the frame's position in the file, counting from 0 (negative: from the end);
  this is not the frame_index the sensor numbers its frames with;
- a time is the frame's sensor time: Unix seconds with an `s` (`1797235201.5s`), Unix
  nanoseconds with `ns` (`1797235201500000000ns`), seconds after the file's first frame with a
  `+` (`+2.5s`), or an ISO 8601 date and time (`2026-12-14T08:00:01.5Z`; local time without an
  offset, as `tamsio info` prints it). A negative time takes the --from=-1.5s form.
--from is the first frame taken, --to the first one not taken any more: a frame is selected when its
position is at least a position --from and below a position --to, and its time at least a time
--from and before a time --to. Of the frames so selected, --every N takes the first and every Nth
after it.
"""
import argparse
import datetime
import re

import numpy as np

from tamsio_cli import values

FORMS = ("a frame position (120, -10 from the end), Unix seconds (1797235201.5s) or nanoseconds "
         "(1797235201500000000ns), seconds after the first frame (+2.5s) or an ISO 8601 time "
         "(2026-12-14T08:00:01.5Z)")
POSITION = re.compile(r"-?[0-9]+")
UNIX_SECONDS = re.compile(r"(-?[0-9]+)(?:\.([0-9]{1,9}))?s")
UNIX_NANOSECONDS = re.compile(r"(-?[0-9]+)ns")
AFTER_FIRST = re.compile(r"\+([0-9]+)(?:\.([0-9]{1,9}))?s")
# The seconds and the fraction of an ISO 8601 time, whose nanoseconds datetime would round away.
ISO_FRACTION = re.compile(r"(T|\s)([0-9]{2}:[0-9]{2}:[0-9]{2})[.,]([0-9]+)")
# Bounds a user may type: positions and nanoseconds within 64 bits.
LIMIT = 2**63
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
SECOND = 1_000_000_000


class Bound:
    """One parsed --from or --to: `kind` is "position", "time" (Unix nanoseconds) or "after_first"
    (nanoseconds after the first frame's time); `text` is what the user typed."""

    def __init__(self, flag, text, kind, value):
        self.flag, self.text, self.kind, self.value = flag, text, kind, value

    def __str__(self):
        return f"{self.flag} {self.text}"


def nanoseconds(whole, fraction):
    """Nanoseconds of a number of seconds typed as its whole part (signed) and its decimals (or None)."""
    return int(whole) * SECOND + (int(fraction.ljust(9, "0")) if fraction else 0) * (-1 if whole.startswith("-") else 1)


def iso_time(text):
    """Unix nanoseconds of an ISO 8601 date and time, exact to the nanosecond; None when the text is
    not one."""
    fraction = 0
    m = ISO_FRACTION.search(text)
    if m:
        digits = m.group(3)
        if len(digits) > 9:
            return None
        fraction = int(digits.ljust(9, "0"))
        text = text[:m.start()] + m.group(1) + m.group(2) + text[m.end():]
    try:
        when = datetime.datetime.fromisoformat(text)
        if when.tzinfo is None:
            when = when.astimezone()  # local time
    except (ValueError, OverflowError, OSError):  # not a time, or beyond what this platform converts
        return None
    return (when - EPOCH) // datetime.timedelta(seconds=1) * SECOND + fraction


def bound(flag):
    """The argparse type of --from or --to."""
    def parse(text):
        text = text.strip()
        kind = value = None
        if POSITION.fullmatch(text):
            kind, value = "position", int(text)
        elif m := UNIX_NANOSECONDS.fullmatch(text):
            kind, value = "time", int(m.group(1))
        elif m := UNIX_SECONDS.fullmatch(text):
            kind, value = "time", nanoseconds(m.group(1), m.group(2))
        elif m := AFTER_FIRST.fullmatch(text):
            kind, value = "after_first", nanoseconds(m.group(1), m.group(2))
        elif any(c.isdigit() for c in text):
            kind, value = "time", iso_time(text)
        if value is None:
            raise argparse.ArgumentTypeError(f"{flag} {text}: not {FORMS}")
        if not -LIMIT <= value < LIMIT:
            what = "a position" if kind == "position" else "a time in nanoseconds"
            raise argparse.ArgumentTypeError(f"{flag} {text}: out of range ({what} from -2**63 to 2**63-1)")
        return Bound(flag, text, kind, value)
    return parse


def add_options(parser):
    """Adds --from, --to and --every to a command that reads a data log file."""
    g = parser.add_argument_group(
        "frames of the file", "WHERE is a frame's position in the file, a plain integer (0 the first, -1 the last; "
        "not the sensor's frame index), or a sensor time: Unix seconds with s (1797235201.5s), Unix nanoseconds "
        "with ns (1797235201500000000ns), seconds after the file's first frame with + (+2.5s), or ISO 8601 "
        "(2026-12-14T08:00:01.5Z; local time without an offset). A frame is taken when it is at or after --from "
        "and before --to, a time compared with the frame's own time.")
    g.add_argument("--from", dest="select_from", type=bound("--from"), metavar="WHERE",
                   help="first frame to take: a position or a time (default: the first frame)")
    g.add_argument("--to", dest="select_to", type=bound("--to"), metavar="WHERE",
                   help="end of the selection, not taken itself: a position or a time (default: to the end)")
    g.add_argument("--every", type=values.count("--every"), metavar="N",
                   help="take the first selected frame and every Nth after it (default 1)")


def given(args):
    """Whether the command line chose frames (any of --from, --to, --every)."""
    return any(getattr(args, name, None) is not None for name in ("select_from", "select_to", "every"))


def describe(args):
    """The options that chose the frames, as typed ("--from 10 --to 20 --every 2")."""
    parts = [str(b) for b in (getattr(args, "select_from", None), getattr(args, "select_to", None)) if b is not None]
    if getattr(args, "every", None) is not None:
        parts.append(f"--every {args.every}")
    return " ".join(parts)


def record_times(records):
    """Each record's time in Unix nanoseconds (Python integers: no overflow for any header)."""
    return [int(s) * SECOND + int(ns) for s, ns in zip(records["timestamp_seconds"].tolist(),
                                                       records["timestamp_nanoseconds"].tolist())]


def select(records, start=None, stop=None, every=None):
    """Record numbers (in file order) of the frame records of a RecordIndex's `records` that the
    bounds `start` and `stop` (Bound or None) and `every` (int or None) select, positions and
    --every counting frame records only."""
    from tamsio_api.record_checks import frame_records

    frames = frame_records(records)
    records = records[frames]
    n = len(records)
    keep = np.ones(n, dtype=bool)
    bounds = [(b, b is start) for b in (start, stop) if b is not None]
    times = None
    for b, is_start in bounds:
        if b.kind == "position":
            at = b.value + n if b.value < 0 else b.value
            at = min(max(at, 0), n)
            if is_start:
                keep[:at] = False
            else:
                keep[at:] = False
            continue
        if times is None:
            times = record_times(records)
        limit = b.value + times[0] if b.kind == "after_first" and n else b.value
        inside = np.fromiter(((t >= limit) if is_start else (t < limit) for t in times), dtype=bool, count=n)
        keep &= inside
    return frames[np.flatnonzero(keep)][::every or 1]


def iso(ns):
    """Unix nanoseconds as an ISO 8601 UTC time to the nanosecond, as --from and --to take it."""
    seconds, part = divmod(ns, SECOND)
    try:
        when = EPOCH + datetime.timedelta(seconds=seconds)
    except OverflowError:
        return f"{seconds}.{part:09d}s"
    return when.strftime("%Y-%m-%dT%H:%M:%S") + f".{part:09d}Z"


def nothing_selected(args, records):
    """Why a selection holds no frame: the options and what the file has."""
    from tamsio_api.record_checks import frame_records

    records = records[frame_records(records)]
    n = len(records)
    if n == 0:
        return "the file holds no frames"
    times = record_times(records)
    return (f"no frame of its {n} is selected by {describe(args)} (positions 0 to {n - 1}, times "
            f"{iso(min(times))} to {iso(max(times))})")


def positions(args, recording):
    """The record numbers of the frames of `recording` (a tamsio_api.recording.Recording) that the command's --from,
    --to and --every select; None when none of them was given. An empty selection is a CliError."""
    from tamsio_cli.errors import CliError

    if not given(args):
        return None
    records = recording.index.records
    chosen = select(records, args.select_from, args.select_to, args.every)
    if len(chosen) == 0:
        raise CliError(f"{recording.path}: nothing selected: {nothing_selected(args, records)}")
    return chosen
