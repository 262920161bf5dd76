"""`tamsio serve` seen by a client of its own: a WebSocket client (the `websockets` package) speaks
the Foxglove WebSocket protocol to it, lists the channels it advertises, subscribes, and decodes
the binary messages (foxglove_wire) into the frames that were published. A file is served at its
recorded pace; live, fed by the simulator at the sensor's pace, the server keeps up. Clients that
stall (a connection that never finishes its handshake, a subscriber that never reads) neither keep
the server from ending nor stay connected for ever. Ports and multicast groups come from this
file's own block (239.255.101.x, 49100 to 49199)."""
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tamsio_api
from cli_programs import SIM, TAMSIO, end
import foxglove_wire

pytest.importorskip("foxglove")
ws_client = pytest.importorskip("websockets.sync.client")

SUBPROTOCOLS = ["foxglove.sdk.v1", "foxglove.websocket.v1"]
TOPICS = {"/nimbar/points": "foxglove.PointCloud", "/nimbar/invalid_points": "foxglove.PointCloud",
          "/tf": "foxglove.FrameTransforms", "/nimbar/counters": "tamsio.Counters"}
# The client's counters that must stay 0 while the server keeps up with the sensor.
NO_LOSS = ("peaks_lost", "backpressure_drops", "ramps_dropped")


