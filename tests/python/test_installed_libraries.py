"""The installed wheel carries every shared library it loads beyond the C and
C++ runtime: each native file (extension modules, the C library, the programs)
resolves Cap'n Proto, KJ, libpcap and their dependencies inside the
environment, and nothing links the system's {fmt}."""
import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys

import pytest

PLATFORM = re.compile(r"^(linux-vdso|ld-linux|libc\.so|libm\.so|libdl\.so|librt\.so|libpthread\.so|"
                      r"libstdc\+\+\.so|libgcc_s\.so)")


def native_files():
    """Every installed file of the distribution that is an ELF object."""
    found = []
    for f in importlib.metadata.files("tamsio_api") or []:
        path = pathlib.Path(os.path.normpath(f.locate()))
        if path.is_file() and path.open("rb").read(4) == b"\x7fELF":
            found.append(path)
    return found


def test_the_wheel_has_its_native_files():
    names = {p.name for p in native_files()}
    for expected in ["libtamsio_api.so", "nimbar-sim", "tamsio-pcap", "libcapnp-0.9.2.so", "libkj-0.9.2.so",
                     "libpcap.so.0.8"]:
        assert expected in names, expected
    assert any(n.startswith("_tamsio_api.cpython") for n in names)
    assert any(n.startswith("nimbar_sim.cpython") for n in names)


@pytest.mark.parametrize("path", native_files(), ids=lambda p: p.name)
def test_each_library_resolves_inside_the_environment(path):
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout
    prefix = pathlib.Path(sys.prefix).resolve()
    for line in out.splitlines():
        name = line.strip().split()[0]
        assert "not found" not in line, line
        assert not name.startswith("libfmt"), line
        if PLATFORM.match(name) or "=>" not in line:
            continue
        resolved = pathlib.Path(line.split("=>")[1].split("(")[0].strip()).resolve()
        assert prefix in resolved.parents, f"{path.name}: {line.strip()}"
