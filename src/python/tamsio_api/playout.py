"""Frames for a sink that shows them as they happen (a viewer, a server): from a data log file
(or a split recording, NAME.000.tmso and its siblings .001, .002, ... in order) played at the
pace its frames were recorded, times `rate`, or from the sensor, where the sink always gets
the newest frame and the frames it was too slow for are counted, never queued.

    with FilePlayout(split_set("run.000.tmso"), rate=2.0) as frames:   # or LivePlayout(client)
        for frame, counters in frames:
            show(frame)
    print(frames.summary())

Leaving the `with` block stops the client; Ctrl+C inside it ends the loop quietly (and sets
`interrupted`), so the caller can still print its summary. `counters` is a new dict per frame:
"frames" (handed out so far, this one included) and "skipped" (frames the sink was too slow
for: live only, the client's own `frames_skipped` apart), plus every field of the client's
statistics when live.
"""
import re
import sys
import threading
import time
from pathlib import Path

from tamsio_api.recording import Recording

__all__ = ["FilePlayout", "LivePlayout", "Playout", "split_set", "nothing_received", "say_if_quiet"]

# The fastest pace a file plays at, as a multiple of its recorded pace (0 plays as fast as the
# sink takes the frames).
MAX_RATE = 1000.0
# A step between two recorded frames longer than this (a recording paused, the next file of a
# split set started later) or backwards is not waited for: the next frame follows one frame
# period after the previous one.
MAX_GAP_NS = 2_000_000_000
# How long the live reader waits for a frame before it checks whether it should end.
POLL_SECONDS = 0.1
# Seconds a live run waits for its first datagram before it says that nothing arrives.
QUIET_HINT_SECONDS = 3.0
# A split recording's first file: NAME.000 or NAME.000.SUFFIX.
FIRST_OF_SPLIT = re.compile(r"^(?P<name>.+)\.000(?P<suffix>\.[^.]+)?$")


def nothing_received(client):
    """Whether the client has taken no datagram at all yet, of any kind."""
    s = client.stats()
    return s.peaks_received + s.heartbeats_received + s.undecodable + s.foreign_datagrams == 0


def say_if_quiet(client, listening_on):
    """When nothing at all has reached the client, one line on standard error saying where it listens
    ("GROUP:PORT via INTERFACE")."""
    if nothing_received(client):
        print(f"nothing received on {listening_on}; is the sensor streaming there?", file=sys.stderr, flush=True)


def split_set(path):
    """The files of the recording that starts with `path`: `path` alone, or a split recording's
    files from its .000 on, as long as each next number exists."""
    path = Path(path)
    m = FIRST_OF_SPLIT.match(path.name)
    if not m:
        return [path]
    files = [path]
    while True:
        sibling = path.with_name(f"{m['name']}.{len(files):03}{m['suffix'] or ''}")
        if not sibling.exists():
            return files
        files.append(sibling)


class Playout:
    """An iterable of (frame, counters), once; `close()` ends it (also what leaving `with` does).
    `frames` counts the frames handed out, `skipped` the ones the sink was too slow for."""

    def __init__(self, seconds, max_frames, clock):
        self.seconds = seconds
        self.max_frames = max_frames
        self.clock = clock
        self.started = None
        self.ended = None
        self.frames = 0
        self.skipped = 0
        self.interrupted = False  # Ctrl+C ended it

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close()
        if kind is not None and issubclass(kind, KeyboardInterrupt):
            self.interrupted = True
            return True
        return False

    def __iter__(self):
        self.started = self.clock()
        try:
            for frame in self._frames():
                self.frames += 1
                yield frame, self.counters()
                if self.max_frames is not None and self.frames >= self.max_frames:
                    return
        except KeyboardInterrupt:
            self.interrupted = True
        finally:
            self.ended = self.clock()

    def out_of_time(self):
        return self.seconds is not None and self.clock() - self.started >= self.seconds

    def elapsed(self):
        if self.started is None:
            return 0.0
        return (self.clock() if self.ended is None else self.ended) - self.started

    def counters(self):
        return {"frames": self.frames, "skipped": self.skipped}

    def summary(self):
        """One line: frames handed out in how many seconds, and what was skipped."""
        return f"{self.frames} frame{'' if self.frames == 1 else 's'} in {self.elapsed():.1f} s"

    def close(self):
        pass


