"""`tamsio view` and `frame_figure` read back as a user sees them: the range image
drawn the right way up with every row of the sensor, velocity colours on a
symmetric scale that keeps still points visible, the picture's format chosen by
the suffix of --out, and the frame chosen by --frame (a file) or --skip (live).
Traffic stays on loopback (239.255.91.x, ports 49101 and up)."""
import socket
import subprocess
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

import tamsio_api

pytest.importorskip("matplotlib")
from matplotlib import colormaps  # noqa: E402
from matplotlib.image import imread  # noqa: E402

from tamsio_cli import cli  # noqa: E402
from tamsio_api.sinks.figure import frame_figure  # noqa: E402
from cli_programs import SIM, TAMSIO, end, run_tamsio

tamsio = run_tamsio

needs_sim = pytest.mark.skipif(SIM is None, reason="nimbar-sim is not installed (pip install .)")


def source(n):
    return ["--group", f"239.255.91.{n}", "--port", str(49100 + n), "--interface", "127.0.0.1"]


def simulator(n, *scene):
    return subprocess.Popen([SIM, "--group", f"239.255.91.{n}", "--port", str(49100 + n), "--bind", "127.0.0.1",
                             *[str(a) for a in scene]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def record(folder, n, *scene):
    """A recording of the first frames of a simulated scene, made by `tamsio record`."""
    sim = simulator(n, "--seconds", 10, *scene)
    try:
        r = tamsio("record", folder / "run.tmso", *source(n), "--frames", 2, "--seconds", 8, timeout=30)
    finally:
        end(sim)
    assert r.returncode == 0 and "recorded 2 frames" in r.stdout, r.stderr
    return folder / "run.tmso"


def frames_of(path):
    p = tamsio_api.TamsioPlayback(filter_points=False)
    p.open(str(path))
    return list(p)


@pytest.fixture(scope="module")
def room(tmp_path_factory):
    """A still room seen from 0.3 m above the floor under a 30 m ceiling: the lower rows of the field of
    view meet the floor close by, the upper rows the walls 4 to 12 m away."""
    if SIM is None:
        pytest.skip("nimbar-sim is not installed (pip install .)")
    return record(tmp_path_factory.mktemp("room"), 1, "--scene", "room", "--sensor-height", 0.3,
                  "--room-height", 30)


@pytest.fixture(scope="module")
def mover(tmp_path_factory):
    """A target approaching at 3 m/s in front of a still wall."""
    if SIM is None:
        pytest.skip("nimbar-sim is not installed (pip install .)")
    return record(tmp_path_factory.mktemp("mover"), 2, "--scene", "moving", "--velocity", -3)


def range_panel(frame, picture, size=(1200, 500)):
    """The range image as drawn in `picture` (a PNG of `frame` at `size`), one sample at the centre of each
    cell, mapped back through the colour scale to 0..1 (NaN where the pixel is no colour of the scale)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    fig = frame_figure(frame, size[0] / 100, size[1] / 100, 100)
    FigureCanvasAgg(fig).draw()
    image = next(ax for ax in fig.axes if ax.get_title().startswith("range image")).images[0]
    box = image.get_window_extent()
    pixels = imread(str(picture))[:, :, :3]
    assert pixels.shape[:2] == (size[1], size[0])
    rows, columns = frame.range_image().shape
    # Pixel rows and columns from the top left; the first and last cells keep clear of the frame's lines.
    top, left = size[1] - box.y1, box.x0
    ys = np.floor(top + (np.arange(rows) + 0.5) * box.height / rows)
    xs = np.floor(left + (np.arange(columns) + 0.5) * box.width / columns)
    ys = np.clip(ys, np.ceil(top) + 2, np.floor(top + box.height) - 2).astype(int)
    xs = np.clip(xs, np.ceil(left) + 1, np.floor(left + box.width) - 2).astype(int)
    cells = pixels[ys][:, xs]
    scale = colormaps["viridis"](np.linspace(0, 1, 256))[:, :3]
    distance = np.linalg.norm(cells[:, :, None, :] - scale[None, None, :, :], axis=-1)
    values = distance.argmin(axis=-1) / 255.0
    values[distance.min(axis=-1) > 0.05] = np.nan
    return values


@needs_sim
def test_the_range_image_is_drawn_row_0_at_the_top_with_every_row(room, tmp_path):
    frame = frames_of(room)[0]
    out = tmp_path / "room.png"
    r = tamsio("view", room, "--out", out)
    assert r.returncode == 0, r.stderr
    expected = frame.range_image()
    assert expected.shape[0] == 128
    expected = (expected - np.nanmin(expected)) / (np.nanmax(expected) - np.nanmin(expected))
    drawn = range_panel(frame, out)

    # Every row the frame fills is drawn: no blank stripes between them.
    filled = ~np.isnan(expected).all(axis=1)
    assert filled.sum() > 100
    blank = [row for row in np.flatnonzero(filled) if np.isnan(drawn[row]).all()]
    assert blank == [], f"rows with points drawn blank: {blank}"
    # Cell by cell the picture is the frame's range image, row 0 at the top.
    np.testing.assert_array_equal(np.isnan(drawn), np.isnan(expected))
    close = np.abs(drawn - expected) < 0.02
    assert close[~np.isnan(expected)].mean() > 0.99
    # The floor close by at the bottom, the far wall at the top.
    assert np.nanmean(drawn[:20]) > np.nanmean(drawn[-20:]) + 0.3


def test_a_test_frame_is_drawn_with_its_highest_row_at_the_top():
    # A test frame's rows count upwards in elevation, the sensor's downwards.
    frame = tamsio_api.create_test_frame(elevations=8, azimuths=16)
    ax = next(ax for ax in frame_figure(frame).axes if ax.get_title().startswith("range image"))
    elevation = frame.range_image("elevation")
    bottom, top = (int(np.clip(np.round(y), 0, len(elevation) - 1)) for y in ax.get_ylim())
    assert elevation[top, 0] == np.nanmax(elevation) and elevation[bottom, 0] == np.nanmin(elevation)


def figure_of(capsys, monkeypatch, *args):
    """The figure `tamsio view ARGS` draws, run in this process, and the command's status."""
    from matplotlib.figure import Figure

    drawn = []
    save = Figure.savefig
    monkeypatch.setattr(Figure, "savefig", lambda fig, *a, **k: (drawn.append(fig), save(fig, *a, **k))[1])
    status = cli.main(["view", *[str(a) for a in args]])
    assert status == 0, capsys.readouterr().err
    return drawn[0]


def velocity_dots(fig):
    ax = next(ax for ax in fig.axes if ax.get_xlabel() == "x (m)")
    return ax, ax.collections[0]


@needs_sim
@pytest.mark.parametrize("recording, vmax, scale", [
    ("room", None, 1.0),     # still: the floor of the scale, not rounding noise
    ("room", 5, 5.0),        # fixed
    ("mover", None, 3.0),    # the fastest point
    ("mover", 0.5, 0.5),     # fixed below the fastest: the bar shows it is clipped
])
def test_velocity_colours_run_symmetrically_and_keep_still_points_visible(
        request, tmp_path, capsys, monkeypatch, recording, vmax, scale):
    path = request.getfixturevalue(recording)
    fig = figure_of(capsys, monkeypatch, path, "--out", tmp_path / "v.png", *(["--vmax", vmax] if vmax else []))
    ax, dots = velocity_dots(fig)
    assert dots.norm.vmin == -dots.norm.vmax
    assert dots.norm.vmax == pytest.approx(scale, rel=0.02)
    velocity = dots.get_array()
    assert len(velocity) > 1000 and (np.abs(velocity) < 0.1).sum() > 1000
    # A still point's colour stands out against the background; every point is wider than a pixel.
    still = np.array(dots.to_rgba(0.0)[:3])
    background = np.array(ax.get_facecolor()[:3])
    assert np.abs(still - background).max() > 0.3
    assert np.sqrt(dots.get_sizes()).min() * fig.dpi / 72 > 1.5

    # Read back, the bird's-eye panel shows the still points in that colour.
    pixels = imread(str(tmp_path / "v.png"))[:, :, :3]
    assert (np.linalg.norm(pixels - still, axis=-1) < 0.1).sum() > 500


def test_frame_figure_refuses_a_scale_of_zero():
    with pytest.raises(ValueError, match="vmax must be above 0, got 0"):
        frame_figure(tamsio_api.create_test_frame(elevations=2, azimuths=2), vmax=0)


@needs_sim
@pytest.mark.parametrize("suffix, check", [
    (".png", lambda p: imread(str(p)).shape[:2] == (500, 1200)),
    (".jpg", lambda p: p.read_bytes()[:3] == b"\xff\xd8\xff" and imread(str(p)).shape[:2] == (500, 1200)),
    (".svg", lambda p: ET.parse(p).getroot().tag == "{http://www.w3.org/2000/svg}svg"),
    (".pdf", lambda p: p.read_bytes().startswith(b"%PDF-") and b"%%EOF" in p.read_bytes()[-32:]),
])
def test_the_suffix_of_out_names_the_format(room, tmp_path, suffix, check):
    out = tmp_path / f"frame{suffix.upper() if suffix == '.jpg' else suffix}"
    r = tamsio("view", room, "--out", out)
    assert r.returncode == 0, r.stderr
    assert check(out)
    assert [p.name for p in tmp_path.iterdir()] == [out.name]


def empty_recording(tmp_path):
    path = tmp_path / "in" / "empty.tmso"
    path.parent.mkdir()
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False):
        pass
    return path


def small_recording(tmp_path):
    path = tmp_path / "in" / "run.tmso"
    path.parent.mkdir()
    with tamsio_api.TamsioRecorder(str(path), timestamp_filename=False) as r:
        for i in (4, 5, 7):
            r.record_frame(tamsio_api.create_test_frame(frame_index=i, elevations=2, azimuths=4))
    return path


@pytest.mark.parametrize("make, args, text", [
    (small_recording, ["--out", "{out}/x.xyz"], "--out {out}/x.xyz: unknown picture format .xyz, expected one of "),
    (small_recording, ["--out", "{out}/x"], "--out {out}/x: no picture format in the name, expected one of "),
    (small_recording, ["--out", "{out}/x.png", "--frame", "6"],
     "no frame with frame index 6 (its 3 frames have indices 4 to 7)"),
    (small_recording, ["--out", "{out}/x.png", "--skip", "1"], "--skip 1: live only; pick a file's frame by --frame"),
    (small_recording, ["--out", "{out}/x.png", "--vmax", "0"], "--vmax 0: not a speed above 0 (m/s)"),
    (small_recording, ["--out", "{out}/x.png", "--vmax", "nan"], "--vmax nan: not a speed above 0 (m/s)"),
    (empty_recording, ["--out", "{out}/x.png"], "empty.tmso: the file holds no frames"),
    (lambda tmp: "live", ["--out", "{out}/x.png", "--frame", "3"],
     "--frame 3: a frame index picks a frame of a file; live takes --skip N"),
])
def test_view_refuses_on_one_line(tmp_path, make, args, text):
    target = make(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    r = tamsio("view", target, *[a.format(out=out) for a in args], timeout=30)
    assert r.returncode == 2 and r.stdout == "", r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tamsio view: ") and text.format(out=out) in lines[0], r.stderr
    assert "None" not in lines[0]
    assert list(out.iterdir()) == []


def test_frame_picks_a_frame_index_of_a_file(tmp_path):
    path = small_recording(tmp_path)
    r = tamsio("view", path, "--out", tmp_path / "x.png", "--frame", 7)
    assert r.returncode == 0 and r.stdout.startswith("frame 7 "), r.stderr


def listening(group, port):
    """Whether a UDP socket is bound to `port` on this machine and `group` is joined on it."""
    bound = any(line.split()[1].endswith(f":{port:04X}")
                for table in ("/proc/net/udp", "/proc/net/udp6") if Path(table).exists()
                for line in Path(table).read_text().splitlines()[1:])
    joined = bytes(reversed(socket.inet_aton(group))).hex().upper() in Path("/proc/net/igmp").read_text()
    return bound and joined


@needs_sim
def test_live_skips_the_frames_asked_for(tmp_path):
    view = subprocess.Popen(TAMSIO + ["view", "live", *source(3), "--out", str(tmp_path / "live.png"),
                                      "--skip", "2", "--timeout", "30"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not listening("239.255.91.3", 49103) and time.monotonic() < deadline and view.poll() is None:
            time.sleep(0.05)
        assert listening("239.255.91.3", 49103), view.communicate()[1] if view.poll() is not None else "not listening"
        sim = simulator(3, "--scene", "wall", "--first-frame", 100, "--frames", 6)
        try:
            stdout, stderr = view.communicate(timeout=40)
        finally:
            end(sim)
    finally:
        end(view)
    assert view.returncode == 0, stderr
    assert stdout.startswith("frame 102 "), stdout
    assert imread(str(tmp_path / "live.png")).shape[:2] == (500, 1200)
