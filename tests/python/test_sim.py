"""The simulated sensor from Python: its in-memory stream and the nimbar-sim tool on loopback."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import nimbar_sim

# Ports of this file: 47700-47719.
GROUP = "239.255.77.7"

PEAK = np.dtype([("nme", "<u2"), ("bin", "<u2"), ("power_left", "<u4"), ("power", "<u4"), ("power_right", "<u4")])
RECORD = np.dtype(
    [
        ("ts_lo", "<u8"), ("ts_hi", "<u4"), ("ramp_count", "<u2"), ("laser_waveform", "u1"),
        ("beamsteer", "<i2"), ("switch_setting", "u1"), ("mirror_dir", "u1"), ("peaks", PEAK, (8,)),
    ]
)
assert RECORD.itemsize == 147


def records(datagrams):
    """The peaks record of every datagram: its own, or a heartbeat's embedded one."""
    out = []
    for d in datagrams:
        out.append(d[11 : 11 + 147] if d[0] == 4 else d[11 + 117 : 11 + 117 + 147])
    return np.frombuffer(b"".join(out), dtype=RECORD)


def frequencies(peaks):
    """Log-parabolic interpolation and bin-to-frequency, in float32, for an array of peaks."""
    f32 = np.float32
    lft = np.log(peaks["power_left"].astype(f32))
    mid = np.log(peaks["power"].astype(f32))
    rgt = np.log(peaks["power_right"].astype(f32))
    delta = (lft - rgt) * f32(0.5) / (lft - f32(2) * mid + rgt)
    ok = (peaks["power"] > 0) & (peaks["nme"] > 0) & (peaks["bin"] >= 2) & (np.abs(delta) < f32(0.5))
    h = peaks["bin"].astype(f32) + delta
    freq = np.where(h < f32(2048), f32(61035.15625) * h, f32(61035.15625) * h - f32(250e6)).astype(f32)
    return freq, ok


def test_frame_layout_and_counts():
    datagrams, counts = nimbar_sim.stream(2, peaks_per_frame=64, first_frame=7, first_sequence=65500)
    assert len(datagrams) == 128
    assert [len(d) for d in datagrams[:3]] == [277, 160, 160]
    assert {len(d) for d in datagrams} == {160, 277}
    assert [d[0] for d in datagrams].count(5) == 2
    hb = [d for d in datagrams if d[0] == 5]
    assert [struct.unpack_from("<Q", d, 11 + 92)[0] for d in hb] == [7, 8]
    assert [struct.unpack_from("<H", d, 1)[0] for d in hb] == [65500, 65501]
    rec = records(datagrams)
    assert list(rec["ramp_count"]) == list(range(64)) * 2
    assert list(rec["mirror_dir"][[0, 64]]) == [1, 0]
    peaks_seq = [struct.unpack_from("<H", d, 1)[0] for d in datagrams if d[0] == 4]
    assert peaks_seq == [(65500 + i) % 65536 for i in range(126)]
    assert counts["frames"] == 2 and counts["peaks_sent"] == 126 and counts["heartbeats_sent"] == 2


@pytest.mark.parametrize("range_m", [3.0, 10.0, 80.0])
def test_wall_reads_back_at_its_range_on_every_channel(range_m):
    # Flat wall at range_m ahead: along each ray the range is range_m / (cos el cos az).
    datagrams, counts = nimbar_sim.stream(1, range=range_m)
    assert counts["unrepresentable"] == 0
    rec = records(datagrams)
    up, down = rec[0::2], rec[1::2]
    fu, oku = frequencies(up["peaks"])
    fd, okd = frequencies(down["peaks"])
    assert oku.all() and okd.all()
    f32 = np.float32
    rng = (fu - fd) * f32(4911.7993) / (f32(2) * f32(2e9)) * f32(0.5)
    vel = (fu + fd) * f32(7.75e-7) * f32(0.5)
    az = up["beamsteer"].astype(np.float64) * 0.002 * np.pi / 180
    fov = np.radians(22.5)
    elev_index = (np.arange(8)[None, :] * 32 + up["switch_setting"][:, None].astype(int) * 2) % 256
    el = fov / 2 - elev_index * fov / 254
    expected = range_m / (np.cos(el) * np.cos(az)[:, None])
    np.testing.assert_allclose(rng, expected, atol=1e-3, rtol=0)
    np.testing.assert_allclose(vel, 0.0, atol=1e-3)


