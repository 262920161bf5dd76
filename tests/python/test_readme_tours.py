"""Every Python snippet of the README, and its C tour, runs as written: each saved
as a script and run by the interpreter as a user would run it (which is where a
missing `if __name__ == "__main__":` guard shows), from a folder outside the
repository, against the simulator on loopback (only the group and ports are
changed to this file's own).

Ports of this file: 48530-48535, group 239.255.84.30.
"""
import ast
import importlib.metadata
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import time

import pytest

import tamsio_api

REPO = pathlib.Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text(encoding="utf-8")
GROUP = "239.255.84.30"


# The headings the README's Python snippets follow, in order: each is run by a test below.
PYTHON_SNIPPETS = ["## Python in five minutes", "### The point-stream client", "## Recording and playback", "### Random access and split recordings",
                   "### Foxglove: `tamsio serve`", "## Many recordings"]


def tour(heading, language):
    """The first `language` code block after `heading`, on this file's group and `port`."""
    section = README[README.index(heading):]
    return re.search(rf"```{language}\n(.*?)```", section, re.S).group(1)


def on_port(code, port):
    return code.replace("239.255.42.1:5678", f"{GROUP}:{port}").replace("239.255.42.1", GROUP)


def run_as_script(code, folder, timeout):
    """`code` saved as folder/snippet.py and run by `python snippet.py` in `folder`."""
    (folder / "snippet.py").write_text(code, encoding="utf-8")
    return subprocess.run([sys.executable, "snippet.py"], cwd=folder, capture_output=True, text=True,
                          timeout=timeout)


def test_every_python_snippet_of_the_readme_is_run_here():
    headings = re.findall(r"^(#+ .*)$", README, re.M)
    following = []
    for block in re.finditer(r"^```python$", README, re.M):
        following.append([h for h in headings if README.index(h) < block.start()][-1])
    assert following == PYTHON_SNIPPETS


def installed(name_end):
    for f in importlib.metadata.files("tamsio_api") or []:
        if str(f).endswith(name_end):
            return pathlib.Path(os.path.normpath(f.locate()))
    pytest.fail(f"{name_end} is not installed with tamsio_api")


def simulator(port, seconds=30):
    return subprocess.Popen([str(installed("bin/nimbar-sim")), "--scene", "room", "--group", GROUP, "--port",
                             str(port), "--bind", "127.0.0.1", "--seconds", str(seconds)], stdout=subprocess.DEVNULL)


def test_python_tour(tmp_path):
    code = on_port(tour("## Python in five minutes", "python"), 48530)
    sim = simulator(48530)
    try:
        out = run_as_script(code, tmp_path, 60)
    finally:
        sim.terminate()
        sim.wait()
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[1].startswith("TamsioFrame(") and lines[1].endswith(" (128, 192)")  # a frame arrived
    assert lines[2].startswith("tamsio_api.NimbarClientStats(peaks_received=")
    assert lines[0].startswith("{'multicast': {'bind_addr': '239.255.84.30:48530'")
    assert lines[3:] == [tamsio_api.__version__]
    assert (tmp_path / "my_config.json").is_file()


def points_simulator(port):
    """The simulator sending point groups, as `nimbar-sim --point-groups` does."""
    return subprocess.Popen([str(installed("bin/nimbar-sim")), "--point-groups", "--scene", "room", "--group", GROUP,
                             "--port", str(port), "--bind", "127.0.0.1", "--seconds", "30"], stdout=subprocess.DEVNULL)


def test_points_client_tour(tmp_path):
    code = on_port(tour("### The point-stream client", "python"), 48534)
    sim = points_simulator(48534)
    try:
        out = run_as_script(code, tmp_path, 60)
    finally:
        sim.terminate()
        sim.wait()
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("TamsioFrame(")  # a frame arrived
    assert lines[1].startswith("tamsio_api.TamsioClientStats(frames_read=1, ")
    assert lines[2:] == ["None"]


def test_c_points_client_tour(tmp_path):
    body = on_port(tour("### The point-stream client in C", "c"), 48535)
    out = run_c_tour(tmp_path, body,
                     '  printf("%d frame bytes, %llu point groups received\\n", (int)got,\n'
                     '         (unsigned long long)counts.point_groups_received);\n  return got > 0 ? 0 : 1;\n}\n',
                     points_simulator(48535))
    assert " frame bytes, " in out and " 0 point groups" not in out


