"""TamsioClient, the point-stream client, from Python: its texts and arguments,
creation errors, and frames from the simulated sensor's point-group stream
(nimbar-sim --point-groups) over loopback multicast.

Ports of this file: 48960-48999, groups 239.255.89.60-69, joined on 127.0.0.1.
"""
import inspect
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import tamsio_api
from tamsio_api import TamsioClient, TamsioFrame

GROUPS_PER_FRAME = 64  # --peaks-per-frame 512: eight ramps a group
INIT_DOC = "\n".join([
    "Create a new multicast client",
    "",
    "Args:",
    '    bind_addr: Local socket address to bind to (e.g., "0.0.0.0:4444")',
    '    group_addr: Multicast group address (e.g., "224.0.0.0")',
    '    interface_addr: Interface address (e.g., "127.0.0.1")',
    "    filter_points: Whether to filter out invalid points (default: true)",
    "    use_msg_stamps: Whether to use timestamps from received point groups [false = use system time] (default: false)",
    "    track_timing: Whether to collect statistics on packet timing and latency (default: false)",
    "    disable_spn: Whether to disable Single Point Noise filtering (default: false)",
    "    source_addr: The sensor's IPv4 address: the group is joined for this source only, and datagrams from any "
    "other sender are dropped and counted (default: None = any sender)",
    "",
    "Warning:",
    "    Do NOT set disable_spn=True with Nimbar Dev Kit (Ferndusk) units!",
])


