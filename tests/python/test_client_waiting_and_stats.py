"""NimbarClient's statistics, waiting for frames (receive_frame, frames(), the
`with` block) and Ctrl+C in a frame loop, fed by the simulated sensor over
loopback multicast.

Ports of this file: 48510-48529, group 239.255.84.10, joined on 127.0.0.1.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import wait_for
from sim_sensor import SimSensor
from tamsio_api import NimbarClient, NimbarClientStats, NimbarConfig, TamsioFrame

GROUP = "239.255.84.10"
RAMPS = 512  # 16 azimuth columns a frame


def config_for(port):
    """A client on GROUP:port whose receiver hands each frame over at its last ramp."""
    c = NimbarConfig()
    c.set_bind_addr(f"{GROUP}:{port}")
    c.set_group_addr(GROUP)
    c.set_interface_addr("127.0.0.1")
    c.set_peaks_per_frame(RAMPS)
    settings = c.to_dict()
    settings["receiver"]["peaks_per_frame"] = RAMPS  # a key without a setter
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "config.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(settings, f)
        return NimbarConfig.from_json(path)


def Sensor(port, frames, **stream_args):
    """The simulated sensor sending from 127.0.0.1 to GROUP:port."""
    return SimSensor(GROUP, port, frames, RAMPS, **stream_args)


def taken_in(stats):
    """Datagrams the receiver has counted (the first of each kind only starts its count)."""
    return stats.peaks_received + stats.peaks_duplicated + stats.heartbeats_received + stats.heartbeats_duplicated


# ---- statistics ------------------------------------------------------------------


def test_stats_equal_the_simulators_own_fault_counts():
    client = NimbarClient(config_for(48510))
    assert client.stats() == NimbarClientStats((0,) * 19)  # before the first start
    sensor = Sensor(48510, 6, loss=0.02, duplicate=0.01, lost_heartbeats=[3], seed=11)
    faults = sensor.counts
    assert faults["peaks_lost"] > 0 and faults["duplicated"] > 0 and faults["heartbeats_lost"] == 1
    sent = faults["peaks_sent"] + faults["heartbeats_sent"]
    with client:
        frames = 0
        for _ in range(6):
            sensor.send_frame()
            frames += client.receive_frame(timeout=2.0) is not None
        # Every datagram sent is counted once it has arrived: two firsts, the rest.
        assert wait_for(lambda: taken_in(client.stats()) == sent - 2)
        running = client.stats()
    stopped = client.stats()
    sensor.close()

    assert isinstance(stopped, NimbarClientStats)
    assert stopped.peaks_lost == faults["peaks_lost"]
    assert stopped.peaks_duplicated == faults["duplicated"]
    assert stopped.heartbeats_lost == faults["heartbeats_lost"]
    assert stopped.heartbeats_received == faults["heartbeats_sent"] - 1
    assert stopped.backpressure_drops == 0 and stopped.undecodable == 0
    # Lost peaks leave gaps in the ramp counters; repeated ones repeat them.
    assert stopped.ramps_dropped > 0 and stopped.ramps_duplicated > 0
    assert stopped.frames_read == frames >= 4
    assert stopped.frames_published >= stopped.frames_read
    # Kept by stop; the receiver's running figures were already complete.
    assert stopped[:8] == running[:8]
    assert "peaks_lost=%d" % faults["peaks_lost"] in repr(stopped)
    with pytest.raises(AttributeError):
        stopped.peaks_lost = 0

    client.start()  # a new run counts from zero
    assert client.stats() == NimbarClientStats((0,) * 19)
    client.stop()


def sensor_datagram(opcode, sequence, payload):
    return struct.pack("<BH4sI", opcode, sequence, b"\0" * 4, 0) + payload + b"\0\0"


def peaks(sequence, ramp):
    record = bytearray(147)
    struct.pack_into("<H", record, 12, ramp)
    record[14] = ramp % 2
    return sensor_datagram(4, sequence, bytes(record))


def heartbeat(sequence, frame, ramps):
    record = bytearray(264)
    struct.pack_into("<QQ", record, 92, frame, ramps)
    return sensor_datagram(5, sequence, bytes(record))


def test_a_stray_a_restart_and_a_cut_datagram_each_count_once():
    """One datagram far from the stream is a stray, a heartbeat whose frame and
    sequence numbers go back with its ramp counter is a restart, and a peaks
    datagram cut short fills its place: none of them counts as lost."""
    client = NimbarClient(config_for(48517))
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    stream = [heartbeat(10, 500, 500 * RAMPS)]
    stream += [peaks(3000 + k, 1 + k) for k in range(10)]
    stream += [peaks(1000, 20),                 # re-sent from 2,000 numbers back
               peaks(3010, 11)[:40],            # cut short: opcode and number readable
               peaks(3011, 12),
               heartbeat(0, 0, 0)]              # the sensor started again
    stream += [peaks(k, 1 + k) for k in range(4)]
    with client:
        for d in stream:
            sender.sendto(d, (GROUP, 48517))
            time.sleep(0.0005)
        assert wait_for(lambda: client.stats().sensor_restarts == 1 and client.stats().peaks_received == 14)
        stats = client.stats()
    sender.close()
    assert stats.peaks_stray == 1
    assert stats.undecodable == 1
    assert stats.peaks_lost == 0 and stats.heartbeats_lost == 0
    assert stats.heartbeats_received == 1


def test_stats_are_a_named_tuple_as_collections_makes_them():
    names = ("peaks_received", "peaks_lost", "peaks_duplicated", "heartbeats_received", "heartbeats_lost",
             "heartbeats_duplicated", "backpressure_drops", "undecodable", "ramps_received", "ramps_dropped",
             "ramps_duplicated", "frames_published", "frames_read", "frames_skipped", "peaks_reordered",
             "ramps_late", "foreign_datagrams", "peaks_stray", "sensor_restarts")
    Stats = NimbarClientStats
    assert Stats._fields == names
    stats = Stats(range(100, 100 + len(names)))
    assert stats._asdict() == {n: 100 + i for i, n in enumerate(names)}
    assert list(stats._asdict()) == list(names)
    assert stats._asdict()["ramps_late"] == stats.ramps_late
    # A client's own statistics (never started here: all zero).
    client = NimbarClient(config_for(48510))
    assert client.stats()._fields == names
    assert client.stats()._asdict() == dict.fromkeys(names, 0)
    with pytest.raises(TypeError):
        Stats._asdict()  # a method of the tuples, as namedtuple's


def test_frames_skipped_by_a_slow_reader():
    client = NimbarClient(config_for(48511))
    sensor = Sensor(48511, 4)
    with client:
        for _ in range(3):
            sensor.send_frame()
        assert wait_for(lambda: client.stats().frames_published == 3)
        frame = client.try_receive_frame()
        stats = client.stats()
    sensor.close()
    assert frame.frame_index == 3
    assert (stats.frames_published, stats.frames_read, stats.frames_skipped) == (3, 1, 2)


# ---- waiting for frames ------------------------------------------------------------


def test_receive_frame_times_out_on_an_idle_group_and_returns_a_frame_that_arrives():
    client = NimbarClient(config_for(48512))
    assert client.receive_frame() is None  # never started: at once, never blocks
    sensor = Sensor(48512, 2, scene="wall", range=10.0)
    with client:
        start = time.monotonic()
        assert client.receive_frame(timeout=0.2) is None
        assert 0.2 <= time.monotonic() - start < 1.0

        sender = threading.Timer(0.1, sensor.send_frame)
        sender.start()
        frame = client.receive_frame(timeout=10)
        sender.join()
        assert isinstance(frame, TamsioFrame) and frame.frame_index == 1
        np.testing.assert_allclose(frame.xyz()[:, 0], 10.0, atol=0.05)
        assert client.receive_frame(timeout=0) is None  # that frame is not returned twice

        # A sensor frame's range image: 128 rows, row 0 the top of the field of view.
        image = frame.range_image("z")
        assert image.shape == (128, RAMPS // 32)
        rows = np.flatnonzero(~np.isnan(image).all(axis=1))
        assert len(rows) > 8
        column = np.nanmean(image, axis=1)[rows]
        assert (np.diff(column) < 0).all()  # z falls from the top row down
    sensor.close()


@pytest.mark.parametrize("timeout, error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_receive_frame_timeout_errors(timeout, error):
    with pytest.raises(error):
        NimbarClient(config_for(48513)).receive_frame(timeout)


def test_stop_from_another_thread_ends_a_wait_and_frames_iterates_until_stop():
    client = NimbarClient(config_for(48514))
    sensor = Sensor(48514, 3)
    client.start()
    stopper = threading.Timer(0.2, client.stop)
    stopper.start()
    start = time.monotonic()
    assert client.receive_frame() is None  # no timeout: the stop ends it
    assert time.monotonic() - start < 5
    stopper.join()

    client.start()
    got = []

    def feed():
        for n in range(1, 4):
            sensor.send_frame()
            wait_for(lambda: len(got) == n)
        client.stop()

    feeder = threading.Thread(target=feed)
    feeder.start()
    for frame in client.frames():
        got.append(frame)
    feeder.join()
    sensor.close()
    assert [f.frame_index for f in got] == [1, 2, 3]
    assert list(client.frames()) == []  # stopped: ends at once


def test_with_block_starts_and_stops_and_lets_exceptions_through():
    client = NimbarClient(config_for(48515))
    with client as entered:
        assert entered is client and client.is_running()
    assert not client.is_running()
    with pytest.raises(KeyError):
        with client:
            raise KeyError("inside")
    assert not client.is_running()
    with client:
        with pytest.raises(OSError) as info:
            client.__enter__()
    assert str(info.value) == "Failed to start NimbarClient: Client is already running"


def test_ctrl_c_ends_a_frame_loop_cleanly(tmp_path):
    log = tmp_path / "log.txt"
    script = textwrap.dedent(f"""
        import os, signal, threading, time
        import tamsio_api
        os.dup2(os.open({str(log)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
        tamsio_api.init_tamsio_logging()
        config = tamsio_api.NimbarConfig()
        config.set_bind_addr("{GROUP}:48516")
        config.set_group_addr("{GROUP}")
        config.set_interface_addr("127.0.0.1")
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        with tamsio_api.NimbarClient(config) as client:
            for frame in client.frames():
                pass
            print("loop ended", client.is_running(), time.monotonic() - start < 5)
        print("stopped")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "TAMSIO_LOG": "info", "TAMSIO_LOG_STYLE": "never"})
    text = log.read_text()
    assert out.returncode == 0, out.stderr + text
    assert out.stdout.splitlines() == ["loop ended False True", "stopped"]
    assert "Received Ctrl+C" in text and "KeyboardInterrupt" not in out.stderr
