"""How the `tamsio` command fails: one line on standard error and status 2 for
nonsense values, out-of-range times, full or refusing disks and damaged input,
never a traceback, and no output file left behind by a failed export or view.
Full disks are injected in-process (a write that raises ENOSPC); no test here
touches the network (a client configuration names 239.255.88.1:48801 on 127.0.0.1).
"""
import errno
import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import tamsio_api
import tamsio_api.export.pcd
from tamsio_api.export.csv import CsvFile
from tamsio_api.outputs import Writer
from tamsio_api.recording import Recording
from tamsio_cli import cli, source
from cli_programs import run_tamsio

tamsio = functools.partial(run_tamsio, timeout=30)

RECORD_HEADER_SIZE = tamsio_api.RecordIndex.RECORD_HEADER_SIZE


def one_line_failure(stderr, command, text):
    lines = stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tamsio {command}: ") and text in lines[0], stderr
    return lines[0]


def write_recording(path, frames=5, first_second=1_700_000_000):
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i in range(frames):
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=first_second + i, frame_index=i,
                                                        elevations=2, azimuths=4))
    return path


@pytest.fixture
def recording(tmp_path):
    """Five small frames, indices 0 to 4, in a folder of their own."""
    folder = tmp_path / "in"
    folder.mkdir()
    return write_recording(folder / "run.tmso")


@pytest.fixture
def out(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


# ---- values that make no sense ---------------------------------------------------------------


@pytest.mark.parametrize("args,text", [
    (["listen", "--seconds", "-1"], "--seconds -1: not a number of seconds above 0"),
    (["listen", "--seconds", "0"], "--seconds 0: not a number of seconds above 0"),
    (["listen", "--seconds", "nan"], "--seconds nan: not a number of seconds above 0"),
    (["listen", "--seconds", "inf"], "--seconds inf: not a number of seconds above 0"),
    (["listen", "--frames", "-5"], "--frames -5: not a count (1 to 4294967295)"),
    (["listen", "--port", "x"], "--port x: not an integer"),
    (["capture", "{out}/x.pcap", "--port", "0"], "--port 0: not a port number (1 to 65535)"),
    (["capture", "{out}/x.pcap", "--idle", "-2"], "--idle -2: not a number of seconds above 0"),
    (["record", "{out}/x.tmso", "--config", "{config}", "--port", "0", "--seconds", "0.5"],
     "--port 0: not a port number (1 to 65535)"),
    (["record", "{out}/x.tmso", "--max-frames", "99999999999"], "--max-frames 99999999999: not a count"),
    (["record", "{out}/x.tmso", "--size-per-file", "0"], "--size-per-file 0: not a count"),
    (["view", "live", "--out", "{out}/x.png", "--timeout", "nan"], "--timeout nan: not a number of seconds"),
    (["view", "live", "--out", "{out}/x.png", "--frame", "-1"], "--frame -1: not a frame index"),
    (["view", "{rec}", "--out", "{out}/x.png", "--size", "99999999999x200"],
     "--size 99999999999x200: expected WIDTHxHEIGHT in pixels, each from 100 to 10000"),
    (["view", "{rec}", "--out", "{out}/x.png", "--size", "60000x60000"], "each from 100 to 10000"),
    (["export", "{rec}", "--format", "csv", "--out", "{out}", "--first", "4", "--last", "2"],
     "--first 4 is after --last 2"),
    (["info"], "the following arguments are required: FILE"),
])
def test_nonsense_values_are_refused_on_one_line(recording, out, tmp_path, args, text):
    config = tmp_path / "client.json"
    c = tamsio_api.NimbarConfig()
    c.set_bind_addr("239.255.88.1:48801")
    c.set_group_addr("239.255.88.1")
    c.set_interface_addr("127.0.0.1")
    c.to_json(str(config))
    r = tamsio(*[a.format(out=out, rec=recording, config=config) for a in args])
    assert r.returncode == 2, r.stderr
    one_line_failure(r.stderr, args[0], text)
    assert list(out.iterdir()) == [] and r.stdout == ""


# ---- input paths that are no data log file to read -------------------------------------------------


def hostile_input(kind, recording, tmp_path):
    """An input path of the `kind` named, and the text its failure gives."""
    if kind == "fifo":  # opening it would wait for a writer that never comes
        path = tmp_path / "fifo.tmso"
        os.mkfifo(path)
        return path, "not a regular file (a FIFO, socket or device), not a data log file"
    if kind == "folder":
        path = tmp_path / "folder.tmso"
        path.mkdir()
        return path, "a folder, not a data log file"
    if kind == "symlink loop":
        path, other = tmp_path / "a.tmso", tmp_path / "b.tmso"
        path.symlink_to(other)
        other.symlink_to(path)
        return path, "Too many levels of symbolic links"
    path = tmp_path / os.fsdecode(b"run\xff.tmso")  # not UTF-8
    shutil.copy(recording, path)
    return path, "the file name is not UTF-8; rename or link it to a UTF-8 name"


@pytest.mark.parametrize("kind", ["fifo", "folder", "symlink loop", "not UTF-8"])
@pytest.mark.parametrize("command", [["info"], ["export", "--format", "csv", "--out", "{out}"],
                                     ["slice", "{out}/part.tmso"], ["view", "--out", "{out}/x.png"],
                                     ["serve", "--ws-port", "49790"], ["viz", "--save", "{out}/x.rrd"]],
                         ids=lambda c: c[0])
def test_an_input_that_is_no_file_to_read_fails_at_once(recording, out, tmp_path, kind, command):
    path, text = hostile_input(kind, recording, tmp_path)
    r = tamsio(command[0], path, *[a.format(out=out) for a in command[1:]])
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, command[0], f"{path.parent}/{path.name[:3]}")
    one_line_failure(r.stderr, command[0], f".tmso: {text}")
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("kind,text", [
    ("fifo", "not a regular file (a FIFO, socket or device), not a configuration file"),
    ("folder", "a folder, not a configuration file"),
    ("symlink loop", "Too many levels of symbolic links"),
    ("missing", "no such configuration file"),
])
@pytest.mark.parametrize("command", [["listen"], ["record", "{out}/x.tmso"]], ids=lambda c: c[0])
def test_a_configuration_that_is_no_file_to_read_is_named_for_what_it_is(out, tmp_path, command, kind, text):
    path = tmp_path / "client.json"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "symlink loop":
        path.symlink_to(tmp_path / "other.json")
        (tmp_path / "other.json").symlink_to(path)
    r = tamsio(*[a.format(out=out) for a in command], "--config", path, "--seconds", 1)
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, command[0], f"{path}: {text}")
    assert list(out.iterdir()) == []


