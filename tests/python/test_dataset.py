"""tamsio_api.dataset on a local Dask cluster of two worker processes: the rows of read_frames() are
the rows of the serial Parquet export, split recordings count as one, the Hive dataset reads back as
one table in DuckDB and pandas, divisions are known only where frame times rise, a file damaged
before its tail fails the job with its name, and a cut tail is used up to its last frame with a
warning. No test touches the network beyond the cluster's own loopback connections."""
import os
import re
import warnings

import pytest

import tamsio_api
from cli_programs import run_tamsio

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")
from tamsio_api import dataset  # noqa: E402

HEADER = tamsio_api.RecordIndex.RECORD_HEADER_SIZE
KEY = ["recording", "frame_index", "point_index"]


@pytest.fixture(scope="module")
def cluster():
    """Two worker processes on 127.0.0.1, current for every test of this file."""
    with dataset.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        yield client


def record(path, frames):
    """`frames`: (frame index, seconds) of each frame; every other frame has its centre dropped."""
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for k, (index, seconds) in enumerate(frames):
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=123,
                                                        frame_index=index, elevations=3, azimuths=5,
                                                        drop_center=k % 2 == 0))
    return path


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Recording "alpha" (one file, frames 0 to 5), "bravo" (split in two files, frames 100 to 106),
    both later than "charlie" (frames 7 to 9 whose time goes back at the last)."""
    folder = tmp_path_factory.mktemp("recordings")
    record(folder / "alpha.tmso", [(i, 1_700_000_000 + i) for i in range(6)])
    record(folder / "bravo.000.tmso", [(100 + i, 1_700_000_100 + i) for i in range(4)])
    record(folder / "bravo.001.tmso", [(104 + i, 1_700_000_104 + i) for i in range(3)])
    record(folder / "charlie.tmso", [(7, 1_600_000_000), (8, 1_600_000_001), (9, 1_599_000_000)])
    return folder


def serial_export(folder, out):
    """The rows of `tamsio export --format parquet` of each file, with the recording each belongs to."""
    tables = []
    for path in sorted(folder.glob("*.tmso")):
        run_tamsio("export", path, "--format", "parquet", "--out", out, "--quiet", check=True)
        table = pq.read_table(out / f"{path.stem}.parquet").to_pandas()
        table.insert(0, "recording", dataset.recording_name(path))
        tables.append(table)
    return pd.concat(tables)


def same_rows(a, b):
    a = a.astype({"recording": str}).sort_values(KEY).reset_index(drop=True)
    b = b.astype({"recording": str}).sort_values(KEY).reset_index(drop=True)
    assert list(a.columns) == list(b.columns)
    pd.testing.assert_frame_equal(a, b, check_dtype=True)


def test_rows_equal_the_serial_parquet_export(cluster, folder, tmp_path):
    frames = dataset.read_frames(folder)
    assert frames.npartitions == 4  # one per file: the split recording's two files are two partitions
    fields = [name for name, _ in tamsio_api.parquet_frames.FIELDS]
    assert list(frames.columns) == ["recording", "frame_index", "timestamp"] + fields
    rows = frames.compute()
    assert sorted(rows["recording"].unique()) == ["alpha", "bravo", "charlie"]
    # The index is each point's frame time in exact nanoseconds.
    assert (rows.index.to_numpy() == rows["timestamp"].astype("int64").to_numpy()).all()
    assert 1_700_000_003_000_000_123 in set(rows.index)
    same_rows(rows.reset_index(drop=True), serial_export(folder, tmp_path))


@pytest.mark.parametrize("frames_per_partition, partitions", [(None, 4), (2, 9), (3, 6), (100, 4)])
def test_partitions_per_n_frames_hold_the_same_rows(cluster, folder, frames_per_partition, partitions):
    whole = dataset.read_frames(folder, valid_only=False).compute()
    parts = dataset.read_frames(folder, frames_per_partition=frames_per_partition, valid_only=False)
    assert parts.npartitions == partitions
    same_rows(parts.compute().reset_index(drop=True), whole.reset_index(drop=True))
    assert len(whole) == 16 * 15  # every point of every frame


def test_divisions_are_known_where_frame_times_rise(cluster, folder, tmp_path):
    rising = dataset.read_frames([folder / "bravo.000.tmso", folder / "bravo.001.tmso", folder / "alpha.tmso"],
                                 frames_per_partition=2)
    assert rising.known_divisions
    # Partitions go by recording name: alpha's frames (seconds 0 to 5) before bravo's (100 to 106).
    ns = [1_700_000_000_000_000_123 + s * 1_000_000_000 for s in (0, 2, 4, 100, 102, 104, 106)]
    assert rising.divisions == tuple(ns) + (ns[-1],)
    assert rising.loc[ns[4]:ns[4]].compute()["frame_index"].unique().tolist() == [102]
    # charlie's last frame goes back in time; charlie before alpha would also break the order.
    assert not dataset.read_frames(folder / "charlie.tmso").known_divisions
    assert not dataset.read_frames(folder).known_divisions


def test_the_hive_dataset_reads_as_one_table(cluster, folder, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    out = tmp_path / "dataset"
    summary = dataset.to_parquet_dataset(folder, out)
    names = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file())
    assert names == ["recording=alpha/part-0000.parquet", "recording=bravo/part-0000.parquet",
                     "recording=bravo/part-0001.parquet", "recording=charlie/part-0000.parquet"]
    rows = dataset.read_frames(folder).compute()
    assert summary["frames"] == 16 and summary["points"] == len(rows)
    query = (f"SELECT recording, count(*) AS n FROM read_parquet('{out}/**/*.parquet', hive_partitioning = true) "
             "GROUP BY recording ORDER BY recording")
    counts = duckdb.sql(query).fetchall()
    assert counts == [(name, int(n)) for name, n in rows["recording"].astype(str).value_counts().sort_index().items()]
    # pandas reads the folder as one table, the recording from the folder names.
    back = pd.read_parquet(out)
    same_rows(back[list(rows.columns)], rows.reset_index(drop=True))
    # Each file is an export file: one row group per frame, the kit's version in its metadata.
    part = pq.ParquetFile(out / "recording=bravo" / "part-0001.parquet")
    assert part.num_row_groups == 3
    assert part.schema_arrow.metadata[b"tamsio_api_version"] == tamsio_api.__version__.encode()
    with pytest.raises(FileExistsError, match="is not an empty folder"):
        dataset.to_parquet_dataset(folder, out)


def damaged_copy(folder, tmp_path, cut=0):
    """alpha.tmso with record 2's message overwritten (its length kept), its last `cut` bytes cut off."""
    source = folder / "alpha.tmso"
    records = tamsio_api.RecordIndex(str(source)).records
    start, size = int(records["offset"][2]) + HEADER, int(records["data_size"][2])
    data = source.read_bytes()
    data = data[:start] + b"\xff" * size + data[start + size:]
    path = tmp_path / "damaged.tmso"
    path.write_bytes(data[:len(data) - cut])
    return path


