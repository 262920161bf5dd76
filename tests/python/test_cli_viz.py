"""`tamsio viz` and `tamsio_api.sinks.rerun` read back as rerun itself reads them: every frame at its exact
sensor time with its valid points coloured by radial velocity (receding red, still grey), the other
colourings and the invalid points by drop reason beside them, the range image and the counters; the
web viewer drawing the points in a headless browser; the sensor's frames kept up with at 1x.
Traffic stays on loopback (239.255.102.x, ports 49201 and up; viewer ports 49210 and up)."""
import os
import re
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import tamsio_api
from cli_programs import SIM, TAMSIO, end, run_tamsio

rr = pytest.importorskip("rerun")
pytest.importorskip("datafusion")  # rerun's dataframe queries
import rerun.chunk  # noqa: E402

from tamsio_api.sinks import rerun as viz  # noqa: E402

needs_sim = pytest.mark.skipif(SIM is None, reason="nimbar-sim is not installed (pip install .)")

RED, GREY, BLUE = (0xD8281DFF, 0x6E6E6EFF, 0x1D4FD8FF)  # `tamsio view`'s velocity colours


def sensor(n):
    return ["--group", f"239.255.102.{n}", "--port", str(49200 + n), "--interface", "127.0.0.1"]


def simulator(n, *scene):
    return subprocess.Popen([SIM, "--group", f"239.255.102.{n}", "--port", str(49200 + n), "--bind", "127.0.0.1",
                             *[str(a) for a in scene]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def table(path, entity, index=viz.TIMELINE):
    """The rows of one entity of a .rrd file, as rerun's dataframe query gives them, by column."""
    store = rerun.chunk.RrdReader(str(path)).stream().collect()
    return store.reader(index=index, contents=entity).to_arrow_table().to_pydict()


def frames_of(*paths):
    out = []
    for path in paths:
        p = tamsio_api.TamsioPlayback(filter_points=False)
        p.open(str(path))
        out += list(p)
    return out


@pytest.fixture(scope="module")
def moving(tmp_path_factory):
    """Three frames of the simulator's moving scene (a target receding at 2 m/s before a still wall),
    recorded two frames to a file: rec.000.tmso and rec.001.tmso."""
    if SIM is None:
        pytest.skip("nimbar-sim is not installed")
    folder = tmp_path_factory.mktemp("moving")
    sim = simulator(1, "--scene", "moving", "--seconds", 15)
    try:
        r = run_tamsio("record", folder / "rec.tmso", *sensor(1), "--frames", 3, "--frames-per-file", 2,
                       "--seconds", 12, timeout=40)
    finally:
        end(sim)
    assert r.returncode == 0 and "recorded 3 frames" in r.stdout, r.stderr
    return sorted(folder.glob("rec.*.tmso"))


def test_save_holds_every_frame_at_its_time_coloured_by_velocity(moving, tmp_path):
    out = tmp_path / "new" / "run.rrd"  # its folder is made
    r = run_tamsio("viz", moving[0], "--save", out, timeout=120)  # at the recorded pace
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == f"saved 3 frames to {out}"
    assert sorted(p.name for p in out.parent.iterdir()) == ["run.rrd"]  # nothing half-written beside it
    frames = frames_of(*moving)
    assert [p.name for p in moving] == ["rec.000.tmso", "rec.001.tmso"]

    shown = table(out, viz.VELOCITY)
    assert [t.value for t in shown[viz.TIMELINE]] == [f.timestamp_ns for f in frames]  # exact ns
    assert shown[viz.FRAME_TIMELINE] == [f.frame_index for f in frames]
    for frame, positions, colours in zip(frames, shown[f"/{viz.VELOCITY}:Points3D:positions"],
                                         shown[f"/{viz.VELOCITY}:Points3D:colors"]):
        xyzv = frame.valid_xyzv()
        assert len(positions) == frame.n_valid_points > 0
        np.testing.assert_array_equal(np.array(positions, np.float32), xyzv[:, :3])
        colours = np.array(colours, np.uint32)
        receding, still = xyzv[:, 3] > 1.9, np.abs(xyzv[:, 3]) < 0.01
        assert receding.sum() > 100 and still.sum() > 1000 and (receding | still).all()
        assert set(colours[receding]) == {RED} and set(colours[still]) == {GREY}

    for entity in viz.ALTERNATIVES:
        other = table(out, entity)
        assert [len(p) for p in other[f"/{entity}:Points3D:positions"]] == [f.n_valid_points for f in frames]
    images = table(out, viz.RANGE_IMAGE)
    shapes = [(i[0]["height"], i[0]["width"]) for i in images[f"/{viz.RANGE_IMAGE}:DepthImage:format"]]
    assert shapes == [f.range_image().shape for f in frames]
    first = np.frombuffer(bytes(images[f"/{viz.RANGE_IMAGE}:DepthImage:buffer"][0][0]), np.float32)
    np.testing.assert_array_equal(first.reshape(shapes[0]), np.nan_to_num(frames[0].range_image(), nan=0.0))
    counters = table(out, f"{viz.COUNTERS}/**")
    assert counters[f"/{viz.COUNTERS}/skipped:Scalars:scalars"] == [[0.0]] * 3


def test_log_frame_shows_invalid_points_by_drop_reason_and_clears_a_reason_that_is_gone(tmp_path):
    """The notebook face: a program's own recording, its own loop."""
    first = tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000, timestamp_nanoseconds=5, frame_index=1,
                                         elevations=8, azimuths=40, drop_center=True)
    second = tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000, timestamp_nanoseconds=100_000_005,
                                          frame_index=2, elevations=8, azimuths=40)
    rec = rr.RecordingStream("tamsio-test")
    rec.save(str(tmp_path / "own.rrd"))
    for frame in (first, second):
        viz.log_frame(frame, {"peaks_lost": 4, "frames_skipped": 1, "frames_read": 9}, recording=rec)
    rec.disconnect()

    invalid = table(tmp_path / "own.rrd", f"{viz.INVALID}/**")
    rejected = invalid[f"/{viz.INVALID}/Rejected:Points3D:positions"]
    assert [len(p) for p in rejected] == [first.n_points - first.n_valid_points, 0] == [20, 0]
    shown = table(tmp_path / "own.rrd", viz.VELOCITY)[f"/{viz.VELOCITY}:Points3D:positions"]
    assert [len(p) for p in shown] == [300, 320]
    counters = table(tmp_path / "own.rrd", f"{viz.COUNTERS}/**")
    assert sorted(k.split(":")[0] for k in counters if k.startswith("/")) == \
        ["/counters/frames_skipped", "/counters/peaks_lost"]  # the loss counters only


