"""Every face against one table of damaged data log files (damaged_logs.CASES): the record index,
Python playback (iteration, len(), [i], open_many), the C interface, the tamsio command (info, slice,
export, view) and the dataset give the same frames and the same end for each. No test touches the
network.
"""
import ctypes
import importlib.metadata
import json
import os
import pathlib
import warnings

import pytest

import tamsio_api
from cli_programs import run_tamsio
from damaged_logs import CASES, FRAME_INDICES, good_recording, make

FAILS = ("damage", "read damage")


@pytest.fixture(scope="module")
def good(tmp_path_factory):
    return good_recording(tmp_path_factory.mktemp("good") / "good.tmso")


@pytest.fixture(params=list(CASES))
def case(request, good, tmp_path):
    """(name, Case, path of its file, the text its failure holds)."""
    path = tmp_path / "damaged.tmso"
    return request.param, CASES[request.param], path, make(request.param, good, path)


def file_header_damage(c):
    return c.outcome == "damage" and c.end in ("bad_file_header", "unsupported") and not c.frames


def test_record_index_and_python_playback(case, good):
    name, c, path, text = case
    index = tamsio_api.RecordIndex(path)
    assert index.end == c.end
    assert (index.damage is not None) == (c.outcome == "damage")
    assert (index.cut_tail is not None) == (c.outcome == "cut")
    if c.outcome == "damage" and text:
        assert text in index.damage

    p = tamsio_api.TamsioPlayback(filter_points=False)
    if file_header_damage(c):
        with pytest.raises(OSError, match="file header"):
            p.open(path)
        with pytest.raises(OSError, match=f"^{path}: "):
            p.open_many([path])
        return
    p.open(path)
    records = len(c.frames) if c.records is None else c.records
    if c.outcome == "damage":
        with pytest.raises(OSError) as failure:
            len(p)
        assert str(failure.value) == index.damage
        with pytest.raises(OSError, match=f"^{path}: "):
            p.open_many([path])
    else:
        assert len(p) == records
        if c.outcome != "read damage":
            assert [f.frame_index for f in p[:]] == c.frames  # playback[i] is the i-th frame record
        else:  # the damaged frame, read at random, fails as reading it in turn does
            with pytest.raises(OSError) as failure:
                p[len(c.frames)]
            assert text in str(failure.value)
        many = tamsio_api.TamsioPlayback(filter_points=False)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            many.open_many([path])
        assert len(caught) == (c.outcome == "cut") and len(many) == records

    read = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if c.outcome in FAILS:
            with pytest.raises(OSError) as failure:
                for f in p:
                    read.append(f.frame_index)
            assert text in str(failure.value)
        else:
            read = [f.frame_index for f in p]
    assert read == c.frames
    said = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if c.outcome == "cut":
        assert said == [f"{path}: cut short ({text}); using the complete frames"]
    else:
        assert said == []


@pytest.fixture(scope="module")
def clib():
    for f in importlib.metadata.files("tamsio_api") or []:
        if str(f).endswith("libtamsio_api.so"):
            lib = ctypes.CDLL(os.path.normpath(f.locate()))
            break
    else:
        pytest.fail("libtamsio_api.so is not installed with tamsio_api")
    lib.tamsio_playback_create.restype = ctypes.c_void_p
    lib.tamsio_playback_create.argtypes = [ctypes.c_bool]
    lib.tamsio_playback_open_file.restype = ctypes.c_bool
    lib.tamsio_playback_open_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.tamsio_playback_open_files.restype = ctypes.c_bool
    lib.tamsio_playback_open_files.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t]
    lib.tamsio_playback_next_frame.restype = ctypes.c_int32
    lib.tamsio_playback_next_frame.argtypes = [ctypes.c_void_p]
    lib.tamsio_playback_frame_count.restype = ctypes.c_int64
    lib.tamsio_playback_frame_count.argtypes = [ctypes.c_void_p]
    lib.tamsio_playback_file_end.restype = ctypes.c_int32
    lib.tamsio_playback_file_end.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64)]
    lib.tamsio_playback_free.argtypes = [ctypes.c_void_p]
    return lib


# TamsioFileEnd of each RecordIndex.end.
FILE_ENDS = {"complete": 0, "record_header_cut": 3, "payload_cut": 4, "record_too_long": 5,
             "length_past_message": 6, "bad_file_header": 7, "bad_record_header": 8, "unsupported": 9}


