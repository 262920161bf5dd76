"""What `tamsio capture` / `tamsio replay` (and tamsio-pcap, the program they run) do with the files
they are given: the outputs capture refuses or replaces, the folders it creates, the datagrams replay
sends before a damaged record, and the ports both refuse.

Network: group 239.255.64.1 port 46401 (capture, which never receives anything here) and
239.255.64.2 port 46402 (replay), joined and sent on 127.0.0.1.
"""
import os
import shutil
import socket
import stat
import struct
import subprocess

import pytest

from cli_programs import BIN, TAMSIO

PCAP = str(BIN / "tamsio-pcap") if (BIN / "tamsio-pcap").exists() else shutil.which("tamsio-pcap")

pytestmark = pytest.mark.skipif(PCAP is None, reason="tamsio-pcap is not installed (pip install .)")

CAPTURE_SOURCE = ["--group", "239.255.64.1", "--port", "46401", "--interface", "127.0.0.1"]
REPLAY_TARGET = ["--group", "239.255.64.2", "--port", "46402"]
PCAP_HEADER_SIZE = 24

# Each face of the program: `tamsio COMMAND` and `tamsio-pcap COMMAND`, and how its lines begin.
FACES = {"tamsio": (TAMSIO, "tamsio {}: "), "tamsio-pcap": ([PCAP], "tamsio-pcap: ")}


def run(face, command, *args, timeout=30):
    program, prefix = FACES[face]
    r = subprocess.run(program + [command, *map(str, args)], capture_output=True, text=True, timeout=timeout)
    return r, prefix.format(command)


def one_line_failure(r, prefix, text):
    lines = r.stderr.splitlines()
    assert r.returncode == 2, r.stderr
    assert len(lines) == 1 and lines[0].startswith(prefix) and text in lines[0], r.stderr
    return lines[0]


