"""TamsioRecorder, RecordStatus and TamsioPlayback from Python, and the whole
loop: simulated sensor, client, recorder, file, playback.

Network: group 239.255.48.160, port 48600, joined on 127.0.0.1.
"""
import _thread
import inspect
import json
import math
import socket
import struct
import threading
import time

import numpy as np
import pytest

import nimbar_sim
import tamsio_api
from tamsio_api import (NimbarClient, NimbarConfig, RecordStatus, TamsioFrame, TamsioPlayback, TamsioRecorder,
                        create_default_frame, create_test_frame)

MB = 1_048_576


def small_frame(index, seconds=1_700_000_000, nanoseconds=0, **kwargs):
    return create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds, frame_index=index,
                             elevations=kwargs.pop("elevations", 2), azimuths=kwargs.pop("azimuths", 8), **kwargs)


def same_frame(a, b):
    return (a.frame_index == b.frame_index and a.timestamp == b.timestamp and a.device_id == b.device_id
            and np.array_equal(a.points_extended(), b.points_extended()))


def record(path, frames, **limits):
    with TamsioRecorder(str(path), timestamp_filename=False, **limits) as r:
        statuses = [r.record_frame(f) for f in frames]
    return statuses


def frames_of(path, **options):
    p = TamsioPlayback(**options)
    p.open(str(path))
    return list(p)


# ---- registration and texts -----------------------------------------------------------


def test_registration_order_and_texts():
    names = [n for n in vars(tamsio_api) if not n.startswith("_")]
    ours = ["TamsioFrame", "TamsioPlayback", "NimbarConfig", "NimbarClient", "TamsioRecorder", "RecordStatus",
            "init_tamsio_logging"]
    assert [n for n in names if n in ours] == ours
    assert RecordStatus.__doc__ == "Simple result status for recording operations"
    assert TamsioRecorder.__doc__ == ("Python wrapper for TamsioRecorder\n"
                                      "Provides interface for recording frames to disk with automatic file splitting")
    assert TamsioPlayback.__doc__ == "Python wrapper for TamsioPlayback\nProvides simple frame-by-frame playback control"
    assert str(inspect.signature(TamsioRecorder)) == (
        "(output_path, timestamp_filename=None, frames_per_file=None, duration_per_file=None, "
        "size_per_file_mb=None, max_total_frames=None, max_total_duration=None, max_total_size_mb=None, "
        "buffer_size_mb=None)")
    assert str(inspect.signature(TamsioPlayback)) == "(rate=None, loopback=None, filter_points=None)"
    assert TamsioRecorder.record_frame.__text_signature__ == "($self, frame)"
    assert TamsioRecorder.__exit__.__text_signature__ == "($self, _exc_type, _exc_val, _exc_tb)"
    assert TamsioPlayback.open.__text_signature__ == "($self, file_path)"


def test_record_status():
    ok, split, stop = RecordStatus.OK, RecordStatus.SPLIT, RecordStatus.STOP
    assert [str(s) for s in (ok, split, stop)] == ["ok", "split", "stop"]
    assert [repr(s) for s in (ok, split, stop)] == ["RecordStatus.OK", "RecordStatus.SPLIT", "RecordStatus.STOP"]
    assert split == RecordStatus.SPLIT and not (split != RecordStatus.SPLIT)
    assert ok != stop and not (ok == stop)
    assert (ok == 1) is False and (ok != 1) is True and (ok == "ok") is False
    assert ok.__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        ok < split
    assert len({ok, RecordStatus.OK, split}) == 2
    with pytest.raises(TypeError):
        RecordStatus()


# ---- recorder -------------------------------------------------------------------------


def test_total_frame_limit(tmp_path):
    statuses = record(tmp_path / "rec.tmso", [small_frame(i) for i in range(11)], max_total_frames=10)
    assert statuses == [RecordStatus.OK] * 9 + [RecordStatus.STOP] * 2
    assert [f.frame_index for f in frames_of(tmp_path / "rec.tmso")] == list(range(10))