def test_a_file_damaged_before_its_tail_fails_the_job_with_its_name(cluster, folder, tmp_path):
    for cut in (0, 7):
        damaged = damaged_copy(folder, tmp_path, cut)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", dataset.DatasetWarning)
            frames = dataset.read_frames([folder / "charlie.tmso", damaged])
        with pytest.raises(OSError, match=f"^{damaged}: damaged: frame record 2: "):
            frames.compute()
        out = tmp_path / "out"
        with warnings.catch_warnings(), pytest.raises(OSError, match=f"^{damaged}: damaged: frame record 2: "):
            warnings.simplefilter("ignore", dataset.DatasetWarning)
            dataset.to_parquet_dataset([folder / "charlie.tmso", damaged], out)
        assert not out.exists()  # nothing left behind


@pytest.mark.parametrize("cut", [7, HEADER + 3])
def test_a_cut_tail_is_used_up_to_its_last_frame_with_a_warning(cluster, folder, tmp_path, cut):
    """Cut inside the last record's payload, or inside its header (the payload gone and 3 header bytes left)."""
    source = folder / "alpha.tmso"
    records = tamsio_api.RecordIndex(str(source)).records
    data = source.read_bytes()
    end = len(data) - 7 if cut == 7 else int(records["offset"][5]) + 3
    path = tmp_path / "cut.tmso"
    path.write_bytes(data[:end])
    with pytest.warns(dataset.DatasetWarning, match=f"^{path}: cut short after 5 complete records "):
        frames = dataset.read_frames(path, frames_per_partition=2)
    assert sorted(frames.compute()["frame_index"].unique()) == [0, 1, 2, 3, 4]
    with pytest.warns(dataset.DatasetWarning, match=f"^{path}: cut short"):
        summary = dataset.to_parquet_dataset(path, tmp_path / "out")
    assert summary["frames"] == 5