def test_recording_snippets(tmp_path):
    """The recording, then the random access to the files it wrote, each printing what its comments say."""
    out = run_as_script(tour("## Recording and playback", "python"), tmp_path, 60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    paths = ast.literal_eval(lines[0])  # the list that recorder.paths printed
    assert [pathlib.Path(p).parent for p in paths] == [pathlib.Path("out")] * 3
    assert [p[-9:] for p in paths] == [".000.tmso", ".001.tmso", ".002.tmso"]
    assert sorted(str(p.relative_to(tmp_path)) for p in (tmp_path / "out").iterdir()) == sorted(paths)
    # The last file holds the last 5 frames, played back in order.
    assert [l.split(",")[0] for l in lines[1:]] == [f"TamsioFrame(frame_index={i}" for i in range(20, 25)]

    code = tour("### Random access and split recordings", "python")
    out = run_as_script(code, tmp_path, 60)
    assert out.returncode == 0, out.stderr
    promised = [line.split("# ")[-1].split(":")[0] for line in code.splitlines() if line.startswith("print(")]
    assert out.stdout.splitlines() == promised


def test_foxglove_snippet(tmp_path):
    """The notebook's loop on its own server, fed by the simulator for a few seconds: a client of the
    server sees the frames' channels, and the loop ends once the frames stop."""
    pytest.importorskip("foxglove")
    ws_client = pytest.importorskip("websockets.sync.client")
    config = tamsio_api.NimbarConfig()
    config.set_bind_addr(f"{GROUP}:48532")
    config.set_group_addr(GROUP)
    config.set_interface_addr("127.0.0.1")
    config.to_json(str(tmp_path / "my_config.json"))  # as the Python tour writes it
    code = tour("### Foxglove: `tamsio serve`", "python").replace("foxglove.start_server()",
                                                               "foxglove.start_server(port=48533)")
    (tmp_path / "snippet.py").write_text(code, encoding="utf-8")
    sim = simulator(48532, seconds=4)
    snippet = subprocess.Popen([sys.executable, "snippet.py"], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while True:  # the server is up once a client gets in
            try:
                ws = ws_client.connect("ws://127.0.0.1:48533", subprotocols=["foxglove.sdk.v1"], open_timeout=5)
                break
            except OSError:
                assert snippet.poll() is None and time.monotonic() < deadline, snippet.communicate()
                time.sleep(0.1)
        with ws:
            topics = set()
            while not {"/nimbar/points", "/nimbar/counters"} <= topics:
                message = json.loads(ws.recv(timeout=20))
                if message["op"] == "advertise":
                    topics.update(c["topic"] for c in message["channels"])
        out, err = snippet.communicate(timeout=60)  # ends 2 s after the last frame
    finally:
        for p in (snippet, sim):
            if p.poll() is None:
                p.kill()
                p.wait()
    assert snippet.returncode == 0, err


def run_c_tour(tmp_path, body, ending, sim):
    """Builds the C snippet `body` inside main(), followed by `ending`, against the installed
    library (pkg-config), runs it while `sim` sends, and gives what it printed."""
    if shutil.which("cc") is None or shutil.which("pkg-config") is None:
        sim.terminate()
        sim.wait()
        pytest.skip("needs a C compiler (cc) and pkg-config")
    try:
        (tmp_path / "tour.c").write_text(
            '#include <stdio.h>\n#include <stdlib.h>\n#include "tamsio_api.h"\n\nint main(void) {\n' + body + ending)
        env = {**os.environ, "PKG_CONFIG_PATH": str(installed("pkgconfig/tamsio_api.pc").parent)}
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "tamsio_api"], env=env, capture_output=True,
                               text=True, check=True).stdout
        subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", "tour.c", *shlex.split(flags), "-o", "tour"],
                       cwd=tmp_path, check=True)
        out = subprocess.run([str(tmp_path / "tour")], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    finally:
        sim.terminate()
        sim.wait()
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def test_c_tour(tmp_path):
    body = on_port(tour("## C in five minutes", "c"), 48531)
    out = run_c_tour(tmp_path, body,
                     '  printf("%lld frame bytes, %llu peaks received\\n", (long long)length,\n'
                     '         (unsigned long long)stats.peaks_received);\n  return length > 0 ? 0 : 1;\n}\n',
                     simulator(48531))
    assert " frame bytes, " in out


def test_many_recordings_snippet(tmp_path):
    """Two recordings, one of them split in two files, to a dataset on two local workers and one DuckDB
    query; skipped where Dask or DuckDB is not installed (the wheel's own environment)."""
    for name in ("dask", "distributed", "duckdb", "pyarrow"):
        pytest.importorskip(name)
    code = tour("## Many recordings", "python")
    (tmp_path / "recordings").mkdir()
    for name, count in (("north.tmso", 4), ("south.000.tmso", 3), ("south.001.tmso", 2)):
        with tamsio_api.TamsioRecorder(str(tmp_path / "recordings" / name), timestamp_filename=False) as r:
            for i in range(count):
                r.record_frame(tamsio_api.create_test_frame(timestamp_seconds=1_700_000_000 + i, frame_index=i,
                                                            elevations=4, azimuths=6))
    out = run_as_script(code, tmp_path, 120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "9 frames, 216 points in 3 files"
    rows = ast.literal_eval(lines[1])
    assert [(recording, points) for recording, points, *_ in rows] == [("north", 96), ("south", 120)]
    assert all(p5 <= median <= p95 for _, _, p5, median, p95 in rows)
