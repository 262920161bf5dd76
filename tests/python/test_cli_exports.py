"""What `tamsio export` writes, read back by the libraries users open it with: the LAS header's
time type, GPS times across leap seconds, returns, intensity and names (laspy); the exact integer
frame time and the scan position in every format; Parquet's timestamp type and metadata
(pyarrow); PLY through plyfile and Open3D's two readers; the output folder and an empty
selection. Recordings are written here with TamsioRecorder; no test touches the network.
"""
import calendar
import csv
import functools
import json
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import tamsio_api
from cli_programs import run_tamsio

tamsio = functools.partial(run_tamsio, check=True)

# create_test_frame's fields beyond x, y, z as every export names them.
POINT_FIELDS = ["radial_vel", "snr_linear", "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr",
                "nanosecs_since_frame", "drop_reason", "point_index", "azimuth_idx", "elevation_idx"]


def optional(module):
    """The module, or a clean skip when it is not installed (or cannot load here)."""
    try:
        return __import__(module)
    except (ImportError, OSError) as e:
        pytest.skip(f"{module} is not usable here: {e}")


def unix(year, month, day):
    return calendar.timegm((year, month, day, 0, 0, 0))


# Frame times (seconds, nanoseconds) whose nanoseconds a float64 of Unix seconds cannot hold (it
# gives ...725151539 for the first), one a nanosecond before the leap second of 2017-01-01 (its
# later points fall after it), one just after it, and one in 1999.
TIMES = [(1_700_000_000, 725_151_467), (unix(2016, 12, 31) + 86_399, 999_999_999),
         (unix(2017, 1, 1), 1), (unix(1999, 1, 1), 500_000_000)]


def leap_seconds(unix_ns):
    """GPS time minus UTC at the times of TIMES: 18 from 2017, 17 from mid-2015, 13 from 1999."""
    for year, month, leap in ((2017, 1, 18), (2015, 7, 17), (1999, 1, 13)):
        if unix_ns >= unix(year, month, 1) * 10**9:
            return leap
    raise AssertionError(unix_ns)


@pytest.fixture
def recording(tmp_path):
    """One frame of 2 rows of 8 points at each of TIMES, frame indices 0 to 3."""
    path = tmp_path / "run.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i, (seconds, nanoseconds) in enumerate(TIMES):
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds,
                                                        frame_index=i, elevations=2, azimuths=8))
    return path


@pytest.fixture
def frames(recording):
    p = tamsio_api.TamsioPlayback(filter_points=False)
    p.open(str(recording))
    return list(p)


# ---- LAS -------------------------------------------------------------------------------------


def test_las_holds_adjusted_standard_gps_time_returns_and_the_kit_name(recording, frames, tmp_path):
    laspy = optional("laspy")
    tamsio("export", recording, "--format", "las", "--out", tmp_path / "out", "--all", "--quiet")
    for frame in frames:
        las = laspy.read(str(tmp_path / "out" / f"run_{frame.frame_index:06d}.las"))
        assert las.header.global_encoding.gps_time_type == laspy.header.GpsTimeType.STANDARD
        points = frame.to_structured()
        # GPS seconds = Unix seconds - 315,964,800 + leap seconds; adjusted = GPS seconds - 1e9.
        times = [frame.timestamp_ns + int(offset) for offset in points["nanosecs_since_frame"]]
        want = [float(Fraction(t, 10**9) - 315_964_800 + leap_seconds(t) - 10**9) for t in times]
        np.testing.assert_allclose(las.gps_time, want, rtol=0, atol=1e-7)  # float64 holds ~0.06 us here
        assert len(set(np.asarray(las.gps_time))) == len(set(points["nanosecs_since_frame"])) > 1
        assert np.all(las.return_number == 1) and np.all(las.number_of_returns == 1)
        for name in ("point_index", "azimuth_idx", "elevation_idx", "nanosecs_since_frame", "drop_reason"):
            np.testing.assert_array_equal(np.asarray(las[name]), points[name], err_msg=name)
        header = las.header
        assert header.generating_software == f"tamsio_api {tamsio_api.__version__}"
        assert header.system_identifier == f"SIM-001 tamsio_api {tamsio_api.__version__}"