class FilePlayout(Playout):
    """The frames of one recording's files, in order, each handed out when it is due: the first
    at once, each later one when as much time has passed since the first as the frame times say,
    divided by the rate. The due times are reckoned from the first frame, so a slow frame does not
    delay the ones after it; a sink slower than the recording falls behind and catches up."""

    def __init__(self, paths, rate=1.0, loop=False, seconds=None, frames=None, valid_only=False,
                 clock=time.monotonic, sleep=time.sleep, positions=None):
        super().__init__(seconds, frames, clock)
        self.paths = [Path(p) for p in paths]
        self.recordings = [Recording(str(p)) for p in self.paths]
        self.rate = rate
        self.loop = loop
        self.valid_only = valid_only
        self.sleep = sleep
        self.passes = 0  # completed passes over the files
        self.anchor = None  # (wall clock, frame time in ns) the due times count from
        self.last = None  # (due time, frame time in ns) of the previous frame
        self.period = 0.0  # wall seconds between the last two frames that were in step
        self.positions = positions  # per file, the record numbers of the frames to play (None: all)

    def _frames(self):
        while True:
            played = 0
            for k, recording in enumerate(self.recordings):
                positions = None if self.positions is None else self.positions[k]
                if positions is not None and len(positions) == 0:
                    continue
                for _, frame in recording.records(filter_points=self.valid_only, positions=positions):
                    if self.out_of_time() or not self._wait_for(frame.timestamp_ns):
                        return
                    played += 1
                    yield frame
            self.passes += 1
            if not self.loop or played == 0:
                return

    def due(self, timestamp_ns):
        """The wall-clock time at which the frame with this time is due (and remembers it)."""
        now = self.clock()
        if self.anchor is None:
            self.anchor = (now, timestamp_ns)
        else:
            step = timestamp_ns - self.last[1]
            if not 0 <= step <= MAX_GAP_NS:
                # Out of step: the next frame comes one period after the previous one.
                self.anchor = (max(now, self.last[0] + self.period), timestamp_ns)
            else:
                self.period = step / 1e9 / self.rate
        at = self.anchor[0] + (timestamp_ns - self.anchor[1]) / 1e9 / self.rate
        self.last = (at, timestamp_ns)
        return at

    def _wait_for(self, timestamp_ns):
        """Sleeps until the frame is due; False when `seconds` run out first."""
        if self.rate == 0:
            return True
        at = self.due(timestamp_ns)
        in_time = self.seconds is None or at < self.started + self.seconds
        if not in_time:
            at = self.started + self.seconds
        delay = at - self.clock()
        if delay > 0:
            self.sleep(delay)
        return in_time

    def summary(self):
        looped = f", {self.passes} passes" if self.loop and self.passes > 1 else ""
        return f"{super().summary()}{looped}"


class LivePlayout(Playout):
    """The sensor's frames through a started NimbarClient. A reader thread collects every frame
    the client assembles as soon as it is ready and keeps only the newest for the sink; when the
    sink takes a frame, the ones it replaced count in `skipped`. The client's `frames_skipped`
    thus counts only what the reader itself missed. Ends after `seconds` or `frames`, on Ctrl+C or when
    the client stops; says once where it listens when nothing at all arrives."""

    def __init__(self, client, seconds=None, frames=None, listening_on=None, clock=time.monotonic):
        super().__init__(seconds, frames, clock)
        self.client = client
        self.listening_on = listening_on
        self.received = 0  # frames the reader collected from the client
        self._newest = None
        self._skipped_before = 0  # `skipped` when the sink took its latest frame
        self._done = False
        self._failure = None
        self._wake = threading.Condition()
        self._stop = threading.Event()
        self._reader = threading.Thread(target=self._read, name="tamsio-live-reader", daemon=True)
        self._reader.start()

    def _read(self):
        try:
            while not self._stop.is_set() and self.client.is_running():
                frame = self.client.receive_frame(POLL_SECONDS)
                if frame is None:
                    continue
                with self._wake:
                    if self._newest is not None:
                        self.skipped += 1
                    self._newest = frame
                    self.received += 1
                    self._wake.notify()
        except BaseException as e:  # handed to the sink's thread, which reports it
            self._failure = e
        finally:
            with self._wake:
                self._done = True
                self._wake.notify()

    def _frames(self):
        hint_at = self.started + QUIET_HINT_SECONDS if self.listening_on else None
        while True:
            with self._wake:
                while self._newest is None and not self._done:
                    now = self.clock()
                    if self.seconds is not None and now - self.started >= self.seconds:
                        return
                    if hint_at is not None and now >= hint_at:
                        hint_at = None
                        say_if_quiet(self.client, self.listening_on)
                    self._wake.wait(POLL_SECONDS)
                frame, self._newest = self._newest, None
                self._skipped_before = self.skipped
            if self._failure is not None:
                raise self._failure
            if frame is None:
                # The client stops by itself when the process is asked to end (Ctrl+C, SIGTERM).
                self.interrupted = not self.client.is_running()
                return
            if self.out_of_time():
                return
            yield frame

    def counters(self):
        counts = self.client.stats()._asdict()
        counts.update(frames=self.frames, skipped=self._skipped_before)
        return counts

    def close(self):
        """Stops the reader and the client; a second call does nothing."""
        self._stop.set()
        if self._reader.is_alive() and self._reader is not threading.current_thread():
            self._reader.join()
        self.client.stop()

    def summary(self):
        s = self.client.stats()
        return (f"{super().summary()} ({self.received} received, {self.skipped} skipped while the sink was busy; "
                f"the client assembled {s.frames_published} and skipped {s.frames_skipped})")