# ---- times beyond the platform's calendar ------------------------------------------------------


def test_info_of_times_beyond_the_calendar(tmp_path):
    path = write_recording(tmp_path / "far.tmso", frames=2, first_second=2**62)
    r = tamsio("info", path)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert f"time            {2**62}.000 s since 1970-01-01 to" in r.stdout
    info = json.loads(tamsio("info", path, "--json").stdout)
    assert info["frames"] == 2 and info["first_timestamp"] == pytest.approx(2**62)


# ---- full and refusing disks, damaged input -----------------------------------------------------


def disk_full(*_args, **_kwargs):
    raise OSError(errno.ENOSPC, "No space left on device")


def fail_on_call(n, real, error=disk_full):
    """`real`, except that its n-th call (from 1) fails through `error`."""
    calls = [0]

    def call(*args, **kwargs):
        calls[0] += 1
        if calls[0] == n:
            error()
        return real(*args, **kwargs)
    return call


def damage_record(path, position):
    """Overwrites the message of record `position`, leaving every record's length whole."""
    record = tamsio_api.RecordIndex(str(path)).records[position]
    data = bytearray(path.read_bytes())
    start = int(record["offset"]) + RECORD_HEADER_SIZE
    data[start:start + int(record["data_size"])] = b"\xff" * int(record["data_size"])
    path.write_bytes(bytes(data))
    return path


def run_in_process(capsys, *args):
    status = cli.main([str(a) for a in args])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize("fmt,per_frame", [("pcd", True), ("csv", False), ("csv", True)])
def test_a_full_disk_ends_the_export_and_removes_its_files(recording, out, capsys, monkeypatch, fmt, per_frame):
    """The third frame's write fails: the message names the output being written, and no output of
    the run is left, not even the frames written before it; a file replaced with --force stays."""
    if fmt == "pcd":
        monkeypatch.setattr(tamsio_api.export.pcd, "write", fail_on_call(3, tamsio_api.export.pcd.write))
        failed = out / f"run_000002.{fmt}"
        kept = out / f"run_000000.{fmt}"
    else:
        monkeypatch.setattr(CsvFile, "add", fail_on_call(3, CsvFile.add))
        failed = out / ("run_000002.csv" if per_frame else "run.csv")
        kept = out / ("run_000000.csv" if per_frame else "run.csv")
    kept.write_text("an earlier export\n")
    status, stdout, stderr = run_in_process(capsys, "export", recording, "--format", fmt, "--out", out, "--quiet",
                                            "--force", *(["--per-frame"] if per_frame else []))
    assert status == 2 and stdout == ""
    one_line_failure(stderr, "export", f"{failed}: No space left on device")
    assert list(out.iterdir()) == [kept] and kept.read_text() == "an earlier export\n"