def test_las_intensity_is_the_documented_scale_of_the_reflectance():
    """intensity = round(8192 * log10(1 + r)), clipped to 0..65535, over the range the sensor's
    reflectance takes (7.6e3 to 1.5e7) and beyond it."""
    from tamsio_api.export.las import intensity
    r = np.array([0.0, 1.0, 9.0, 7.6e3, 1.5e7, 1e8 - 1, 1e9, np.inf, -5.0, np.nan], dtype=np.float32)
    want = [0, 2466, 8192, 31792, 58787, 65535, 65535, 65535, 0, 0]
    assert intensity(r).tolist() == want
    assert intensity(r).dtype == np.uint16


# ---- the frame time and the scan position in every format ------------------------------------


def csv_rows(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def ply_header(path):
    return path.read_bytes().split(b"end_header\n")[0].decode().splitlines()


def test_every_format_keeps_the_exact_frame_time_and_the_scan_position(recording, frames, tmp_path):
    out = tmp_path / "out"
    for fmt in ("csv", "ply", "pcd"):
        tamsio("export", recording, "--format", fmt, "--out", out, "--all", "--quiet")
    names, rows = csv_rows(out / "run.csv")
    assert names[:2] == ["frame_index", "timestamp_ns"] and names[2:] == [
        "x", "y", "z", "radial_vel", "snr_linear", "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr",
        "nanosecs_since_frame", "drop_reason", "point_index", "azimuth_idx", "elevation_idx"]
    for frame in frames:
        mine = [row for row in rows if int(row[0]) == frame.frame_index]
        assert {int(row[1]) for row in mine} == {frame.timestamp_ns}
        points = frame.to_structured()
        for name in ("azimuth_idx", "elevation_idx", "point_index", "nanosecs_since_frame"):
            assert [int(row[names.index(name)]) for row in mine] == points[name].tolist(), name
        stamp = f"tamsio frame_index {frame.frame_index} timestamp_ns {frame.timestamp_ns}"
        assert f"comment {stamp}" in ply_header(out / f"run_{frame.frame_index:06d}.ply")
        pcd = (out / f"run_{frame.frame_index:06d}.pcd").read_bytes().split(b"\n", 1)[0].decode()
        assert pcd == f"# .PCD v0.7 - {stamp}"
    assert frames[0].timestamp_ns == 1_700_000_000_725_151_467


@pytest.mark.parametrize("valid_only", [False, True])
def test_the_exported_columns_are_the_frames_own_fields(valid_only):
    """Every export takes its columns from parquet_frames.point_table, which copies them from the
    frame's point records: the same values, types and points as to_structured(), whatever the drop
    reasons, the scan positions packed into the point index, or a frame without points."""
    from tamsio_api.parquet_frames import DTYPE, FIELDS, point_table
    frames = [tamsio_api.create_test_frame(drop_center=True), tamsio_api.create_test_frame(elevations=3, azimuths=5),
              tamsio_api.TamsioFrame()]
    for frame in frames:
        want = frame.to_structured(valid_only=valid_only)
        table = point_table(frame, valid_only)
        assert len(table) == len(want)
        for name, kind in FIELDS:
            column = table[name]
            assert column.dtype == np.dtype(kind) and column.flags.c_contiguous, name
            np.testing.assert_array_equal(column, want[name].astype(kind), err_msg=name)
        rows = np.empty(len(want), dtype=DTYPE)
        for name, _ in FIELDS:
            rows[name] = want[name]
        assert table.rows().dtype == DTYPE and table.rows().tobytes() == rows.tobytes()
    assert 0 < len(point_table(frames[0], True)) < len(frames[0].points_extended())


def test_parquet_has_a_utc_nanosecond_timestamp_and_file_metadata(recording, frames, tmp_path):
    optional("pyarrow")
    import pyarrow as pa
    import pyarrow.parquet as pq
    tamsio("export", recording, "--format", "parquet", "--out", tmp_path, "--quiet")
    table = pq.read_table(tmp_path / "run.parquet")
    assert table.schema.field("timestamp").type == pa.timestamp("ns", tz="UTC")
    assert table.schema.field("point_index").type == pa.uint32()
    assert table.schema.field("azimuth_idx").type == table.schema.field("elevation_idx").type == pa.uint16()
    stamps = table.column("timestamp").cast(pa.int64()).to_numpy()
    index = table.column("frame_index").to_numpy()
    for frame in frames:
        points = frame.to_structured(valid_only=True)
        assert set(stamps[index == frame.frame_index].tolist()) == {frame.timestamp_ns}
        for name in ("azimuth_idx", "elevation_idx"):
            np.testing.assert_array_equal(table.column(name).to_numpy()[index == frame.frame_index], points[name])
    metadata = pq.read_metadata(tmp_path / "run.parquet").metadata
    assert metadata[b"tamsio_api_version"] == tamsio_api.__version__.encode()
    assert metadata[b"device_id"] == b"SIM-001"
    assert metadata[b"message_version"] == b"0.2.2"
    assert b"config" not in metadata  # the frames carry no configuration text


def with_config(frame, text):
    """`frame` carrying the configuration text `text`, rebuilt through the capnp tool and the
    installed schema (a skip where either is missing): no frame this kit builds carries one."""
    import shutil
    schema = Path(sys.prefix) / "share" / "tamsio_api" / "tamsio.capnp"
    if shutil.which("capnp") is None or not schema.exists():
        pytest.skip("needs the capnp tool and the installed schema")

    def run(*args, data):
        return subprocess.run(["capnp", *args, str(schema), "TamsioFrame"], input=data, capture_output=True,
                              check=True).stdout
    decoded = run("decode", "--short", data=frame.to_bytes()).decode()
    assert 'config = (text = "")' in decoded
    encoded = decoded.replace('config = (text = "")', "config = (text = %s)" % json.dumps(text))
    return tamsio_api.TamsioFrame.from_bytes(run("encode", data=encoded.encode()))


def test_parquet_metadata_holds_the_configuration_text_frames_carry(tmp_path):
    optional("pyarrow")
    import pyarrow.parquet as pq
    config = '{"receiver": {"bind_addr": "239.255.42.1:5678"}}\n'
    path = tmp_path / "configured.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i in range(2):
            r.record_frame(with_config(tamsio_api.create_test_frame(frame_index=i, elevations=1, azimuths=2), config))
    tamsio("export", path, "--format", "parquet", "--out", tmp_path, "--quiet")
    metadata = pq.read_metadata(tmp_path / "configured.parquet").metadata
    assert metadata[b"config"].decode() == config


def test_parquet_refuses_a_time_its_timestamp_cannot_hold(tmp_path):
    optional("pyarrow")
    path = tmp_path / "far.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=2**40, elevations=1, azimuths=2))
    out = tmp_path / "out"
    out.mkdir()
    r = tamsio("export", path, "--format", "parquet", "--out", out, "--quiet", check=False)
    assert r.returncode == 2 and r.stderr == (
        f"tamsio export: --format parquet: frame 0: time {2**40} s is beyond the years 1677 to 2262 that "
        "Parquet's timestamp[ns] holds\n")
    assert list(out.iterdir()) == []


# ---- CSV and Parquet columns ------------------------------------------------------------------


def awkward_table(n=4096):
    """A table of the exported fields whose floats are arbitrary float32 bit patterns (NaN, the
    infinities, -0, subnormals and the extremes among them) and whose integers span their types."""
    from tamsio_api.export.columns import DTYPE
    rng = np.random.default_rng(25)
    table = np.zeros(n, dtype=DTYPE)
    special = np.array([np.nan, np.inf, -np.inf, -0.0, 1e-45, -1e-45, 1.1754942e-38, 3.4028235e38, -3.4028235e38,
                        0.1, 16777217.0, 1.0000001, 0], dtype=np.float32)
    # Its shortest text, 7.038531e-26, parsed to float64 lands on the midpoint to its neighbour.
    special[-1:] = np.array([363742205], dtype=np.uint32).view(np.float32)
    for name in DTYPE.names:
        kind = DTYPE[name]
        if kind.kind == "f":
            values = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32).view(np.float32)
            values[np.isnan(values)] = np.nan  # no signalling NaN: no frame holds one
            values[:len(special)] = np.roll(special, DTYPE.names.index(name))
        else:
            info = np.iinfo(kind)
            values = rng.integers(info.min, info.max, n, endpoint=True, dtype=np.int64).astype(kind)
            values[:2] = info.min, info.max
        table[name] = values
    return table


