"""The example configuration installed with the module, and the example
programs and the demo running on any group, port and interface they are given.

Ports of this file: 48541-48545, group 239.255.84.40, joined on 127.0.0.1.
"""
import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import tamsio_api

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(sys.executable).parent
GROUP = "239.255.84.40"


def program(name):
    found = BIN / name
    return str(found) if found.exists() else shutil.which(name)


def test_example_config_is_installed_and_is_every_default(tmp_path):
    path = tamsio_api.example_config()
    assert os.path.isabs(path) and os.path.isfile(path)
    assert pathlib.Path(path).read_bytes() == (REPO / "examples" / "nimbar_config.json").read_bytes()
    assert tamsio_api.NimbarConfig.from_json(path).to_dict() == tamsio_api.NimbarConfig().to_dict()


def on_path():
    """An environment whose PATH finds the installed nimbar-sim, as after `pip install .`."""
    sim = program("nimbar-sim")
    if sim is None:
        pytest.skip("nimbar-sim is not installed (pip install .)")
    return {**os.environ, "PATH": os.pathsep.join([str(pathlib.Path(sim).parent), os.environ.get("PATH", "")])}


@pytest.mark.parametrize("example, port", [("python_client.py", 48541), ("points_client.py", 48542)])
def test_python_examples_take_the_stream_from_their_options(example, port, tmp_path):
    out = subprocess.run([sys.executable, str(REPO / "examples" / example), "--group", GROUP, "--port", str(port),
                          "--interface", "127.0.0.1"], cwd=tmp_path, env=on_path(), capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert " fps, " in out.stdout and " points/frame" in out.stdout, out.stdout


@pytest.mark.parametrize("example, port", [("c_client.c", 48543), ("c_points_client.c", 48544)])
def test_c_examples_take_the_stream_from_their_arguments(example, port, tmp_path):
    if shutil.which("cc") is None or shutil.which("pkg-config") is None:
        pytest.skip("needs a C compiler (cc) and pkg-config")
    env = on_path()
    pc = next((f for f in importlib.metadata.files("tamsio_api") or [] if str(f).endswith("pkgconfig/tamsio_api.pc")),
              None)
    assert pc is not None, "tamsio_api.pc is not installed"
    env["PKG_CONFIG_PATH"] = os.path.dirname(os.path.normpath(pc.locate()))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "tamsio_api"], env=env, capture_output=True,
                           text=True, check=True).stdout.split()
    subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", "-I", str(REPO / "examples"),
                    str(REPO / "examples" / example), *flags, "-o", "example"], cwd=tmp_path, check=True)
    out = subprocess.run([str(tmp_path / "example"), GROUP, str(port), "127.0.0.1"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert " fps, " in out.stdout and " points/frame" in out.stdout, out.stdout


def test_demo_takes_the_stream_from_its_options(tmp_path):
    env = on_path()
    out = subprocess.run([sys.executable, str(REPO / "tools" / "demo.py"), "--seconds", "2", "--group", GROUP,
                          "--port", "48545", "--interface", "127.0.0.1"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"to {GROUP}:48545 from 127.0.0.1" in out.stdout
    assert "every frame matches what the client handed out" in out.stdout, out.stdout
