"""The README's Python and C tours and its recording snippet run as written,
from a folder outside the repository, against the simulator on loopback (only
the group and port are changed to this file's own).

Ports of this file: 48530-48531, group 239.255.84.30.
"""
import ast
import importlib.metadata
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest

import tamsio_api

REPO = pathlib.Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text(encoding="utf-8")
GROUP = "239.255.84.30"


def tour(heading, language):
    """The first `language` code block after `heading`, on this file's group and `port`."""
    section = README[README.index(heading):]
    return re.search(rf"```{language}\n(.*?)```", section, re.S).group(1)


def on_port(code, port):
    return code.replace("239.255.42.1:5678", f"{GROUP}:{port}").replace("239.255.42.1", GROUP)


def installed(name_end):
    for f in importlib.metadata.files("tamsio_api") or []:
        if str(f).endswith(name_end):
            return pathlib.Path(os.path.normpath(f.locate()))
    pytest.fail(f"{name_end} is not installed with tamsio_api")


def simulator(port):
    return subprocess.Popen([str(installed("bin/nimbar-sim")), "--scene", "room", "--group", GROUP, "--port",
                             str(port), "--bind", "127.0.0.1", "--seconds", "30"], stdout=subprocess.DEVNULL)


def test_python_tour(tmp_path):
    code = on_port(tour("## Python in five minutes", "python"), 48530)
    sim = simulator(48530)
    try:
        out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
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


def test_recording_snippet(tmp_path):
    code = tour("## Recording and playback", "python")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    paths = ast.literal_eval(lines[0])  # the list that recorder.paths printed
    assert [pathlib.Path(p).parent for p in paths] == [pathlib.Path("out")] * 3
    assert [p[-9:] for p in paths] == [".000.tmso", ".001.tmso", ".002.tmso"]
    assert sorted(str(p.relative_to(tmp_path)) for p in (tmp_path / "out").iterdir()) == sorted(paths)
    # The last file holds the last 5 frames, played back in order.
    assert [l.split(",")[0] for l in lines[1:]] == [f"TamsioFrame(frame_index={i}" for i in range(20, 25)]


def test_c_tour(tmp_path):
    if shutil.which("cc") is None or shutil.which("pkg-config") is None:
        pytest.skip("needs a C compiler (cc) and pkg-config")
    body = on_port(tour("## C in five minutes", "c"), 48531)
    (tmp_path / "tour.c").write_text(
        '#include <stdio.h>\n#include <stdlib.h>\n#include "tamsio_api.h"\n\nint main(void) {\n' + body +
        '  printf("%lld frame bytes, %llu peaks received\\n", (long long)length,\n'
        '         (unsigned long long)stats.peaks_received);\n  return length > 0 ? 0 : 1;\n}\n')
    env = {**os.environ, "PKG_CONFIG_PATH": str(installed("pkgconfig/tamsio_api.pc").parent)}
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "tamsio_api"], env=env, capture_output=True,
                           text=True, check=True).stdout
    subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", "tour.c", *shlex.split(flags), "-o", "tour"],
                   cwd=tmp_path, check=True)
    sim = simulator(48531)
    try:
        out = subprocess.run([str(tmp_path / "tour")], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    finally:
        sim.terminate()
        sim.wait()
    assert out.returncode == 0, out.stdout + out.stderr
    assert " frame bytes, " in out.stdout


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
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "9 frames, 216 points in 3 files"
    rows = ast.literal_eval(lines[1])
    assert [(recording, points) for recording, points, *_ in rows] == [("north", 96), ("south", 120)]
    assert all(p5 <= median <= p95 for _, _, p5, median, p95 in rows)