def same_bits(got, want):
    """Equal values of one column: the same float32 bits, -0 told apart from 0; a NaN (whatever
    its payload) a NaN."""
    got, want = np.asarray(got), np.asarray(want)
    if want.dtype.kind == "f":
        got = got.astype(np.float32)
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
        known = ~np.isnan(want)
        np.testing.assert_array_equal(got[known].view(np.uint32), want[known].view(np.uint32))
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("with_pyarrow", [True, False])
def test_csv_values_read_back_as_the_same_float32_and_integers(tmp_path, monkeypatch, with_pyarrow):
    """Every float reads back as the float32 it was, every integer exactly, in file order; a frame
    time beyond int64 between two others keeps its place and its digits. Without pyarrow, NumPy
    writes the same rows."""
    from types import SimpleNamespace
    from tamsio_api.export.columns import FIELDS
    from tamsio_api.export.csv import CsvFile
    if with_pyarrow:
        optional("pyarrow")
    else:
        monkeypatch.setitem(sys.modules, "pyarrow", None)
    table = awkward_table()
    times = [-5, 2**70, 2**63 - 1]
    path = tmp_path / "values.csv"
    writer = CsvFile(str(path))
    for i, t in enumerate(times):
        writer.add(table[i::3], SimpleNamespace(frame_index=2**64 - 1 - i, timestamp_ns=t))
    writer.add(table[:0], SimpleNamespace(frame_index=7, timestamp_ns=0))
    writer.close()
    names, rows = csv_rows(path)
    assert names == ["frame_index", "timestamp_ns"] + [name for name, _ in FIELDS]
    assert len(rows) == len(table)
    start = 0
    for i, t in enumerate(times):
        mine, start = rows[start:start + len(table[i::3])], start + len(table[i::3])
        assert {(int(row[0]), int(row[1])) for row in mine} == {(2**64 - 1 - i, t)}
        for k, (name, kind) in enumerate(FIELDS, start=2):
            column = [row[k] for row in mine]
            got = np.array(column, dtype=np.float64) if kind == "<f4" else np.array([int(v) for v in column])
            same_bits(got, table[i::3][name])


