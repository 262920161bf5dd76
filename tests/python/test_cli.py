"""The `tamsio` command end to end against the simulated sensor on loopback:
listen, record then info then export (files read back with their libraries),
view, capture then replay, replay of pcapng captures, and the one-line errors of bad input.

Network: groups 239.255.87.1 to 239.255.87.9, ports 48701 to 48709, and for replay's own checks
239.255.88.1 to 239.255.88.4, ports 48801 to 48804, joined on 127.0.0.1.
"""
import csv
import functools
import json
import os
import signal
import socket
import struct
import subprocess
import time

import numpy as np
import pytest

import tamsio_api
from cli_programs import SIM, TAMSIO, end, run_tamsio

tamsio = functools.partial(run_tamsio, check=True)

pytestmark = pytest.mark.skipif(SIM is None, reason="nimbar-sim is not installed (pip install .)")


def source(n):
    return ["--group", f"239.255.87.{n}", "--port", str(48700 + n), "--interface", "127.0.0.1"]


def simulator(n, seconds, scene="moving", extra=()):
    return subprocess.Popen([SIM, "--scene", scene, "--group", f"239.255.87.{n}", "--port", str(48700 + n),
                             "--bind", "127.0.0.1", "--seconds", str(seconds), *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def playback_frames(path):
    p = tamsio_api.TamsioPlayback(filter_points=False)
    p.open(str(path))
    return list(p)


def has(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """Six frames of the moving scene (a target at -3 m/s) with a little loss, recorded by `tamsio record`."""
    folder = tmp_path_factory.mktemp("rec")
    sim = simulator(1, 6, extra=["--velocity", "-3", "--loss", "0.002", "--seed", "3"])
    try:
        r = tamsio("record", folder / "run.tmso", *source(1), "--frames", 6, "--seconds", 5, timeout=30)
    finally:
        end(sim)
    assert "recorded 6 frames" in r.stdout
    return folder / "run.tmso"


# ---- listen, record, info ------------------------------------------------------------


def test_listen_prints_a_line_per_second():
    sim = simulator(2, 4)
    try:
        r = tamsio("listen", *source(2), "--seconds", 2.5, timeout=30)
    finally:
        end(sim)
    lines = r.stdout.splitlines()
    assert lines[0].split()[:4] == ["time", "fps", "points/frame", "valid"]
    seconds = [l for l in lines[1:] if l.strip().endswith(("-", "0")) and "s " in l]
    assert len(seconds) == 2
    fps = [int(l.split()[1]) for l in seconds]
    assert all(8 <= f <= 11 for f in fps[1:]), r.stdout
    assert int(seconds[1].split()[2]) > 10000  # points per frame
    assert lines[-1].endswith("s") and "frames in" in lines[-1]


def test_listen_with_sensor_takes_only_that_senders_datagrams():
    """The simulator sends from 127.0.0.1: --sensor 127.0.0.1 takes its frames, --sensor 127.0.0.2
    none of them; a text that is not an IPv4 address is refused in one line."""
    sim = simulator(23, 8)
    try:
        own = tamsio("listen", *source(23), "--sensor", "127.0.0.1", "--frames", 5, timeout=30)
        other = tamsio("listen", *source(23), "--sensor", "127.0.0.2", "--seconds", 1.5, timeout=30)
    finally:
        end(sim)
    assert own.stdout.splitlines()[-1].startswith("5 frames in"), own.stdout
    assert other.stdout.splitlines()[-1].startswith("0 frames in"), other.stdout
    for bad in ("sensor", "239.255.87.23"):
        r = tamsio("listen", *source(23), "--sensor", bad, "--seconds", 1, check=False)
        assert r.returncode == 2 and r.stderr == f"tamsio listen: --sensor {bad}: not an IPv4 address\n", r.stderr


def test_record_then_info(recording):
    frames = playback_frames(recording)
    assert len(frames) == 6
    text = tamsio("info", recording).stdout
    assert "frames          6" in text and "API 0.7.1-dev" in text
    info = json.loads(tamsio("info", recording, "--json").stdout)
    assert info["frames"] == 6 and info["size_bytes"] == recording.stat().st_size
    assert info["points"] == sum(f.n_points for f in frames)
    assert info["valid_points"] == sum(f.n_valid_points for f in frames)
    assert [info["first_frame_index"], info["last_frame_index"]] == [frames[0].frame_index, frames[-1].frame_index]
    assert info["duration_s"] == pytest.approx(frames[-1].timestamp - frames[0].timestamp, abs=1e-6)
    assert 8 < info["mean_rate_hz"] < 11
    # Several files at once: a list, in order.
    both = json.loads(tamsio("info", recording, recording, "--json").stdout)
    assert [b["frames"] for b in both] == [6, 6]


def test_info_reports_frame_index_gaps(tmp_path):
    with tamsio_api.TamsioRecorder(str(tmp_path / "gaps.tmso"), timestamp_filename=False) as r:
        for index in (1, 2, 5, 6, 9):
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + index, frame_index=index,
                                                        elevations=2, azimuths=4))
    info = json.loads(tamsio("info", tmp_path / "gaps.tmso", "--json").stdout)
    assert info["frame_index_gaps"] == [[2, 5], [6, 9]] and info["frame_indices_missing"] == 4
    assert info["duration_s"] == pytest.approx(8.0) and info["mean_rate_hz"] == pytest.approx(0.5)


def records_of(folder, *frame_indices):
    """The file head and the records (26-byte header and message) of a recording of these frames."""
    path = folder / "recorded.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for index in frame_indices:
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + index,
                                                        frame_index=index, elevations=2, azimuths=4))
    data = path.read_bytes()
    path.unlink()
    head, out, at = data[:36], [], 36
    while at < len(data):
        size = struct.unpack_from("<I", data, at + 20)[0]
        out.append(data[at:at + 26 + size])
        at += 26 + size
    return head, out


