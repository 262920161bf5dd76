"""`tamsio export --format mcap` read back with the `mcap` reader, the clouds decoded from their
protobuf bytes (foxglove_wire) without Foxglove's code: one PointCloud per frame at the frame's
exact time, every point field equal to the frame's, the sensor's transform and the counters beside
them; and the times and library it refuses. Recordings are written here; no test touches the
network."""
import functools
import json
import sys

import numpy as np
import pytest

import tamsio_api
from cli_programs import run_tamsio
import foxglove_wire

pytest.importorskip("foxglove")
mcap_reader = pytest.importorskip("mcap.reader")

tamsio = functools.partial(run_tamsio, check=True)

# Frame times (seconds, nanoseconds) whose nanoseconds a float64 of Unix seconds cannot hold, with
# their frame indices: index 4 is missing (frame_indices_skipped counts it).
FRAMES = [(1_700_000_000, 725_151_467, 2), (1_700_000_000, 825_151_468, 3), (1_700_000_001, 1, 5)]
# What to_structured() gives, as the cloud's fields must be: (name, offset, NumericType).
CLOUD_FIELDS = [("x", 0, 7), ("y", 4, 7), ("z", 8, 7), ("radial_vel", 12, 7), ("snr_linear", 16, 7),
                ("calibrated_reflectance", 20, 7), ("noise_mean_estimate", 24, 7), ("min_ramp_snr", 28, 7),
                ("nanosecs_since_frame", 32, 6), ("point_index", 36, 5), ("azimuth_idx", 40, 3),
                ("elevation_idx", 42, 3), ("drop_reason", 44, 3)]


def varied_frame(seconds, nanoseconds, index):
    """A test frame whose points differ in every field: the centre blanked (drop_reason 21), and
    velocity, reflectance, noise, ramp SNR and the point's time changed from point to point."""
    frame = tamsio_api.create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds,
                                         frame_index=index, elevations=12, azimuths=40, drop_center=True)
    records = frame.to_structured()
    n = len(records)
    raw = np.zeros(n, dtype=tamsio_api.TamsioFrame.records_dtype())
    for name in raw.dtype.names:
        raw[name] = records[name]
    rng = np.random.default_rng(index)
    for name in ("radial_vel", "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr"):
        raw[name] = rng.normal(0, 20, n).astype(np.float32)
    raw["nanosecs_since_frame"] -= 1000  # negative for the first points
    return frame_from_records(frame, raw)


def frame_from_records(frame, raw):
    """`frame` (same header, same point count) with its points' 42 bytes taken from the records of
    `raw`, written over the encoded message's list of points (found by its first two entries)."""
    data = bytearray(frame.to_bytes())
    old = frame.records_view().tobytes()
    first, second = data.find(old[:42]), data.find(old[44:86])
    stride = second - first
    assert first > 0 and stride >= 42
    new = raw.tobytes()
    for i in range(len(raw)):
        data[first + i * stride:first + i * stride + 42] = new[i * 44:i * 44 + 42]
    return tamsio_api.TamsioFrame.from_bytes(bytes(data))


@pytest.fixture(scope="module")
def frames():
    return [varied_frame(*f) for f in FRAMES]


@pytest.fixture(scope="module")
def recording(frames, tmp_path_factory):
    path = tmp_path_factory.mktemp("mcap") / "run.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for frame in frames:
            r.record_frame(frame)
    return path


def messages(path):
    """{topic: [(schema name, encoding, log time, publish time, data)]} of an MCAP file, in file order."""
    out = {}
    with open(path, "rb") as f:
        for schema, channel, message in mcap_reader.make_reader(f).iter_messages(log_time_order=False):
            out.setdefault(channel.topic, []).append(
                (schema.name, channel.message_encoding, message.log_time, message.publish_time, message.data))
    return out


def same_bits(got, want):
    """Field by field, bit for bit (NaN included)."""
    assert got.dtype.names == want.dtype.names
    for name in want.dtype.names:
        a, b = np.ascontiguousarray(got[name]), np.ascontiguousarray(want[name])
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name


