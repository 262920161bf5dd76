"""Recordings cut short, as a recorder stopped mid-write or a copy cut short leaves them: `tamsio
info`, `export` and `view` use the complete frames and warn once, status 0, whether the file ends
inside the last record's header or inside its payload; damage before the cut still ends the
command with status 2; Python playback keeps its error at the cut. No test touches the network.
"""
import csv
import json

import pytest

import tamsio_api
from cli_programs import run_tamsio

tamsio = run_tamsio

HEADER = tamsio_api.RecordIndex.RECORD_HEADER_SIZE
FRAME_INDICES = [10, 11, 12, 13, 14]


@pytest.fixture
def whole(tmp_path):
    """Five small frames, frame indices 10 to 14, and the byte offset of each record."""
    path = tmp_path / "whole.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i in FRAME_INDICES:
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + i, frame_index=i,
                                                        elevations=2, azimuths=4))
    records = tamsio_api.RecordIndex(str(path)).records
    return path.read_bytes(), [int(o) for o in records["offset"]], int(records["data_size"][0])


# name: where the file ends (from the whole file's bytes and record offsets), complete frames left,
# and how the warning describes the cut record.
CUTS = {
    "payload": (lambda data, at: data[:-7], 4,
                lambda at, size: f"frame record 4 at byte {at[4]} has {size - 7} of its {size} payload bytes"),
    "header": (lambda data, at: data[:at[4] + 10], 4,
               lambda at, size: f"frame record 4 at byte {at[4]} has 10 of its {HEADER} header bytes"),
    "first record": (lambda data, at: data[:at[0] + HEADER + 3], 0,
                     lambda at, size: f"frame record 0 at byte {at[0]} has 3 of its {size} payload bytes"),
}


def cut_file(whole, tmp_path, name):
    data, offsets, size = whole
    make, complete, describe = CUTS[name]
    path = tmp_path / "cut.tmso"
    path.write_bytes(make(data, offsets))
    after = f"after frame {FRAME_INDICES[complete - 1]}" if complete else "before its first frame"
    warning = f"{path}: cut short {after} ({describe(offsets, size)}); using the complete frames"
    return path, complete, warning