def relabel(record, message_type=None, data_size=None):
    b = bytearray(record)
    if message_type is not None:
        struct.pack_into("<H", b, 24, message_type)
    if data_size is not None:
        struct.pack_into("<I", b, 20, data_size)
    return bytes(b)


def test_records_are_named_past_skipped_invalid_frames(tmp_path):
    head, (r1, r2, r3, r4) = records_of(tmp_path, 1, 2, 3, 4)
    # Record 1 says PointGroup: playback skips it, and its frame index is no gap.
    skipping = tmp_path / "skipping.tmso"
    skipping.write_bytes(head + r1 + relabel(r2, message_type=1) + r3 + r4)
    info = json.loads(tamsio("info", skipping, "--json").stdout)
    assert info["frame_index_gaps"] == [] and info["frame_indices_missing"] == 0
    assert info["skipped_invalid_records"] == [1] and info["frames_readable"] == 3
    text = tamsio("info", skipping).stdout
    assert "skipped         1 invalid frame (record 1)" in text
    assert f"valid, {info['points'] / 3:.0f} per frame)" in text  # per readable frame

    # Record 3 (the fourth) carries 8 bytes more than its message: damage named by its own number.
    damaged = tmp_path / "damaged.tmso"
    damaged.write_bytes(head + r1 + relabel(r2, message_type=1) + r3 + relabel(r4, data_size=len(r4) - 26 + 8)
                        + bytes(8))
    out = tmp_path / "out"
    out.mkdir()
    for args in (["info", damaged], ["export", damaged, "--format", "csv", "--out", out]):
        r = tamsio(*args, check=False)
        assert r.returncode == 2, r.stderr
        line = r.stderr.splitlines()[-1]
        assert line.startswith(f"tamsio {args[0]}: {damaged}: damaged: frame record 3: "), r.stderr
        assert f"message of {len(r4) - 26} bytes in a record of {len(r4) - 18} bytes" in line