def test_split_by_frames_and_by_megabytes(tmp_path):
    frames = [small_frame(i) for i in range(5)]
    with TamsioRecorder(str(tmp_path / "a.tmso"), timestamp_filename=False, frames_per_file=2) as r:
        statuses = [r.record_frame(f) for f in frames]
        assert (r.frames_recorded, r.split_count) == (5, 3)
        assert repr(r) == "TamsioRecorder(frames_recorded=5, split_count=3, active=true)"
    assert statuses == [RecordStatus.OK, RecordStatus.OK, RecordStatus.SPLIT, RecordStatus.OK, RecordStatus.SPLIT]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.000.tmso", "a.001.tmso", "a.002.tmso"]

    # The full test frame's message is larger than 1 MB: one frame a file.
    big = create_test_frame()
    out = tmp_path / "mb"
    statuses = record(out / "b.bin", [big, big, big], size_per_file_mb=1, max_total_size_mb=3)
    assert statuses == [RecordStatus.OK, RecordStatus.SPLIT, RecordStatus.STOP]
    assert [len(frames_of(p)) for p in sorted(out.iterdir())] == [1, 1, 1]


@pytest.mark.parametrize("kwargs, text", [
    ({"frames_per_file": 0}, "frames_per_file must be greater than 0"),
    ({"max_total_duration": 0}, "max_total_duration must be greater than 0"),
    ({"buffer_size_mb": 0}, "buffer_size should be at least 1MB for reasonable performance"),
    ({"buffer_size_mb": 65}, "buffer_size should not exceed 64MB to avoid excessive memory usage"),
    ({"size_per_file_mb": 0}, "size_per_file must not be less than 1 MB"),
    ({"frames_per_file": 100, "max_total_frames": 50},
     "frames_per_file (100) cannot be greater than max_total_frames (50)"),
    ({"size_per_file_mb": 2, "max_total_size_mb": 1},
     "size_per_file (2097152) cannot be greater than max_total_size (1048576)"),
])
def test_invalid_configurations(tmp_path, kwargs, text):
    with pytest.raises(OSError) as info:
        TamsioRecorder(str(tmp_path / "rec.tmso"), **kwargs)
    assert str(info.value) == "RecorderConfig validation failed:\n" + text
    assert list(tmp_path.iterdir()) == []


def test_every_problem_at_once(tmp_path):
    with pytest.raises(OSError) as info:
        TamsioRecorder(str(tmp_path / "rec"), frames_per_file=0, buffer_size_mb=100)
    assert str(info.value) == ("RecorderConfig validation failed:\n"
                               "Output path must have a file extension (.bin or .tmso)\n"
                               "frames_per_file must be greater than 0\n"
                               "buffer_size should not exceed 64MB to avoid excessive memory usage")


def test_argument_types(tmp_path):
    path = str(tmp_path / "rec.tmso")
    with pytest.raises(TypeError):
        TamsioRecorder(path, timestamp_filename=1)
    with pytest.raises(TypeError):
        TamsioRecorder(path, frames_per_file=1.5)
    with pytest.raises(TypeError):
        TamsioRecorder(b"rec.tmso")
    with pytest.raises(OSError) as info:
        TamsioRecorder(str(tmp_path / "a\0b" / "rec.tmso"))
    assert str(info.value) == "Failed to create recorder: file name contained an unexpected NUL byte"
    assert list(tmp_path.iterdir()) == []
    for name, value in [("frames_per_file", 2**32), ("frames_per_file", -1), ("duration_per_file", 2**64)]:
        with pytest.raises(OverflowError):
            TamsioRecorder(path, **{name: value})
    # Huge MB values saturate rather than wrap around to a small limit.
    with TamsioRecorder(tmp_path / "big.tmso", timestamp_filename=False, max_total_size_mb=2**64 - 1) as r:
        assert r.record_frame(small_frame(0)) == RecordStatus.OK
    with pytest.raises(TypeError):
        TamsioRecorder(path).record_frame("frame")
    # NumPy scalars are taken like Python numbers.
    with TamsioRecorder(tmp_path / "np.tmso", timestamp_filename=np.bool_(False), frames_per_file=np.uint32(1)) as r:
        assert [r.record_frame(small_frame(i)) for i in range(2)] == [RecordStatus.OK, RecordStatus.SPLIT]
    assert TamsioPlayback(rate=np.float32(2.0), loopback=np.bool_(True)).rate == 2.0


