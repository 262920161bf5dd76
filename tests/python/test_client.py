"""NimbarClient from Python, fed by the simulated sensor over loopback multicast.

Ports of this file: 48150-48199, group 239.255.48.150, joined on 127.0.0.1.
"""
import json
import os
import pathlib
import socket
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import wait_for
from sim_sensor import SimSensor
import tamsio_api
from tamsio_api import NimbarClient, NimbarConfig, TamsioFrame

GROUP = "239.255.48.150"
DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
VELOCITY_FILE = str(DATA / "velocity_correction" / "rows_128.csv")
REFLECTANCE_FILE = str(DATA / "reflectance_scale" / "one_per_line_128.txt")
# Sixteen azimuth columns a frame: a frame sent at once fits the receiver's
# socket buffer, and the batch channel holds every batch a test sends.
RAMPS = 512
CHANNEL_CAPACITY = 1024


def write_config(tmp_path, port, **sections):
    """A configuration file for a client on GROUP:port that ends frames at their last ramp."""
    doc = {
        "receiver": {
            "multicast": {"bind_addr": f"{GROUP}:{port}", "group_addr": GROUP, "interface_addr": "127.0.0.1"},
            "peaks_per_frame": RAMPS,
            "channel_capacity": CHANNEL_CAPACITY,
        },
        "dsp": {"peaks_per_frame": RAMPS},
    }
    for name, values in sections.items():
        doc.setdefault(name, {}).update(values)
    path = tmp_path / f"client_{port}.json"
    path.write_text(json.dumps(doc))
    return NimbarConfig.from_json(str(path))


def config_for(port):
    c = NimbarConfig()
    c.set_bind_addr(f"{GROUP}:{port}")
    c.set_group_addr(GROUP)
    c.set_interface_addr("127.0.0.1")
    c.set_receiver_channel_capacity(CHANNEL_CAPACITY)
    return c


def Sensor(port, frames, **stream_args):
    """The simulated sensor sending from 127.0.0.1 to GROUP:port."""
    return SimSensor(GROUP, port, frames, RAMPS, **stream_args)


def next_frame(client, timeout=10.0):
    got = []
    wait_for(lambda: got.append(client.try_receive_frame()) or got[-1] is not None, timeout)
    return got[-1]


# ---- the class and its texts -----------------------------------------------------


def test_class_texts_and_registration_order():
    assert NimbarClient.__doc__.startswith("Python client for receiving frames from a Nimbar LiDAR sensor.")
    assert "try_receive_frame()" in NimbarClient.__doc__ and "client.stop()" in NimbarClient.__doc__
    assert NimbarClient.__text_signature__ == "(config)"
    docs = {
        "start": "Start receiving and processing data.",
        "stop": "Stop receiving and processing data. Safe to call multiple times.\n"
                "The client can be restarted by calling start() again.",
        "try_receive_frame": "Try to get the latest assembled frame if one is available.\n\nReturns:\n"
                             "    TamsioFrame if a new frame is available, None otherwise.\n"
                             "    Logs a warning if frames were dropped since the last call.",
        "is_running": "Returns true if the client is running and no OS shutdown has been requested.",
        "wait_for_shutdown": "Block the calling thread until an OS shutdown signal or stop() is called.",
    }
    for name, doc in docs.items():
        method = getattr(NimbarClient, name)
        assert method.__doc__ == doc
        assert method.__text_signature__ == "($self)"
    names = list(vars(tamsio_api))
    assert names.index("NimbarConfig") < names.index("NimbarClient") < names.index("init_tamsio_logging")


def test_never_started_client():
    client = NimbarClient(config_for(48150))
    assert client.is_running() is False
    assert client.try_receive_frame() is None
    client.wait_for_shutdown()  # returns at once
    client.stop()
    client.stop()


@pytest.mark.parametrize(
    "change, exception, text",
    [
        (lambda c: c.set_batch_size(1), OSError,
         "Failed to create NimbarClient: batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"),
        (lambda c: c.set_missing_elevations([3]), OSError, "Failed to create NimbarClient: Elevation index 3 must be even"),
    ],
)
def test_creation_errors(change, exception, text):
    config = config_for(48151)
    change(config)
    with pytest.raises(exception) as info:
        NimbarClient(config)
    assert str(info.value) == text


