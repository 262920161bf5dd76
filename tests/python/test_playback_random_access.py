"""TamsioPlayback as a sequence: len, indexing, slicing, seek and between, on one
file and on split recordings opened with open_many, always against the frames
that iterating from the start gives. Files hold records that are not frames
(which iteration skips with a warning), so frame i is checked to be the i-th
frame iteration yields, not the i-th record."""
import datetime
import pathlib
import re
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

from tamsio_api import TamsioPlayback, TamsioRecorder, create_test_frame

T0 = 1_700_000_000 * 10**9  # nanoseconds of the first frame
STEP = 100_000_000  # frames 100 ms apart
UTC = datetime.timezone.utc


def frame(i):
    t = T0 + i * STEP
    return create_test_frame(timestamp_seconds=t // 10**9, timestamp_nanoseconds=t % 10**9, frame_index=i,
                             elevations=2, azimuths=4 + i % 3)


def key(f):
    """What makes a frame this frame: its header fields and every point."""
    return f.frame_index, f.timestamp_ns, f.to_bytes()


def keys(frames):
    return [key(f) for f in frames]


def record(payload, seconds, nanoseconds, message_type=2):
    return struct.pack("<qiIIIH", seconds, nanoseconds, 0x00020251, 0, len(payload), message_type) + payload


def write_log(path, records):
    path.write_bytes(b"TMSO" + struct.pack("<I", 28) + struct.pack("<qiIIQ", 1_741_944_600, 0, 0x00070112, 26, 0)
                     + b"".join(records))
    return path


@pytest.fixture
def mixed(tmp_path):
    """Frames 0 to 9, with records whose header says PointGroup (invalid frames that
    iteration skips) before the first, after frame 4 and after the last."""
    def point_group(i):
        f = frame(100 + i)
        return record(f.to_bytes(), *divmod(f.timestamp_ns, 10**9), message_type=1)

    records = [point_group(0)]
    for i in range(10):
        f = frame(i)
        records.append(record(f.to_bytes(), *divmod(f.timestamp_ns, 10**9)))
        if i == 4:
            records.append(point_group(1))
    records.append(point_group(2))
    return write_log(tmp_path / "mixed.tmso", records)


def iterated(playback):
    """The frames iterating from the start yields (the skip warnings go to stderr)."""
    playback.reset()
    return list(playback)


class KnownPlayback(TamsioPlayback):
    """A playback that keeps what iterating it gave (`expected`)."""


@pytest.fixture
def playback(mixed, capsys):
    p = KnownPlayback(filter_points=False)
    p.open(mixed)
    p.expected = iterated(p)
    assert len(p.expected) == 10 and capsys.readouterr().err.count("Skipping invalid frame") == 3
    return p


def test_frame_i_is_the_ith_frame_iteration_yields(playback):
    assert len(playback) == 10
    assert keys([playback[i] for i in range(len(playback))]) == keys(playback.expected)
    assert keys(list(playback[:])) == keys(iterated(playback))


KEYS = [0, 4, 9, -1, -10, slice(None), slice(2, 8), slice(1, None, 3), slice(None, None, -1), slice(-3, None),
        slice(8, 2, -2), slice(5, 5), slice(7, 3), slice(20, 30), slice(-100, 2), slice(None, None, 4)]


@pytest.mark.parametrize("index", KEYS, ids=str)
def test_indexing_and_slicing_as_a_list(playback, index):
    got = playback[index]
    want = playback.expected[index]
    if isinstance(index, slice):
        assert isinstance(got, list) and keys(got) == keys(want)
    else:
        assert key(got) == key(want)


def test_bad_indices(playback):
    for index in (10, -11, 2**70, -2**70):
        with pytest.raises(IndexError, match="index"):
            playback[index]
    for index in ("1", 1.0, None):
        with pytest.raises(TypeError, match="indices must be integers or slices"):
            playback[index]
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        playback[::0]


def test_indexing_does_not_move_iteration(playback):
    playback.reset()
    assert next(playback).frame_index == 0
    assert playback[7].frame_index == 7 and len(playback[-2:]) == 2
    assert next(playback).frame_index == 1
    assert playback.frame_index == 2


@pytest.mark.parametrize("index, first", [(0, 0), (3, 3), (9, 9), (-1, 9), (-10, 0), (10, None), (-3, 7)])
def test_seek_continues_iteration_there(playback, index, first):
    playback.seek(index)
    if first is None:
        with pytest.raises(StopIteration):
            next(playback)
        return
    assert playback.frame_index == first
    assert keys(list(playback)) == keys(playback.expected[first:])
    assert playback.frame_index == 10


