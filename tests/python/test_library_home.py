"""The Python library (tamsio_api) below the command (tamsio_cli): the library imports nothing of the
command and no module of either imports itself round a circle, not even inside a function; one
Recording; every export format written through tamsio_api.export.write and read back by its own
reader; the names that moved keep working for one release, with a DeprecationWarning; and the
library's errors reach the command as its one line and status 2. No test touches the network.
"""
import ast
import csv
import importlib
import pathlib
import sys
import warnings

import numpy as np
import pytest

import tamsio_api
from tamsio_api import export
from tamsio_api.errors import CliError, DataLogError, MissingLibrary, OutputError

REPO = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = {"tamsio_api": REPO / "src" / "python" / "tamsio_api", "tamsio_cli": REPO / "tools" / "tamsio_cli"}


# ---- where each module sits -------------------------------------------------------------------


def modules():
    """{module name: its parsed source} of both packages."""
    found = {}
    for package, folder in PACKAGES.items():
        for path in sorted(folder.rglob("*.py")):
            parts = [package, *path.relative_to(folder).with_suffix("").parts]
            if parts[-1] == "__init__":
                parts.pop()
            found[".".join(parts)] = ast.parse(path.read_text(encoding="utf-8"), str(path))
    return found


def imports(name, tree, known):
    """The modules of `known` that the module `name` imports anywhere in its source (inside functions
    too): `from P import M` counts as importing P.M when that is a module, else P."""
    package = name if name in PACKAGE_NAMES else name.rpartition(".")[0]
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[:len(package.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            targets = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in known else base for alias in node.names]
        else:
            continue
        for target in targets:
            while target and target not in known:
                target = target.rpartition(".")[0]
            if target and target != name:
                out.add(target)
    return out


def package_names(found):
    return {name for name in found if (PACKAGES.get(name.split(".")[0]) / pathlib.Path(*name.split(".")[1:])
                                       / "__init__.py").exists()}


FOUND = modules()
PACKAGE_NAMES = package_names(FOUND)
GRAPH = {name: imports(name, tree, FOUND) for name, tree in FOUND.items()}


def cycle(graph):
    """One import circle of `graph` as a list of modules (first repeated at the end), or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(graph):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def test_the_walk_sees_imports_inside_functions_and_finds_a_circle():
    tree = ast.parse("def f():\n    from tamsio_cli import parallel\n")
    assert imports("tamsio_cli.commands.export", tree, FOUND) == {"tamsio_cli.parallel"}
    assert cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert cycle({"a": {"b"}, "b": set()}) is None
    assert "tamsio_api.export.rosbag2" in GRAPH and "tamsio_cli.commands.export" in GRAPH


def test_the_library_imports_nothing_of_the_command_and_no_module_imports_round_a_circle():
    upward = {name: sorted(t for t in targets if t.startswith("tamsio_cli"))
              for name, targets in GRAPH.items() if name.startswith("tamsio_api")}
    assert {name: t for name, t in upward.items() if t} == {}
    assert cycle(GRAPH) is None, " -> ".join(cycle(GRAPH))


def test_one_recording_class_across_both_packages():
    defined = [name for name, tree in FOUND.items()
               for node in ast.walk(tree) if isinstance(node, ast.ClassDef) and node.name == "Recording"]
    assert defined == ["tamsio_api.recording"]


def test_import_tamsio_api_loads_none_of_the_optional_libraries():
    import subprocess

    code = ("import sys, tamsio_api\n"
            "print(sorted(m for m in ('pyarrow', 'laspy', 'rosbags', 'foxglove', 'rerun', 'matplotlib', 'dask',"
            " 'tamsio_api.export', 'tamsio_api.sinks') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize("dotted, library", [
    ("tamsio_api.export.write", None),
    ("tamsio_api.export.rosbag2.Rosbag2File", "rosbags"),
    ("tamsio_api.export.las.write", None),
    ("tamsio_api.sinks.rerun.log_frame", "rerun"),
    ("tamsio_api.sinks.foxglove.log_frame", "foxglove"),
    ("tamsio_api.sinks.figure.frame_figure", None),
    ("tamsio_api.recording.Recording", None),
])
def test_a_notebook_reaches_every_module_as_attributes_of_the_package(dotted, library):
    """`import tamsio_api` alone, in a fresh interpreter, then the whole dotted name."""
    import subprocess

    if library:
        pytest.importorskip(library)
    code = f"import tamsio_api\nprint(callable({dotted}))"
    out = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", code], capture_output=True,
                         text=True)
    assert (out.returncode, out.stdout.strip()) == (0, "True"), out.stderr


# ---- every format through tamsio_api.export.write ----------------------------------------------


@pytest.fixture(scope="module")
def frames():
    """Three small frames, some points invalid, at times a float64 of seconds would round."""
    made = []
    for i in range(3):
        frame = tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + i, timestamp_nanoseconds=725_151_467,
                                             frame_index=40 + i, elevations=2, azimuths=6)
        made.append(frame)
    return made


def optional(module):
    try:
        return importlib.import_module(module)
    except (ImportError, OSError) as e:
        pytest.skip(f"{module} is not usable here: {e}")


def read_ply(path):
    plyfile = optional("plyfile")
    vertex = plyfile.PlyData.read(str(path))["vertex"].data
    comment = path.read_bytes().split(b"end_header\n")[0].decode()
    return [(int(comment.split("timestamp_ns ")[1].split()[0]), vertex["x"], vertex["point_index"].view(np.uint32))]


PCD_KINDS = {("F", "4"): "<f4", ("I", "4"): "<i4", ("U", "4"): "<u4", ("U", "2"): "<u2", ("U", "1"): "u1"}


def read_pcd(path):
    """A binary PCD read from its own header: FIELDS, SIZE and TYPE give the record, POINTS the count."""
    data = path.read_bytes()
    head, body = data.split(b"DATA binary\n", 1)
    lines = {line.split()[0]: line.split()[1:] for line in head.decode().splitlines() if not line.startswith("#")}
    dtype = np.dtype([(name, PCD_KINDS[(t, s)]) for name, t, s in zip(lines["FIELDS"], lines["TYPE"], lines["SIZE"])])
    points = np.frombuffer(body, dtype=dtype, count=int(lines["POINTS"][0]))
    assert len(body) == dtype.itemsize * len(points)
    stamp = int(head.decode().splitlines()[0].split("timestamp_ns ")[1])
    return [(stamp, points["x"], points["point_index"])]


def read_las(path):
    laspy = optional("laspy")
    las = laspy.read(str(path))
    return [(None, np.asarray(las.x), np.asarray(las["point_index"]))]


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    names, rows = rows[0], rows[1:]
    out = []
    for stamp in sorted({int(r[1]) for r in rows}):
        mine = [r for r in rows if int(r[1]) == stamp]
        out.append((stamp, np.array([float(r[names.index("x")]) for r in mine], np.float32),
                    np.array([int(r[names.index("point_index")]) for r in mine])))
    return out


def read_parquet(path):
    pq = optional("pyarrow.parquet")
    f = pq.ParquetFile(str(path))
    groups = [f.read_row_group(i) for i in range(f.num_row_groups)]
    return [(g.column("timestamp").cast("int64").to_pylist()[0], g.column("x").to_numpy(),
             g.column("point_index").to_numpy()) for g in groups]


def read_mcap(path):
    reader = optional("mcap.reader")
    with open(path, "rb") as f:
        clouds = [m for _, c, m in reader.make_reader(f).iter_messages() if c.topic == "/nimbar/points"]
    # The points themselves are read back field by field in the command's own MCAP tests.
    return [(m.log_time, None, None) for m in clouds]


def read_rosbag2(path):
    optional("rosbags")
    from rosbags.rosbag2 import Reader
    from rosbags.typesys import Stores, get_typestore

    store = get_typestore(Stores.ROS2_JAZZY)
    out = []
    with Reader(path) as reader:
        for connection, t, raw in reader.messages():
            msg = store.deserialize_cdr(raw, connection.msgtype)
            fields = {f.name: f.offset for f in msg.fields}
            dtype = np.dtype({"names": ["x", "point_index"], "formats": ["<f4", "<u4"],
                              "offsets": [fields["x"], fields["point_index"]], "itemsize": msg.point_step})
            points = np.frombuffer(msg.data.tobytes(), dtype=dtype)
            out.append((t, points["x"], points["point_index"]))
    return out


READERS = {"ply": read_ply, "pcd": read_pcd, "las": read_las, "csv": read_csv, "parquet": read_parquet,
           "mcap": read_mcap, "rosbag2": read_rosbag2}


def test_every_registered_format_has_a_reader_here():
    assert set(READERS) == set(export.FORMATS)


@pytest.mark.parametrize("fmt", list(READERS))
def test_each_format_written_through_the_library_reads_back(fmt, frames, tmp_path):
    """Every frame's valid points, in order, at the frame's exact time where the format keeps it; a
    one-cloud format writes a file per frame beside the name given, and one frame exactly to it."""
    f = export.FORMATS[fmt]
    if f.library:
        optional(f.library)
    path = tmp_path / f"run{f.suffixes[0]}"
    written = export.write(frames, path)
    if f.one_cloud:
        assert written == [tmp_path / f"run_{frame.frame_index:06d}{f.suffixes[0]}" for frame in frames]
        got = [entry for p in written for entry in READERS[fmt](p)]
    else:
        assert written == [path]
        got = READERS[fmt](path)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []  # no part-file left
    assert len(got) == len(frames)
    for (stamp, x, point_index), frame in zip(got, frames):
        valid = frame.to_structured(valid_only=True)
        if stamp is not None:
            assert stamp == frame.timestamp_ns
        if x is not None:
            atol = 1e-4 if fmt == "las" else 0  # LAS keeps positions on a 0.1 mm grid
            np.testing.assert_allclose(x, valid["x"], rtol=0, atol=atol)
            np.testing.assert_array_equal(point_index, valid["point_index"])
    if f.one_cloud:
        single = tmp_path / "one" / f"frame{f.suffixes[0]}"
        single.parent.mkdir()
        assert export.write(frames[1], single) == [single]
        assert READERS[fmt](single)[0][1] is None or len(READERS[fmt](single)[0][1]) == len(
            frames[1].to_structured(valid_only=True))


def test_a_playback_is_written_frame_after_frame(frames, tmp_path):
    """A TamsioPlayback is an iterable of frames (though it has a frame_index of its own)."""
    path = tmp_path / "run.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for frame in frames:
            r.record_frame(frame)
    playback = tamsio_api.TamsioPlayback(filter_points=False)
    playback.open(str(path))
    assert export.write(playback, tmp_path / "run.csv") == [tmp_path / "run.csv"]
    assert [stamp for stamp, _, _ in read_csv(tmp_path / "run.csv")] == [f.timestamp_ns for f in frames]
    playback.open(str(path))
    (tmp_path / "clouds").mkdir()
    written = export.write(playback, tmp_path / "clouds" / "run.pcd")
    assert written == [tmp_path / "clouds" / f"run_{f.frame_index:06d}.pcd" for f in frames]


@pytest.mark.parametrize("call, error, text", [
    (lambda frames, tmp: export.write(frames, tmp / "run.xyz"), ValueError, "no export format for the suffix '.xyz'"),
    (lambda frames, tmp: export.write(frames, tmp / "run", format="tiff"), ValueError, "format 'tiff': unknown"),
    (lambda frames, tmp: export.write([], tmp / "run.csv"), ValueError, "run.csv: no frames to write"),
    (lambda frames, tmp: export.write(frames, tmp / "missing" / "run.csv"), OutputError,
     "No such file or directory"),
    (lambda frames, tmp: export.write(frames, tmp / "run.csv", force=False), OutputError,
     "run.csv: already exists"),
])
def test_what_the_library_refuses(frames, tmp_path, call, error, text):
    (tmp_path / "run.csv").write_text("earlier\n")
    with pytest.raises(error, match=text):
        call(frames, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.csv"]
    assert (tmp_path / "run.csv").read_text() == "earlier\n"


def test_a_format_whose_library_is_missing_names_the_package(frames, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "laspy", None)
    with pytest.raises(MissingLibrary, match=r"^--format las needs the Python package laspy \(pip install laspy, "
                                             r"or pip install 'tamsio_api\[export\]'\)$"):
        export.write(frames, tmp_path / "run.las")
    assert list(tmp_path.iterdir()) == []


# ---- the names that moved ------------------------------------------------------------------------


MOVED = [
    ("tamsio_cli.viz", "log_frame", "tamsio_api.sinks.rerun", "rerun"),
    ("tamsio_cli.viz", "send_blueprint", "tamsio_api.sinks.rerun", "rerun"),
    ("tamsio_cli.foxglove_sink", "log_frame", "tamsio_api.sinks.foxglove", "foxglove"),
    ("tamsio_cli.foxglove_sink", "FoxgloveSink", "tamsio_api.sinks.foxglove", "foxglove"),
    ("tamsio_cli.rosbag2_sink", "Rosbag2File", "tamsio_api.export.rosbag2", "rosbags"),
    ("tamsio_cli.rosbag2_sink", "point_cloud2", "tamsio_api.export.rosbag2", "rosbags"),
    ("tamsio_cli", "frame_figure", "tamsio_api.sinks.figure", "matplotlib"),
]


@pytest.mark.parametrize("old, name, new, library", MOVED, ids=lambda v: v if isinstance(v, str) else None)
def test_a_moved_name_warns_and_is_the_library_object(old, name, new, library):
    optional(library)
    module = importlib.import_module(old)
    with pytest.warns(DeprecationWarning, match=f"{old}.{name} is now {new}"):
        got = getattr(module, name)
    assert got is getattr(importlib.import_module(new), name)
    with pytest.raises(AttributeError):
        getattr(module, "no_such_name")


def test_moved_names_still_work_as_the_readme_used_them(frames, tmp_path):
    """A ROS 2 bag from a notebook loop through the old name; its refusal is still a CliError."""
    optional("rosbags")
    with pytest.warns(DeprecationWarning):
        from tamsio_cli.rosbag2_sink import Rosbag2File
    from tamsio_cli.errors import CliError as CommandError

    with Rosbag2File(str(tmp_path / "run.rosbag2")) as bag:
        for frame in frames:
            bag.add_frame(frame)
    assert [t for t, _, _ in read_rosbag2(tmp_path / "run.rosbag2")] == [f.timestamp_ns for f in frames]
    late = tamsio_api.create_test_frame(timestamp_seconds=2**31 + 5, elevations=1, azimuths=2)
    with pytest.raises(CommandError, match="beyond the years 1970 to 2038"):
        with Rosbag2File(str(tmp_path / "late.rosbag2")) as bag:
            bag.add_frame(late)
    assert CommandError is CliError


# ---- the library's errors on the command line ----------------------------------------------------


@pytest.mark.parametrize("error", [OutputError, DataLogError, MissingLibrary])
def test_the_library_errors_are_the_commands_and_the_old_catch_still_holds(error):
    e = error("somewhere: what went wrong")
    assert isinstance(e, CliError) and str(e) == "somewhere: what went wrong"
    assert isinstance(e, ImportError if error is MissingLibrary else OSError)


def test_a_writer_failure_and_a_damaged_file_end_the_command_on_one_line(frames, tmp_path, monkeypatch, capsys):
    from tamsio_api.export import csv as csv_format
    from tamsio_api.recording import Recording
    from tamsio_cli import cli

    path = tmp_path / "run.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for frame in frames:
            r.record_frame(frame)

    def refuse(self, table, frame, message_version=None):
        raise OutputError("out/run.csv: the writer refuses")
    monkeypatch.setattr(csv_format.CsvFile, "add", refuse)
    status = cli.main(["export", str(path), "--format", "csv", "--out", str(tmp_path / "out"), "--quiet"])
    assert (status, capsys.readouterr().err) == (2, "tamsio export: out/run.csv: the writer refuses\n")
    assert not (tmp_path / "out").exists()

    damaged = tmp_path / "damaged.tmso"
    damaged.write_bytes(b"not a data log at all")
    with pytest.raises(DataLogError) as raised:
        Recording(str(damaged))
    assert cli.main(["info", str(damaged)]) == 2
    assert capsys.readouterr().err == f"tamsio info: {raised.value}\n"
    assert str(raised.value) == f"{damaged}: damaged: not a Tamsio data log (no TMSO signature at byte 0)"


def test_a_cut_tail_is_a_warning_in_the_library_and_one_line_of_the_command(frames, tmp_path, capsys):
    from tamsio_api.recording import CutShortWarning, Recording
    from tamsio_cli import cli

    path = tmp_path / "cut.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for frame in frames:
            r.record_frame(frame)
    path.write_bytes(path.read_bytes()[:-7])
    with pytest.warns(CutShortWarning, match=f"^{path}: cut short after frame 41 ") as caught:
        recording = Recording(str(path))
        assert [f.frame_index for f in recording.frames()] == [40, 41]
    assert len(caught) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert [f.frame_index for f in Recording(str(path), warn_cut=False).frames()] == [40, 41]
    assert cli.main(["info", str(path)]) == 0
    assert capsys.readouterr().err == f"tamsio info: {caught[0].message}\n"