def test_a_length_that_hides_the_records_after_it_fails_the_job(cluster, folder, tmp_path):
    """A middle record whose length runs past the end of the file, while its message ends before
    that with records after it, is damage: taken for a cut tail, it would drop the frames after it."""
    source = folder / "alpha.tmso"
    records = tamsio_api.RecordIndex(str(source)).records
    data = source.read_bytes()
    at = int(records["offset"][2]) + 20  # the record's length field
    path = tmp_path / "hiding.tmso"
    longer = len(data) - int(records["offset"][2]) - 26 + 100  # past the end of the file
    path.write_bytes(data[:at] + longer.to_bytes(4, "little") + data[at + 4:])
    text = f"^{path}: damaged: frame record 2 at byte {int(records['offset'][2])}: its length says {longer} "
    with pytest.raises(OSError, match=text):
        dataset.read_frames(path)
    with pytest.raises(OSError, match=text):
        dataset.to_parquet_dataset(path, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_a_cut_tail_after_records_that_are_not_frames_is_still_a_cut_tail(cluster, folder, tmp_path):
    """The last frame, then a record whose header says PointGroup (no frame), then the cut record."""
    source = folder / "alpha.tmso"
    records = tamsio_api.RecordIndex(str(source)).records
    data = source.read_bytes()
    last = data[int(records["offset"][5]):]
    not_a_frame = last[:24] + (1).to_bytes(2, "little") + last[26:]
    path = tmp_path / "cut.tmso"
    path.write_bytes(data + not_a_frame + last[:-7])
    for frames_per_partition in (None, 2):
        with pytest.warns(dataset.DatasetWarning, match=f"^{path}: cut short after 7 complete records "):
            frames = dataset.read_frames(path, frames_per_partition=frames_per_partition)
        assert sorted(frames.compute()["frame_index"].unique()) == [0, 1, 2, 3, 4, 5]
    with pytest.warns(dataset.DatasetWarning, match=f"^{path}: cut short"):
        assert dataset.to_parquet_dataset(path, tmp_path / "out")["frames"] == 6


def test_a_frame_whose_time_is_not_its_records_is_damage(cluster, folder, tmp_path):
    """Divisions come from the record headers: a frame whose own time differs would fall outside them
    (here frame 0 at second 0, its record at second 0.5). Reading the frame finds the damage, with or
    without known divisions."""
    source = folder / "alpha.tmso"
    at = int(tamsio_api.RecordIndex(str(source)).records["offset"][0])
    data = bytearray(source.read_bytes())
    data[at + 8:at + 12] = (500_000_123).to_bytes(4, "little")  # record 0 says 0.5 s; its frame says 0 s
    path = tmp_path / "retimed.tmso"
    path.write_bytes(bytes(data))
    frames = dataset.read_frames(path, frames_per_partition=2)
    assert frames.known_divisions
    text = (f"^{path}: damaged: frame record 0: .*frame record 0 at byte 36: record time 1700000000.500000123 s "
            "is not its frame's time 1700000000.000000123 s")
    with pytest.raises(OSError, match=text):
        frames.compute()
    assert not dataset.read_frames([path, folder / "charlie.tmso"]).known_divisions
    with pytest.raises(OSError, match=text):
        dataset.read_frames([path, folder / "charlie.tmso"]).compute()


def test_the_local_cluster_listens_on_loopback_and_keeps_freed_memory(monkeypatch):
    """Its workers start without Dask's MALLOC_TRIM_THRESHOLD_ (which has glibc map every frame's
    memory afresh) and without the stack sampler; everything listens on 127.0.0.1."""
    monkeypatch.delenv("MALLOC_TRIM_THRESHOLD_", raising=False)  # left by another test's plain LocalCluster
    with dataset.local_cluster(1) as cluster, distributed.Client(cluster) as client:
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        seen = client.run(lambda dask_worker: (os.environ.get("MALLOC_TRIM_THRESHOLD_"), dask_worker.address,
                                               "profile" in dask_worker.periodic_callbacks, dask_worker.state.nthreads))
    assert [(env, address.startswith("tcp://127.0.0.1:"), profiling, threads)
            for env, address, profiling, threads in seen.values()] == [(None, True, False, 1)]


def test_bad_inputs_are_refused_before_anything_runs(folder, tmp_path):
    other = tmp_path / "elsewhere"
    other.mkdir()
    (other / "alpha.tmso").write_bytes((folder / "alpha.tmso").read_bytes())
    (tmp_path / "not_a_log.tmso").write_bytes(b"hello")
    (tmp_path / "linked").symlink_to(folder)
    cases = [
        ([tmp_path / "missing.tmso"], FileNotFoundError, "missing.tmso: no such file"),
        ([folder / "alpha.tmso", other / "alpha.tmso"], ValueError, "recording 'alpha' is in more than one folder"),
        ([tmp_path / "not_a_log.tmso"], OSError, "not_a_log.tmso: damaged: not a Tamsio data log"),
        ([tmp_path / "empty"], ValueError, "no data log files given"),
        # One file named twice, however the path is spelt: its frames would count twice.
        ([folder, tmp_path / "linked" / "alpha.tmso"], ValueError,
         f"linked/alpha.tmso: given twice \\(as {re.escape(str(folder))}"),
        ([folder / "charlie.tmso", os.path.relpath(folder / "charlie.tmso")], ValueError, "charlie.tmso: given twice"),
        ([folder / "alpha.tmso", folder / "alpha.tmso"], ValueError, "alpha.tmso: given twice$"),
    ]
    (tmp_path / "empty").mkdir()
    for paths, error, text in cases:
        with pytest.raises(error, match=text):
            dataset.read_frames(paths)
    for bad in (0, -1, 1.5, True):
        with pytest.raises(ValueError, match="frames_per_partition"):
            dataset.read_frames(folder, frames_per_partition=bad)


def test_the_default_scheduler_is_local_processes(folder, tmp_path):
    """Without a Client, to_parquet_dataset runs on dask's local process pool."""
    script = ("import sys\nimport dask.base\nfrom tamsio_api import dataset\n"
              "used = []\nprocesses = dask.base.named_schedulers['processes']\n"
              "def counted(*args, **kwargs):\n"
              "    used.append(1)\n"
              "    return processes(*args, **kwargs)\n"
              "dask.base.named_schedulers['processes'] = counted\n"
              "print(dataset.to_parquet_dataset(sys.argv[1], sys.argv[2])['frames'], used)\n")
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", script, str(folder), str(tmp_path / "out")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["16", "[1]"]