def test_creation_takes_only_a_config():
    with pytest.raises(TypeError):
        NimbarClient("config.json")
    with pytest.raises(TypeError):
        NimbarClient()


def test_client_keeps_its_own_copy_of_the_config():
    config = config_for(48152)
    client = NimbarClient(config)
    config.set_bind_addr("not an address")  # too late to matter
    client.start()
    assert client.is_running()
    client.stop()


# ---- start and stop ---------------------------------------------------------------


def test_start_twice_and_failed_starts():
    client = NimbarClient(config_for(48153))
    client.start()
    with pytest.raises(OSError) as info:
        client.start()
    assert str(info.value) == "Failed to start NimbarClient: Client is already running"
    assert client.is_running()
    client.stop()
    assert not client.is_running()

    missing = config_for(48154)
    missing.set_vel_corr_file("/nonexistent/tamsio/vel.csv")
    ipv6 = config_for(48155)
    ipv6.set_mirror_peaks(True)
    ipv6.set_mirror_group_addr("[ff02::1]:5555")
    for config, text in [(missing, "No such file or directory"), (ipv6, "Multicast requires IPv4 address")]:
        failing = NimbarClient(config)
        for _ in range(2):  # the client stays startable: the same error again, not "already running"
            with pytest.raises(OSError) as info:
                failing.start()
            assert str(info.value).startswith("Failed to start NimbarClient: " + text)
            assert not failing.is_running()


def mirror_to(group_addr):
    def change(c):
        c.set_mirror_peaks(True)
        c.set_mirror_group_addr(group_addr)
    return change


# Addresses and paths are used whole: a NUL never makes a shorter text that works,
# and no number of an address wraps around or escapes as another exception.
@pytest.mark.parametrize(
    "port, change, text",
    [
        (48162, lambda c: c.set_bind_addr("[::1%99999999999999999999]:5000"), "invalid socket address syntax"),
        (48162, lambda c: c.set_bind_addr("[::1%4294967297]:5000"), "invalid socket address syntax"),
        (48163, lambda c: c.set_group_addr(GROUP + "\x00zz"), "invalid IPv4 address syntax"),
        (48163, lambda c: c.set_interface_addr("127.0.0.1\x00"), "invalid IPv4 address syntax"),
        (48164, mirror_to(GROUP + "\x00:48165"), "invalid socket address syntax"),
        (48164, lambda c: c.set_vel_corr_file(VELOCITY_FILE + "\x00.old"), "file name contained an unexpected NUL byte"),
        (48164, lambda c: c.set_refl_scale_file(REFLECTANCE_FILE + "\x00"),
         "Failed to read reflectance scale file: file name contained an unexpected NUL byte"),
        (48164, lambda c: c.set_vel_corr_file("/dev/zero"), "file is larger than 1048576 bytes"),
        (48164, lambda c: c.set_refl_scale_file("/dev/zero"),
         "Failed to read reflectance scale file: file is larger than 1048576 bytes"),
    ],
)
def test_start_refuses_addresses_and_paths_it_cannot_use_whole(port, change, text):
    config = config_for(port)
    change(config)
    client = NimbarClient(config)
    with pytest.raises(OSError) as info:
        client.start()
    assert str(info.value) == "Failed to start NimbarClient: " + text
    assert not client.is_running()


def test_frames_from_a_wall(tmp_path):
    client = NimbarClient(write_config(tmp_path, 48156))
    sensor = Sensor(48156, 4, scene="wall", range=10.0, first_frame=5)
    client.start()
    try:
        assert client.try_receive_frame() is None
        for i in range(4):
            sensor.send_frame()
            frame = next_frame(client)
            assert isinstance(frame, TamsioFrame)
            assert frame.frame_index == 5 + i
            assert frame.n_points == frame.n_valid_points > 100
            xyzv = frame.xyzv()
            assert xyzv.dtype == np.float32
            np.testing.assert_allclose(xyzv[:, 0], 10.0, atol=0.05)  # the wall's plane, within 5 cm
            np.testing.assert_allclose(xyzv[:, 3], 0.0, atol=0.05)
        assert client.try_receive_frame() is None
    finally:
        client.stop()
        sensor.close()