def test_moving_target_velocity_on_real_only_channels():
    datagrams, _ = nimbar_sim.stream(1, scene="moving", range=12.0, velocity=6.5, real_only_channels=[2, 5])
    rec = records(datagrams)
    fu, _ = frequencies(rec[0::2]["peaks"])
    fd, _ = frequencies(rec[1::2]["peaks"])
    f32 = np.float32
    for ch in (2, 5):
        vel = (np.abs(fu[:, ch]) - np.abs(fd[:, ch])) * f32(7.75e-7) * f32(0.5)
        on_target = np.abs(vel - 6.5) < 1e-3
        assert on_target.sum() > 10
        assert (np.abs(vel[~on_target]) < 1e-3).all()  # the still wall behind


def test_faults_are_repeatable_and_counted():
    kwargs = dict(peaks_per_frame=256, seed=11, loss=0.02, duplicate=0.02, corrupt=0.01, truncate=0.01,
                  lost_heartbeats=[1], restart_at=3)
    a, ca = nimbar_sim.stream(5, **kwargs)
    b, cb = nimbar_sim.stream(5, **kwargs)
    assert a == b and ca == cb
    assert ca["heartbeats_lost"] == 1 and ca["restarts"] == 1
    assert sum(1 for d in a if d[0] not in (4, 5)) == ca["corrupted"]
    assert sum(1 for d in a if d[0] == 4 and len(d) != 160) == ca["truncated"]
    assert len(a) == 5 * 256 - ca["peaks_lost"] - ca["heartbeats_lost"] + ca["duplicated"]
    c, cc = nimbar_sim.stream(5, **dict(kwargs, seed=12))
    assert c != a


def test_reordering_reaches_across_heartbeats_only_when_asked():
    def crossed_a_heartbeat(datagrams):
        # Peaks of an earlier frame (63 per frame, numbered from 0) that went
        # out after a later frame's heartbeat.
        frame, count = -1, 0
        for d in datagrams:
            if d[0] == 5:
                frame += 1
            elif int.from_bytes(d[1:3], "little") // 63 < frame:
                count += 1
        return count

    kwargs = dict(peaks_per_frame=64, seed=2, reorder=0.3, reorder_distance=8)
    within, counts = nimbar_sim.stream(40, **kwargs)
    across, counts_across = nimbar_sim.stream(40, reorder_across_heartbeats=True, **kwargs)
    assert counts["reordered"] > 100 and counts_across["reordered"] > 100
    assert crossed_a_heartbeat(within) == 0
    assert crossed_a_heartbeat(across) > 0
    assert sorted(within) == sorted(across)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(scene="forest"), "Unknown scene"),
        (dict(peaks_per_frame=63), "peaks_per_frame must be even"),
        (dict(loss=0.7, duplicate=0.7), "fault fractions add up"),
        (dict(real_only_channels=[8]), "channels 0 to 7"),
        (dict(reorder_distance=0), r"reorder distance must be within \[1, 1024\], got 0"),
    ],
)
def test_invalid_settings_raise_value_error(kwargs, text):
    with pytest.raises(ValueError, match=text):
        nimbar_sim.stream(1, **kwargs)


