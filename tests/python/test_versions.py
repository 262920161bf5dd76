"""The kit's version as every face shows it: the module, the package metadata,
the frames and files it writes, and the installed programs."""
import importlib.metadata
import pathlib
import shutil
import subprocess
import sys

import pytest

import tamsio_api

BIN = pathlib.Path(sys.executable).parent


def program(name):
    found = BIN / name
    return str(found) if found.exists() else shutil.which(name)


def described_interface_version(capfd):
    """The short form that frames and files carry, as a test frame describes it."""
    tamsio_api.create_test_frame(elevations=1, azimuths=1).describe()
    line = next(l for l in capfd.readouterr().out.splitlines() if l.startswith("  API version: "))
    assert line.startswith("  API version: API (") and line.endswith(")")
    return line[len("  API version: API ("):-1]


def test_version_is_the_interface_version_in_package_form(capfd, tmp_path):
    packaging = pytest.importorskip("packaging.version")
    short = described_interface_version(capfd)
    assert short == "0.7.1-dev"  # the described interface version stays as it is
    assert tamsio_api.__version__ == importlib.metadata.version("tamsio_api") == str(packaging.Version(short))
    assert tamsio_api.__version__ == "0.7.1.dev0"
    # Files carry the packed interface version, which reads back as the short form.
    with tamsio_api.TamsioRecorder(tmp_path / "v.tmso", timestamp_filename=False) as recorder:
        recorder.record_frame(tamsio_api.create_test_frame(elevations=1, azimuths=1))
    index = tamsio_api.RecordIndex(str(tmp_path / "v.tmso"))
    assert index.api_version == 0x00070112
    assert index.version_text(index.api_version) == short


@pytest.mark.parametrize("name", ["tamsio", "nimbar-sim", "tamsio-pcap"])
def test_programs_print_the_version(name):
    path = program(name)
    if path is None:
        pytest.skip(f"{name} is not installed (pip install .)")
    out = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout, out.stderr) == (0, f"{name} {tamsio_api.__version__}\n", "")