def what_is_at(path):
    """What a path holds, without following a link: its kind, and its content or link target."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return "link", os.readlink(path)
    if stat.S_ISREG(st.st_mode):
        return "file", path.read_bytes()
    return stat.S_IFMT(st.st_mode), st.st_rdev, st.st_ino


# ---- capture's output --------------------------------------------------------------------------


def hostile_output(kind, folder):
    """An output path of the `kind` named, and the text its refusal gives."""
    path = folder / "out.pcap"
    never = "not a regular file (a FIFO, socket or device), which is never replaced"
    if kind == "fifo":
        os.mkfifo(path)
        return path, never
    if kind == "device":
        # A character device as /dev/null is one (1, 3): even written, it would lose nothing.
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("creating a device node needs root")
        return path, never
    if kind == "socket":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(str(path))
        s.close()
        return path, never
    if kind == "link to /dev/null":
        path.symlink_to("/dev/null")
        return path, "a symbolic link, which is never replaced"
    if kind == "link to a file":
        (folder / "target.pcap").write_bytes(b"an earlier capture")
        path.symlink_to("target.pcap")
        return path, "a symbolic link, which is never replaced"
    if kind == "dangling link":
        path.symlink_to("nowhere.pcap")
        return path, "a symbolic link, which is never replaced"
    if kind == "folder":
        path.mkdir()
        return path, "a folder, not a file"
    path.write_bytes(b"an earlier capture")
    return path, "already exists (--force replaces it)"


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("kind,force", [
    ("fifo", True), ("device", True), ("socket", True), ("link to /dev/null", True), ("link to a file", True),
    ("dangling link", False), ("folder", True), ("file", False)])
def test_capture_refuses_an_output_it_must_not_replace(tmp_path, face, kind, force):
    """Refused before anything is made or joined: one line, status 2, the path as it was, no part-file.
    A device, FIFO, socket, link or folder is refused even with --force."""
    path, text = hostile_output(kind, tmp_path)
    before = what_is_at(path)
    r, prefix = run(face, "capture", path, *CAPTURE_SOURCE, "--seconds", 0.3, *(["--force"] if force else []))
    one_line_failure(r, prefix, f"{path}: {text}")
    assert r.stdout == ""
    assert what_is_at(path) == before
    assert not list(tmp_path.glob(".*part"))


@pytest.mark.parametrize("kind,force", [("fifo", True), ("file", False)])
def test_capture_refuses_an_output_that_appears_while_it_runs(tmp_path, kind, force):
    """What is at OUT when the capture ends is checked again: the capture is dropped, OUT kept."""
    program, prefix = FACES["tamsio-pcap"]
    path = tmp_path / "out.pcap"
    capture = subprocess.Popen(program + ["capture", str(path), *CAPTURE_SOURCE, "--seconds", "1.5",
                                          *(["--force"] if force else [])],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "listening on" in capture.stdout.readline()
        _, text = hostile_output(kind, tmp_path)
        before = what_is_at(path)
        _, stderr = capture.communicate(timeout=30)
    finally:
        if capture.poll() is None:
            capture.kill()
            capture.wait()
    one_line_failure(subprocess.CompletedProcess([], capture.returncode, "", stderr), prefix, f"{path}: {text}")
    assert what_is_at(path) == before
    assert not list(tmp_path.glob(".*part"))


@pytest.mark.parametrize("face", FACES)
def test_capture_replaces_an_existing_file_with_force(tmp_path, face):
    path = tmp_path / "out.pcap"
    path.write_bytes(b"an earlier capture" * 100)
    r, prefix = run(face, "capture", path, *CAPTURE_SOURCE, "--seconds", 0.3, "--force")
    assert r.returncode == 0, r.stderr
    assert f"wrote 0 datagrams (0.0 MB) to {path}" in r.stdout
    data = path.read_bytes()
    assert len(data) == PCAP_HEADER_SIZE and struct.unpack_from("<I", data)[0] == 0xA1B23C4D
    assert not list(tmp_path.glob(".*part"))


@pytest.mark.parametrize("face", FACES)
def test_capture_creates_missing_folders_and_removes_them_when_it_fails(tmp_path, face):
    path = tmp_path / "a" / "b" / "x.pcap"
    r, _ = run(face, "capture", path, *CAPTURE_SOURCE, "--seconds", 0.3)
    assert r.returncode == 0, r.stderr
    assert len(path.read_bytes()) == PCAP_HEADER_SIZE

    # A group that cannot be joined (no interface has a documentation address) fails after the
    # folders were made: they go again, and nothing else is left.
    shutil.rmtree(tmp_path / "a")
    r, prefix = run(face, "capture", path, "--group", "239.255.64.1", "--port", 46401, "--interface", "192.0.2.1",
                    "--seconds", 0.3)
    one_line_failure(r, prefix, "cannot listen on 239.255.64.1:46401 (interface 192.0.2.1)")
    assert list(tmp_path.iterdir()) == []

    # A file where a folder must be: refused naming it.
    (tmp_path / "a").write_bytes(b"not a folder")
    r, prefix = run(face, "capture", path, *CAPTURE_SOURCE, "--seconds", 0.3)
    one_line_failure(r, prefix, f"{path}: {tmp_path / 'a'} is not a folder")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a"]


# ---- replay of a damaged capture ---------------------------------------------------------------


def capture_file(path, count, damage=None, step_ns=10_000_000):
    """A microsecond pcap of `count` raw IPv4 UDP records to 239.255.64.2:46402, 10 ms apart, each
    payload its own number; `damage` then adds one more record cut short ("cut") or with an
    impossible fraction of a second ("impossible")."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    records = []
    for i in range(count + (damage is not None)):
        payload = struct.pack("<I", i) + bytes(36)
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0, 0x4000, 1, 17, 0, bytes([127, 0, 0, 1]),
                         bytes([239, 255, 64, 2]))
        packet = ip + struct.pack(">HHHH", 40000, 46402, 8 + len(payload), 0) + payload
        t = 1_767_225_600_000_000_000 + i * step_ns
        records.append(struct.pack("<IIII", t // 10**9, t % 10**9 // 1000, len(packet), len(packet)) + packet)
    if damage == "cut":
        records[-1] = records[-1][:-20]
    elif damage == "impossible":
        records[-1] = records[-1][:4] + struct.pack("<I", 1_000_000) + records[-1][8:]
    path.write_bytes(out + b"".join(records))
    return path


def receiver():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("239.255.64.2", 46402))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.255.64.2") + socket.inet_aton("127.0.0.1"))
    s.settimeout(0.5)
    return s


def received(s):
    got = []
    while True:
        try:
            got.append(s.recv(2048))
        except socket.timeout:
            return got


@pytest.mark.parametrize("damage,text", [
    ("cut", "truncated: record 9 at byte 780 needs 68 bytes, 48 left"),
    ("impossible", "damaged: record 9 at byte 780: fraction of a second 1000000 is above 999999")])
@pytest.mark.parametrize("rate", ["0", "1"])
def test_replay_sends_what_it_read_before_a_damaged_record(tmp_path, damage, text, rate):
    """Nine good records, then a damaged one: the nine datagrams go out, in order, whatever the pace,
    and then the damage is reported on one line with status 2."""
    path = capture_file(tmp_path / "damaged.pcap", 9, damage)
    rx = receiver()
    try:
        r, prefix = run("tamsio", "replay", path, *REPLAY_TARGET, "--rate", rate)
        got = received(rx)
    finally:
        rx.close()
    one_line_failure(r, prefix, f"{path}: {text} (9 datagrams before it sent)")
    assert r.stdout == ""
    assert [struct.unpack_from("<I", d)[0] for d in got] == list(range(9))


def test_replay_of_an_undamaged_capture_sends_all_and_succeeds(tmp_path):
    path = capture_file(tmp_path / "whole.pcap", 9)
    rx = receiver()
    try:
        r, _ = run("tamsio-pcap", "replay", path, *REPLAY_TARGET, "--rate", "0")
        got = received(rx)
    finally:
        rx.close()
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert "sent 9 datagrams" in r.stdout and len(got) == 9


# ---- ports -------------------------------------------------------------------------------------


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("command,option,value", [
    ("replay", "--port", "0"), ("replay", "--port", "65536"), ("replay", "--only-port", "0"),
    ("capture", "--port", "0"), ("capture", "--port", "65536")])
def test_a_port_outside_1_to_65535_is_refused_on_one_line(tmp_path, face, command, option, value):
    path = capture_file(tmp_path / "in.pcap", 1) if command == "replay" else tmp_path / "out.pcap"
    target = ["--group", "239.255.64.2"] if command == "replay" else ["--group", "239.255.64.1"]
    r, prefix = run(face, command, path, *target, option, value)
    # The tamsio command says it as every tamsio option does, the program in its own words.
    text = f"{option} {value}: not a port number (1 to 65535)" if face == "tamsio" else \
        f'{option} needs a port number from 1 to 65535, got "{value}"'
    one_line_failure(r, prefix, text)
    assert r.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == (["in.pcap"] if command == "replay" else [])


@pytest.mark.parametrize("face", FACES)
def test_the_highest_port_is_taken(tmp_path, face):
    path = capture_file(tmp_path / "in.pcap", 1)
    r, _ = run(face, "replay", path, "--group", "239.255.64.2", "--port", "65535", "--rate", "0")
    assert r.returncode == 0 and "sent 1 datagrams" in r.stdout, r.stderr
