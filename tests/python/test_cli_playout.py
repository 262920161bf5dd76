"""The paced frame source of the live sinks: a file plays at its recorded pace times --rate,
reckoned from its first frame (a slow frame delays no later one), loops, and follows a split
recording's files in order; the sensor's frames reach a slow sink newest first, with the
frames it was too slow for counted apart from the client's own."""
import argparse
import threading
import time

import pytest

import tamsio_api
from tamsio_api.playout import FilePlayout, LivePlayout, split_set
from tamsio_cli import arguments, playout
from tamsio_cli.errors import CliError

FRAME_NS = 100_000_000  # the sensor's 10 Hz


def frame_at(t_ns, index):
    s, ns = divmod(t_ns, 1_000_000_000)
    return tamsio_api.create_test_frame(timestamp_seconds=s, timestamp_nanoseconds=ns, frame_index=index,
                                        elevations=2, azimuths=3)


def write(path, times_ns, first_index=1, **limits):
    """A recording of small test frames at these times; its files, in order."""
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False, **limits) as recorder:
        for i, t in enumerate(times_ns):
            recorder.record_frame(frame_at(t, first_index + i))
        paths = list(recorder.paths)
    return paths


class FakeClock:
    """Time that moves only when slept or spent; sleeps are recorded."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        assert seconds > 0
        self.sleeps.append(seconds)
        self.now += seconds


def parse(*argv):
    p = arguments.Parser(prog="tamsio x")
    playout.add_source_options(p)
    return p.parse_args([str(a) for a in argv])


T0 = 1_700_000_000_123_456_789


@pytest.mark.parametrize("times, rate, busy, due", [
    # In step: frame k is due k periods / rate after the first, whatever the sink spends on a frame.
    ([T0 + k * FRAME_NS for k in range(5)], 1.0, [0.0] * 5, [0.0, 0.1, 0.2, 0.3, 0.4]),
    ([T0 + k * FRAME_NS for k in range(5)], 2.0, [0.0] * 5, [0.0, 0.05, 0.1, 0.15, 0.2]),
    ([T0 + k * FRAME_NS for k in range(4)], 0.5, [0.0] * 4, [0.0, 0.2, 0.4, 0.6]),
    # A frame that took 0.25 s to show makes the next ones late, then the pace catches up.
    ([T0 + k * FRAME_NS for k in range(5)], 1.0, [0.25, 0.0, 0.0, 0.0, 0.0], [0.0, 0.25, 0.25, 0.3, 0.4]),
    # Irregular steps are kept exactly (to the nanosecond's float).
    ([T0, T0 + 33_333_333, T0 + 250_000_001], 1.0, [0.0] * 3, [0.0, 0.033333333, 0.250000001]),
    # A pause of a minute and a step backwards are not waited for: one period after the previous frame.
    ([T0, T0 + FRAME_NS, T0 + 60 * 10**9, T0 + 60 * 10**9 + FRAME_NS], 1.0, [0.0] * 4, [0.0, 0.1, 0.2, 0.3]),
    ([T0, T0 + FRAME_NS, T0 - 5 * FRAME_NS, T0 - 4 * FRAME_NS], 1.0, [0.0] * 4, [0.0, 0.1, 0.2, 0.3]),
    # Rate 0: as fast as the sink takes them.
    ([T0 + k * FRAME_NS for k in range(3)], 0.0, [0.0] * 3, [0.0, 0.0, 0.0]),
])
def test_a_file_plays_each_frame_when_its_time_says(tmp_path, times, rate, busy, due):
    paths = write(tmp_path / "rec.tmso", times)
    clock = FakeClock()
    start = clock.now
    shown = []
    with FilePlayout(paths, rate=rate, clock=clock, sleep=clock.sleep) as frames:
        for (frame, counters), spend in zip(frames, busy):
            shown.append((round(clock.now - start, 9), frame.frame_index, counters))
            clock.now += spend
    assert [t for t, _, _ in shown] == pytest.approx(due, abs=1e-9)
    assert [i for _, i, _ in shown] == list(range(1, len(times) + 1))
    assert [c for _, _, c in shown] == [{"frames": k, "skipped": 0} for k in range(1, len(times) + 1)]
    assert len(clock.sleeps) <= len(times)  # one sleep per frame at most: no polling


def test_a_file_at_rate_10_takes_a_tenth_of_its_recorded_time(tmp_path):
    """The real clock: 2 s of frames at --rate 10 play in about 0.2 s, sleeping between them."""
    paths = write(tmp_path / "rec.tmso", [T0 + k * FRAME_NS for k in range(21)])
    args = parse(paths[0], "--rate", 10)
    started = time.monotonic()
    stamps = []
    with playout.open_source(args) as frames:
        for frame, _ in frames:
            stamps.append(time.monotonic() - started)
    assert len(stamps) == 21
    assert stamps[-1] >= 0.2 - 0.005
    assert stamps[-1] < 2.0  # not the recorded pace
    assert frames.summary().startswith("21 frames in ")


def test_loop_starts_again_and_stops_on_frames_or_seconds(tmp_path):
    paths = write(tmp_path / "rec.tmso", [T0 + k * FRAME_NS for k in range(3)], first_index=7)
    clock = FakeClock()
    with FilePlayout(paths, loop=True, frames=8, clock=clock, sleep=clock.sleep) as frames:
        got = [(f.frame_index, round(clock.now - 1000.0, 9)) for f, _ in frames]
    assert [i for i, _ in got] == [7, 8, 9, 7, 8, 9, 7, 8]
    # The first frame of a new pass follows one period after the last of the previous pass.
    assert [t for _, t in got] == pytest.approx([0.1 * k for k in range(8)], abs=1e-9)
    assert frames.passes == 2 and frames.summary().endswith(", 2 passes")

    clock = FakeClock()
    with FilePlayout(paths, loop=True, seconds=1.05, clock=clock, sleep=clock.sleep) as frames:
        got = [f.frame_index for f, _ in frames]
    assert len(got) == 11  # at 0.0, 0.1, ..., 1.0 s


def test_loop_over_a_file_without_frames_ends(tmp_path):
    paths = write(tmp_path / "empty.tmso", [])
    with FilePlayout(paths, loop=True) as frames:
        assert list(frames) == []


def test_a_split_recording_plays_its_files_in_order(tmp_path):
    times = [T0 + k * FRAME_NS for k in range(7)]
    paths = write(tmp_path / "rec.tmso", times, frames_per_file=3)
    assert [p.rsplit("/", 1)[-1] for p in paths] == ["rec.000.tmso", "rec.001.tmso", "rec.002.tmso"]
    (tmp_path / "rec.004.tmso").write_bytes(open(paths[0], "rb").read())  # after a gap: not part of it

    args = parse(paths[0], "--rate", 0)
    with playout.open_source(args) as frames:
        assert [f.frame_index for f, _ in frames] == list(range(1, 8))
    assert [p.name for p in frames.paths] == ["rec.000.tmso", "rec.001.tmso", "rec.002.tmso"]

    # Any other file plays alone, a later file of the set included.
    assert split_set(paths[1]) == [tmp_path / "rec.001.tmso"]
    assert split_set(tmp_path / "run.tmso") == [tmp_path / "run.tmso"]
    assert split_set(tmp_path / "run.000") == [tmp_path / "run.000"]


@pytest.mark.parametrize("options, expected", [
    (["--from", 2, "--to", 6], [3, 4, 5, 6]),
    (["--every", 3], [1, 4, 7]),
    (["--from", -2], [6, 7]),
    (["--from", f"{T0 + 4 * FRAME_NS}ns"], [5, 6, 7]),
    (["--to", "+0.25s"], [1, 2, 3]),
    (["--from", 1, "--to", 7, "--every", 2], [2, 4, 6]),
])
def test_from_to_and_every_choose_frames_over_a_split_recordings_files(tmp_path, options, expected):
    paths = write(tmp_path / "rec.tmso", [T0 + k * FRAME_NS for k in range(7)], frames_per_file=3)
    with playout.open_source(parse(paths[0], "--rate", 0, *options)) as frames:
        assert [f.frame_index for f, _ in frames] == expected


def test_a_selection_of_nothing_or_of_the_sensor_is_refused(tmp_path):
    paths = write(tmp_path / "rec.tmso", [T0 + k * FRAME_NS for k in range(4)], frames_per_file=2)
    with pytest.raises(CliError, match=r"rec\.000\.tmso: nothing selected: no frame of its 4 is selected by --from 9"):
        playout.open_source(parse(paths[0], "--from", 9))
    with pytest.raises(CliError, match="--every 2: a file's options; live follows the sensor"):
        playout.open_source(parse("live", "--every", 2))


def test_a_damaged_file_of_a_split_recording_is_named_before_any_frame(tmp_path):
    paths = write(tmp_path / "rec.bin", [T0 + k * FRAME_NS for k in range(4)], frames_per_file=2)
    with open(paths[1], "r+b") as f:
        f.write(b"XXXX")
    with pytest.raises(CliError, match=r"rec\.001\.bin: damaged: not a Tamsio data log"):
        playout.open_source(parse(paths[0]))


@pytest.mark.parametrize("argv, message", [
    (["live", "--loop"], "--loop: a file's option; live follows the sensor"),
    (["live", "--rate", "2"], "--rate 2: a file's option; live follows the sensor"),
    (["nowhere.tmso"], "nowhere.tmso: no such file"),
])
def test_options_that_do_not_fit_the_source(argv, message):
    with pytest.raises(CliError, match=message):
        playout.open_source(parse(*argv))


@pytest.mark.parametrize("rate", ["-1", "nan", "inf", "1001", "fast"])
def test_rate_out_of_bounds_is_refused(rate, capsys):
    with pytest.raises(SystemExit) as e:
        parse("x.tmso", "--rate", rate)
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert f"--rate {rate}: not a speed from 0" in err and len(err.strip().splitlines()) == 1


class FakeClient:
    """Frames 1, 2, ... every `every` seconds, as a NimbarClient hands them out, up to `count`."""

    def __init__(self, count, every):
        self.count, self.every = count, every
        self.made = 0
        self.running = True
        self.stopped = False
        self.next_at = time.monotonic()

    def is_running(self):
        return self.running and self.made < self.count

    def receive_frame(self, timeout):
        wait = self.next_at - time.monotonic()
        if wait > timeout:
            time.sleep(timeout)
            return None
        time.sleep(max(0.0, wait))
        self.made += 1
        self.next_at += self.every
        return frame_at(T0 + self.made * FRAME_NS, self.made)

    def stats(self):
        fields = tamsio_api.NimbarClientStats._fields
        return tamsio_api.NimbarClientStats(
            [self.made if f == "frames_published" else 0 for f in fields])

    def stop(self):
        self.stopped = True


def test_live_hands_a_slow_sink_the_newest_frame_and_counts_what_it_skipped():
    client = FakeClient(count=40, every=0.005)
    seen = []
    with LivePlayout(client) as frames:
        for frame, counters in frames:
            seen.append((frame.frame_index, counters))
            time.sleep(0.03)  # six frames' time per frame shown
    assert client.stopped
    indices = [i for i, _ in seen]
    assert indices == sorted(indices) and indices[-1] == 40
    assert frames.received == 40
    assert frames.skipped == 40 - len(seen) > 0
    last = seen[-1][1]
    assert last["frames"] == len(seen) and last["skipped"] == frames.skipped
    assert last["frames_published"] == 40 and last["frames_skipped"] == 0  # the client's count apart
    # Each frame handed out skipped exactly the frames between it and the previous one.
    gaps = [b - a - 1 for a, b in zip([0] + indices, indices)]
    assert [c["skipped"] for _, c in seen] == [sum(gaps[:k + 1]) for k in range(len(gaps))]
    assert "40 received, %d skipped while the sink was busy" % frames.skipped in frames.summary()


def test_live_ends_on_seconds_and_leaving_the_loop_stops_the_client():
    client = FakeClient(count=10**6, every=0.01)
    started = time.monotonic()
    with LivePlayout(client, seconds=0.3) as frames:
        n = sum(1 for _ in frames)
    assert 0.3 <= time.monotonic() - started < 5.0
    assert n > 0 and client.stopped

    client = FakeClient(count=10**6, every=0.01)
    with LivePlayout(client, frames=3) as frames:
        assert [f.frame_index for f, _ in frames] == [1, 2, 3]
    assert client.stopped and not any(t.name == "tamsio-live-reader" for t in threading.enumerate())


def test_ctrl_c_inside_the_loop_ends_it_quietly(tmp_path):
    paths = write(tmp_path / "rec.tmso", [T0 + k * FRAME_NS for k in range(3)])
    with FilePlayout(paths, rate=0) as frames:
        for frame, _ in frames:
            raise KeyboardInterrupt
    after = frames.summary()
    assert after.startswith("1 frame in ")


def test_a_sink_that_fails_stops_the_client():
    client = FakeClient(count=10**6, every=0.01)
    with pytest.raises(ValueError):
        with LivePlayout(client) as frames:
            for _ in frames:
                raise ValueError("sink broke")
    assert client.stopped


def test_source_options_reach_the_playout(tmp_path):
    args = parse("live", "--seconds", 2, "--frames", 5, "--group", "239.255.102.1", "--port", 49201)
    assert (args.source, args.rate, args.loop, args.seconds, args.frames) == ("live", 1.0, False, 2.0, 5)
    assert isinstance(args, argparse.Namespace)
    assert (args.group, args.port, args.valid_only) == ("239.255.102.1", 49201, False)
