"""`tamsio export --format parquet --workers N [--scheduler ADDR] FILES...`: the files of many
recordings written on worker processes are the files one process writes, byte for byte; one progress
bar counts every frame; a damaged file fails the command with its name and leaves nothing behind.
No test touches the network beyond the Dask cluster's own loopback connections."""

import pytest

import tamsio_api
from cli_programs import run_tamsio

distributed = pytest.importorskip("distributed")
pytest.importorskip("dask")
pytest.importorskip("pyarrow")

HEADER = tamsio_api.RecordIndex.RECORD_HEADER_SIZE
NAMES = ["north", "south", "east", "west"]


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Four recordings of 3 to 6 frames, different in size and time."""
    folder = tmp_path_factory.mktemp("recordings")
    paths = []
    for k, name in enumerate(NAMES):
        path = folder / f"{name}.tmso"
        with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
            for i in range(3 + k):
                r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + 10 * k + i,
                                                            frame_index=i, elevations=4, azimuths=2 + k,
                                                            drop_center=i == 1))
        paths.append(path)
    return paths


def exported(out):
    return {p.name: p.read_bytes() for p in out.iterdir()}


@pytest.fixture(scope="module")
def one_by_one(recordings, tmp_path_factory):
    """The files of `tamsio export --format parquet` run on each recording alone."""
    out = tmp_path_factory.mktemp("serial")
    for path in recordings:
        run_tamsio("export", path, "--format", "parquet", "--out", out, "--quiet", check=True)
    return exported(out)


@pytest.mark.parametrize("options", [[], ["--all", "--first", "1", "--per-frame"]])
def test_workers_write_the_files_of_the_serial_export(recordings, one_by_one, tmp_path, options):
    if options:  # one serial run over every file, as one process exports them
        run_tamsio("export", *recordings, "--format", "parquet", "--out", tmp_path / "serial", "--quiet", *options,
                   check=True)
        expected = exported(tmp_path / "serial")
    else:
        expected = one_by_one
    out = tmp_path / "parallel"
    r = run_tamsio("export", *recordings, "--format", "parquet", "--workers", "2", "--out", out, "--quiet", *options,
                   timeout=120)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert exported(out) == expected and len(expected) == (14 if options else 4)
    assert r.stdout.startswith(f"exported {14 if options else 18} frames, ")


def test_a_running_cluster_exports_through_its_scheduler(recordings, one_by_one, tmp_path):
    from tamsio_api import dataset

    with dataset.local_cluster(2) as cluster:
        r = run_tamsio("export", *recordings, "--format", "parquet", "--workers", "2", "--scheduler",
                       cluster.scheduler_address, "--out", tmp_path / "parallel", "--quiet", timeout=120)
    assert r.returncode == 0, r.stderr
    assert exported(tmp_path / "parallel") == one_by_one


def test_one_progress_bar_counts_the_frames_of_every_file(recordings, tmp_path):
    from tamsio_api.recording import Recording
    from tamsio_cli import arguments, parallel

    class Bar:
        counted = 0

        def update(self, n):
            self.counted += n

    args = arguments.parser().parse_args(["export", *map(str, recordings), "--format", "parquet", "--workers", "2"])
    bar = Bar()
    jobs = parallel.export_files(args, [Recording(p) for p in recordings], tmp_path, bar)
    try:
        assert bar.counted == 3 + 4 + 5 + 6
        assert sorted(p.name for job in jobs for p in job.pending) == sorted(f"{n}.parquet" for n in NAMES)
    finally:
        for job in jobs:
            job.abort()
    assert list(tmp_path.iterdir()) == []


def test_a_damaged_file_fails_the_export_and_leaves_nothing(recordings, tmp_path):
    data = recordings[2].read_bytes()
    records = tamsio_api.RecordIndex(str(recordings[2])).records
    start, size = int(records["offset"][1]) + HEADER, int(records["data_size"][1])
    damaged = tmp_path / "damaged.tmso"
    damaged.write_bytes(data[:start] + b"\xff" * size + data[start + size:])
    out = tmp_path / "out"
    r = run_tamsio("export", recordings[0], damaged, recordings[1], "--format", "parquet", "--workers", "2",
                   "--out", out, "--quiet", timeout=120)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith(f"tamsio export: {damaged}: damaged: frame record 1: ") and r.stderr.count("\n") == 1
    assert not out.exists()


@pytest.mark.parametrize("args, message", [
    (["--format", "csv", "--workers", "2"], "--workers: --format csv is exported by one process"),
    (["--format", "parquet", "--scheduler", "tcp://127.0.0.1:1"], "--scheduler needs --workers"),
    (["--format", "parquet", "--workers", "0"], "--workers 0: not a number of workers (1 to 256)"),
    (["--format", "parquet", "--workers", "1", "--scheduler", "tcp://127.0.0.1:9"], "--scheduler tcp://127.0.0.1:9: "),
])
def test_bad_options_fail_on_one_line(recordings, tmp_path, args, message):
    r = run_tamsio("export", recordings[0], *args, "--out", tmp_path / "out", "--quiet", timeout=60)
    assert r.returncode == 2 and r.stderr.startswith(f"tamsio export: {message}"), r.stderr
    assert r.stderr.count("\n") == 1 and not (tmp_path / "out").exists()


def test_two_files_of_one_name_are_refused(recordings, tmp_path):
    other = tmp_path / "north.tmso"
    other.write_bytes(recordings[0].read_bytes())
    r = run_tamsio("export", recordings[0], other, "--format", "parquet", "--workers", "2", "--out", tmp_path / "o")
    assert r.returncode == 2 and r.stderr == f"tamsio export: {other}: same output name as {recordings[0]}\n"
