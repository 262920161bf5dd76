"""SOURCE and its options for the commands that show frames as they happen (viz, serve): a data
log file or a split recording played by tamsio_api.playout.FilePlayout at --rate, or `live`, the
sensor through a LivePlayout.

    with playout.open_source(args) as frames:
        for frame, counters in frames:
            show(frame)
    print(frames.summary())
"""
import argparse
import math
import time

from tamsio_api.playout import MAX_RATE, FilePlayout, LivePlayout, split_set
from tamsio_cli import selection, source
from tamsio_cli.errors import CliError


def rate(text):
    """A playback speed: a multiple of the recorded pace from 0 (as fast as possible) to MAX_RATE."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and 0 <= value <= MAX_RATE):
        raise argparse.ArgumentTypeError(
            f"--rate {text}: not a speed from 0 (as fast as possible) to {MAX_RATE:g} times the recorded pace")
    return value


def add_source_options(p):
    """SOURCE, --rate, --loop and the sensor options (--seconds and --frames end any source)."""
    p.add_argument("source", metavar="SOURCE",
                   help="a data log file, the first file of a split recording (NAME.000.tmso: NAME.001.tmso, "
                   "NAME.002.tmso, ... follow), or `live` for the sensor")
    g = p.add_argument_group("playing a file")
    g.add_argument("--rate", type=rate, default=1.0, metavar="X",
                   help="speed as a multiple of the recorded pace (default 1; 0 plays as fast as the frames "
                   "are taken)")
    g.add_argument("--loop", action="store_true", help="start again from the first frame after the last")
    selection.add_options(p)
    source.add_sensor_options(p)


def check(args):
    """Refuses options that do not fit the source (a CliError), before anything is opened."""
    if args.source == "live":
        if args.loop:
            raise CliError("--loop: a file's option; live follows the sensor")
        if args.rate != 1.0:
            raise CliError(f"--rate {args.rate:g}: a file's option; live follows the sensor")
        if selection.given(args):
            raise CliError(f"{selection.describe(args)}: a file's options; live follows the sensor")


def open_source(args, clock=time.monotonic, sleep=time.sleep):
    """The Playout of the command's SOURCE: a LivePlayout for `live`, else a FilePlayout. Fails
    with a CliError (options that do not fit, a missing or damaged file, a bad address) before
    any frame is handed out."""
    check(args)
    if args.source == "live":
        return LivePlayout(source.make_client(args), args.seconds, args.frames,
                           getattr(args, "listening_on", None), clock)
    files = FilePlayout(split_set(args.source), args.rate, args.loop, args.seconds, args.frames,
                        args.valid_only, clock, sleep)
    files.positions = chosen_positions(args, files.recordings)
    return files


def chosen_positions(args, recordings):
    """For each file of a recording, the positions of its frames that --from, --to and --every
    choose, counting positions (and --from/--to) over the whole recording, its files one after the
    other; None when none of them was given. Choosing nothing is a CliError."""
    if not selection.given(args):
        return None
    import numpy as np

    records = np.concatenate([r.index.records for r in recordings])
    chosen = selection.select(records, args.select_from, args.select_to, args.every)
    if len(chosen) == 0:
        raise CliError(f"{args.source}: nothing selected: {selection.nothing_selected(args, records)}")
    per_file, start = [], 0
    for r in recordings:
        n = len(r.index.records)
        per_file.append(chosen[(chosen >= start) & (chosen < start + n)] - start)
        start += n
    return per_file