def test_existing_file_and_missing_directory(tmp_path):
    target = tmp_path / "deep" / "er" / "rec.tmso"
    with TamsioRecorder(str(target), timestamp_filename=False) as r:
        r.record_frame(small_frame(0))
    with pytest.raises(OSError) as info:
        TamsioRecorder(str(target), timestamp_filename=False)
    assert str(info.value) == f"Failed to create recorder: Output file {target} already exists"
    assert len(frames_of(target)) == 1


def test_timestamped_name(tmp_path):
    before = time.strftime("%Y%m%d_%H%M%S")
    with TamsioRecorder(str(tmp_path / "rec.bin")) as r:
        r.record_frame(small_frame(0))
    after = time.strftime("%Y%m%d_%H%M%S")
    (name,) = [p.name for p in tmp_path.iterdir()]
    assert name.startswith("rec_") and name.endswith(".bin")
    assert before <= name[4:-4] <= after


def test_paths_name_every_file_written_in_order_and_outlive_finalize(tmp_path):
    before = time.strftime("%Y%m%d_%H%M%S")
    with TamsioRecorder(tmp_path / "out" / "rec.tmso", frames_per_file=2) as r:
        assert len(r.paths) == 1 and r.paths[0].startswith(str(tmp_path / "out" / "rec_"))
        statuses = [r.record_frame(small_frame(i)) for i in range(5)]
        during = r.paths
    after = time.strftime("%Y%m%d_%H%M%S")
    assert statuses.count(RecordStatus.SPLIT) == 2
    assert r.paths == during and len(r.paths) == 3 and not r.is_active
    assert sorted(str(p) for p in (tmp_path / "out").iterdir()) == sorted(r.paths)
    for number, path in enumerate(r.paths):
        assert path.endswith(f".{number:03}.tmso") and before <= path[len(str(tmp_path / "out" / "rec_")):][:15] <= after
    assert [[f.frame_index for f in frames_of(p)] for p in r.paths] == [[0, 1], [2, 3], [4]]
    # An unsplit recording without a start time has exactly the path it was given.
    with TamsioRecorder(tmp_path / "plain2.bin", timestamp_filename=False) as plain:
        pass
    assert plain.paths == [str(tmp_path / "plain2.bin")]


def test_finalize_and_context_manager(tmp_path):
    r = TamsioRecorder(str(tmp_path / "a.tmso"), timestamp_filename=False)
    assert r.is_active and r.record_frame(small_frame(0)) == RecordStatus.OK
    assert r.finalize() is None
    r.finalize()  # a second call does nothing
    assert not r.is_active and (r.frames_recorded, r.split_count) == (0, 0)
    assert repr(r) == "TamsioRecorder(active=false)"
    with pytest.raises(OSError) as info:
        r.record_frame(small_frame(1))
    assert str(info.value) == "Recorder has already been finalized"

    with pytest.raises(ZeroDivisionError):
        with TamsioRecorder(str(tmp_path / "b.tmso"), timestamp_filename=False) as inside:
            assert inside.record_frame(small_frame(0)) == RecordStatus.OK
            1 / 0
    assert not inside.is_active
    assert len(frames_of(tmp_path / "b.tmso")) == 1

    c = TamsioRecorder(str(tmp_path / "c.tmso"), timestamp_filename=False)
    assert c.__enter__() is c and c.__exit__(None, None, None) is False and not c.is_active


