"""Choosing frames of a data log file with --from, --to and --every: `tamsio slice` for a table of
selections against the frames read sequentially, its output byte for byte the file header and the
selected records, a file cut short at its tail, bounds that select nothing or cannot be read, and the
same options on `export` and `view`. Commands run in this process (tamsio_cli.cli.main) except
where the installed command is the point; no test touches the network."""
import json
from pathlib import Path

import numpy as np
import pytest

import tamsio_api
from cli_programs import run_tamsio
from tamsio_cli import cli

B = 1_797_235_200  # 2026-12-14T08:00:00Z
SECOND = 1_000_000_000
# Frame times: every 100 ms from B, the last after the sensor's clock stepped back a second.
TIMES = [B * SECOND + k * 100_000_000 for k in range(9)] + [(B - 1) * SECOND]


def tamsio(*args):
    """(status, standard output, standard error) of `tamsio ARGS...` run in this process."""
    import contextlib
    import io

    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = cli.main([str(a) for a in args])
        except SystemExit as e:
            status = e.code
    return status, out.getvalue(), err.getvalue()


def record(path, times=TIMES):
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i, t in enumerate(times):
            s, ns = divmod(t, SECOND)
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=s, timestamp_nanoseconds=ns,
                                                        frame_index=100 + i, elevations=2, azimuths=4 + i))
    return path


def sequential(path):
    """The file's frames as sequential playback gives them."""
    p = tamsio_api.TamsioPlayback(filter_points=False)
    p.open(str(path))
    return list(p)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return record(tmp_path_factory.mktemp("sel") / "run.tmso")


@pytest.fixture(scope="module")
def frames(recording):
    got = sequential(recording)
    assert [f.timestamp_ns for f in got] == TIMES
    return got


# Options and the positions (in the frames read sequentially) they select.
CASES = [
    ([], range(10)),
    (["--from", 3], range(3, 10)),
    (["--to", 3], [0, 1, 2]),
    (["--from", -3], [7, 8, 9]),
    (["--to", -1], range(9)),
    (["--from", -100, "--to", 100], range(10)),
    (["--every", 4], [0, 4, 8]),
    (["--from", 2, "--to", 8, "--every", 3], [2, 5]),
    # Times select by each frame's own time: the last frame, a second before the first, is out of
    # every range that starts after it.
    ([f"--from={B}.25s"], range(3, 9)),                                  # between two frames
    ([f"--from={B}.3s"], range(3, 9)),                                   # on a frame: taken
    ([f"--to={B}.3s"], [0, 1, 2, 9]),                                    # on a frame: not taken
    (["--from", f"{TIMES[3] + 1}ns"], range(4, 9)),                     # a nanosecond after frame 3
    (["--from", f"{TIMES[3]}ns", "--to", f"{TIMES[5]}ns"], [3, 4]),
    (["--from", "+0.5s", "--to", "+0.7s"], [5, 6]),                     # after the file's first frame
    (["--from", "+0s", "--every", 2], [0, 2, 4, 6, 8]),
    (["--from", "2026-12-14T08:00:00.2Z", "--to", "2026-12-14T09:00:00.6+01:00"], [2, 3, 4, 5]),
    (["--from", "2026-12-14T08:00:00.300000001Z"], range(4, 9)),        # ISO to the nanosecond
    (["--to", "2026-12-14T07:59:59.5Z"], [9]),
    (["--from", "+0.2s", "--to", 6, "--every", 2], [2, 4]),              # a time and a position
]


@pytest.mark.parametrize("options,positions", CASES, ids=[" ".join(map(str, o)) or "all" for o, _ in CASES])
def test_slice_holds_the_selected_frames_byte_for_byte(recording, frames, tmp_path, options, positions):
    out = tmp_path / "part.tmso"
    status, stdout, stderr = tamsio("slice", recording, out, *options)
    assert (status, stderr) == (0, "")
    positions = list(positions)
    assert stdout == f"sliced {len(positions)} of 10 frames ({out.stat().st_size} bytes) to {out}\n"
    got = sequential(out)
    assert [f.to_bytes() for f in got] == [frames[p].to_bytes() for p in positions]

    # The file header and each selected record as they lie in the input, nothing else.
    data = recording.read_bytes()
    index = tamsio_api.RecordIndex(str(recording))
    records = index.records
    want = data[:index.FIRST_RECORD_OFFSET] + b"".join(
        data[int(records["offset"][p]):int(records["offset"][p]) + index.RECORD_HEADER_SIZE + int(records["data_size"][p])]
        for p in positions)
    assert out.read_bytes() == want