@pytest.mark.parametrize("velocities, vmax, expected", [
    ([-2.0, 0.0, 2.0], None, [BLUE, GREY, RED]),  # the frame's fastest sets the scale
    ([-0.3, 0.0, 0.3], None, [None, GREY, None]),  # at least 1 m/s: slow points stay near grey
    ([-9.0, 9.0, 0.0, 1.0], 1.0, [BLUE, RED, GREY, RED]),  # beyond a fixed scale: its end colours
    ([], None, []),
])
def test_velocity_colours_run_symmetrically_through_grey(velocities, vmax, expected):
    colours = viz.velocity_colours(np.array(velocities, np.float32), vmax)
    assert colours.dtype == np.uint32 and len(colours) == len(expected)
    for got, want in zip(colours, expected):
        if want is not None:
            assert got == want
        else:
            r, g, b = viz.unpack([got])[0]
            assert abs(int(r) - 0x6E) < 40 and abs(int(b) - 0x6E) < 40  # a faint tint only


@pytest.mark.parametrize("argv, message", [
    (["{rec}", "--save", "{tmp}/out.png"], "--save {tmp}/out.png: a rerun recording's name ends in .rrd"),
    (["{rec}", "--save", "{tmp}/junk.tmso/out.rrd"], "--save {tmp}/junk.tmso/out.rrd: {tmp}/junk.tmso is not a folder"),
    # The folders made for the recording go again when it fails.
    (["{tmp}/empty.tmso", "--save", "{tmp}/new/deeper/out.rrd"], "{tmp}/empty.tmso: the file holds no frames"),
    (["{rec}", "--save", "{tmp}/there.rrd"], "{tmp}/there.rrd: already exists (--force replaces it)"),
    (["{tmp}/empty.tmso", "--save", "{tmp}/out.rrd"], "tamsio viz: {tmp}/empty.tmso: the file holds no frames"),
    (["{tmp}/junk.tmso", "--save", "{tmp}/out.rrd"], "{tmp}/junk.tmso: damaged: not a Tamsio data log"),
    (["{tmp}/missing.tmso", "--save", "{tmp}/out.rrd"], "{tmp}/missing.tmso: no such file"),
    (["live", "--loop", "--save", "{tmp}/out.rrd"], "--loop: a file's option; live follows the sensor"),
    (["{rec}", "--rate", "-1"], "--rate -1: not a speed from 0"),
    (["{rec}", "--web", "--save", "{tmp}/out.rrd"], "not allowed with argument"),
    (["{rec}", "--web", "--web-port", "49210", "--grpc-port", "49210"],
     "--web-port 49210: the same port as --grpc-port"),
    (["{rec}"], "no display for the native viewer"),
])
def test_bad_input_fails_on_one_line_and_leaves_no_file(tmp_path, argv, message):
    rec = tmp_path / "one.tmso"
    with tamsio_api.TamsioRecorder(str(rec), timestamp_filename=False) as recorder:
        recorder.record_frame(tamsio_api.create_test_frame(elevations=2, azimuths=3))
    with tamsio_api.TamsioRecorder(str(tmp_path / "empty.tmso"), timestamp_filename=False):
        pass
    (tmp_path / "junk.tmso").write_bytes(b"not a recording at all")
    (tmp_path / "there.rrd").write_bytes(b"keep")
    before = sorted(tmp_path.iterdir())
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    fill = {"rec": rec, "tmp": tmp_path}
    r = subprocess.run(TAMSIO + ["viz"] + [a.format(**fill) for a in argv], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode == 2
    assert message.format(**fill) in r.stderr and len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert sorted(tmp_path.iterdir()) == before
    assert (tmp_path / "there.rrd").read_bytes() == b"keep"


def test_without_rerun_it_names_the_extra(tmp_path):
    blocker = tmp_path / "rerun"
    blocker.mkdir()
    (blocker / "__init__.py").write_text("raise ImportError('no rerun here')\n")
    env = dict(os.environ, PYTHONPATH=f"{tmp_path}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    r = subprocess.run(TAMSIO + ["viz", "live", "--save", str(tmp_path / "x.rrd")], capture_output=True,
                       text=True, timeout=60, env=env)
    assert r.returncode == 2
    assert r.stderr.strip() == ("tamsio viz: viz needs the Python package rerun-sdk (pip install rerun-sdk, "
                                "or pip install 'tamsio_api[viz]')")


@needs_sim
def test_live_keeps_up_with_the_sensor_and_counts_what_the_viewer_skipped(tmp_path):
    """The simulator at the sensor's pace for 10 s: the viewer takes at least 90% of the frames the
    client assembles, the client loses and drops nothing, and the frames the viewer skipped are
    counted apart from the client's own."""
    out = tmp_path / "live.rrd"
    sim = simulator(2, "--scene", "moving", "--seconds", 40)
    try:
        r = run_tamsio("viz", "live", *sensor(2), "--save", out, "--seconds", 10, timeout=90)
    finally:
        end(sim)
    assert r.returncode == 0, r.stderr
    m = re.search(r"^(\d+) frames in [\d.]+ s \((\d+) received, (\d+) skipped while the sink was busy; "
                  r"the client assembled (\d+) and skipped (\d+)\)$", r.stdout, re.M)
    assert m, r.stdout
    shown, received, skipped, assembled, client_skipped = map(int, m.groups())
    assert assembled >= 80  # about 10 Hz for 10 s
    assert shown >= 0.9 * assembled
    assert shown + skipped <= received <= assembled
    rows = table(out, viz.VELOCITY)
    assert len(rows[viz.TIMELINE]) == shown
    counters = table(out, f"{viz.COUNTERS}/**")
    last = {k.split(":")[0].rsplit("/", 1)[-1]: v[-1][0] for k, v in counters.items() if k.endswith(":scalars")}
    assert last["peaks_lost"] == last["backpressure_drops"] == last["ramps_dropped"] == 0
    # The viewer's skips and the client's are two series; each ends at most at the run's total.
    assert last["skipped"] <= skipped and last["frames_skipped"] <= client_skipped


# An empty viewer with the same layout: what the browser shows before any point is drawn.
EMPTY_VIEWER = """
import sys, time
import rerun as rr
from tamsio_api.sinks import rerun as viz
rr.init("tamsio")
uri = rr.serve_grpc(grpc_port=int(sys.argv[2]), default_blueprint=viz.blueprint())
rr.serve_web_viewer(web_port=int(sys.argv[1]), open_browser=False, connect_to=uri)
print("ready", flush=True)
time.sleep(600)
"""
# Software WebGL in Debian's chromium, nothing downloaded.
BROWSER_ARGS = ["--no-sandbox", "--use-gl=angle", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"]


class Lines:
    """The lines a program prints, read as they come by one thread."""

    def __init__(self, process):
        import queue
        import threading

        self.process = process
        self.queue = queue.Queue()
        threading.Thread(target=lambda: [self.queue.put(line) for line in process.stdout], daemon=True).start()

    def wait_for(self, pattern, timeout):
        """The first match of `pattern` in the lines printed from now on, within `timeout` seconds."""
        import queue

        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.queue.get(timeout=1)
            except queue.Empty:
                assert self.process.poll() is None, "the viewer ended early"
                continue
            m = re.search(pattern, line)
            if m:
                return m
        raise AssertionError(f"no line matching {pattern!r} within {timeout} s")


def screenshot(page):
    """The page as RGB 0-255, taken by the browser's own capture (no wait for fonts)."""
    import base64
    import io

    from matplotlib.image import imread

    data = page.context.new_cdp_session(page).send("Page.captureScreenshot", {"format": "png"})["data"]
    return (imread(io.BytesIO(base64.b64decode(data)), format="png")[:, :, :3] * 255).round().astype(np.int16)


def near(image, rgb, tolerance=30):
    return (np.abs(image - np.array(rgb)) <= tolerance).all(axis=2)


@needs_sim
def test_the_web_viewer_draws_the_points_in_a_headless_browser(moving):
    """The served page opens in headless chromium and shows the recording's points (the target red,
    the wall grey) where the empty viewer shows none."""
    import shutil
    import urllib.request

    sync_api = pytest.importorskip("playwright.sync_api")
    pytest.importorskip("matplotlib")
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("Debian's chromium is not installed")
    from tamsio_cli.commands.viz import web_address

    viewer = subprocess.Popen(TAMSIO + ["viz", str(moving[0]), "--web", "--web-port", "49210", "--grpc-port", "49211"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    empty = subprocess.Popen([sys.executable, "-c", EMPTY_VIEWER, "49212", "49213"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        said = Lines(viewer)
        url = said.wait_for(r"^web viewer: open (\S+)$", 60).group(1)
        assert url == web_address(49210, 49211)
        said.wait_for(r"keeps showing them at", 60)  # all three frames sent
        Lines(empty).wait_for(r"^ready$", 60)
        with urllib.request.urlopen("http://127.0.0.1:49210/", timeout=30) as page:
            assert page.status == 200 and b"<html" in page.read().lower()

        with sync_api.sync_playwright() as p:
            browser = p.chromium.launch(executable_path=chromium, args=BROWSER_ARGS)
            try:
                shown, blank = (browser.new_page(viewport={"width": 1280, "height": 720}) for _ in range(2))
                shown.goto(url)
                blank.goto(web_address(49212, 49213))
                for page in (shown, blank):  # the viewer's bundle takes a while in software
                    page.wait_for_selector("canvas.visible", timeout=300_000)
                deadline = time.monotonic() + 300
                while True:
                    drawn = screenshot(shown)
                    view = drawn[60:520, :760]  # the 3D view, left of the range image
                    if near(view, (0xD8, 0x28, 0x1D)).sum() > 50 or time.monotonic() > deadline:
                        break
                    time.sleep(3)
                nothing = screenshot(blank)[60:520, :760]
            finally:
                browser.close()
    finally:
        end(viewer)
        end(empty)
    # The viewer's server (a program of its own, on the loopback interface only) ended with it.
    deadline = time.monotonic() + 10
    while listening(49210) or listening(49211):
        assert time.monotonic() < deadline, "the web viewer's server outlived tamsio viz"
        time.sleep(0.2)
    red, grey = (0xD8, 0x28, 0x1D), (0x6E, 0x6E, 0x6E)
    assert near(view, red).sum() > 50 and near(view, grey, 12).sum() > 2000
    assert near(nothing, red).sum() == 0 and near(nothing, grey, 12).sum() < 200
    assert (np.abs(view - nothing).max(axis=2) > 40).mean() > 0.01


def listening(port):
    """Whether a program takes connections on 127.0.0.1:`port`."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@needs_sim
@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM])
def test_ctrl_c_or_sigterm_ends_a_live_run_with_its_summary_and_a_complete_file(tmp_path, how):
    out = tmp_path / "live.rrd"
    n = 5 if how == signal.SIGINT else 6
    sim = simulator(n, "--scene", "moving", "--seconds", 60)
    viewer = subprocess.Popen(TAMSIO + ["viz", "live", *sensor(n), "--save", str(out)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not any(tmp_path.glob(".live.rrd.*.part")) and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(3)  # some frames
        viewer.send_signal(how)
        stdout, stderr = viewer.communicate(timeout=60)
    finally:
        end(viewer)
        end(sim)
    assert viewer.returncode == 0, stderr
    m = re.search(r"^saved (\d+) frames to ", stdout, re.M)
    assert m and int(m.group(1)) > 0, stdout
    assert len(table(out, viz.VELOCITY)[viz.TIMELINE]) == int(m.group(1))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["live.rrd"]