def test_moving_target_shows_its_radial_velocity(tmp_path):
    client = NimbarClient(write_config(tmp_path, 48157))
    sensor = Sensor(48157, 1, scene="moving", range=10.0, velocity=2.5)
    client.start()
    try:
        sensor.send_frame()
        frame = next_frame(client)
        rv = frame.valid_spherical_v()
        target = rv[rv[:, 0] < 20.0]
        wall = rv[rv[:, 0] >= 20.0]
        assert len(target) > 10 and len(wall) > 10
        np.testing.assert_allclose(target[:, 3], 2.5, atol=0.05)
        np.testing.assert_allclose(wall[:, 3], 0.0, atol=0.05)
    finally:
        client.stop()
        sensor.close()


def test_start_stop_start_gives_a_fresh_reader(tmp_path):
    client = NimbarClient(write_config(tmp_path, 48158))
    sensor = Sensor(48158, 2, scene="wall")
    client.start()
    sensor.send_frame()
    assert next_frame(client).frame_index == 1
    client.stop()
    client.stop()
    client.start()
    assert client.is_running()
    assert client.try_receive_frame() is None
    sensor.send_frame()
    assert next_frame(client).frame_index == 2
    client.stop()
    sensor.close()


def test_stop_returns_with_the_runs_sockets_closed(tmp_path):
    """After every stop of a start/stop storm the process holds no more descriptors than after the first."""
    client = NimbarClient(write_config(tmp_path, 48160, mirror={"enabled": True, "group_addr": f"{GROUP}:48161",
                                                               "bind_addr": "127.0.0.1:0"}))
    client.start()
    client.stop()
    fds = len(os.listdir("/proc/self/fd"))
    for cycle in range(60):
        client.start()
        client.stop()
        assert len(os.listdir("/proc/self/fd")) <= fds, f"after cycle {cycle}"


def test_datagrams_from_another_sender_are_dropped_and_counted(tmp_path):
    """With the sensor's source set, garbage with a correct header from 127.0.0.2, to the group
    and to the port, is kept out (the group's by the join, the port's dropped and counted) and
    the frames stay whole."""
    config = write_config(tmp_path, 48166)
    config.set_bind_addr("0.0.0.0:48166")  # every address, as by default
    config.set_source_addr("127.0.0.1")
    client = NimbarClient(config)
    sensor = Sensor(48166, 3, scene="wall")
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.2", 0))
    other.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    injected = 0
    try:
        with client:
            sizes = []
            for _ in range(3):
                start = sensor.next
                sensor.send_frame()
                for d in sensor.datagrams[start:sensor.next]:
                    sequence = (int.from_bytes(d[1:3], "little") + 30000) & 0xFFFF
                    garbage = d[:1] + sequence.to_bytes(2, "little") + d[3:11] + b"\x5a" * (len(d) - 13) + d[-2:]
                    other.sendto(garbage, (GROUP, 48166))
                    other.sendto(garbage, ("127.0.0.1", 48166))
                    injected += 1
                    if injected % 64 == 0:
                        assert wait_for(lambda: client.stats().foreign_datagrams >= injected)
                frame = next_frame(client)
                assert frame is not None
                sizes.append(frame.n_points)
            assert wait_for(lambda: client.stats().foreign_datagrams == injected)
        stats = client.stats()
    finally:
        other.close()
        sensor.close()
    assert sizes[0] > 0 and sizes == [sizes[0]] * 3
    assert stats.foreign_datagrams == injected
    assert stats.peaks_lost == stats.heartbeats_lost == stats.peaks_duplicated == stats.undecodable == 0
    assert stats.ramps_dropped == 0