def serve(*args):
    """`tamsio serve ARGS...` started, once it says where it serves: (process, ws URL)."""
    p = subprocess.Popen(TAMSIO + ["serve", *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    line = p.stdout.readline()
    m = re.search(r" on (ws://\S+): ", line)
    if not m:
        end(p)
        raise AssertionError(f"no address in {line!r}; stderr: {p.stderr.read()}")
    return p, m.group(1)


def stop(p):
    """Ctrl+C for the server: it ends on its own with status 0; (stdout, stderr) of what is left."""
    p.send_signal(signal.SIGINT)
    try:
        out, err = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        end(p)
        raise
    assert p.returncode == 0, err
    return out, err


class FoxgloveClient:
    """A WebSocket client of the Foxglove protocol: the server's info, its channels by topic, and
    each subscribed message as (topic, receive time in ns, payload bytes)."""

    def __init__(self, url, timeout=20):
        self.connection = ws_client.connect(url, subprotocols=SUBPROTOCOLS, open_timeout=timeout, max_size=None)
        self.timeout = timeout
        self.info = None
        self.channels = {}  # topic -> channel as advertised
        self.subscribed = {}  # subscription id -> topic

    def next(self):
        """The next message: a dict for text (handled here too), a (topic, time, payload) for data."""
        message = self.ws.recv(timeout=self.timeout)
        if isinstance(message, str):
            message = json.loads(message)
            if message["op"] == "serverInfo":
                self.info = message
            elif message["op"] == "advertise":
                self.channels.update({c["topic"]: c for c in message["channels"]})
            elif message["op"] == "unadvertise":
                self.channels = {t: c for t, c in self.channels.items() if c["id"] not in message["channelIds"]}
            return message
        opcode, subscription, receive_ns = struct.unpack_from("<BIQ", message)
        assert opcode == 1, opcode  # message data
        return self.subscribed[subscription], receive_ns, message[13:]

    def wait_for_channels(self, topics):
        deadline = time.monotonic() + self.timeout
        while not set(topics) <= set(self.channels):
            assert time.monotonic() < deadline, f"advertised: {sorted(self.channels)}"
            self.next()

    def subscribe(self, *topics):
        subscriptions = []
        for topic in topics:
            sid = len(self.subscribed) + 1
            self.subscribed[sid] = topic
            subscriptions.append({"id": sid, "channelId": self.channels[topic]["id"]})
        self.ws.send(json.dumps({"op": "subscribe", "subscriptions": subscriptions}))

    def data(self, until):
        """Data messages until until(messages so far) is true."""
        got, deadline = [], time.monotonic() + self.timeout
        while not until(got):
            assert time.monotonic() < deadline, f"{len(got)} messages in {self.timeout} s"
            message = self.next()
            if isinstance(message, tuple):
                got.append(message)
        return got

    def __enter__(self):
        self.ws = self.connection.__enter__()
        return self

    def __exit__(self, *exc):
        return self.connection.__exit__(*exc)


def same_bits(got, want):
    assert got.dtype.names == want.dtype.names
    for name in want.dtype.names:
        assert np.ascontiguousarray(got[name]).tobytes() == np.ascontiguousarray(want[name]).tobytes(), name


@pytest.fixture
def recording(tmp_path):
    """Twenty frames of a wall with a blanked centre, 100 ms apart, times with odd nanoseconds."""
    path = tmp_path / "wall.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i in range(20):
            r.record_frame(tamsio_api.create_test_frame(
                timestamp_seconds=1_700_000_000 + i // 10, timestamp_nanoseconds=100_000_000 * (i % 10) + 7,
                frame_index=40 + i, elevations=8, azimuths=30, range=5.0 + i, drop_center=True))
    p = tamsio_api.TamsioPlayback(filter_points=False)
    p.open(str(path))
    return path, {f.timestamp_ns: f for f in p}


def test_a_file_served_lists_its_channels_and_sends_the_frames_published(recording):
    path, frames = recording
    p, url = serve(path, "--ws-port", 49101, "--loop")
    try:
        assert url == "ws://127.0.0.1:49101"
        with FoxgloveClient(url) as client:
            assert client.ws.subprotocol in SUBPROTOCOLS
            client.wait_for_channels(TOPICS)
            assert client.info["name"] == "tamsio"
            for topic, schema in TOPICS.items():
                channel = client.channels[topic]
                assert channel["schemaName"] == schema, topic
                assert channel["encoding"] == ("json" if topic == "/nimbar/counters" else "protobuf"), topic
            client.subscribe(*TOPICS)
            got = client.data(lambda got: {topic for topic, _, _ in got} == set(TOPICS))
    finally:
        out, err = stop(p)
    assert re.fullmatch(r"served \d+ frames in \d+\.\d s(, \d+ passes)?\n", out), out
    seen = set()
    for topic, receive_ns, payload in got:
        frame = frames[receive_ns]  # each message carries its frame's time
        seen.add(topic)
        if topic == "/nimbar/counters":
            counters = json.loads(payload)
            assert counters["frames"] >= 1 and counters["skipped"] == 0
            continue
        if topic == "/tf":
            (transform,) = foxglove_wire.frame_transforms(payload)
            assert transform["timestamp_ns"] == receive_ns
            assert (transform["parent_frame_id"], transform["child_frame_id"]) == ("world", "nimbar")
            continue
        cloud = foxglove_wire.point_cloud(payload)
        assert cloud["timestamp_ns"] == receive_ns and cloud["frame_id"] == "nimbar"
        points = frame.to_structured()
        valid = points["drop_reason"] == 1
        same_bits(foxglove_wire.points(cloud), points[valid] if topic == "/nimbar/points" else points[~valid])
    assert seen == set(TOPICS)


def test_serve_fails_on_one_line_before_and_as_it_starts(recording, tmp_path):
    path, _ = recording
    busy, _ = serve(path, "--ws-port", 49102, "--loop")
    try:
        r = subprocess.run(TAMSIO + ["serve", str(path), "--ws-port", "49102"], capture_output=True, text=True,
                           timeout=60)
    finally:
        stop(busy)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr == "tamsio serve: --ws-host 127.0.0.1 --ws-port 49102: Address already in use\n"
    for args, text in [
        ([tmp_path / "none.tmso"], f"tamsio serve: {tmp_path / 'none.tmso'}: no such file\n"),
        ([path, "--ws-port", "0"], "tamsio serve: --ws-port 0: not a port number (1 to 65535)\n"),
        ([path, "--ws-host", "10.255.255.1"],  # an address of no interface of this machine
         "tamsio serve: --ws-host 10.255.255.1 --ws-port 8765: Cannot assign requested address\n"),
    ]:
        r = subprocess.run(TAMSIO + ["serve", *map(str, args)], capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", text)


def test_without_foxglove_sdk_serve_names_the_package_and_the_extra(recording, monkeypatch, capsys):
    from tamsio_cli import cli

    monkeypatch.setitem(sys.modules, "foxglove", None)
    assert cli.main(["serve", str(recording[0])]) == 2
    assert capsys.readouterr().err == ("tamsio serve: serve needs the Python package foxglove-sdk "
                                       "(pip install foxglove-sdk, or pip install 'tamsio_api[viz]')\n")


@pytest.mark.skipif(SIM is None, reason="needs the nimbar-sim program")
def test_live_the_server_keeps_up_with_the_sensor():
    """The simulator at the sensor's pace for 10 s, a client subscribed to the points and the
    counters: at least 90% of the frames sent reach the client, no datagram is lost or dropped,
    and the frames the server was too slow for are counted as skipped, apart from the client's."""
    group, port = "239.255.101.1", 49110
    p, url = serve("live", "--group", group, "--port", port, "--ws-port", 49111)
    sim = None
    try:
        with FoxgloveClient(url, timeout=30) as client:
            client.wait_for_channels(["/nimbar/points", "/nimbar/counters"])
            client.subscribe("/nimbar/points", "/nimbar/counters")
            time.sleep(0.5)  # the subscription reaches the server before the first frame
            sim = subprocess.Popen([SIM, "--scene", "moving", "--group", group, "--port", str(port),
                                    "--seconds", "10"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            clouds, counters = 0, []
            deadline = time.monotonic() + 40
            while sim.poll() is None or time.monotonic() < deadline:
                try:
                    message = client.ws.recv(timeout=1.5)
                except TimeoutError:
                    if sim.poll() is not None:
                        break
                    continue
                if isinstance(message, bytes):
                    topic = client.subscribed[struct.unpack_from("<I", message, 1)[0]]
                    if topic == "/nimbar/points":
                        clouds += 1
                    else:
                        counters.append(json.loads(message[13:]))
            sim_out, sim_err = sim.communicate(timeout=30)
    finally:
        if sim is not None and sim.poll() is None:
            end(sim)
        out, err = stop(p)
    sent = int(re.search(r" in (\d+) frames", sim_out + sim_err).group(1))
    last = counters[-1]
    load = "load average %.1f %.1f %.1f" % os.getloadavg()  # a starved machine loses datagrams too
    assert sent >= 80 and clouds >= 0.9 * sent, (clouds, sent, out, load)
    assert {name: last[name] for name in NO_LOSS} == dict.fromkeys(NO_LOSS, 0), (last, load)
    assert last["frames"] >= clouds - 1
    summary = re.fullmatch(r"served (\d+) frames in [\d.]+ s \((\d+) received, (\d+) skipped while the sink was "
                           r"busy; the client assembled (\d+) and skipped (\d+)\)\n", out)
    assert summary, out
    served, received, skipped = map(int, summary.groups()[:3])
    assert served + skipped == received and last["skipped"] <= skipped


# ---- clients that stall ------------------------------------------------------------------------


def masked_text_frame(text):
    """A WebSocket text frame as a client sends it (masked)."""
    data, mask = text.encode(), os.urandom(4)
    size = bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
    return bytes([0x81]) + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def upgrade_request(port):
    return (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {base64.b64encode(os.urandom(16)).decode()}\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: foxglove.sdk.v1\r\n\r\n").encode()


def stalled_client(kind, port):
    """A connection to 127.0.0.1:port that stalls: `connect` sends nothing, `partial` stops inside its
    request head, `no-read` subscribes to every channel and then never reads, with a small window."""
    s = socket.socket()
    if kind == "no-read":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    if kind == "partial":
        s.sendall(upgrade_request(port)[:40])
    elif kind == "no-read":
        s.sendall(upgrade_request(port))
        head = b""
        s.settimeout(20)
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        assert head.startswith(b"HTTP/1.1 101 "), head
        s.sendall(masked_text_frame(json.dumps(
            {"op": "subscribe", "subscriptions": [{"id": i, "channelId": i} for i in range(1, 5)]})))
    return s


@pytest.fixture(scope="module")
def heavy_recording(tmp_path_factory):
    """Ten frames of 25,600 points (over a megabyte a message): a client that stops reading fills
    every buffer between it and the server within a few frames."""
    path = tmp_path_factory.mktemp("heavy") / "heavy.tmso"
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i in range(10):
            r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000, frame_index=i,
                                                        timestamp_nanoseconds=100_000_000 * i, elevations=128,
                                                        azimuths=200, range=5.0 + i))
    return path


def ended_within(p, seconds):
    """(status, stdout, stderr) of `p` once it ends; fails when it still runs after `seconds`."""
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        end(p)
        pytest.fail(f"still running after {seconds} s")
    return p.returncode, out, err


@pytest.mark.parametrize("kind", ["connect", "partial", "no-read"])
def test_serve_ends_on_time_while_a_client_stalls(heavy_recording, kind):
    port = 49120
    p, _ = serve(heavy_recording, "--ws-port", port, "--loop", "--rate", "0", "--seconds", "2")
    client = stalled_client(kind, port)
    try:
        status, out, err = ended_within(p, 12)
    finally:
        client.close()
    assert status == 0 and re.fullmatch(r"served \d+ frames in 2\.\d s, \d+ passes\n", out), (out, err)
    assert err == ""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_serve_promptly_while_clients_stall(heavy_recording, signum):
    """Ctrl+C and SIGTERM end it as they end it without clients: the summary and status 0."""
    port = 49121 if signum == signal.SIGINT else 49122
    p, _ = serve(heavy_recording, "--ws-port", port, "--loop", "--rate", "0")
    clients = [stalled_client(kind, port) for kind in ("connect", "partial", "no-read")]
    try:
        time.sleep(1.0)  # the subscriber's buffers fill
        p.send_signal(signum)
        status, out, err = ended_within(p, 10)
    finally:
        for c in clients:
            c.close()
    assert status == 0 and out.startswith("served ") and err == "", (status, out, err)


# ---- the front door on its own, with short timeouts --------------------------------------------


class Backend:
    """A server behind the door: reads a request head, answers with the head itself, then sends
    `flood` bytes and echoes what comes."""

    def __init__(self, flood=0):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.flood = flood
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                head += c.recv(4096)
            c.sendall(head)
            if self.flood:
                c.sendall(b"x" * self.flood)
            while data := c.recv(4096):
                c.sendall(data)
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for c in self.connections:
            c.close()


def closed_by_peer(s, within):
    """True when the peer closes `s` within `within` seconds (what it sent before is read and dropped)."""
    s.settimeout(within)
    deadline = time.monotonic() + within
    try:
        while time.monotonic() < deadline:
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except TimeoutError:
        return False
    return False


def wait_until(condition, within):
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def test_the_front_door_closes_half_open_and_stalled_connections_and_relays_the_rest():
    from tamsio_cli import front_door

    backend = Backend(flood=64 * 1024 * 1024)
    door = front_door.FrontDoor("127.0.0.1", 0, backend.port, handshake_seconds=0.5, stall_seconds=0.5)
    try:
        # Connections that never finish a request head, or send one too long: all closed after
        # the handshake time, none of them ever reaching the server behind.
        idle = [socket.create_connection(("127.0.0.1", door.port)) for _ in range(50)]
        partial = socket.create_connection(("127.0.0.1", door.port))
        partial.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        oversized = socket.create_connection(("127.0.0.1", door.port))
        oversized.sendall(b"GET / HTTP/1.1\r\nX: " + b"a" * (front_door.MAX_HEAD_BYTES + 1))
        for s in [*idle, partial, oversized]:
            assert closed_by_peer(s, 5)
            s.close()
        assert wait_until(lambda: door.connections() == 0, 5) and backend.connections == []

        # A client that completes its head but never reads what the server floods it with.
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", door.port))
        stalled.sendall(b"GET / HTTP/1.1\r\n\r\n")
        assert wait_until(lambda: len(backend.connections) == 1, 5)
        assert wait_until(lambda: door.connections() == 0, 10)
        stalled.close()

        # A client that reads, however slowly, stays.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", door.port))
        slow.sendall(b"GET / HTTP/1.1\r\n\r\n")
        slow.settimeout(5)
        for _ in range(10):  # 8 KiB every 0.2 s, for four times the stall time
            assert slow.recv(8192)
            time.sleep(0.2)
        assert door.connections() == 1
        slow.close()
        assert wait_until(lambda: door.connections() == 0, 10)

        # A client that reads gets the server's answer and its own bytes back, for as long as it likes.
        backend.flood = 0
        with socket.create_connection(("127.0.0.1", door.port)) as good:
            good.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(1.0)  # past both timeouts: a client that reads stays
            good.sendall(b"ping")
            good.settimeout(5)
            got = b""
            while not got.endswith(b"ping"):
                got += good.recv(4096)
            assert got == b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nping"
            door.close()  # ends a relayed connection at once
            assert closed_by_peer(good, 5)
    finally:
        door.close()
        backend.close()