def test_frame_too_large_for_the_buffer(tmp_path):
    with TamsioRecorder(str(tmp_path / "a.tmso"), timestamp_filename=False, buffer_size_mb=1) as r:
        with pytest.raises(OSError) as info:
            r.record_frame(create_test_frame())
        assert str(info.value) == "Failed to record frame: Buffer too small"
        assert r.frames_recorded == 0
        assert r.record_frame(small_frame(1)) == RecordStatus.OK


# ---- playback -------------------------------------------------------------------------


def three_frames(tmp_path, spacing_ns=100_000_000):
    path = tmp_path / "three.tmso"
    frames = [small_frame(i + 1, seconds=1_700_000_000 + (i * spacing_ns) // 10**9,
                          nanoseconds=(i * spacing_ns) % 10**9) for i in range(3)]
    record(path, frames)
    return path, frames


def test_playback_defaults_and_errors(tmp_path):
    p = TamsioPlayback()
    assert (p.rate, p.loopback, p.is_open, p.frame_index, p.frame_timestamp) == (None, False, False, 0, 0.0)
    assert repr(p) == "TamsioPlayback(rate=None, loopback=false, filter_points=true, is_open=false)"
    assert repr(TamsioPlayback(rate=2, loopback=True, filter_points=False)) == (
        "TamsioPlayback(rate=Some(2.0), loopback=true, filter_points=false, is_open=false)")
    with pytest.raises(OSError) as info:
        next(p)
    assert str(info.value) == 'Error: IOError("No file is open")'
    with pytest.raises(OSError) as info:
        p.reset()
    assert str(info.value) == "No file is open"
    with pytest.raises(OSError) as info:
        p.open(str(tmp_path / "missing.tmso"))
    assert str(info.value) == "No such file or directory (os error 2)"
    (tmp_path / "bad.tmso").write_bytes(b"NOPE" + bytes(40))
    with pytest.raises(OSError) as info:
        p.open(tmp_path / "bad.tmso")
    assert str(info.value) == "Invalid file signature, not a valid Tamsio data log."
    assert not p.is_open
    with pytest.raises(OSError) as info:
        p.open(str(tmp_path / "bad.tmso") + "\0.tmso")
    assert str(info.value) == "file name contained an unexpected NUL byte"
    for rate in (0, -1.0, math.nan, math.inf):
        with pytest.raises(ValueError):
            TamsioPlayback(rate=rate)
    with pytest.raises(TypeError):
        TamsioPlayback(loopback=1)
    with pytest.raises(TypeError):
        TamsioPlayback(rate="fast")


def test_three_frames_then_stop_and_reset(tmp_path):
    path, frames = three_frames(tmp_path)
    with TamsioPlayback(filter_points=False) as p:
        p.open(path)
        assert p.is_open
        got = []
        for f in p:
            assert isinstance(f, TamsioFrame)
            got.append((f, p.frame_index, p.frame_timestamp))
        assert [i for _, i, _ in got] == [1, 2, 3]
        assert all(same_frame(a, b) for (a, _, _), b in zip(got, frames))
        assert got[2][2] == pytest.approx(1_700_000_000.2)
        with pytest.raises(StopIteration):
            next(p)
        p.reset()
        assert p.frame_index == 0
        assert same_frame(next(p), frames[0]) and p.frame_index == 1
    assert p.is_open  # leaving the block does not close the file


def test_played_frames_and_their_views_outlive_the_playback(tmp_path):
    path, frames = three_frames(tmp_path)
    p = TamsioPlayback(filter_points=False, loopback=True)
    p.open(path)
    views = [next(p).xyz_view() for _ in range(4)]  # the fourth is the first again
    del p
    for view, frame in zip(views, frames + frames[:1]):
        np.testing.assert_array_equal(view, frame.xyz())