def test_info_reports_a_record_whose_length_swallows_the_rest(tmp_path):
    head, (r1, r2, r3) = records_of(tmp_path, 1, 2, 3)
    path = tmp_path / "swallowed.tmso"
    path.write_bytes(head + relabel(r1, data_size=len(r1) - 26 + len(r2) + len(r3)) + r2 + r3)
    r = tamsio("info", path, check=False)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.splitlines() == [
        f'tamsio info: {path}: damaged: frame record 0: Error: ParseError("Frame record at byte 36: message of '
        f'{len(r1) - 26} bytes in a record of {len(r1) - 26 + len(r2) + len(r3)} bytes")']


# ---- export ------------------------------------------------------------------------------

COLUMNS = tamsio_api.TamsioFrame.points_extended_columns()


def expected(frame, all_points):
    return frame.points_extended() if all_points else frame.valid_points_extended()


def read_ply(path):
    from plyfile import PlyData
    return PlyData.read(str(path))["vertex"].data


def read_pcd(path):
    data = path.read_bytes()
    head, _, body = data.partition(b"DATA binary\n")
    fields = dict(line.split(" ", 1) for line in head.decode().splitlines() if not line.startswith("#"))
    names = fields["FIELDS"].split()
    kinds = [{"F": "f", "U": "u", "I": "i"}[t] + s for t, s in zip(fields["TYPE"].split(), fields["SIZE"].split())]
    table = np.frombuffer(body, dtype=np.dtype([(n, "<" + k) for n, k in zip(names, kinds)]))
    assert len(table) == int(fields["POINTS"])
    return table


def read_las(path):
    import laspy
    las = laspy.read(str(path))
    return {"x": np.asarray(las.x), "y": np.asarray(las.y), "z": np.asarray(las.z),
            **{name: np.asarray(las[name]) for name in ("radial_vel", "snr_linear", "drop_reason", "point_index",
                                                        "calibrated_reflectance", "azimuth_idx", "elevation_idx",
                                                        "intensity")}}


PER_FRAME_READERS = {
    "ply": pytest.param("ply", read_ply, marks=pytest.mark.skipif(not has("plyfile"), reason="plyfile not installed")),
    "pcd": pytest.param("pcd", read_pcd),
    "las": pytest.param("las", read_las, marks=pytest.mark.skipif(not has("laspy"), reason="laspy not installed")),
}


@pytest.mark.parametrize("fmt,reader", PER_FRAME_READERS.values())
@pytest.mark.parametrize("all_points", [False, True])
def test_export_one_file_per_frame(recording, tmp_path, fmt, reader, all_points):
    frames = playback_frames(recording)
    tamsio("export", recording, "--format", fmt, "--out", tmp_path, "--quiet", *(["--all"] if all_points else []))
    files = sorted(tmp_path.glob(f"run_*.{fmt}"))
    assert [f.name for f in files] == [f"run_{fr.frame_index:06d}.{fmt}" for fr in frames]
    assert not list(tmp_path.glob(".*part"))
    xyz_tolerance = 1e-4 if fmt == "las" else 0  # LAS stores positions as 0.1 mm integers
    for frame, path in zip(frames, files):
        want = expected(frame, all_points)
        got = reader(path)
        assert len(got["x"]) == len(want) > 0
        for name in ("x", "y", "z"):
            np.testing.assert_allclose(got[name], want[:, COLUMNS.index(name)], atol=xyz_tolerance, rtol=0)
        for name in ("radial_vel", "snr_linear", "calibrated_reflectance"):
            np.testing.assert_array_equal(got[name], want[:, COLUMNS.index(name)])
        np.testing.assert_array_equal(got["drop_reason"], want[:, COLUMNS.index("drop_reason")])
        np.testing.assert_array_equal(got["point_index"], want[:, COLUMNS.index("point_index")])
        scan = frame.to_structured(valid_only=not all_points)
        for name in ("azimuth_idx", "elevation_idx"):
            np.testing.assert_array_equal(got[name], scan[name])
        if fmt == "las":  # the reflectance on the intensity's logarithmic scale
            reflectance = want[:, COLUMNS.index("calibrated_reflectance")].astype(np.float64)
            np.testing.assert_array_equal(got["intensity"], np.rint(8192 * np.log10(1 + reflectance)))
            assert got["intensity"].max() > 0
    # The moving target approaches at 3 m/s.
    assert np.any(np.isclose(reader(files[0])["radial_vel"], -3.0, atol=0.2))