@pytest.mark.parametrize("name", CUTS)
def test_info_and_export_use_the_complete_frames_of_a_cut_file(whole, tmp_path, name):
    path, complete, warning = cut_file(whole, tmp_path, name)
    r = tamsio("info", path, "--json")
    assert r.returncode == 0 and r.stderr == f"tamsio info: {warning}\n", r.stderr
    info = json.loads(r.stdout)
    assert info["frames"] == info["frames_readable"] == complete
    assert info["last_frame_index"] == (FRAME_INDICES[complete - 1] if complete else None)
    assert info["cut_short"] == warning.split(" (", 1)[1].split(")")[0]

    out = tmp_path / "out"
    r = tamsio("export", path, "--format", "csv", "--out", out, "--quiet")
    if not complete:  # nothing to export: the warning, then the failure
        assert r.returncode == 2 and r.stderr.splitlines() == [
            f"tamsio export: {warning}", f"tamsio export: {path}: nothing exported: the file holds no readable frames"]
        return
    assert r.returncode == 0 and r.stderr == f"tamsio export: {warning}\n", r.stderr
    with open(out / "cut.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    assert sorted({int(row[0]) for row in rows}) == FRAME_INDICES[:complete]


def test_view_draws_a_frame_of_a_cut_file(whole, tmp_path):
    pytest.importorskip("matplotlib")
    path, _, warning = cut_file(whole, tmp_path, "payload")
    r = tamsio("view", path, "--out", tmp_path / "frame.png")
    assert r.returncode == 0 and r.stderr == f"tamsio view: {warning}\n", r.stderr
    assert "frame 10 " in r.stdout and (tmp_path / "frame.png").stat().st_size > 0


def damage_payload(data, offset, size):
    """The record at `offset` with its message overwritten, its length left whole."""
    start = offset + HEADER
    return data[:start] + b"\xff" * size + data[start + size:]


@pytest.mark.parametrize("command", [["info"], ["export", "--format", "csv", "--quiet", "--out", "{out}"]])
def test_damage_before_a_cut_tail_still_fails(whole, tmp_path, command):
    """Record 2's message is unreadable and the file is cut in record 4: the damage decides, status 2,
    nothing written. A damaged last complete record is reported as damage, not as the cut."""
    data, offsets, size = whole
    out = tmp_path / "out"
    for damaged, position in ((damage_payload(data, offsets[2], size)[:-7], 2),
                              (damage_payload(data, offsets[3], size)[:-7], 3)):
        path = tmp_path / "damaged.tmso"
        path.write_bytes(damaged)
        r = tamsio(command[0], path, *[a.format(out=out) for a in command[1:]])
        assert r.returncode == 2 and r.stdout == ""
        lines = r.stderr.splitlines()
        assert lines[-1].startswith(f"tamsio {command[0]}: {path}: damaged: frame record {position}: "), r.stderr
        assert len(lines) == (2 if position == 2 else 1)  # the cut is warned of when the last frame reads
        assert not out.exists() or list(out.iterdir()) == []


def test_python_playback_ends_at_the_cut_with_one_warning(whole, tmp_path):
    path, _, _ = cut_file(whole, tmp_path, "payload")
    playback = tamsio_api.TamsioPlayback()
    playback.open(str(path))
    with pytest.warns(UserWarning, match="cut short") as caught:
        assert [f.frame_index for f in playback] == FRAME_INDICES[:4]
    assert len(caught) == 1


def with_length(data, offset, length):
    """The record at `offset` with the length field of its header set to `length`."""
    at = offset + 20
    return data[:at] + length.to_bytes(4, "little") + data[at + 4:]


# position of the record whose length is changed, its new length (from the real one), and the one
# line that ends the command: a length that runs past the end of the file while the record's message
# ends before it would hide the records after it, so it is damage, not a cut tail.
LENGTHS = [
    (2, lambda size: 0xFFFFFFF0, "damaged: frame record 2 at byte {at[2]}: Record length of 4294967280 bytes is "
                                 "above the limit of 67108864 bytes"),
    (1, lambda size: size + 2000, "damaged: frame record 1 at byte {at[1]}: its length says {size_2000} payload "
                                  "bytes, past the end of the file, but its message ends after {size} bytes and "
                                  "{hidden} more bytes follow it"),
]


@pytest.mark.parametrize("position,length,text", LENGTHS)
@pytest.mark.parametrize("command", [["info"], ["export", "--format", "csv", "--quiet", "--out", "{out}"],
                                     ["slice", "{out}/part.tmso"]])
def test_a_length_that_hides_the_records_after_it_is_damage(whole, tmp_path, position, length, text, command):
    data, offsets, size = whole
    path = tmp_path / "long.tmso"
    path.write_bytes(with_length(data, offsets[position], length(size)))
    out = tmp_path / "out"
    out.mkdir()
    r = tamsio(command[0], path, *[a.format(out=out) for a in command[1:]])
    hidden = len(data) - offsets[position] - HEADER - size
    expected = text.format(at=offsets, size=size, size_2000=size + 2000, hidden=hidden)
    assert r.returncode == 2 and r.stdout == "", r.stderr
    assert r.stderr.splitlines() == [r.stderr.rstrip("\n")], r.stderr
    assert r.stderr.startswith(f"tamsio {command[0]}: {path}: {expected}"), r.stderr
    assert list(out.iterdir()) == []


def test_an_overlong_length_of_the_last_record_is_a_cut_tail(whole, tmp_path):
    """Nothing follows the last record's message: only that frame is lost, and the warning says so."""
    data, offsets, size = whole
    path = tmp_path / "long.tmso"
    path.write_bytes(with_length(data, offsets[4], size + 100))
    r = tamsio("info", path, "--json")
    assert r.returncode == 0 and json.loads(r.stdout)["frames_readable"] == 4
    assert r.stderr == (f"tamsio info: {path}: cut short after frame 13 (frame record 4 at byte {offsets[4]} has "
                        f"{size} of its {size + 100} payload bytes); using the complete frames\n")