def test_filtering(tmp_path):
    frame = create_test_frame(drop_center=True)
    record(tmp_path / "f.tmso", [frame])
    (filtered,) = frames_of(tmp_path / "f.tmso")
    (kept,) = frames_of(tmp_path / "f.tmso", filter_points=False)
    assert filtered.n_points == frame.n_valid_points < kept.n_points == frame.n_points
    assert np.array_equal(filtered.xyz(), frame.valid_xyz())


def test_loopback(tmp_path):
    path, _ = three_frames(tmp_path)
    p = TamsioPlayback(loopback=True)
    p.open(str(path))
    assert [next(p).frame_index for _ in range(8)] == [1, 2, 3, 1, 2, 3, 1, 2]
    # A file without a single frame ends instead of looping forever.
    empty = tmp_path / "empty.tmso"
    record(empty, [])
    p.open(str(empty))
    assert list(p) == []


def put_record(out, payload, message_type):
    out += struct.pack("<qiIIIH", 0, 0, 0, 0, len(payload), message_type) + payload


def test_invalid_frame_between_valid_ones(tmp_path, capsys):
    path = tmp_path / "mixed.tmso"
    record(path, [small_frame(1)])
    body = path.read_bytes()
    first = body[36:]
    # The same frame with the record header saying PointGroup, then the frame again.
    mixed = bytearray(body) + first[:24] + struct.pack("<H", 1) + first[26:] + first
    path.write_bytes(bytes(mixed))
    frames = frames_of(path)
    assert [f.frame_index for f in frames] == [1, 1]
    assert capsys.readouterr().err == ("Warning: Skipping invalid frame: Frame header message type (1) doesn't "
                                       "match frame content message type (TamsioFrame)\n")


def test_cut_file_ends_after_the_last_complete_frame_with_one_warning(tmp_path):
    path, _ = three_frames(tmp_path)
    data = path.read_bytes()
    path.write_bytes(data[:-10])
    p = TamsioPlayback(loopback=True)
    p.open(str(path))
    with pytest.warns(UserWarning) as caught:
        assert [next(p).frame_index for _ in range(6)] == [1, 2, 1, 2, 1, 2]  # looping meets the cut again
    assert len(caught) == 1 and str(caught[0].message).startswith(f"{path}: cut short (frame record 2 at byte ")
    assert str(caught[0].message).endswith("payload bytes); using the complete frames")


# Timing: lower bounds are what pacing promises; upper bounds are generous.
def test_pacing_at_rate_two(tmp_path):
    path, _ = three_frames(tmp_path, spacing_ns=100_000_000)
    p = TamsioPlayback(rate=2.0)
    p.open(str(path))
    start = time.monotonic()
    next(p)
    next(p)
    second = time.monotonic() - start
    next(p)
    third = time.monotonic() - start
    assert second < 0.045  # the second frame comes at once
    assert 0.045 <= third < 0.5  # 100 ms of recording at twice the speed


def test_reset_keeps_the_pacing_origin(tmp_path):
    path, _ = three_frames(tmp_path, spacing_ns=1_000_000_000)
    p = TamsioPlayback(rate=10.0)
    p.open(str(path))
    start = time.monotonic()
    for _ in range(3):
        next(p)
    assert time.monotonic() - start >= 0.095
    time.sleep(0.25 - (time.monotonic() - start))  # past every frame's due time
    p.reset()
    after = time.monotonic()
    assert [next(p).frame_index for _ in range(3)] == [1, 2, 3]
    # With a fresh origin the third frame would wait another 200 ms.
    assert time.monotonic() - after < 0.15


def test_open_starts_a_new_paced_run(tmp_path):
    path, _ = three_frames(tmp_path, spacing_ns=1_000_000_000)
    p = TamsioPlayback(rate=10.0)
    p.open(str(path))
    for _ in range(3):
        next(p)
    time.sleep(0.25)
    p.open(str(path))
    start = time.monotonic()
    for _ in range(3):
        next(p)
    assert time.monotonic() - start >= 0.095