@pytest.mark.parametrize("options", [
    ["--from", 10], ["--from", 5, "--to", 5], ["--to", -10], ["--from", "+2s"], [f"--to={B - 2}s"],
    ["--from", 3, f"--to={B - 1}s"],
])
def test_a_selection_of_nothing_fails_on_one_line_and_writes_nothing(recording, tmp_path, options):
    status, stdout, stderr = tamsio("slice", recording, tmp_path / "part.tmso", *options)
    typed = " ".join(str(o) if not str(o).startswith("--to=") else str(o).replace("=", " ") for o in options)
    assert status == 2 and stdout == ""
    assert stderr == (f"tamsio slice: {recording}: nothing selected: no frame of its 10 is selected by {typed} "
                      "(positions 0 to 9, times 2026-12-14T07:59:59.000000000Z to 2026-12-14T08:00:00.800000000Z)\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("options,text", [
    (["--from", "1.5"], "--from 1.5: not a frame position (120, -10 from the end), Unix seconds"),
    (["--to", "yesterday"], "--to yesterday: not a frame position"),
    (["--from", "2026-13-01T00:00:00Z"], "--from 2026-13-01T00:00:00Z: not a frame position"),
    (["--from", "1.0000000001s"], "--from 1.0000000001s: not a frame position"),
    (["--to", f"{2**63}ns"], f"--to {2**63}ns: out of range (a time in nanoseconds from -2**63 to 2**63-1)"),
    (["--every", 0], "--every 0: not a count (1 to 4294967295)"),
])
def test_a_bound_that_cannot_be_read_fails_on_one_line(recording, tmp_path, options, text):
    status, stdout, stderr = tamsio("slice", recording, tmp_path / "part.tmso", *options)
    assert status == 2 and stderr.startswith(f"tamsio slice: {text}") and len(stderr.splitlines()) == 1
    assert list(tmp_path.iterdir()) == []


def test_slice_of_a_file_cut_short_keeps_its_complete_frames(recording, frames, tmp_path):
    cut = tmp_path / "cut.tmso"
    cut.write_bytes(recording.read_bytes()[:-7])
    out = tmp_path / "fixed.tmso"
    r = run_tamsio("slice", cut, out)  # the installed command: its warning, and `tamsio info` on the result
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith(f"tamsio slice: {cut}: cut short after frame 108 (frame record 9 at byte ")
    assert len(r.stderr.splitlines()) == 1
    assert r.stdout.startswith("sliced 9 of 9 frames")
    assert out.read_bytes() == recording.read_bytes()[:int(tamsio_api.RecordIndex(str(recording)).records["offset"][9])]
    info = json.loads(run_tamsio("info", out, "--json", check=True).stdout)
    assert (info["frames"], info["cut_short"], info["first_frame_index"], info["last_frame_index"]) == (9, None, 100, 108)

    status, _, _ = tamsio("slice", cut, tmp_path / "last.tmso", "--from", -1)
    assert status == 0
    assert [f.frame_index for f in sequential(tmp_path / "last.tmso")] == [108]


def test_slice_never_overwrites_its_input_and_replaces_only_with_force(recording, tmp_path):
    out = tmp_path / "part.tmso"
    assert tamsio("slice", recording, out, "--to", 2)[0] == 0
    status, _, stderr = tamsio("slice", recording, out, "--to", 3)
    assert (status, stderr) == (2, f"tamsio slice: {out}: already exists (--force replaces it)\n")
    assert tamsio("slice", recording, out, "--to", 3, "--force")[0] == 0
    assert len(sequential(out)) == 3
    status, _, stderr = tamsio("slice", out, out, "--force")
    assert (status, stderr) == (2, f"tamsio slice: {out}: the input file itself; slice into a new file\n")
    assert len(sequential(out)) == 3


