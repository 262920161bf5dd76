"""TamsioClient waiting for frames (receive_frame, frames()), its statistics, the
`with` block and close(), and Ctrl+C in a frame loop, fed by the simulator's
point-group stream over loopback multicast: recorded once from nimbar-sim, then
sent again group by group, so that each test decides which groups arrive.

Ports of this file: 48930-48939, groups 239.255.89.70-79, joined on 127.0.0.1.
"""
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import wait_for
from tamsio_api import TamsioClient, TamsioClientStats, TamsioFrame

GROUPS_PER_FRAME = 64  # --peaks-per-frame 512
FIELDS = ("frames_read", "frames_dropped", "point_groups_received", "point_groups_dropped", "undecodable",
          "foreign_datagrams")


def nimbar_sim():
    exe = shutil.which("nimbar-sim", path=os.path.dirname(sys.executable))
    assert exe, "nimbar-sim is installed next to the interpreter"
    return exe


def joined_socket(group, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((group, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton("127.0.0.1"))
    return s


@pytest.fixture(scope="module")
def groups():
    """The 384 point-group datagrams of six simulated frames (frame indices 1 to 6), in order."""
    group, port = "239.255.89.70", 48930
    rx = joined_socket(group, port)
    rx.settimeout(2.0)
    proc = subprocess.run([nimbar_sim(), "--point-groups", "--group", group, "--port", str(port), "--bind",
                           "127.0.0.1", "--peaks-per-frame", "512", "--frames", "6", "--rate", "0.2"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = []
    try:
        while len(out) < 6 * GROUPS_PER_FRAME:
            out.append(rx.recv(65536))
    except socket.timeout:
        pass
    rx.close()
    assert len(out) == 6 * GROUPS_PER_FRAME
    return out


class Sender:
    """Sends datagrams to group:port from 127.0.0.1, paced so that none is lost."""

    def __init__(self, group, port):
        self.to = (group, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))

    def send(self, datagrams):
        for i, d in enumerate(datagrams):
            self.sock.sendto(d, self.to)
            if i % 16 == 15:
                time.sleep(0.001)

    def close(self):
        self.sock.close()


def client_on(group, port, **options):
    return TamsioClient(f"{group}:{port}", group, "127.0.0.1", **options)


def frames_in(groups, first, last):
    """The groups of frames first to last (1-based, inclusive)."""
    return groups[(first - 1) * GROUPS_PER_FRAME:last * GROUPS_PER_FRAME]


def opening(groups, k):
    """The first two groups of frame k: with the noise filter, which hands each group on one
    group later, they publish frame k - 1."""
    return frames_in(groups, k, k)[:2]


def udp_ports():
    """Local ports of the UDP sockets open in this network namespace."""
    with open("/proc/net/udp") as f:
        return {int(line.split()[1].split(":")[1], 16) for line in list(f)[1:]}


# ---- waiting ---------------------------------------------------------------------


def test_receive_frame_times_out_on_a_quiet_group_and_is_woken_by_a_frame(groups):
    group, port = "239.255.89.71", 48931
    client = client_on(group, port)
    sender = Sender(group, port)
    start = time.monotonic()
    assert client.receive_frame(timeout=0.2) is None
    assert 0.2 <= time.monotonic() - start < 1.0
    assert client.receive_frame(timeout=0) is None

    # Frames 1 and 2 and the first groups of 3: frame 2 is published while the call waits.
    feeder = threading.Timer(0.1, sender.send, (frames_in(groups, 1, 2) + opening(groups, 3),))
    feeder.start()
    start = time.monotonic()
    frame = client.receive_frame(timeout=10)
    feeder.join()
    assert isinstance(frame, TamsioFrame) and frame.frame_index == 2
    assert time.monotonic() - start < 5
    assert client.receive_frame(timeout=0) is None  # not returned twice
    sender.close()


@pytest.mark.parametrize("timeout, error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_receive_frame_timeout_errors(timeout, error):
    with client_on("239.255.89.71", 48932) as client:
        with pytest.raises(error):
            client.receive_frame(timeout)
        with pytest.raises(error):
            next(client.frames(timeout))


def test_frames_iterates_until_a_timeout(groups):
    group, port = "239.255.89.72", 48933
    client = client_on(group, port)
    sender = Sender(group, port)
    got = []

    def feed():
        # One frame at a time; frame k publishes frame k - 1, which is taken before frame k + 1 goes.
        for k in range(1, 6):
            sender.send(frames_in(groups, k, k))
            if k >= 3:
                wait_for(lambda: len(got) == k - 2)

    feeder = threading.Thread(target=feed)
    feeder.start()
    for frame in client.frames(timeout=2.0):
        got.append(frame.frame_index)
    feeder.join()
    sender.close()
    assert got == [2, 3, 4]  # frame 1 is thrown away, frame 5 never published
    assert client.stats().frames_read == 3


# ---- statistics ---------------------------------------------------------------------


def test_stats_count_frames_groups_and_losses(groups):
    group, port = "239.255.89.73", 48934
    client = client_on(group, port)
    assert client.stats() == TamsioClientStats((0,) * 6)
    assert TamsioClientStats._fields == FIELDS
    sender = Sender(group, port)

    # Frames 1 to 3 and the opening of 4: frames 2 and 3 are published, and 3
    # replaces 2 before anybody collects it. Groups 10, 11 and 100 never come.
    stream = frames_in(groups, 1, 3) + opening(groups, 4)
    lost = {10, 11, 100}
    sender.send([d for i, d in enumerate(stream) if i not in lost])
    sender.send([b"\0\0\0\0"])  # not a message
    assert wait_for(lambda: client.stats().undecodable == 1)
    frame = client.receive_frame(timeout=5)
    assert frame.frame_index == 3
    stats = client.stats()
    assert isinstance(stats, TamsioClientStats)
    assert stats == (1, 1, len(stream) - 3, 3, 1, 0)
    assert (stats.frames_read, stats.frames_dropped) == (1, 1)
    assert (stats.point_groups_received, stats.point_groups_dropped) == (len(stream) - 3, 3)
    assert stats._asdict() == dict(zip(FIELDS, stats))
    assert "point_groups_dropped=3" in repr(stats)
    with pytest.raises(AttributeError):
        stats.frames_read = 0
    sender.close()

    client.close()
    assert client.stats() == stats  # the final counts stay


# ---- release -------------------------------------------------------------------------


def thread_ids():
    return set(os.listdir("/proc/self/task"))


def test_with_block_releases_the_client_and_lets_exceptions_through(groups):
    group, port = "239.255.89.74", 48935
    before = thread_ids()
    with client_on(group, port) as client:
        assert isinstance(client, TamsioClient)
        assert port in udp_ports()
        started = thread_ids() - before
        assert started
        sender = Sender(group, port)
        sender.send(frames_in(groups, 1, 3))
        assert client.receive_frame(timeout=5).frame_index == 2
        assert wait_for(lambda: client.stats().point_groups_received == 3 * GROUPS_PER_FRAME)
        sender.close()
    # Socket closed, worker threads gone, the counts kept.
    assert port not in udp_ports()
    assert not started & thread_ids()
    assert client.stats() == (1, 0, 3 * GROUPS_PER_FRAME, 0, 0, 0)
    start = time.monotonic()
    assert client.receive_frame() is None  # no limit, yet at once
    assert list(client.frames()) == []
    assert client.try_receive_frame() is None
    assert time.monotonic() - start < 1
    client.close()  # again: nothing happens
    with client:
        pass

    with pytest.raises(KeyError):
        with client_on(group, port) as other:
            raise KeyError("inside")
    assert port not in udp_ports()
    assert other.receive_frame() is None


def test_close_from_another_thread_ends_a_wait():
    client = client_on("239.255.89.75", 48936)
    closer = threading.Timer(0.2, client.close)
    closer.start()
    start = time.monotonic()
    assert client.receive_frame() is None  # no limit: the close ends it
    assert time.monotonic() - start < 5
    closer.join()
    assert 48936 not in udp_ports()


def test_ctrl_c_ends_a_frame_loop_cleanly_and_the_summary_matches_the_stats(tmp_path):
    """The simulator's six frames arrive before the loop: it gets the last published
    one (frames 2 to 4 were replaced unread), then waits until Ctrl+C ends it. The
    counts equal the release summary; a Ctrl+C outside a wait is Python's again."""
    log = tmp_path / "log.txt"
    group, port = "239.255.89.76", 48937
    script = textwrap.dedent(f"""
        import os, signal, subprocess, threading, time
        import tamsio_api
        os.dup2(os.open({str(log)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
        tamsio_api.init_tamsio_logging()
        client = tamsio_api.TamsioClient("{group}:{port}", "{group}", "127.0.0.1")
        subprocess.run([{nimbar_sim()!r}, "--point-groups", "--group", "{group}", "--port", "{port}",
                        "--bind", "127.0.0.1", "--peaks-per-frame", "512", "--frames", "6", "--rate", "0.2"],
                       check=True, capture_output=True)
        deadline = time.monotonic() + 10
        while client.stats().point_groups_received < 384 and time.monotonic() < deadline:
            time.sleep(0.01)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        with client:
            got = [frame.frame_index for frame in client.frames()]
            print("loop ended", got, time.monotonic() - start < 5)
            print("later wait", client.receive_frame(), time.monotonic() - start < 5)
        print(*client.stats())
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            print("KeyboardInterrupt outside the wait")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "TAMSIO_LOG": "info", "TAMSIO_LOG_STYLE": "never"})
    text = log.read_text()
    assert out.returncode == 0, out.stderr + text
    lines = out.stdout.splitlines()
    assert lines[:2] == ["loop ended [5] True", "later wait None True"]
    assert lines[3] == "KeyboardInterrupt outside the wait"
    read, dropped, received, lost, undecodable, foreign = map(int, lines[2].split())
    assert (read, dropped, received, lost, undecodable, foreign) == (1, 3, 384, 0, 0, 0)
    assert "Received Ctrl+C" in text
    assert f"Total processed frames: {read}" in text
    assert f"Total processed point groups: {received}" in text
    assert "Dropped frames: 3 [75.000000000%]" in text and "No dropped point groups" in text