def test_export_csv_with_a_frame_range(recording, tmp_path):
    frames = playback_frames(recording)
    first, last = frames[1].frame_index, frames[3].frame_index
    r = tamsio("export", recording, "--format", "csv", "--out", tmp_path, "--first", first, "--last", last)
    assert "exported 3 frames" in r.stdout
    with open(tmp_path / "run.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0][:2] == ["frame_index", "timestamp_ns"] and "radial_vel" in rows[0]
    assert {(int(row[0]), int(row[1])) for row in rows[1:]} == {(f.frame_index, f.timestamp_ns) for f in frames[1:4]}
    body = np.array(rows[1:], dtype=np.float64)
    for frame in frames[1:4]:
        mine = body[body[:, 0] == frame.frame_index]
        want = frame.valid_points_extended()
        assert len(mine) == len(want)
        np.testing.assert_array_equal(mine[:, 2 + rows[0][2:].index("radial_vel")].astype(np.float32),
                                      want[:, COLUMNS.index("radial_vel")])
    assert set(body[:, 0]) == {f.frame_index for f in frames[1:4]}


@pytest.mark.skipif(not has("pyarrow"), reason="pyarrow not installed")
def test_export_parquet_one_row_group_per_frame(recording, tmp_path):
    import pyarrow.parquet as pq
    frames = playback_frames(recording)
    tamsio("export", recording, "--format", "parquet", "--out", tmp_path, "--all", "--quiet")
    pf = pq.ParquetFile(tmp_path / "run.parquet")
    assert pf.num_row_groups == len(frames)
    for i, frame in enumerate(frames):
        group = pf.read_row_group(i)
        assert group.num_rows == frame.n_points
        assert set(group.column("frame_index").to_pylist()) == {frame.frame_index}
        assert group.column("timestamp").cast("int64").to_pylist() == [frame.timestamp_ns] * frame.n_points
        np.testing.assert_array_equal(group.column("radial_vel").to_numpy(),
                                      frame.points_extended()[:, COLUMNS.index("radial_vel")])


# ---- view --------------------------------------------------------------------------------


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


@pytest.mark.skipif(not has("matplotlib"), reason="matplotlib not installed")
def test_view_file_and_live(recording, tmp_path):
    frames = playback_frames(recording)
    out = tmp_path / "frame.png"
    r = tamsio("view", recording, "--out", out, "--frame", frames[2].frame_index, "--size", "800x400")
    assert f"frame {frames[2].frame_index}" in r.stdout
    assert png_size(out) == (800, 400)
    sim = simulator(3, 5)
    try:
        tamsio("view", "live", *source(3), "--out", tmp_path / "live.png", timeout=30)
    finally:
        end(sim)
    assert png_size(tmp_path / "live.png") == (1200, 500)
    assert [p.name for p in tmp_path.iterdir()] != [] and not list(tmp_path.glob(".*part"))


@pytest.mark.skipif(not has("matplotlib"), reason="matplotlib not installed")
def test_frame_figure_for_notebooks(recording):
    from tamsio_api.sinks.figure import frame_figure
    fig = frame_figure(playback_frames(recording)[0], width=6, height=3, dpi=50)
    assert fig.get_size_inches().tolist() == [6, 3]
    labels = {ax.get_ylabel() for ax in fig.axes}
    assert {"radial velocity (m/s)", "range (m)", "y (m)"} <= labels


# ---- capture and replay --------------------------------------------------------------------


def client_on(n):
    """A client on source n that keeps invalid points and stamps frames with the sensor's time (the
    host's arrival time differs between the live run and the replay)."""
    config = tamsio_api.NimbarConfig()
    config.set_use_msg_timestamp(True)
    config.set_bind_addr(f"239.255.87.{n}:{48700 + n}")
    config.set_group_addr(f"239.255.87.{n}")
    config.set_interface_addr("127.0.0.1")
    config.set_keep_invalid_points(True)
    return tamsio_api.NimbarClient(config)


def collect(client, until, seconds):
    frames = {}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        frame = client.try_receive_frame()
        if frame is not None:
            frames[frame.frame_index] = frame
        elif until():
            break
        else:
            time.sleep(0.001)
    return frames


def test_capture_then_replay_gives_the_live_frames(tmp_path):
    pcap = tmp_path / "sensor.pcap"
    live = client_on(4)
    live.start()
    capture = subprocess.Popen(TAMSIO + ["capture", str(pcap), *source(4), "--idle", "1.5"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert "listening on 239.255.87.4:48704" in capture.stdout.readline()
        sim = simulator(4, 1, scene="room", extra=["--loss", "0.001", "--duplicate", "0.001", "--seed", "5"])
        live_frames = collect(live, lambda: capture.poll() is not None, 20)
        sim.wait(timeout=20)
        assert capture.wait(timeout=20) == 0
    finally:
        live.stop()
        if capture.poll() is None:
            end(capture)
    assert "wrote" in capture.stdout.read()
    data = pcap.read_bytes()
    magic, major, minor, _, _, snaplen, link = struct.unpack("<IHHiIII", data[:24])
    assert (magic, major, minor, link) == (0xA1B23C4D, 2, 4, 101)  # nanosecond pcap, raw IPv4
    first_len = struct.unpack("<IIII", data[24:40])[2]
    assert data[40] == 0x45 and data[49] == 17  # IPv4 carrying UDP
    assert struct.unpack(">H", data[40 + 22:40 + 24])[0] == 48704  # destination port
    assert first_len >= 28

    replayed = client_on(5)
    replayed.start()
    try:
        r = subprocess.Popen(TAMSIO + ["replay", str(pcap), *source(5)[:4], "--rate", "2"],
                             stdout=subprocess.PIPE, text=True)
        replay_frames = collect(replayed, lambda: r.poll() is not None, 20)
        assert r.wait(timeout=20) == 0
        replay_frames.update(collect(replayed, lambda: True, 0.5))
    finally:
        replayed.stop()
    assert "sent" in r.stdout.read()
    common = sorted(set(live_frames) & set(replay_frames))
    assert len(common) >= 5 and len(common) >= len(live_frames) - 1
    for index in common:
        a, b = live_frames[index], replay_frames[index]
        assert a.timestamp == b.timestamp and a.n_points == b.n_points > 0
        np.testing.assert_array_equal(a.points_extended(), b.points_extended())


def pcapng(path, datagrams, start_ns, period_ns, order, ethernet, nanoseconds):
    """A pcapng file written block by block: one section in byte order `order` ("<" or ">"), one
    interface (Ethernet or raw IPv4; nanosecond or the default microsecond timestamps), then one
    enhanced packet block per datagram to 239.255.87.8:48708, `period_ns` apart. Ethernet captures
    also hold an ARP packet, which replay skips."""
    def block(kind, body):
        body += bytes(-len(body) % 4)
        return struct.pack(order + "II", kind, 12 + len(body)) + body + struct.pack(order + "I", 12 + len(body))

    def udp_over_ipv4(payload):
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0, 0x4000, 1, 17, 0,
                         bytes([127, 0, 0, 1]), bytes([239, 255, 87, 8]))
        packet = ip + struct.pack(">HHHH", 40000, 48708, 8 + len(payload), 0) + payload
        return (bytes(6) + bytes([2, 0, 0, 0, 0, 1]) + b"\x08\x00" + packet) if ethernet else packet

    def packet(time_ns, data):
        ts = time_ns if nanoseconds else time_ns // 1000
        return block(6, struct.pack(order + "IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(data), len(data)) + data)

    options = struct.pack(order + "HHB3x", 9, 1, 9) + struct.pack(order + "HH", 0, 0) if nanoseconds else b""
    blocks = [block(0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1)),
              block(1, struct.pack(order + "HHI", 1 if ethernet else 101, 0, 65535) + options)]
    if ethernet:
        blocks.append(packet(start_ns, bytes(12) + b"\x08\x06" + bytes(28)))
    blocks += [packet(start_ns + i * period_ns, udp_over_ipv4(d)) for i, d in enumerate(datagrams)]
    path.write_bytes(b"".join(blocks))
    return path


def test_replay_of_pcapng_captures_gives_the_frames(tmp_path):
    """Captures as Wireshark and tcpdump save them replay like our own: either byte order, Ethernet or
    raw IPv4, nanosecond or microsecond timestamps, all giving the same frames."""
    nimbar_sim = pytest.importorskip("nimbar_sim")
    start_ns = 1_767_225_600_000_000_000
    datagrams, _ = nimbar_sim.stream(3, scene="room", start_time_ns=start_ns)
    results = []
    for n, (order, ethernet, nanoseconds) in zip((8, 9), (("<", True, True), (">", False, False))):
        path = pcapng(tmp_path / f"sensor{n}.pcapng", datagrams, start_ns, nimbar_sim.RAMP_PERIOD_NS, order, ethernet,
                      nanoseconds)
        client = client_on(n)
        client.start()
        try:
            r = subprocess.Popen(TAMSIO + ["replay", str(path), *source(n)[:4]], stdout=subprocess.PIPE, text=True)
            frames = collect(client, lambda: r.poll() is not None, 20)
            assert r.wait(timeout=20) == 0
            frames.update(collect(client, lambda: True, 0.5))
        finally:
            client.stop()
        out = r.stdout.read()
        assert f"sent {len(datagrams)} datagrams" in out
        assert ("1 records not UDP over IPv4 skipped" in out) == ethernet, out
        assert {1, 2} <= set(frames) <= {1, 2, 3}
        assert all(f.n_points > 0 for f in frames.values())
        results.append(frames)
    for index in sorted(set(results[0]) & set(results[1])):
        a, b = results[0][index], results[1][index]
        assert a.timestamp == b.timestamp and a.n_points == b.n_points
        np.testing.assert_array_equal(a.points_extended(), b.points_extended())


def classic_pcap(path, records, group=(239, 255, 88, 1), port=48801, snaplen=65535):
    """A microsecond pcap file of raw IPv4 records: (time_ns, UDP payload[, change to the UDP length])."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snaplen, 101)
    for time_ns, payload, *bad in records:
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 28 + len(payload), 0, 0x4000, 1, 17, 0, bytes([127, 0, 0, 1]),
                         bytes(group))
        packet = ip + struct.pack(">HHHH", 40000, port, 8 + len(payload) + (bad[0] if bad else 0), 0) + payload
        out += struct.pack("<IIII", time_ns // 10**9, time_ns % 10**9 // 1000, len(packet), len(packet)) + packet
    path.write_bytes(out)
    return path


def peaks_datagram(sequence, time_ns):
    """A sensor peaks datagram (opcode 4, 160 bytes) with its sequence number and ramp time."""
    record = struct.pack("<QIH", time_ns, 0, sequence % 100) + bytes(147 - 14)
    return bytes([4]) + struct.pack("<H", sequence) + bytes(8) + record + bytes(2)


def sent_count(out):
    return int(out.split("sent ")[1].split()[0])


def test_replay_paces_a_capture_whose_time_runs_backwards(tmp_path):
    """A pass is paced by the steps between consecutive datagrams, a step back counting as none, so a
    capture that ends earlier than it began still takes its time instead of flooding."""
    ms = 1_000_000
    path = classic_pcap(tmp_path / "back.pcap", [(t * ms + 5_000 * ms, b"x" * 20) for t in (0, 100, 200, -100)])
    r = tamsio("replay", path, "--group", "239.255.88.1", "--port", 48801, "--loop", "--seconds", 1, timeout=20)
    # Each pass spans 200 ms plus one typical gap (67 ms): about four passes in a second.
    assert 8 <= sent_count(r.stdout) <= 24, r.stdout


def multicast_socket(group, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((group, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton("127.0.0.1"))
    s.settimeout(2)
    return s


@pytest.mark.parametrize("as_recorded", [False, True])
def test_replay_loop_carries_the_sensor_stream_on_from_pass_to_pass(tmp_path, as_recorded):
    """In a loop each pass continues the sequence numbers (here through their wrap) and the ramp times
    where the pass before ended, as a sensor that kept running would; --as-recorded sends the bytes as
    they are. The summary counts the passes that were sent whole."""
    n, step = 12, 10_000_000
    t0 = 1_767_225_600_000_000_000
    path = classic_pcap(tmp_path / "loop.pcap", [(t0 + i * step, peaks_datagram((65530 + i) % 65536, t0 + i * step))
                                                 for i in range(n)], group=(239, 255, 88, 2), port=48802)
    rx = multicast_socket("239.255.88.2", 48802)
    try:
        r = tamsio("replay", path, "--group", "239.255.88.2", "--port", 48802, "--loop", "--seconds", 0.5,
                   *(["--as-recorded"] if as_recorded else []), timeout=20)
        got = []
        rx.settimeout(0.5)
        while True:
            try:
                got.append(rx.recv(2048))
            except socket.timeout:
                break
    finally:
        rx.close()
    sent = sent_count(r.stdout)
    passes = int(r.stdout.split("(")[1].split(" passes")[0])
    assert len(got) == sent and passes == sent // n and passes >= 2, r.stdout
    sequences = [struct.unpack_from("<H", d, 1)[0] for d in got]
    times = [struct.unpack_from("<Q", d, 11)[0] for d in got]
    if as_recorded:
        assert sequences == [(65530 + i % n) % 65536 for i in range(sent)]
        assert times == [t0 + (i % n) * step for i in range(sent)]
    else:
        # One pass lasts its span plus one typical gap: n steps.
        assert sequences == [(65530 + i) % 65536 for i in range(sent)]
        assert times == [t0 + i * step for i in range(sent)]


def test_replay_skips_and_counts_records_with_a_bad_udp_length(tmp_path):
    path = classic_pcap(tmp_path / "bad.pcap", [(0, b"a" * 30), (1000, b"b" * 30, 50), (2000, b"c" * 30, -31),
                                                (3000, b"d" * 30)])
    r = tamsio("replay", path, "--group", "239.255.88.3", "--port", 48803, "--rate", 0)
    assert "sent 2 datagrams" in r.stdout and "2 records with a bad UDP length skipped" in r.stdout, r.stdout


def test_replay_of_a_fifo_without_writer_ends_on_sigint_and_sigterm(tmp_path):
    fifo = tmp_path / "fifo.pcap"
    os.mkfifo(fifo)
    for sig in (signal.SIGINT, signal.SIGTERM):
        r = subprocess.Popen(TAMSIO + ["replay", str(fifo), "--group", "239.255.88.4", "--port", "48804"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The command becomes tamsio-pcap, which then waits in opening the FIFO.
            deadline = time.monotonic() + 20
            while not os.readlink(f"/proc/{r.pid}/exe").endswith("tamsio-pcap") and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)
            assert r.poll() is None
            r.send_signal(sig)
            assert r.wait(timeout=10) == 0
        finally:
            if r.poll() is None:
                r.kill()
                r.wait()
        assert "sent 0 datagrams" in r.stdout.read()


# ---- bad input ---------------------------------------------------------------------------------


def damaged_recording(recording, tmp_path):
    """The recording with the message of record 3 overwritten (its length left whole)."""
    record = tamsio_api.RecordIndex(str(recording)).records[3]
    data = bytearray(recording.read_bytes())
    start = int(record["offset"]) + tamsio_api.RecordIndex.RECORD_HEADER_SIZE
    data[start:start + int(record["data_size"])] = b"\xff" * int(record["data_size"])
    path = tmp_path / "damaged.tmso"
    path.write_bytes(bytes(data))
    return path


def not_a_recording(recording, tmp_path):
    path = tmp_path / "junk.tmso"
    path.write_bytes(b"JUNK" + bytes(100))
    return path


def impossible_pcap(fraction=0, snaplen=65535):
    def make(recording, tmp_path):
        path = classic_pcap(tmp_path / "odd.pcap", [(0, b"x" * 20)], snaplen=snaplen)
        data = bytearray(path.read_bytes())
        if fraction:
            struct.pack_into("<I", data, 28, fraction)
        path.write_bytes(bytes(data))
        return path
    return make


def truncated_pcap(recording, tmp_path):
    records = b"".join(struct.pack("<IIII", 1, 0, 40, 40) + bytes(40) for _ in range(3))
    path = tmp_path / "cut.pcap"
    path.write_bytes(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101) + records[:-7])
    return path


@pytest.mark.parametrize("make,args,text", [
    (damaged_recording, ["info", "{}"], "damaged: frame record 3: "),
    (damaged_recording, ["export", "{}", "--format", "csv", "--out", "{out}"], "damaged: frame record 3: "),
    (not_a_recording, ["info", "{}"], "not a Tamsio data log"),
    (not_a_recording, ["view", "{}", "--out", "{out}/x.png"], "not a Tamsio data log"),
    (lambda rec, tmp: rec, ["export", "{}", "--format", "xyz", "--out", "{out}"], "--format xyz: unknown format"),
    (lambda rec, tmp: tmp / "missing.tmso", ["info", "{}"], "missing.tmso: no such file"),
    (truncated_pcap, ["replay", "{}", *source(6)[:4]], "truncated: record 2 at byte 136 needs 40 bytes, 33 left"),
    (impossible_pcap(fraction=1_000_000), ["replay", "{}", *source(6)[:4]],
     "damaged: record 0 at byte 24: fraction of a second 1000000 is above 999999"),
    (impossible_pcap(snaplen=40), ["replay", "{}", *source(6)[:4]],
     "damaged: record 0 at byte 24: captured length 48 is above the snapshot length 40"),
    (lambda rec, tmp: rec, ["replay", "{}", "--rate", "1e-300"], '--rate needs 0 or a number from 0.001 to 1000, got "1e-300"'),
    (lambda rec, tmp: rec, ["replay", "{}", "--rate", "2000"], '--rate needs 0 or a number from 0.001 to 1000, got "2000.0"'),
    (lambda rec, tmp: tmp / "x.tmso", ["record", "{}", "--group", "10.1.2.3", "--seconds", "1"],
     "--group 10.1.2.3: not an IPv4 multicast group"),
    (lambda rec, tmp: tmp / "x.pcap", ["capture", "{}", "--group", "239.255.87.7", "--interface", "nowhere"],
     "bad interface address \"nowhere\""),
])
def test_bad_input_gives_one_line_and_status_2(recording, tmp_path, make, args, text):
    target = make(recording, tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    argv = [a.format(str(target), out=out) for a in args]
    r = tamsio(*argv, check=False, timeout=30)
    assert r.returncode == 2, r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"tamsio {args[0]}: ") and text in lines[0], r.stderr
    assert list(out.iterdir()) == [] and not list(tmp_path.glob(".*part"))
    assert not (tmp_path / "x.tmso").exists() and not (tmp_path / "x.pcap").exists()