def test_release_while_running_joins_the_threads(tmp_path):
    threads_before = len(os.listdir("/proc/self/task"))
    client = NimbarClient(write_config(tmp_path, 48159))
    client.start()
    assert client.is_running()
    assert len(os.listdir("/proc/self/task")) > threads_before
    del client  # stops the client and waits for its worker threads
    assert len(os.listdir("/proc/self/task")) == threads_before


# ---- shutdown signals ------------------------------------------------------------


def run_script(code, port, tmp_path):
    """Runs `code` in a fresh interpreter with logging set up; its stdout and its log.

    The log goes to a file that the script can watch: `logged(text)`."""
    log_path = tmp_path / f"log_{port}.txt"
    script = textwrap.dedent(f"""
        import os, signal, time
        import tamsio_api
        from tamsio_api import NimbarClient, NimbarConfig
        os.dup2(os.open({str(log_path)!r}, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
        tamsio_api.init_tamsio_logging()
        def logged(text):
            with open({str(log_path)!r}) as f:
                return text in f.read()
        config = NimbarConfig()
        config.set_bind_addr("{GROUP}:{port}")
        config.set_group_addr("{GROUP}")
        config.set_interface_addr("127.0.0.1")
        def wait_for(condition, timeout=10.0):
            deadline = time.monotonic() + timeout
            while not condition() and time.monotonic() < deadline:
                time.sleep(0.001)
            return condition()
        def signal_until_taken(client, signo):
            # The client's listener registers for the signals once its task
            # first runs; a signal sent before that reaches Python's handler.
            deadline = time.monotonic() + 10.0
            while time.monotonic() < deadline:
                try:
                    os.kill(os.getpid(), signo)
                    if wait_for(lambda: not client.is_running(), 0.2):
                        return True
                except KeyboardInterrupt:
                    time.sleep(0.01)
            return False
    """) + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "TAMSIO_LOG": "info", "TAMSIO_LOG_STYLE": "never"})
    log = log_path.read_text()
    assert out.returncode == 0, out.stderr + log
    return out.stdout.splitlines(), log


def test_sigint_stops_the_client_and_the_next_one_raises_keyboard_interrupt(tmp_path):
    stdout, stderr = run_script("""
        client = NimbarClient(config)
        client.start()
        print("stopped", signal_until_taken(client, signal.SIGINT))
        client.wait_for_shutdown()
        # The pipeline task notices within about 100 ms and ends by itself.
        print("pipeline ended", wait_for(lambda: logged("Pipeline shutdown signal received")))
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(10)
            print("no KeyboardInterrupt")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        try:
            client.start()
        except OSError as e:
            print(e)
        client.stop()
        client.start()
        print("running", client.is_running())
        client.stop()
    """, 48160, tmp_path)
    assert stdout == ["stopped True", "pipeline ended True", "KeyboardInterrupt",
                      "Failed to start NimbarClient: Client is already running", "running True"]
    assert stderr.count("Received Ctrl+C") == 1
    # Before any stop, the signal alone ended the pipeline.
    before_stop = stderr.split("NimbarClient stopping...")[0]
    assert before_stop.count("Pipeline shutdown signal received") == 1
    assert "NimbarClient stopped" in stderr


def test_wait_for_shutdown_lets_threads_and_signal_handlers_run(tmp_path):
    stdout, _ = run_script("""
        # A harmless handler for a SIGTERM that comes before the listener holds it.
        signal.signal(signal.SIGTERM, lambda signo, frame: None)
        client = NimbarClient(config)
        client.start()
        # Another Python thread runs while the main thread waits: it asks the
        # process to terminate, which the client takes as a shutdown request.
        import threading
        threading.Timer(0.05, signal_until_taken, (client, signal.SIGTERM)).start()
        client.wait_for_shutdown()
        print("returned", client.is_running())
        client.stop()

        # A Python handler still runs while the client waits.
        client.start()
        def on_alarm(signo, frame):
            raise TimeoutError("alarm")
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            client.wait_for_shutdown()
        except TimeoutError as e:
            print("raised", e, client.is_running())
        client.stop()
    """, 48161, tmp_path)
    assert stdout == ["returned False", "raised alarm True"]
