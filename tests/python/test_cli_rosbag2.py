"""`tamsio export --format rosbag2` read back as a ROS 2 user reads it: rosbags' Reader and its
Jazzy typestore decode each PointCloud2, whose fields, offsets, point step and data must equal the
frame's own points, stamped with the frame's exact time; metadata.yaml must say what `ros2 bag
info` shows. The simulator's recording checks the default configuration end to end."""
import functools
import subprocess

import numpy as np
import pytest
import yaml

import tamsio_api
from cli_programs import SIM, end, run_tamsio

rosbags = pytest.importorskip("rosbags")
from rosbags.rosbag2 import Reader  # noqa: E402
from rosbags.typesys import Stores, get_typestore  # noqa: E402

tamsio = functools.partial(run_tamsio, check=True)
STORE = get_typestore(Stores.ROS2_JAZZY)
# NumPy type of each PointField datatype, as a ROS user's decoder maps them.
ROS_TYPES = {1: "i1", 2: "u1", 3: "<i2", 4: "<u2", 5: "<i4", 6: "<u4", 7: "<f4", 8: "<f8"}
# Frame times (seconds, nanoseconds): a float64 of Unix seconds cannot hold the first one's
# nanoseconds; the last is the latest second a ROS 2 time holds.
TIMES = [(1_700_000_000, 725_151_467), (1_700_000_000, 825_151_468), (946_684_800, 1), (2**31 - 1, 999_999_999)]


def record(path, times, **frame):
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i, (seconds, nanoseconds) in enumerate(times):
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds,
                                                        frame_index=i, **frame))
    return path


def playback_frames(path):
    p = tamsio_api.TamsioPlayback(filter_points=False)
    p.open(str(path))
    return list(p)


def bag_messages(bag):
    """(log time, topic, message type, PointCloud2) of each message of the bag, in log time order."""
    with Reader(bag) as reader:
        return [(t, c.topic, c.msgtype, STORE.deserialize_cdr(raw, c.msgtype)) for c, t, raw in reader.messages()]


def points_of(msg):
    """The message's points as a structured array laid out as its fields say."""
    dtype = np.dtype({"names": [f.name for f in msg.fields], "formats": [ROS_TYPES[f.datatype] for f in msg.fields],
                      "offsets": [f.offset for f in msg.fields], "itemsize": msg.point_step})
    assert len(msg.data) == msg.row_step * msg.height == msg.point_step * msg.width
    return np.frombuffer(msg.data.tobytes(), dtype=dtype)


def assert_message_is_the_frame(t, msg, frame, valid_only):
    want = frame.to_structured(valid_only=valid_only)
    assert t == frame.timestamp_ns
    assert msg.header.stamp.sec * 1_000_000_000 + msg.header.stamp.nanosec == frame.timestamp_ns
    assert msg.header.frame_id == "nimbar"
    assert (msg.height, msg.width, msg.is_bigendian) == (1, len(want), False)
    layout = [(f.name, np.dtype(ROS_TYPES[f.datatype]), f.offset, f.count) for f in msg.fields]
    assert layout == [(name, kind, offset, 1) for name, (kind, offset) in want.dtype.fields.items()]
    assert msg.point_step == want.dtype.itemsize
    assert msg.data.tobytes() == want.tobytes()
    got = points_of(msg)
    for name in want.dtype.names:
        np.testing.assert_array_equal(got[name], want[name])
    xyz_finite = all(np.isfinite(want[c]).all() for c in "xyz")
    assert msg.is_dense == xyz_finite