def test_parquet_columns_keep_their_values_and_floats_are_plain_encoded(tmp_path):
    optional("pyarrow")
    import pyarrow.parquet as pq
    from types import SimpleNamespace
    from tamsio_api.export.columns import FIELDS
    from tamsio_api.export.parquet import ParquetFile
    table = awkward_table()
    writer = ParquetFile(str(tmp_path / "values.parquet"))
    for i in range(2):
        writer.add(table[i::2], SimpleNamespace(frame_index=i, timestamp_ns=-i, device_id="D", config=""), "0.2.2")
    writer.close()
    pf = pq.ParquetFile(tmp_path / "values.parquet")
    assert pf.num_row_groups == 2
    for i in range(2):
        group = pf.read_row_group(i)
        for name, _ in FIELDS:
            same_bits(group.column(name).to_numpy(), table[i::2][name])
    metadata = pf.metadata.row_group(0)
    encoded = [name for k, name in enumerate(pf.schema_arrow.names)
               if any("DICTIONARY" in e for e in metadata.column(k).encodings)]
    # The integers that repeat within a frame; not the floats, nor the point index, unique to each point.
    assert encoded == ["frame_index", "timestamp", "nanosecs_since_frame", "drop_reason", "azimuth_idx",
                       "elevation_idx"]


# ---- PLY readers ----------------------------------------------------------------------------


@pytest.fixture
def ply(recording, frames, tmp_path):
    """The PLY export of the first frame, and that frame's points."""
    tamsio("export", recording, "--format", "ply", "--out", tmp_path, "--all", "--quiet")
    return tmp_path / "run_000000.ply", frames[0].to_structured()


