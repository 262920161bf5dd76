"""RecordIndex from Python: a recording's records as their headers carry them,
the index a playback keeps for its open file, and damaged files described with
the texts playback gives for the same damage."""
import gc
import time

import numpy as np
import pytest

from tamsio_api import RecordIndex, TamsioPlayback, TamsioRecorder, create_test_frame

FIELDS = ["offset", "timestamp_seconds", "timestamp_nanoseconds", "data_size", "frame_index_log", "message_version",
          "message_type"]


@pytest.fixture
def recording(tmp_path):
    """Five frames of growing size with frame indices 10, 11, 13, 14, 15 and timestamps 0.1 s apart."""
    path = tmp_path / "five.tmso"
    frames = [create_test_frame(timestamp_seconds=1_700_000_000 + i // 10, timestamp_nanoseconds=(i % 10) * 100_000_000,
                                frame_index=index, elevations=2, azimuths=4 + i)
              for i, index in enumerate([10, 11, 13, 14, 15])]
    with TamsioRecorder(str(path), timestamp_filename=False) as r:
        for f in frames:
            r.record_frame(f)
    return path, frames


def test_records_as_their_headers_carry_them(recording):
    path, frames = recording
    before = time.time()
    index = RecordIndex(path)
    assert len(index) == 5 and repr(index) == "RecordIndex(records=5, end='complete')"
    r = index.records
    assert list(r.dtype.names) == FIELDS
    assert r["offset"][0] == RecordIndex.FIRST_RECORD_OFFSET == 36
    np.testing.assert_array_equal(r["offset"][1:], r["offset"][:-1] + RecordIndex.RECORD_HEADER_SIZE + r["data_size"][:-1])
    assert [len(f.to_bytes()) for f in frames] == r["data_size"].tolist()
    assert r["frame_index_log"].tolist() == [0, 1, 2, 3, 4]  # the running number of the recording
    assert [s + ns * 1e-9 for s, ns in zip(r["timestamp_seconds"].tolist(), r["timestamp_nanoseconds"].tolist())] \
        == pytest.approx([f.timestamp for f in frames], abs=1e-6)
    assert set(r["message_type"].tolist()) == {2}
    assert {RecordIndex.version_text(v) for v in r["message_version"].tolist()} == {"0.2.2"}
    assert (index.end, index.end_offset, index.file_size) == ("complete", path.stat().st_size, path.stat().st_size)
    assert index.damage is None and index.cut_data_size is None
    assert RecordIndex.version_text(index.api_version) == "0.7.1-dev"
    assert before - 5 < index.created_seconds + index.created_nanoseconds * 1e-9 <= before
    with pytest.raises(ValueError):
        r["frame_index_log"][0] = 7


def test_playback_keeps_the_index_of_its_open_file(recording, tmp_path):
    path, frames = recording
    p = TamsioPlayback(filter_points=False)
    with pytest.raises(OSError, match="^No file is open$"):
        p.record_index()
    p.open(path)
    assert next(p).frame_index == 10
    index = p.record_index()
    np.testing.assert_array_equal(index.records, RecordIndex(str(path)).records)
    assert next(p).frame_index == 11  # the walk left playback where it stood
    records = index.records
    other = tmp_path / "one.tmso"
    with TamsioRecorder(str(other), timestamp_filename=False) as r:
        r.record_frame(frames[0])
    p.open(other)
    assert len(p.record_index()) == 1
    del p, index
    gc.collect()
    assert records["frame_index_log"].tolist() == [0, 1, 2, 3, 4]  # the array keeps its index alive


@pytest.mark.parametrize("make, end, records", [
    (lambda data, index: b"JUNK" + data[4:], "no_signature", 0),
    (lambda data, index: data[:5], "no_signature", 0),
    (lambda data, index: data[:20], "file_header_cut", 0),
    (lambda data, index: data[:36], "complete", 0),
    (lambda data, index: data[:int(index.records["offset"][3]) + 10], "record_header_cut", 3),
    (lambda data, index: data[:-10], "payload_cut", 4),
], ids=["wrong magic", "short prefix", "short file header", "headers only", "record header cut", "payload cut"])
def test_damaged_files_described_as_playback_meets_them(recording, tmp_path, make, end, records):
    path, _ = recording
    damaged = tmp_path / "damaged.tmso"
    damaged.write_bytes(make(path.read_bytes(), RecordIndex(path)))
    index = RecordIndex(damaged)
    assert (index.end, len(index), index.file_size) == (end, records, damaged.stat().st_size)

    p = TamsioPlayback()
    try:
        p.open(damaged)
    except OSError as e:
        assert index.damage == str(e) and index.api_version is None
        return
    assert [next(p) is not None for _ in range(records)] == [True] * records
    assert index.damage is None
    if end in ("payload_cut", "record_header_cut"):
        # A cut tail: the complete frames, then the end, with one warning naming the cut.
        with pytest.warns(UserWarning) as caught:
            assert list(p) == []
        assert [str(w.message) for w in caught] == [f"{damaged}: cut short ({index.cut_tail}); using the complete frames"]
        if end == "payload_cut":
            assert index.cut_data_size == damaged.stat().st_size - index.end_offset - 26 + 10
    else:
        assert index.cut_tail is None and list(p) == []


def test_a_record_length_above_the_limit_ends_the_index_where_playback_stops(recording, tmp_path):
    """Record 3's length raised above 64 MiB in a file whose (sparse) size holds it, with record 4
    where that length says the next record starts: playback cannot step over it, nor does the index."""
    path, frames = recording
    data = path.read_bytes()
    at = int(RecordIndex(path).records["offset"][3])
    record4 = data[int(RecordIndex(path).records["offset"][4]):]
    damaged = tmp_path / "long.tmso"
    damaged.write_bytes(data[:at + 20] + (2**26 + 1).to_bytes(4, "little") + data[at + 24:at + 26])
    with open(damaged, "r+b") as f:
        f.seek(at + 26 + 2**26 + 1)
        f.write(record4)
    index = RecordIndex(damaged)
    assert (index.end, len(index), index.end_offset, index.cut_data_size) == ("record_too_long", 3, at, 2**26 + 1)
    assert index.damage == f"frame record 3 at byte {at}: Record length of 67108865 bytes is above the limit of " \
        "67108864 bytes"

    p = TamsioPlayback(filter_points=False)
    p.open(damaged)
    with pytest.raises(OSError, match="above the limit"):
        len(p)  # a damaged file has no frame numbering past its damage
    assert [next(p).frame_index for _ in range(3)] == [10, 11, 13]
    with pytest.raises(OSError, match="above the limit"):
        next(p)
    assert next(p, None) is None  # the records after it cannot be found
    with pytest.raises(OSError, match=f"^{damaged}: frame record 3 at byte {at}: Record length of 67108865 bytes"):
        p.open_many([damaged, path])


def test_files_that_cannot_be_read(tmp_path):
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        RecordIndex(tmp_path / "missing.tmso")
    with pytest.raises(OSError, match=r"^Is a directory \(os error 21\)$"):
        RecordIndex(tmp_path)
    with pytest.raises(TypeError):
        RecordIndex(b"bytes.tmso")