def test_a_full_disk_while_renaming_removes_the_renamed_files(recording, out, capsys, monkeypatch):
    monkeypatch.setattr(Writer, "close", fail_on_call(2, Writer.close))
    status, _, stderr = run_in_process(capsys, "export", recording, "--format", "pcd", "--out", out, "--quiet")
    assert status == 2
    one_line_failure(stderr, "export", f"{out / 'run_000001.pcd'}: No space left on device")
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("per_frame", [False, True])
def test_damaged_input_ends_the_export_and_removes_its_files(recording, out, per_frame):
    """Record 3 cannot be read: frames 0 to 2 were already exported, and are removed."""
    damage_record(recording, 3)
    r = tamsio("export", recording, "--format", "csv", "--out", out, "--quiet", *(["--per-frame"] if per_frame else []))
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, "export", f"{recording}: damaged: frame record 3")
    assert list(out.iterdir()) == []


def test_a_full_disk_ends_the_recording_and_keeps_what_it_recorded(out, capsys, monkeypatch):
    """The recorder fails on the fourth frame: the message names the file it was writing, and the
    three frames recorded before it play back."""
    class Sensor:
        def __init__(self):
            self.index = 0
            self.stopped = False

        def is_running(self):
            return not self.stopped

        def receive_frame(self, _timeout):
            self.index += 1
            return tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + self.index,
                                                frame_index=self.index, elevations=2, azimuths=4)

        def stop(self):
            self.stopped = True

    real = tamsio_api.TamsioRecorder

    class FillingRecorder:
        def __init__(self, *args, **kwargs):
            self.recorder = real(*args, **kwargs)
            self.record_frame = fail_on_call(4, self.recorder.record_frame)

        def __getattr__(self, name):
            return getattr(self.recorder, name)

    sensor = Sensor()
    monkeypatch.setattr(source, "make_client", lambda args: sensor)
    monkeypatch.setattr(tamsio_api, "TamsioRecorder", FillingRecorder)
    status, _, stderr = run_in_process(capsys, "record", out / "run.tmso", "--frames", 10)
    assert status == 2 and sensor.stopped
    one_line_failure(stderr, "record", f"{out / 'run.tmso'}: No space left on device "
                                       "(the frames recorded before it are kept)")
    monkeypatch.undo()
    p = tamsio_api.TamsioPlayback(filter_points=False)
    p.open(str(out / "run.tmso"))
    assert [f.frame_index for f in p] == [1, 2, 3]


def refused(*_args, **_kwargs):
    raise PermissionError(errno.EACCES, "Permission denied")


@pytest.mark.parametrize("target", ["frame.png", "new/deeper/frame.png"])
@pytest.mark.parametrize("error", [disk_full, refused], ids=["full", "read-only"])
def test_a_picture_that_cannot_be_written_leaves_nothing(recording, out, capsys, monkeypatch, error, target):
    """Not even the folders made for it."""
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    monkeypatch.setattr(Figure, "savefig", lambda *a, **k: error())
    status, stdout, stderr = run_in_process(capsys, "view", recording, "--out", out / target, "--size", "200x100")
    assert status == 2 and stdout == ""
    line = one_line_failure(stderr, "view", f"{out / target}: ")
    assert line.endswith(("No space left on device", "Permission denied"))
    assert list(out.iterdir()) == []


def test_a_picture_goes_into_folders_made_for_it_as_exports_do(recording, out):
    pytest.importorskip("matplotlib")
    for command, made in [(["view", recording, "--out", out / "a" / "b" / "frame.png"],
                           out / "a" / "b" / "frame.png"),
                          (["export", recording, "--format", "csv", "--out", out / "c" / "d", "--quiet"],
                           out / "c" / "d" / "run.csv")]:
        r = tamsio(*command)
        assert r.returncode == 0 and r.stderr == "", r.stderr
        assert made.is_file()
    (out / "file").write_text("")
    r = tamsio("view", recording, "--out", out / "file" / "frame.png")
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, "view", f"--out {out / 'file' / 'frame.png'}: {out / 'file'} is not a folder")