def _receiver(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.bind((GROUP, port))
    mreq = socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1")
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return sock


def test_tool_sends_the_same_stream_on_loopback():
    exe = shutil.which("nimbar-sim", path=os.path.dirname(sys.executable))
    assert exe, "nimbar-sim is installed next to the interpreter"
    port = 47701
    args = dict(peaks_per_frame=32, seed=5, loss=0.05, duplicate=0.05, start_time_ns=1_800_000_000_000_000_000)
    expected, counts = nimbar_sim.stream(3, **args)
    sock = _receiver(port)
    try:
        proc = subprocess.Popen(
            [exe, "--group", GROUP, "--port", str(port), "--frames", "3", "--rate", "0",
             "--peaks-per-frame", "32", "--seed", "5", "--loss", "0.05", "--duplicate", "0.05",
             "--start-time", "1800000000000000000"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        received = []
        sock.settimeout(0.2)
        deadline = time.monotonic() + 10
        while len(received) < len(expected) and time.monotonic() < deadline:
            try:
                received.append(sock.recv(2048))
            except socket.timeout:
                pass
        out, err = proc.communicate(timeout=10)
    finally:
        sock.close()
    assert proc.returncode == 0, err
    assert received == expected
    peaks = counts["peaks_sent"]
    assert out.startswith(f"nimbar-sim: sent {len(expected)} datagrams ({peaks} peaks, 3 heartbeats) in 3 frames")
    assert f"faults: {counts['peaks_lost']} lost, 0 heartbeats lost, {counts['duplicated']} duplicated" in out


def test_tool_paces_at_the_rate_asked():
    # Two default frames (2 x 6144 ramps of 16,384 ns, 201 ms of sensor time)
    # at twice the sensor's speed are never sent faster than that.
    exe = shutil.which("nimbar-sim", path=os.path.dirname(sys.executable))
    start = time.monotonic()
    out = subprocess.run(
        [exe, "--group", GROUP, "--port", "47702", "--frames", "2", "--rate", "2"],
        capture_output=True, text=True, timeout=20, check=True).stdout
    assert time.monotonic() - start >= 0.099
    rate = float(re.search(r"\(([0-9.]+)x sensor rate\)", out).group(1))
    assert rate <= 2.02
    assert "sent 12288 datagrams (12286 peaks, 2 heartbeats) in 2 frames" in out


def test_tool_rejects_bad_options_and_stops_after_seconds():
    exe = shutil.which("nimbar-sim", path=os.path.dirname(sys.executable))
    bad = subprocess.run([exe, "--rate", "fast"], capture_output=True, text=True, timeout=10)
    assert bad.returncode == 2 and "--rate needs a number" in bad.stderr
    bad = subprocess.run([exe, "--scene", "forest"], capture_output=True, text=True, timeout=10)
    assert bad.returncode == 2 and 'Unknown scene "forest"' in bad.stderr
    bad = subprocess.run([exe, "--reorder-distance", "0"], capture_output=True, text=True, timeout=10)
    assert bad.returncode == 2 and "--reorder-distance must be within [1, 1024], got 0" in bad.stderr
    helptext = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=10, check=True).stdout
    for option in ("--scene", "--rate", "--frames", "--seconds", "--loss", "--restart-at", "--point-groups",
                   "--reorder-distance", "--reorder-across-heartbeats"):
        assert option in helptext
    done = subprocess.run([exe, "--group", GROUP, "--port", "47703", "--seconds", "0.05"],
                          capture_output=True, text=True, timeout=10, check=True).stdout
    assert done.startswith("nimbar-sim: sent ")


def test_tool_sends_point_groups_on_loopback():
    # Two frames of 64 ramps: eight groups of four ramp pairs each per frame,
    # every one a framed message of the same size.
    exe = shutil.which("nimbar-sim", path=os.path.dirname(sys.executable))
    sock = _receiver(47704)
    try:
        out = subprocess.run(
            [exe, "--group", GROUP, "--port", "47704", "--frames", "2", "--rate", "0", "--point-groups",
             "--peaks-per-frame", "64"],
            capture_output=True, text=True, timeout=10, check=True).stdout
        sock.settimeout(3)
        received = [sock.recv(65536) for _ in range(16)]
    finally:
        sock.close()
    assert out.startswith("nimbar-sim: sent 16 point groups in 2 frames")
    assert len({len(d) for d in received}) == 1
    assert len(received[0]) > 32 * 42
