"""`tamsio serve` seen by a client of its own: a WebSocket client (the `websockets` package) speaks
the Foxglove WebSocket protocol to it, lists the channels it advertises, subscribes, and decodes
the binary messages (foxglove_wire) into the frames that were published. A file is served at its
recorded pace; live, fed by the simulator at the sensor's pace, the server keeps up. Ports and
multicast groups come from this file's own block (239.255.101.x, 49100 to 49199)."""
import json
import os
import re
import signal
import struct
import subprocess
import sys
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
    assert re.fullmatch(r"tamsio serve: --ws-host 127\.0\.0\.1 --ws-port 49102: Failed to bind port: "
                        r"Address already in use \(os error 98\)\n", r.stderr), r.stderr
    for args, text in [
        ([tmp_path / "none.tmso"], f"tamsio serve: {tmp_path / 'none.tmso'}: no such file\n"),
        ([path, "--ws-port", "0"], "tamsio serve: --ws-port 0: not a port number (1 to 65535)\n"),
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