def simulator(group, port, *args):
    """nimbar-sim sending point groups of a wall to group:port from 127.0.0.1."""
    exe = shutil.which("nimbar-sim", path=os.path.dirname(sys.executable))
    assert exe, "nimbar-sim is installed next to the interpreter"
    return subprocess.Popen([exe, "--point-groups", "--group", group, "--port", str(port), "--bind", "127.0.0.1",
                             "--peaks-per-frame", "512", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def client_on(group, port, **options):
    return TamsioClient(f"{group}:{port}", group, "127.0.0.1", **options)


def frames_of(client, proc, timeout=15.0):
    """Every frame the client hands out while the simulator runs, and a moment after."""
    frames = []
    deadline = time.monotonic() + timeout
    ended = None
    while time.monotonic() < deadline:
        frame = client.try_receive_frame()
        if frame is not None:
            frames.append(frame)
            continue
        if proc.poll() is not None:
            ended = ended or time.monotonic()
            if time.monotonic() - ended > 0.5:
                break
        time.sleep(0.001)
    proc.wait(timeout=5)
    return frames


def thread_ids():
    """The process's threads. Tests compare sets: a thread that another library
    (pyarrow's pool, for one) starts or ends meanwhile is none of the client's."""
    return set(os.listdir("/proc/self/task"))


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- the class, its texts and its arguments ----------------------------------------


def test_class_texts_signature_and_registration_order():
    assert TamsioClient.__doc__ == "Python wrapper for PointsClient\nProvides simple interface for receiving frames over UDP"
    assert TamsioClient.__text_signature__ == (
        "(bind_addr, group_addr, interface_addr, filter_points=None, use_msg_stamps=None, track_timing=None, "
        "disable_spn=None, source_addr=None)")
    params = inspect.signature(TamsioClient).parameters
    assert list(params) == ["bind_addr", "group_addr", "interface_addr", "filter_points", "use_msg_stamps",
                            "track_timing", "disable_spn", "source_addr"]
    assert [p.default for p in params.values()][3:] == [None] * 5
    assert TamsioClient.__init__.__doc__ == INIT_DOC
    assert TamsioClient.try_receive_frame.__doc__ == (
        "Try to get the latest frame if available\n\nReturns:\n    TamsioFrame if new data is available, None otherwise")
    assert TamsioClient.try_receive_frame.__text_signature__ == "($self)"
    # NimbarClient's waiting, statistics and release, under the same names.
    assert [n for n in vars(TamsioClient) if not n.startswith("_")] == [
        "try_receive_frame", "receive_frame", "frames", "stats", "close"]
    names = list(vars(tamsio_api))
    assert (names.index("TamsioFrame") < names.index("TamsioClientStats") < names.index("TamsioClient")
            < names.index("NimbarConfig"))


def test_defaults_and_nothing_before_the_second_frame():
    # Only the three addresses: a filtering multicast client with the noise filter on.
    client = TamsioClient("0.0.0.0:48960", "239.255.89.60", "127.0.0.1")
    assert client.try_receive_frame() is None
    assert client.try_receive_frame() is None
    with pytest.raises(AttributeError):
        client.filter_points = True
    del client


@pytest.mark.parametrize("kwargs, names", [
    (dict(bind_addr=1, group_addr="239.255.89.60", interface_addr="127.0.0.1"), "bind_addr"),
    (dict(bind_addr="0.0.0.0:48961", group_addr=b"239.255.89.60", interface_addr="127.0.0.1"), "group_addr"),
    (dict(bind_addr="0.0.0.0:48961", group_addr="239.255.89.60", interface_addr=None), "interface_addr"),
    (dict(bind_addr="0.0.0.0:48961", group_addr="239.255.89.60", interface_addr="127.0.0.1", filter_points=1),
     "filter_points"),
    (dict(bind_addr="0.0.0.0:48961", group_addr="239.255.89.60", interface_addr="127.0.0.1", use_msg_stamps="yes"),
     "use_msg_stamps"),
    (dict(bind_addr="0.0.0.0:48961", group_addr="239.255.89.60", interface_addr="127.0.0.1", track_timing=0),
     "track_timing"),
    (dict(bind_addr="0.0.0.0:48961", group_addr="239.255.89.60", interface_addr="127.0.0.1", disable_spn=1.0),
     "disable_spn"),
    (dict(bind_addr="0.0.0.0:48961", group_addr="239.255.89.60", interface_addr="127.0.0.1", source_addr=0x7F000001),
     "source_addr"),
])
def test_wrong_argument_types_name_the_argument(kwargs, names):
    with pytest.raises(TypeError) as info:
        TamsioClient(**kwargs)
    assert names in str(info.value)


def test_arguments_by_position_and_keyword():
    a = TamsioClient("0.0.0.0:48962", "239.255.89.60", "127.0.0.1", True, False, True, False)
    b = TamsioClient(interface_addr="127.0.0.1", group_addr="239.255.89.60", bind_addr="0.0.0.0:48963",
                     disable_spn=None, track_timing=None)
    for client in (a, b):
        assert client.try_receive_frame() is None
    with pytest.raises(TypeError):
        TamsioClient("0.0.0.0:48964", "239.255.89.60")
    with pytest.raises(TypeError):
        a.try_receive_frame(True)


@pytest.mark.parametrize("args, text", [
    (("0.0.0.0:48965", "224.0.0.1:5678", "127.0.0.1"), "Failed to create client: invalid IPv4 address syntax"),
    (("0.0.0.0:48965", "239.255.89.60", "localhost"), "Failed to create client: invalid IPv4 address syntax"),
    (("0.0.0.0", "239.255.89.60", "127.0.0.1"), "Failed to create client: invalid socket address syntax"),
    (("0.0.0.0:48965", "239.255.89.60", "127.0.0.1", None, None, None, None, "sensor"),
     "Failed to create client: invalid source_addr 'sensor'"),
])
def test_creation_errors_raise_oserror(args, text):
    with pytest.raises(OSError) as info:
        TamsioClient(*args)
    assert str(info.value) == text


def test_release_joins_the_client_threads():
    before = thread_ids()
    client = client_on("239.255.89.60", 48966)
    started = thread_ids() - before
    assert started
    del client
    assert not started & thread_ids()


# ---- frames from the simulator ------------------------------------------------------------


def test_frames_from_the_simulator_with_the_defaults():
    client = client_on("239.255.89.61", 48970)
    start = time.time()
    proc = simulator("239.255.89.61", 48970, "--frames", "6", "--first-frame", "40", "--scene", "room")
    frames = frames_of(client, proc)
    end = time.time()
    assert proc.returncode == 0
    assert "sent 384 point groups in 6 frames" in proc.stdout.read()
    # The first frame is thrown away and the last is never published.
    indices = [f.frame_index for f in frames]
    assert indices and indices == sorted(set(indices))
    assert set(indices) <= {41, 42, 43, 44}
    for frame in frames:
        assert isinstance(frame, TamsioFrame)
        assert frame.device_id == "NMB-000"
        assert 0 < frame.n_points == frame.n_valid_points <= GROUPS_PER_FRAME * 32
        assert start - 1 <= frame.timestamp <= end + 1  # host time
        xyz = frame.xyz()
        assert xyz.dtype == np.float32 and xyz.shape == (frame.n_points, 3)
    assert client.try_receive_frame() is None


def test_a_source_address_keeps_other_senders_out():
    """The simulator sends from 127.0.0.1: a client for that source gets its frames, a client
    for a sensor at 127.0.0.2 gets none of them."""
    group, port = "239.255.89.66", 48976
    for source, expect_frames in (("127.0.0.2", False), ("127.0.0.1", True)):
        client = client_on(group, port, source_addr=source)
        proc = simulator(group, port, "--frames", "4", "--scene", "room")
        frames = frames_of(client, proc)
        assert proc.returncode == 0
        assert bool(frames) == expect_frames, source
        del client


def test_reordered_groups_still_make_whole_frames():
    client = client_on("239.255.89.64", 48974, filter_points=False)
    proc = simulator("239.255.89.64", 48974, "--frames", "6", "--scene", "room", "--reorder", "0.05",
                     "--reorder-distance", "4")
    frames = frames_of(client, proc)
    assert proc.returncode == 0
    out = proc.stdout.read()
    assert int(re.search(r"(\d+) point groups reordered", out).group(1)) > 0
    assert frames
    for frame in frames:
        assert frame.n_points == GROUPS_PER_FRAME * 32


def test_every_point_kept_without_filtering():
    for port, spn_off in ((48971, True), (48972, False)):
        client = client_on("239.255.89.62", port, filter_points=False, disable_spn=spn_off)
        proc = simulator("239.255.89.62", port, "--frames", "4", "--scene", "room")
        frames = frames_of(client, proc)
        assert frames
        for frame in frames:
            assert frame.n_points == GROUPS_PER_FRAME * 32
            assert frame.n_valid_points <= frame.n_points


def test_times_from_the_groups():
    start_ns = 1_600_000_000_123_456_789
    client = client_on("239.255.89.63", 48973, use_msg_stamps=True, track_timing=True)
    proc = simulator("239.255.89.63", 48973, "--frames", "3", "--first-frame", "1", "--start-time", str(start_ns))
    frames = frames_of(client, proc)
    assert [f.frame_index for f in frames] == [2]
    # Frame 2 begins one frame (512 ramps of 16,384 ns) after the start; with
    # the noise filter its time is that of the group after its first one.
    expected = (start_ns + 512 * 16384 + 8 * 16384) / 1e9
    assert frames[0].timestamp == pytest.approx(expected, abs=1e-6)


def test_hostile_datagrams_cost_no_memory_and_frames_keep_coming():
    group, port = "239.255.89.64", 48974
    client = client_on(group, port)
    junk_sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    junk_sender.bind(("127.0.0.1", 0))
    junk_sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    junk_sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    rng = random.Random(5)
    junk = [b"", b"\x00" * 4, b"\xff\xff\xff\xff\x00\x00\x00\x00", b"\x00\x00\x00\x00\xff\xff\xff\x7f"]
    junk += [rng.randbytes(rng.randrange(0, 3000)) for _ in range(200)]
    junk += [rng.randbytes(65507) for _ in range(4)]

    def flood(rounds):
        for _ in range(rounds):
            for d in junk:
                junk_sender.sendto(d, (group, port))
            time.sleep(0.01)

    flood(5)
    before = resident_bytes()
    proc = simulator(group, port, "--frames", "8")
    flood(40)
    frames = frames_of(client, proc)
    after = resident_bytes()
    junk_sender.close()
    assert len(frames) >= 1
    assert all(f.n_points > 0 for f in frames)
    assert after - before < 16 * 1024 * 1024, (before, after)


def test_release_while_the_stream_runs():
    before = thread_ids()
    client = client_on("239.255.89.65", 48975)
    proc = simulator("239.255.89.65", 48975, "--rate", "0", "--seconds", "20")
    try:
        deadline = time.monotonic() + 10
        while client.try_receive_frame() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        started = thread_ids() - before
        released = time.monotonic()
        del client
        assert time.monotonic() - released < 3.0
        assert not started & thread_ids()
        assert proc.poll() is None  # the traffic never stopped
    finally:
        proc.terminate()
        proc.wait()