def test_c_interface(case, clib):
    name, c, path, text = case
    p = clib.tamsio_playback_create(False)
    try:
        paths = (ctypes.c_char_p * 1)(str(path).encode())
        opened_many = clib.tamsio_playback_open_files(p, paths, 1)
        assert opened_many == (c.outcome != "damage")
        opened = clib.tamsio_playback_open_file(p, str(path).encode())
        assert opened == (not file_header_damage(c))
        if not opened:
            return
        assert clib.tamsio_playback_file_end(p, None) == FILE_ENDS[c.end]
        records = len(c.frames) if c.records is None else c.records
        assert clib.tamsio_playback_frame_count(p) == (-1 if c.outcome == "damage" else records)
        codes = []
        for _ in range(20):
            codes.append(clib.tamsio_playback_next_frame(p))
            if codes[-1] == 0 or (codes[-1] == -1 and c.outcome in FAILS):
                break
        invalid = 1 if name == "a record that is not a frame" else 0
        assert codes.count(1) == len(c.frames)
        assert codes[-1] == (-1 if c.outcome in FAILS else 0) and codes.count(-1) == invalid + (c.outcome in FAILS)
    finally:
        clib.tamsio_playback_free(p)


def test_tamsio_info_slice_and_export(case, tmp_path):
    name, c, path, text = case
    out = tmp_path / "out"
    out.mkdir()
    info = run_tamsio("info", path, "--json")
    sliced = run_tamsio("slice", path, out / "part.tmso")
    exported = run_tamsio("export", path, "--format", "csv", "--quiet", "--out", out / "csv")
    runs = [(info, "info"), (sliced, "slice"), (exported, "export")]
    if c.outcome != "read damage":  # view reads one frame: damage in another record is not its to find
        pytest.importorskip("matplotlib")
        runs.append((run_tamsio("view", path, "--from", "-1", "--out", out / "last.png"), "view"))
    for r, command in runs:
        if c.outcome in FAILS:
            assert r.returncode == 2 and r.stdout == "", (command, r.stderr)
            assert len(r.stderr.splitlines()) == 1 and r.stderr.startswith(f"tamsio {command}: {path}: "), r.stderr
            assert text in r.stderr, (command, r.stderr)
        else:
            assert r.returncode == 0, (command, r.stderr)
            lines = r.stderr.splitlines()
            cut = [line for line in lines if "cut short" in line]
            assert len(cut) == (c.outcome == "cut"), (command, r.stderr)
    if c.outcome in FAILS:
        assert list(out.iterdir()) == []
        return
    described = json.loads(info.stdout)
    assert described["frames"] == described["frames_readable"] + len(described["skipped_invalid_records"]) - \
        (1 if name == "a record that is not a frame" else 0)
    assert described["frames_readable"] == len(c.frames)
    assert sliced.stdout.startswith(f"sliced {len(c.frames)} of ")
    again = run_tamsio("info", out / "part.tmso", "--json")
    assert again.returncode == 0 and again.stderr == ""
    assert json.loads(again.stdout)["frames"] == len(c.frames)
    assert f"exported {len(c.frames)} frames" in exported.stdout


def test_dataset(case):
    pytest.importorskip("dask.dataframe")
    from tamsio_api import dataset

    name, c, path, text = case
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if c.outcome in FAILS:
            with pytest.raises(OSError) as failure:
                dataset.read_frames(path).compute(scheduler="sync")
            assert str(failure.value).startswith(f"{path}: ") and text in str(failure.value)
            return
        frames = dataset.read_frames(path, valid_only=False).compute(scheduler="sync")
    assert sorted(frames["frame_index"].unique().tolist()) == c.frames
    cut = [w for w in caught if issubclass(w.category, dataset.DatasetWarning)]
    assert len(cut) == (c.outcome == "cut")


def test_numbering_is_by_frame_records(good, tmp_path):
    """A record that is not a frame between frames: info, len(), C and --from/--to count the same five
    frames, and slice and export --from 3 --to 4 both take the fourth frame record (frame index 14)."""
    path = tmp_path / "mixed.tmso"
    make("a record that is not a frame", good, path)
    p = tamsio_api.TamsioPlayback()
    p.open(path)
    assert len(p) == 5 and p[3].frame_index == 14
    assert json.loads(run_tamsio("info", path, "--json").stdout)["frames"] == 5
    out = tmp_path / "out"
    out.mkdir()
    r = run_tamsio("slice", path, out / "one.tmso", "--from", "3", "--to", "4")
    assert r.returncode == 0 and r.stdout.startswith("sliced 1 of 5 frames"), r.stderr
    one = tamsio_api.TamsioPlayback()
    one.open(out / "one.tmso")
    assert [f.frame_index for f in one] == [14]
    r = run_tamsio("export", path, "--format", "csv", "--quiet", "--out", out / "csv", "--from", "3", "--to", "4")
    assert r.returncode == 0 and "exported 1 frames" in r.stdout, r.stderr
    assert [p.name for p in (out / "csv").iterdir()] == ["mixed.csv"]
    with open(out / "csv" / "mixed.csv") as f:
        next(f)
        assert {line.split(",")[0] for line in f} == {"14"}