def test_an_export_onto_its_own_input_is_refused_even_with_force(recording, out):
    path = out / "run.csv"
    shutil.copy(recording, path)
    r = tamsio("export", path, "--format", "csv", "--out", out, "--force", "--quiet")
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, "export", f"{path}: the input file itself; export to another folder")
    assert path.read_bytes() == recording.read_bytes() and list(out.iterdir()) == [path]


def test_a_writer_that_takes_only_utf8_names_fails_on_one_line(recording, out):
    folder = out / os.fsdecode(b"dir\xff")
    r = tamsio("export", recording, "--format", "parquet", "--out", folder, "--quiet")
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, "export", "run.parquet: a name that is not UTF-8, which this format's writer cannot take")
    assert list(out.iterdir()) == []


# ---- Ctrl+C and SIGTERM ---------------------------------------------------------------------------


def signal_self(signum):
    return lambda: signal.raise_signal(signum)


@pytest.mark.parametrize("signum,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("fmt,per_frame", [("pcd", True), ("csv", False)])
def test_a_signal_mid_export_removes_its_files(recording, out, capsys, monkeypatch, signum, status, fmt, per_frame):
    """The signal comes while the third frame is written: the command ends with the signal's status,
    nothing on standard error, no output or part-file left, and SIGTERM's handler as it was before."""
    if fmt == "pcd":
        monkeypatch.setattr(tamsio_api.export.pcd, "write",
                            fail_on_call(3, tamsio_api.export.pcd.write, signal_self(signum)))
    else:
        monkeypatch.setattr(CsvFile, "add", fail_on_call(3, CsvFile.add, signal_self(signum)))
    def not_taken(*_args):
        raise AssertionError("the command did not take SIGTERM")

    before = signal.signal(signal.SIGTERM, not_taken)
    try:
        status_got, stdout, stderr = run_in_process(capsys, "export", recording, "--format", fmt, "--out",
                                                    out / "sub", "--quiet", *(["--per-frame"] if per_frame else []))
        assert signal.getsignal(signal.SIGTERM) is not_taken
    finally:
        signal.signal(signal.SIGTERM, before)
    assert (status_got, stdout, stderr) == (status, "", "")
    assert list(out.iterdir()) == []


def test_a_signal_while_the_local_cluster_starts_closes_it(recording, out, capsys, monkeypatch):
    """Ctrl+C while the workers start is held until the cluster is made, then ends the command and
    closes it (a cluster left half made fails at exit with a traceback)."""
    pytest.importorskip("distributed")
    import distributed
    import tamsio_api.cluster

    closed = []

    class Closing:
        def __init__(self, name):
            self.name = name

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            closed.append(self.name)

    def cluster(*args, **kwargs):
        signal.raise_signal(signal.SIGINT)
        return Closing("cluster")

    monkeypatch.setattr(tamsio_api.cluster, "local_cluster", cluster)
    monkeypatch.setattr(distributed, "Client", lambda cluster: Closing("client"))
    status, stdout, stderr = run_in_process(capsys, "export", recording, "--format", "parquet", "--workers", 2,
                                            "--out", out, "--quiet")
    assert (status, stdout, stderr) == (130, "", "")
    assert closed == ["client", "cluster"] and list(out.iterdir()) == []


# ---- outputs that must not be replaced ------------------------------------------------------------


@pytest.mark.parametrize("command,target", [
    (["slice", "{rec}", "{target}", "--force"], "part.tmso"),
    (["export", "{rec}", "--format", "csv", "--out", "{out}", "--force", "--quiet"], "run.csv"),
    (["view", "{rec}", "--out", "{target}", "--size", "200x100"], "frame.png"),
    (["viz", "{rec}", "--save", "{target}", "--force", "--rate", "0"], "run.rrd"),
], ids=lambda v: v[0] if isinstance(v, list) else None)
def test_a_fifo_under_the_output_name_is_never_replaced(recording, out, command, target):
    if command[0] in ("view", "viz"):
        pytest.importorskip("matplotlib" if command[0] == "view" else "rerun")
    fifo = out / target
    os.mkfifo(fifo)
    r = tamsio(*[a.format(rec=recording, out=out, target=fifo) for a in command])
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, command[0], f"{fifo}: not a regular file (a FIFO, socket or device), which is "
                                           "never replaced")
    assert list(out.iterdir()) == [fifo] and fifo.is_fifo()