@pytest.mark.parametrize("every", [False, True], ids=["valid-only", "all"])
def test_each_frame_is_one_point_cloud_with_every_field_at_its_exact_time(recording, frames, tmp_path, every):
    r = tamsio("export", recording, "--format", "mcap", "--out", tmp_path, "--quiet", *(["--all"] if every else []))
    out = tmp_path / "run.mcap"
    valid = sum(f.n_valid_points for f in frames)
    points = sum(f.n_points for f in frames) if every else valid
    assert r.stdout == f"exported 3 frames, {points} points ({'all' if every else 'valid only'}) to {out}\n"
    assert valid < sum(f.n_points for f in frames)  # the choice shows
    got = messages(out)
    assert sorted(got) == ["/nimbar/counters", "/nimbar/points", "/tf"]
    clouds = got["/nimbar/points"]
    assert len(clouds) == len(frames)
    for frame, (schema, encoding, log_time, publish_time, data) in zip(frames, clouds):
        assert (schema, encoding) == ("foxglove.PointCloud", "protobuf")
        assert log_time == publish_time == frame.timestamp_ns
        cloud = foxglove_wire.point_cloud(data)
        assert cloud["timestamp_ns"] == frame.timestamp_ns and cloud["frame_id"] == "nimbar"
        assert cloud["fields"] == CLOUD_FIELDS and cloud["point_stride"] == 46
        assert cloud["orientation"] == {"x": 0.0, "y": 0.0, "z": 0.0, "w": 1.0}
        same_bits(foxglove_wire.points(cloud), frame.to_structured(valid_only=not every))
    for frame, (schema, encoding, log_time, publish_time, data) in zip(frames, got["/tf"]):
        assert (schema, encoding, log_time, publish_time) == ("foxglove.FrameTransforms", "protobuf",
                                                              frame.timestamp_ns, frame.timestamp_ns)
        (transform,) = foxglove_wire.frame_transforms(data)
        assert transform["timestamp_ns"] == frame.timestamp_ns
        assert (transform["parent_frame_id"], transform["child_frame_id"]) == ("world", "nimbar")
        assert transform["rotation"]["w"] == 1.0 and set(transform["translation"].values()) == {0.0}
    counters = got["/nimbar/counters"]
    assert [(c[0], c[1], c[2], c[3]) for c in counters] == [
        ("tamsio.Counters", "json", f.timestamp_ns, f.timestamp_ns) for f in frames]
    assert [json.loads(c[4]) for c in counters] == [{"frames": 1, "frame_indices_skipped": 0},
                                                   {"frames": 2, "frame_indices_skipped": 0},
                                                   {"frames": 3, "frame_indices_skipped": 1}]


def test_a_selection_and_per_frame_files(recording, frames, tmp_path):
    tamsio("export", recording, "--format", "mcap", "--out", tmp_path, "--quiet", "--first", 3, "--per-frame")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run_000003.mcap", "run_000005.mcap"]
    for frame in frames[1:]:
        (cloud,) = messages(tmp_path / f"run_{frame.frame_index:06d}.mcap")["/nimbar/points"]
        assert cloud[2] == frame.timestamp_ns
        same_bits(foxglove_wire.points(foxglove_wire.point_cloud(cloud[4])), frame.to_structured(valid_only=True))


@pytest.mark.parametrize("seconds,year", [(-1, 1969), (2**32, 2106)])
def test_a_time_a_foxglove_timestamp_cannot_hold_fails_and_leaves_nothing(tmp_path, seconds, year):
    path = tmp_path / "odd.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000, elevations=1, azimuths=4))
        r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=seconds, frame_index=1, elevations=1, azimuths=4))
    out = tmp_path / "out"
    r = run_tamsio("export", path, "--format", "mcap", "--out", out, "--quiet")
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr == (f"tamsio export: --format mcap: frame 1: time {seconds} s is outside the years 1970 to 2106 "
                        "that a Foxglove timestamp holds\n")
    assert not out.exists()


def test_without_foxglove_sdk_the_export_names_the_package_and_the_extra(recording, tmp_path, monkeypatch, capsys):
    from tamsio_cli import cli

    monkeypatch.setitem(sys.modules, "foxglove", None)
    assert cli.main(["export", str(recording), "--format", "mcap", "--out", str(tmp_path / "out")]) == 2
    assert capsys.readouterr().err == ("tamsio export: --format mcap needs the Python package foxglove-sdk "
                                       "(pip install foxglove-sdk, or pip install 'tamsio_api[export]')\n")
    assert not (tmp_path / "out").exists()


def test_a_notebook_loop_records_its_frames_with_log_frame(frames, tmp_path):
    """log_frame() on the sinks of a context (the default one in a notebook): the frame's valid
    points and its invalid ones apart, and the client's statistics as the counters."""
    import foxglove
    from tamsio_api.sinks import foxglove as foxglove_sink

    stats = tamsio_api.NimbarClient(tamsio_api.NimbarConfig()).stats()  # a client never started: all 0
    context = foxglove.Context()
    with foxglove.open_mcap(tmp_path / "notebook.mcap", context=context):
        for frame in frames:
            foxglove_sink.log_frame(frame, stats, context=context)
    got = messages(tmp_path / "notebook.mcap")
    assert sorted(got) == ["/nimbar/counters", "/nimbar/invalid_points", "/nimbar/points", "/tf"]
    for i, frame in enumerate(frames):
        points = frame.to_structured()
        valid = points["drop_reason"] == 1
        for topic, want in (("/nimbar/points", points[valid]), ("/nimbar/invalid_points", points[~valid])):
            assert got[topic][i][2] == frame.timestamp_ns
            same_bits(foxglove_wire.points(foxglove_wire.point_cloud(got[topic][i][4])), want)
        assert json.loads(got["/nimbar/counters"][i][4]) == stats._asdict()