@pytest.mark.parametrize("flags", [[], ["--all"]])
def test_each_frame_is_one_point_cloud_with_every_field_and_its_exact_time(tmp_path, flags):
    path = record(tmp_path / "run.tmso", TIMES, elevations=3, azimuths=16, drop_center=True)
    r = tamsio("export", path, "--format", "rosbag2", "--out", tmp_path / "out", "--quiet", *flags)
    bag = tmp_path / "out" / "run.rosbag2"
    assert f"exported {len(TIMES)} frames" in r.stdout and str(bag) in r.stdout
    assert sorted(p.name for p in bag.iterdir()) == ["metadata.yaml", "run.mcap"]
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["run.rosbag2"]  # no part folder left

    frames = sorted(playback_frames(path), key=lambda f: f.timestamp_ns)
    messages = bag_messages(bag)
    assert len(messages) == len(frames)
    for (t, topic, msgtype, msg), frame in zip(messages, frames):
        assert (topic, msgtype) == ("/nimbar/points", "sensor_msgs/msg/PointCloud2")
        assert_message_is_the_frame(t, msg, frame, valid_only=not flags)
    if not flags:  # the centre drop leaves fewer valid points than the frame has
        assert all(m.width < f.n_points for (_, _, _, m), f in zip(messages, frames))

    info = yaml.safe_load((bag / "metadata.yaml").read_text())["rosbag2_bagfile_information"]
    stamps = [f.timestamp_ns for f in frames]
    assert info["storage_identifier"] == "mcap"
    assert info["relative_file_paths"] == ["run.mcap"]
    assert info["message_count"] == len(frames)
    assert info["starting_time"]["nanoseconds_since_epoch"] == min(stamps)
    assert info["duration"]["nanoseconds"] == max(stamps) - min(stamps)
    [topic] = info["topics_with_message_count"]
    assert topic["message_count"] == len(frames)
    assert topic["topic_metadata"]["name"] == "/nimbar/points"
    assert topic["topic_metadata"]["type"] == "sensor_msgs/msg/PointCloud2"
    assert topic["topic_metadata"]["serialization_format"] == "cdr"
    assert info["custom_data"]["tamsio_api_version"] == tamsio_api.__version__


def test_the_simulators_frames_export_with_the_default_options(tmp_path):
    if SIM is None:
        pytest.skip("nimbar-sim is not installed (pip install .)")
    sim = subprocess.Popen([SIM, "--scene", "moving", "--group", "239.255.103.1", "--port", "49301",
                            "--bind", "127.0.0.1", "--seconds", "8"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        tamsio("record", tmp_path / "sim.tmso", "--group", "239.255.103.1", "--port", 49301, "--frames", 4,
               "--seconds", 6, timeout=30)
    finally:
        end(sim)
    tamsio("export", tmp_path / "sim.tmso", "--format", "rosbag2", "--quiet", "--out", tmp_path)
    frames = playback_frames(tmp_path / "sim.tmso")
    messages = bag_messages(tmp_path / "sim.rosbag2")
    assert len(messages) == len(frames) == 4
    for (t, _, _, msg), frame in zip(messages, frames):
        assert_message_is_the_frame(t, msg, frame, valid_only=True)
        assert msg.width == frame.n_valid_points > 0


def test_a_time_a_ros_stamp_cannot_hold_fails_and_writes_nothing(tmp_path):
    path = record(tmp_path / "late.tmso", [(1_700_000_000, 0), (2**31, 0)])
    r = run_tamsio("export", path, "--format", "rosbag2", "--out", tmp_path / "out", "--quiet")
    assert r.returncode == 2
    assert r.stderr == ("tamsio export: --format rosbag2: frame 1: time 2147483648 s is beyond the years 1970 to "
                        "2038 that a ROS 2 time holds\n")
    assert not (tmp_path / "out").exists()


def test_force_replaces_a_bag_but_never_another_folder(tmp_path):
    path = record(tmp_path / "run.tmso", TIMES[:2], elevations=1, azimuths=4)
    tamsio("export", path, "--format", "rosbag2", "--out", tmp_path, "--quiet")
    r = run_tamsio("export", path, "--format", "rosbag2", "--out", tmp_path, "--quiet")
    assert r.returncode == 2 and "run.rosbag2: already exists (--force replaces it)" in r.stderr
    (tmp_path / "again").mkdir()
    again = record(tmp_path / "again" / "run.tmso", TIMES[:1], elevations=1, azimuths=4)
    tamsio("export", again, "--format", "rosbag2", "--out", tmp_path, "--quiet", "--force")
    assert len(bag_messages(tmp_path / "run.rosbag2")) == 1

    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "other.rosbag2").mkdir()
    (tmp_path / "other" / "other.rosbag2" / "keep.txt").write_text("mine")
    other = record(tmp_path / "other.tmso", TIMES[:1], elevations=1, azimuths=4)
    r = run_tamsio("export", other, "--format", "rosbag2", "--out", tmp_path / "other", "--quiet", "--force")
    assert r.returncode == 2
    assert r.stderr.endswith("other.rosbag2: not a ROS 2 bag (no metadata.yaml): not replaced\n")
    assert [p.name for p in (tmp_path / "other").iterdir()] == ["other.rosbag2"]
    assert (tmp_path / "other" / "other.rosbag2" / "keep.txt").read_text() == "mine"