def test_slice_makes_missing_folders_and_a_failure_leaves_none(recording, tmp_path):
    out = tmp_path / "new" / "deeper" / "part.tmso"
    assert tamsio("slice", recording, out, "--to", 2)[0] == 0
    assert len(sequential(out)) == 2
    status, _, stderr = tamsio("slice", recording, tmp_path / "other" / "part.tmso", "--from", 50)
    assert status == 2 and stderr.count("\n") == 1, stderr
    assert not (tmp_path / "other").exists()
    status, _, stderr = tamsio("slice", recording, out / "x.tmso")
    assert (status, stderr) == (2, f"tamsio slice: {out / 'x.tmso'}: {out} is not a folder\n")


def test_export_takes_the_same_selection(recording, frames, tmp_path):
    status, stdout, stderr = tamsio("export", recording, "--format", "csv", "--out", tmp_path, "--quiet",
                                    "--from", 2, "--to", "+0.7s", "--every", 2, "--all")
    assert (status, stderr) == (0, "")
    rows = np.loadtxt(tmp_path / "run.csv", delimiter=",", skiprows=1, usecols=(0, 1), dtype=np.int64)
    want = [(frames[p].frame_index, frames[p].timestamp_ns) for p in (2, 4, 6) for _ in range(frames[p].n_points)]
    assert [tuple(r) for r in rows] == want

    # With --first/--last too: both must hold, and an empty result says which frames were looked at.
    status, _, stderr = tamsio("export", recording, "--format", "csv", "--out", tmp_path / "none", "--quiet",
                               "--from", 2, "--to", 4, "--first", 105)
    assert status == 2
    assert stderr == (f"tamsio export: {recording}: nothing exported: no frame matches --first 105 (the frames "
                      "--from 2 --to 4 select have frame indices 102 to 103)\n")
    assert not (tmp_path / "none").exists()


def test_view_draws_each_selected_frame(recording, tmp_path):
    pytest.importorskip("matplotlib")
    status, stdout, _ = tamsio("view", recording, "--out", tmp_path / "f.png", "--from", 1, "--to", 6, "--every", 2)
    assert status == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f_000001.png", "f_000003.png", "f_000005.png"]
    assert stdout.startswith("3 frames drawn to ")
    status, stdout, _ = tamsio("view", recording, "--out", tmp_path / "one.png", "--from", f"{TIMES[4]}ns", "--to", 5)
    assert status == 0 and stdout.startswith(f"frame 104 (") and (tmp_path / "one.png").exists()

    for options, text in [(["--frame", 104, "--from", 1], "--frame 104: picks one frame by its frame index"),
                          (["--from", 1, "--to", 1], "nothing selected")]:
        status, _, stderr = tamsio("view", recording, "--out", tmp_path / "x.png", *options)
        assert status == 2 and text in stderr
    status, _, stderr = tamsio("view", "live", "--out", tmp_path / "x.png", "--every", 2)
    assert (status, stderr) == (2, "tamsio view: --every 2: choose a file's frames; live takes --skip N "
                                   "(frames to let pass first)\n")
    assert not (tmp_path / "x.png").exists()


def test_frames_before_the_first_chosen_one_are_not_read(tmp_path):
    """A chosen range starts where its first frame lies: a frame before it that cannot be read
    does not stop an export that does not take it, and still stops one that does."""
    path = record(tmp_path / "run.tmso")
    record1 = tamsio_api.RecordIndex(str(path)).records[1]
    with open(path, "r+b") as f:  # the second frame's message: a segment table that no reader takes
        f.seek(int(record1["offset"]) + tamsio_api.RecordIndex.RECORD_HEADER_SIZE)
        f.write(b"\xff" * 8)
    status, _, err = tamsio("export", path, "--format", "csv", "--out", tmp_path / "all")
    assert status == 2 and "damaged: frame record 1" in err
    status, out, err = tamsio("export", path, "--format", "csv", "--out", tmp_path / "late", "--from", 3)
    assert status == 0, err
    assert "exported 7 frames" in out