def test_seek_refuses_what_is_not_a_position(playback):
    playback.seek(4)
    for index in (11, -11):
        with pytest.raises(IndexError, match="out of range"):
            playback.seek(index)
    with pytest.raises(TypeError, match="index"):
        playback.seek(True)
    with pytest.raises(TypeError, match="index"):
        playback.seek(2.0)
    assert next(playback).frame_index == 4  # failures moved nothing


def t(i):
    """The sensor time of frame i in nanoseconds."""
    return T0 + i * STEP


def dt(ns):
    return datetime.datetime.fromtimestamp(ns // 10**9, UTC) + datetime.timedelta(microseconds=ns % 10**9 // 1000)


@pytest.mark.parametrize("t0, t1, frames", [
    (None, None, range(10)),
    (t(2), t(5), range(2, 5)),            # t0 on a frame: in; t1 on a frame: out
    (t(2) + 1, t(5) + 1, range(3, 6)),    # bounds between frames
    (t(3), t(3), []),                     # empty interval on a frame
    (t(3) + 1, t(4), []),                 # nothing between two neighbours
    (t(6), t(2), []),                     # reversed
    (None, t(1), [0]),
    (t(8), None, [8, 9]),
    (0, t(0), []),
    (t(9) + 1, None, []),
    (dt(t(2)), dt(t(4)), [2, 3]),         # aware datetimes, exact to the microsecond here
    (dt(t(2)).astimezone(datetime.timezone(datetime.timedelta(hours=5))), t(3), [2]),
], ids=str)
def test_between_sensor_times(playback, t0, t1, frames):
    assert keys(playback.between(t0, t1)) == keys([playback.expected[i] for i in frames])


def test_between_keeps_the_nanoseconds_of_a_pandas_timestamp(playback):
    pd = pytest.importorskip("pandas")
    stamp = lambda ns: pd.Timestamp(ns, tz="UTC")  # noqa: E731
    assert [f.frame_index for f in playback.between(stamp(t(2) + 1), stamp(t(5) + 1))] == [3, 4, 5]
    assert [f.frame_index for f in playback.between(stamp(t(2) - 1), stamp(t(3) - 1))] == [2]


def test_between_takes_numpy_integers_as_a_dataset_index_gives_them(playback):
    bounds = np.array([t(2), t(5)], dtype=np.int64)  # e.g. read_frames(...).index values
    assert [f.frame_index for f in playback.between(bounds[0], bounds[1])] == [2, 3, 4]
    later = [f.frame_index for f in playback.between(t(4), None)]
    assert [f.frame_index for f in playback.between(np.uint64(t(4)), None)] == later and len(later) > 1


def test_between_refuses_unclear_times(playback):
    with pytest.raises(ValueError, match="time zone"):
        playback.between(datetime.datetime(2023, 11, 14), None)
    for bad in (1.7e18, True, "1700000000", np.float64(1.7e18), np.bool_(True)):
        with pytest.raises(TypeError, match="t0"):
            playback.between(bad)
    with pytest.raises(OverflowError, match="t1"):
        playback.between(0, 2**200)


def test_nothing_without_a_file():
    p = TamsioPlayback()
    for call in (len, lambda p: p[0], lambda p: p.seek(0), lambda p: p.between(0, 1)):
        with pytest.raises(OSError, match="^No file is open$"):
            call(p)
    assert p.paths == []


# ---- split recordings -------------------------------------------------------------------


@pytest.fixture
def split(tmp_path):
    """Eleven frames recorded four to a file: rec.000.tmso, rec.001.tmso, rec.002.tmso."""
    frames = [frame(i) for i in range(11)]
    with TamsioRecorder(str(tmp_path / "rec.tmso"), timestamp_filename=False, frames_per_file=4) as r:
        for f in frames:
            r.record_frame(f)
    paths = sorted(tmp_path.glob("rec.*.tmso"))
    assert [p.name for p in paths] == ["rec.000.tmso", "rec.001.tmso", "rec.002.tmso"]
    return paths, frames


def test_split_recording_reads_as_one(split):
    paths, frames = split
    p = TamsioPlayback(filter_points=False)
    p.open_many(paths)
    assert p.paths == [str(x) for x in paths]
    assert keys(list(p)) == keys(frames)
    assert len(p) == 11
    assert keys([p[i] for i in range(len(p))]) == keys(frames)
    for index in KEYS:
        assert keys(p[index] if isinstance(index, slice) else [p[index]]) == \
            keys(frames[index] if isinstance(index, slice) else [frames[index]])
    assert keys(p.between(t(3), t(9))) == keys(frames[3:9])
    p.seek(-4)  # frame 7: the last of the second file
    assert [f.frame_index for f in p] == [7, 8, 9, 10]
    p.reset()
    assert next(p).frame_index == 0


def test_split_recording_in_any_order_with_other_files(split, mixed, capsys):
    paths, frames = split
    p = TamsioPlayback(filter_points=False, loopback=True)
    p.open_many([paths[2], mixed, str(paths[0])])
    want = frames[8:] + [frame(i) for i in range(10)] + frames[:4]
    assert len(p) == len(want)
    assert keys([next(p) for _ in range(len(want) + 2)]) == keys(want + want[:2])  # loops over the set
    assert keys(p[::-1]) == keys(want[::-1])
    assert capsys.readouterr().err.count("Skipping invalid frame") == 3


def test_cut_last_file_is_used_up_to_its_last_frame(split, tmp_path):
    paths, frames = split
    data = paths[2].read_bytes()
    paths[2].write_bytes(data[:-9])
    p = TamsioPlayback(filter_points=False)
    with pytest.warns(UserWarning) as caught:
        p.open_many(paths)
    assert len(caught) == 1
    message = str(caught[0].message)
    assert message.startswith(f"{paths[2]}: cut short (frame record 2 at byte ") and \
        message.endswith("payload bytes); using the complete frames")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert keys(list(p)) == keys(frames[:10])  # no error at the cut, no second warning
        assert len(p) == 10 and p[-1].frame_index == 9


@pytest.mark.parametrize("damage, member, text", [
    ("missing", 1, "No such file or directory"),
    ("foreign", 0, "Invalid file signature, not a valid Tamsio data log."),
    ("cut", 1, "cut short (frame record 3 at byte"),
    ("header cut", 0, "has 10 of its 26 header bytes), but it is not the last file of the recording"),
])
def test_damaged_member_fails_naming_the_file(split, damage, member, text):
    paths, _ = split
    target = paths[member]
    data = target.read_bytes()
    if damage == "missing":
        target.unlink()
    elif damage == "foreign":
        target.write_bytes(b"JUNK" + data[4:])
    elif damage == "cut":
        target.write_bytes(data[:-9])
    else:
        target.write_bytes(data + bytes(10))
    p = TamsioPlayback()
    p.open_many([paths[2]])
    with pytest.raises(OSError) as raised:
        p.open_many(paths)
    assert str(raised.value).startswith(f"{target}: ") and text in str(raised.value)
    assert p.paths == [str(paths[2])] and len(p) == 3  # the set before stays open


def test_files_changed_after_indexing_fail_naming_the_file_and_frame(split, tmp_path):
    """A file cut short, or gone, after its records were indexed: random access names what is missing."""
    paths, frames = split
    single = tmp_path / "single.tmso"
    single.write_bytes(paths[0].read_bytes())
    p = TamsioPlayback(filter_points=False)
    p.open(single)
    assert len(p) == 4
    offset = None
    with open(single, "r+b") as f:
        data = f.read()
        offset = data.index(frames[2].to_bytes()) - 26  # frame 2's record header
        f.truncate(offset + 10)
    assert p[1].frame_index == 1
    for i in (2, 3):
        with pytest.raises(OSError, match=f"Frame {i} at byte \\d+: the file now ends before it"):
            p[i]
    with pytest.raises(OSError, match=f"Frame 2 at byte {offset}: "):
        p[2]

    s = TamsioPlayback(filter_points=False)
    s.open_many(paths)
    assert next(s).frame_index == 0
    paths[2].unlink()
    with pytest.raises(OSError, match=f"^Error: IOError\\(\"{re.escape(str(paths[2]))}: No such file"):
        s[-1]
    assert s[5].frame_index == 5 and next(s).frame_index == 1


def test_open_many_arguments():
    p = TamsioPlayback()
    with pytest.raises(OSError, match="^No files given$"):
        p.open_many([])
    for bad in ("rec.000.tmso", b"rec.000.tmso", 3):
        with pytest.raises(TypeError, match="file_paths"):
            p.open_many(bad)
    with pytest.raises(TypeError, match="file_paths"):
        p.open_many(["a.tmso", 3])


def test_readme_snippet_runs_as_written(tmp_path):
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")

    def block(heading):
        return re.search(r"```python\n(.*?)```", readme[readme.index(heading):], re.S).group(1)

    for code in (block("## Recording and playback"), block("### Random access and split recordings")):
        out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["25 24", "[2, 7, 12, 17]", "[0, 1, 2]", "[22, 23, 24]"]
