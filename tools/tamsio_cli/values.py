"""What a user may type for a number: each option's type checks its range at
parse time, so nonsense ("--seconds -1", "--port 0", "--timeout nan", a count
beyond what the recorder holds) ends the command with one line naming the
option and the value."""
import argparse
import math

# Frame counts the recorder keeps in 32 bits.
MAX_FRAMES = 4_294_967_295
# Recorder sizes in MB and durations in seconds.
MAX_MEGABYTES = 1_048_576 * 1024  # 1 PiB
MAX_SECONDS = 4_294_967_295


def _number(flag, text, kind):
    try:
        return kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{flag} {text}: not {'an integer' if kind is int else 'a number'}") \
            from None


def seconds(flag):
    """A finite number of seconds above 0."""
    def parse(text):
        value = _number(flag, text, float)
        if not (math.isfinite(value) and value > 0):
            raise argparse.ArgumentTypeError(f"{flag} {text}: not a number of seconds above 0")
        if value > MAX_SECONDS:
            raise argparse.ArgumentTypeError(f"{flag} {text}: more than {MAX_SECONDS} seconds")
        return value
    return parse


def count(flag, low=1, high=MAX_FRAMES, what="a count"):
    """An integer from `low` to `high`."""
    def parse(text):
        value = _number(flag, text, int)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{flag} {text}: not {what} ({low} to {high})")
        return value
    return parse


def port(flag="--port"):
    return count(flag, 1, 65535, "a port number")


def frame_index(flag):
    """A frame index (or a number of frames to let pass): 0 and up."""
    return count(flag, 0, 2**64 - 1, "a frame index")
