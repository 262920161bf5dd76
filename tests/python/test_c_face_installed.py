"""The C interface as `pip install .` installs it: a C program built in a clean
directory with nothing but `pkg-config --cflags --libs tamsio_api`, and one
built with CMake's `find_package(tamsio_api)`, both run against the installed
simulator. The program is the C test of the sensor client (tests/c), which
also checks the client's statistics against the simulator's fault counts.

Ports: those of tests/c/test_client_c.c (48140, 48520).
"""
import importlib.metadata
import os
import pathlib
import shlex
import shutil
import subprocess

import pytest

TESTS_C = pathlib.Path(__file__).resolve().parent.parent / "c"


def installed(name_end):
    """The installed file of the tamsio_api distribution whose path ends with `name_end`."""
    for f in importlib.metadata.files("tamsio_api") or []:
        if str(f).endswith(name_end):
            return pathlib.Path(os.path.normpath(f.locate()))
    pytest.fail(f"{name_end} is not installed with tamsio_api")


PC_FILE = installed("pkgconfig/tamsio_api.pc")
PREFIX = PC_FILE.parent.parent.parent
SIMULATOR = installed("bin/nimbar-sim")


@pytest.fixture
def program_dir(tmp_path):
    """A clean directory holding only the C program and its check macro."""
    for name in ["test_client_c.c", "check.h"]:
        shutil.copy(TESTS_C / name, tmp_path / name)
    return tmp_path


def run_program(program):
    out = subprocess.run([str(program), str(SIMULATOR)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "stats: peaks_received=" in out.stdout


def test_installed_files():
    assert (PREFIX / "include" / "tamsio_api.h").is_file()
    assert (PREFIX / "lib" / "libtamsio_api.so").is_file()
    assert (PREFIX / "share" / "tamsio_api" / "tamsio.capnp").is_file()
    assert (PREFIX / "lib" / "cmake" / "tamsio_api" / "tamsio_apiConfig.cmake").is_file()


def test_program_built_with_pkg_config_runs_against_the_simulator(program_dir):
    if shutil.which("cc") is None or shutil.which("pkg-config") is None:
        pytest.skip("needs a C compiler (cc) and pkg-config")
    env = {**os.environ, "PKG_CONFIG_PATH": str(PC_FILE.parent)}
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "tamsio_api"], env=env, capture_output=True,
                           text=True, check=True).stdout
    schema = subprocess.run(["pkg-config", "--variable=schemadir", "tamsio_api"], env=env, capture_output=True,
                            text=True, check=True).stdout.strip()
    assert (pathlib.Path(schema) / "tamsio.capnp").is_file()
    program = program_dir / "client"
    subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", "test_client_c.c",
                    *shlex.split(flags), "-o", str(program)], cwd=program_dir, check=True)
    # No LD_LIBRARY_PATH: the library is found through the run path pkg-config gave.
    run_program(program)


def test_program_built_with_cmake_find_package_runs_against_the_simulator(program_dir):
    if shutil.which("cc") is None or shutil.which("cmake") is None:
        pytest.skip("needs a C compiler (cc) and cmake")
    (program_dir / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\n"
        "project(client_from_the_package C)\n"
        "find_package(tamsio_api 0.7 REQUIRED)\n"
        "add_executable(client test_client_c.c)\n"
        "set_target_properties(client PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)\n"
        "target_link_libraries(client PRIVATE tamsio_api::tamsio_api)\n")
    build = program_dir / "build"
    subprocess.run(["cmake", "-S", str(program_dir), "-B", str(build), f"-DCMAKE_PREFIX_PATH={PREFIX}"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    run_program(build / "client")