@pytest.mark.parametrize("command,name,text", [
    (["view", "{path}", "--out", "{path}"], "run.png", "--out {path}: the input file itself"),
    (["viz", "{path}", "--save", "{path}", "--force", "--rate", "0"], "run.rrd", "--save {path}: the input file itself"),
    (["viz", "{rec}", "--save", "/proc/run.rrd", "--rate", "0"], "unused", "--save /proc/run.rrd: No such file or directory"),
], ids=["view onto its input", "viz onto its input", "viz where no file can be made"])
def test_a_picture_or_rerun_recording_that_cannot_be_written_fails_on_one_line(recording, out, command, name, text):
    pytest.importorskip("matplotlib" if command[0] == "view" else "rerun")
    path = out / name
    shutil.copy(recording, path)
    r = tamsio(*[a.format(rec=recording, path=path) for a in command])
    assert r.returncode == 2 and r.stdout == ""
    one_line_failure(r.stderr, command[0], f"tamsio {command[0]}: {text.format(path=path)}")
    assert path.read_bytes() == recording.read_bytes() and list(out.iterdir()) == [path]


@pytest.mark.parametrize("command", [["info", "--json"], ["export", "--format", "csv", "--out", "{out}", "--quiet"]])
def test_a_file_still_being_recorded_is_read_as_it_was_when_opened(recording, out, capsys, monkeypatch, command):
    """A recorder appends five more records once the command has opened the file: the command reads
    the five it found, and its counts agree."""
    real = Recording.__init__
    more = recording.read_bytes()[tamsio_api.RecordIndex.FIRST_RECORD_OFFSET:]

    def opened_then_appended(self, path, *args, **kwargs):
        real(self, path, *args, **kwargs)
        with open(path, "ab") as f:
            f.write(more)
    monkeypatch.setattr(Recording, "__init__", opened_then_appended)
    status, stdout, stderr = run_in_process(capsys, command[0], recording, *[a.format(out=out) for a in command[1:]])
    assert status == 0 and stderr == "", stderr
    if command[0] == "info":
        info = json.loads(stdout)
        assert (info["frames"], info["frames_readable"], info["points"]) == (5, 5, 40)
    else:
        assert stdout.startswith("exported 5 frames, 40 points")


# ---- Ctrl+C as the command starts --------------------------------------------------------------


# What the installed `tamsio` program runs (pip's wrapper), saying when main() sets out to import the
# command line and which of the slow imports (the kit, NumPy, the commands) were made before: none,
# so that main() holds every moment in which a Ctrl+C can come.
STARTING = """
import sys

class SayWhenMainStarts:
    def find_spec(self, name, path, target=None):
        if name == "tamsio_cli.arguments":
            sys.meta_path.remove(self)
            print("main", *sorted({{"numpy", "tamsio_api", "tamsio_cli.commands"}} & set(sys.modules)), flush=True)

sys.meta_path.insert(0, SayWhenMainStarts())
from tamsio_cli.cli import main
sys.exit(main({args!r}))
"""


@pytest.mark.parametrize("delay", [0, 0.05, 0.2])
@pytest.mark.parametrize("command", [["info", "{rec}"], ["export", "{rec}", "--format", "csv", "--out", "{out}"],
                                     ["view", "{rec}", "--out", "{out}/frame.png", "--size", "200x100"]],
                         ids=lambda c: c[0])
def test_ctrl_c_while_a_command_starts_ends_it_without_a_traceback(recording, out, command, delay):
    """As Ctrl+C ends it later: status 130 and nothing left behind, or the command's own end when it
    was over first; never a KeyboardInterrupt traceback. Delays from when main() starts importing what
    the command needs."""
    args = [a.format(rec=recording, out=out) for a in command]
    p = subprocess.Popen([sys.executable, "-c", STARTING.format(args=args)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    assert p.stdout.readline() == "main\n"
    time.sleep(delay)
    p.send_signal(signal.SIGINT)
    stdout, stderr = p.communicate(timeout=60)
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    # -SIGINT: the command was over and the interpreter was ending when the signal came.
    assert p.returncode in (0, 130, -signal.SIGINT), stderr
    if p.returncode == 130:
        assert stdout == "" and stderr == "" and list(out.iterdir()) == []