def test_ply_loads_in_plyfile(ply):
    plyfile = optional("plyfile")
    path, points = ply
    vertex = plyfile.PlyData.read(str(path))["vertex"].data
    for name in ["x", "y", "z"] + POINT_FIELDS:
        np.testing.assert_array_equal(vertex[name], points[name], err_msg=name)


def test_ply_loads_in_both_open3d_readers(ply):
    o3d = optional("open3d")
    path, points = ply
    legacy = o3d.io.read_point_cloud(str(path))
    np.testing.assert_array_equal(np.asarray(legacy.points, dtype=np.float32),
                                  np.column_stack([points["x"], points["y"], points["z"]]))
    cloud = o3d.t.io.read_point_cloud(str(path))
    np.testing.assert_array_equal(cloud.point.positions.numpy(), np.column_stack([points["x"], points["y"],
                                                                                 points["z"]]))
    for name in POINT_FIELDS:  # none skipped for its type
        assert name in cloud.point, name
        np.testing.assert_array_equal(cloud.point[name].numpy().ravel(), points[name], err_msg=name)


# ---- the output folder and an empty selection -------------------------------------------------


def test_export_creates_its_out_folder(recording, tmp_path):
    out = tmp_path / "new" / "deeper"
    r = tamsio("export", recording, "--format", "csv", "--out", out, "--quiet")
    assert r.stdout == f"exported 4 frames, 64 points (valid only) to {out / 'run.csv'}\n"
    assert [p.name for p in out.iterdir()] == ["run.csv"]
    (tmp_path / "a-file").write_text("")
    r = tamsio("export", recording, "--format", "csv", "--out", tmp_path / "a-file", check=False)
    assert r.returncode == 2 and r.stderr == f"tamsio export: --out {tmp_path / 'a-file'}: not a folder\n"


@pytest.mark.parametrize("fmt,selection,text", [
    ("csv", ["--first", 500], "no frame matches --first 500 (the file has frame indices 0 to 3)"),
    ("ply", ["--first", 500], "no frame matches --first 500 (the file has frame indices 0 to 3)"),
    ("pcd", ["--first", 5, "--last", 9], "no frame matches --first 5 and --last 9 (the file has frame indices 0 to 3)"),
])
def test_an_empty_selection_fails_and_writes_nothing(recording, tmp_path, fmt, selection, text):
    """Nothing selected: one line, status 2, no file and no folder made for it."""
    out = tmp_path / "made" / "here"
    r = tamsio("export", recording, "--format", fmt, "--out", out, "--quiet", *selection, check=False)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr == f"tamsio export: {recording}: nothing exported: {text}\n"
    assert not (tmp_path / "made").exists()


def test_a_file_without_frames_exports_nothing(tmp_path):
    path = tmp_path / "empty.tmso"
    tamsio_api.TamsioRecorder(str(path), timestamp_filename=False).finalize()
    r = tamsio("export", path, "--format", "csv", "--out", tmp_path, check=False)
    assert r.returncode == 2 and r.stderr == f"tamsio export: {path}: nothing exported: the file holds no readable frames\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["empty.tmso"]


@pytest.mark.parametrize("force", [False, True])
def test_a_frame_index_met_again_gets_its_own_file(tmp_path, force):
    """A sensor that restarted mid-recording numbers its frames from the start again: each frame
    keeps its own file, with or without --force, and the second of an index is named "-2"."""
    path = tmp_path / "restart.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i, index in enumerate((7, 8, 7, 8, 7)):
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + i, frame_index=index,
                                                        elevations=1, azimuths=i + 1))
    out = tmp_path / "out"
    tamsio("export", path, "--format", "ply", "--out", out, "--all", "--quiet", *(["--force"] if force else []))
    plyfile = optional("plyfile")
    names = ["restart_000007.ply", "restart_000008.ply", "restart_000007-2.ply", "restart_000008-2.ply",
             "restart_000007-3.ply"]
    assert sorted(p.name for p in out.iterdir()) == sorted(names)
    for points, name in enumerate(names, start=1):
        assert plyfile.PlyData.read(str(out / name))["vertex"].count == points, name