def test_paced_wait_lets_other_threads_run_and_ctrl_c_ends_it(tmp_path):
    # The third frame is returned when the second is due, 3 s after the first;
    # Ctrl+C comes after 0.5 s, and another thread runs while the playback waits.
    path = tmp_path / "far.tmso"
    record(path, [small_frame(1), small_frame(2, seconds=1_700_000_003), small_frame(3, seconds=1_700_000_003)])
    p = TamsioPlayback(rate=1.0)
    p.open(str(path))
    next(p)
    next(p)
    ticks = []
    waiting = threading.Event()
    waiting.set()

    def other_thread():
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline and waiting.is_set():
            ticks.append(None)
            time.sleep(0.002)
        if waiting.is_set():
            _thread.interrupt_main()  # as Ctrl+C does

    t = threading.Thread(target=other_thread)
    start = time.monotonic()
    t.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            next(p)
    finally:
        waiting.clear()
        t.join()
    assert len(ticks) >= 20
    assert time.monotonic() - start < 2.5
    # The wait ended without reading: the third frame comes next.
    assert p.frame_index == 2 and p.records_read == 2


def test_records_read_counts_skipped_and_failed_records(tmp_path):
    path = tmp_path / "mixed.tmso"
    record(path, [small_frame(1)])
    body = path.read_bytes()
    first = body[36:]
    path.write_bytes(body + first[:24] + struct.pack("<H", 1) + first[26:] + first)
    p = TamsioPlayback()
    p.open(str(path))
    assert (next(p).frame_index, p.records_read) == (1, 1)
    assert (next(p).frame_index, p.records_read, p.frame_index) == (1, 3, 2)
    with pytest.raises(StopIteration):
        next(p)
    assert p.records_read == 3
    p.reset()
    assert p.records_read == 0


# ---- the whole loop -------------------------------------------------------------------

GROUP, PORT, RAMPS = "239.255.48.160", 48600, 512


def test_recording_from_the_simulated_sensor_plays_back_identically(tmp_path):
    # The receiver ends each frame at its last ramp, so no frame waits for the next heartbeat.
    settings = {
        "receiver": {
            "multicast": {"bind_addr": f"{GROUP}:{PORT}", "group_addr": GROUP, "interface_addr": "127.0.0.1"},
            "peaks_per_frame": RAMPS,
            "channel_capacity": 1024,
        },
        "dsp": {"peaks_per_frame": RAMPS},
    }
    (tmp_path / "client.json").write_text(json.dumps(settings))
    config = NimbarConfig.from_json(str(tmp_path / "client.json"))
    config.set_keep_invalid_points(True)
    client = NimbarClient(config)
    datagrams, _ = nimbar_sim.stream(6, peaks_per_frame=RAMPS, scene="room")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    handed_out = []
    client.start()
    try:
        with TamsioRecorder(str(tmp_path / "sensor.tmso"), timestamp_filename=False, frames_per_file=2) as recorder:
            starts = [i for i, d in enumerate(datagrams) if d[0] == 5] + [len(datagrams)]
            for begin, end in zip(starts, starts[1:]):
                for d in datagrams[begin:end]:
                    sock.sendto(d, (GROUP, PORT))
                deadline = time.monotonic() + 10
                frame = None
                while frame is None and time.monotonic() < deadline:
                    frame = client.try_receive_frame()
                    time.sleep(0.001)
                if frame is not None:
                    handed_out.append(frame)
                    recorder.record_frame(frame)
    finally:
        client.stop()
        sock.close()
    assert len(handed_out) == 6
    played = []
    for path in sorted(tmp_path.glob("sensor*.tmso")):
        played += frames_of(path, filter_points=False)
    assert len(played) == len(handed_out)
    for a, b in zip(played, handed_out):
        assert same_frame(a, b)
        assert a.n_points == b.n_points > 0 and a.n_valid_points == b.n_valid_points
