"""The C++ face as `pip install .` installs it: the README's C++ tour, saved as
written (only its groups and ports changed to this file's own), and a checking
program (tests/cpp_program), both built in a clean directory with CMake's
`find_package(tamsio_api)` and the target `tamsio_api::tamsio_api_cpp`, warnings
as errors, and run against the installed simulator on loopback.

Ports: 48560 and 48561 (the tour's sensor and point groups), 48562 (the
checking program); groups 239.255.85.60, 239.255.85.64, 239.255.85.65.
"""
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import tamsio_api

REPO = pathlib.Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text(encoding="utf-8")


def installed(name_end):
    """The installed file of the tamsio_api distribution whose path ends with `name_end`."""
    for f in importlib.metadata.files("tamsio_api") or []:
        if str(f).endswith(name_end):
            return pathlib.Path(os.path.normpath(f.locate()))
    pytest.fail(f"{name_end} is not installed with tamsio_api")


CONFIG = installed("cmake/tamsio_api/tamsio_apiConfig.cmake")
PREFIX = CONFIG.parent.parent.parent.parent
SIMULATOR = installed("bin/nimbar-sim")


def cpp_tour():
    """The C++ code block of the README's C++ section, on this file's groups and ports."""
    section = README[README.index("## C++ in five minutes"):]
    code = re.search(r"```cpp\n(.*?)```", section, re.S).group(1)
    return (code.replace("239.255.42.1:5678", "239.255.85.60:48560").replace("239.255.42.1", "239.255.85.60")
            .replace("239.255.42.2:5679", "239.255.85.64:48561").replace("239.255.42.2", "239.255.85.64"))


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    """The tour and the checking program, built once against the installed package."""
    if shutil.which("c++") is None or shutil.which("cmake") is None:
        pytest.skip("needs a C++ compiler (c++) and cmake")
    folder = tmp_path_factory.mktemp("cpp_face")
    (folder / "tour.cpp").write_text(cpp_tour(), encoding="utf-8")
    shutil.copy(REPO / "tests" / "cpp_program" / "face_against_the_simulator.cpp", folder / "checks.cpp")
    (folder / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\n"
        "project(cpp_face_from_the_package CXX)\n"
        "find_package(tamsio_api 0.7 REQUIRED)\n"
        "foreach(program tour checks)\n"
        "  add_executable(${program} ${program}.cpp)\n"
        "  set_target_properties(${program} PROPERTIES CXX_EXTENSIONS OFF)\n"
        "  target_compile_options(${program} PRIVATE -Wall -Wextra -Werror -pedantic)\n"
        "  target_link_libraries(${program} PRIVATE tamsio_api::tamsio_api_cpp)\n"
        "endforeach()\n")
    build = folder / "build"
    for command in (["cmake", "-S", str(folder), "-B", str(build), f"-DCMAKE_PREFIX_PATH={PREFIX}"],
                    ["cmake", "--build", str(build)]):
        out = subprocess.run(command, capture_output=True, text=True)
        assert out.returncode == 0, out.stdout + out.stderr
    return build


def simulator(group, port, *extra):
    return subprocess.Popen([str(SIMULATOR), "--scene", "room", "--group", group, "--port", str(port), "--bind",
                             "127.0.0.1", "--seconds", "30", *extra], stdout=subprocess.DEVNULL)


def run(program, args, cwd, simulators):
    try:
        return subprocess.run([str(program), *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    finally:
        for sim in simulators:
            sim.terminate()
            sim.wait()


def test_header_and_target_are_installed():
    header = PREFIX / "include" / "tamsio_api.hpp"
    assert header.read_bytes() == (REPO / "include" / "tamsio_api.hpp").read_bytes()
    assert "tamsio_api::tamsio_api_cpp" in CONFIG.read_text()


def test_every_configuration_setter_of_the_c_header_has_its_cpp_setter():
    c_setters = set(re.findall(r"\bnimbar_config_(set_\w+)\(", (REPO / "include" / "tamsio_api.h").read_text()))
    cpp_header = (REPO / "include" / "tamsio_api.hpp").read_text()
    cpp_setters = set(re.findall(r"TAMSIO_HPP_SETTER\((set_\w+),", cpp_header))
    cpp_setters |= set(re.findall(r"NimbarConfig& (set_\w+)\(std::span", cpp_header))
    assert len(c_setters) >= 37  # the regular expression finds them all
    assert cpp_setters == c_setters


def test_readme_cpp_tour_runs_as_written(programs, tmp_path):
    sims = [simulator("239.255.85.60", 48560), simulator("239.255.85.64", 48561, "--point-groups")]
    out = run(programs / "tour", [], tmp_path, sims)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    received = [re.fullmatch(r"frame (\d+): (\d+) points, (\d+) valid, (\d+) ahead", line) for line in lines[:3]]
    assert all(received), lines
    for m in received:
        points, valid, ahead = int(m[2]), int(m[3]), int(m[4])
        assert points > 0 and 0 < valid <= points and 0 < ahead <= points
    indices = [m[1] for m in received]
    played = [re.fullmatch(r"played back frame (\d+) of (\d+) ns", line) for line in lines[3:6]]
    assert all(played), lines
    assert [m[1] for m in played] == indices
    summary = re.fullmatch(r"3 frames in 2 files, (\d+) peaks received", lines[6])
    assert summary and int(summary[1]) > 0, lines
    groups = re.fullmatch(r"point groups: frame \d+, (\d+) points", lines[7])
    assert groups and int(groups[1]) > 0, lines
    assert int(lines[8].split()[0]) > 0 and lines[8].endswith(" point groups received")
    assert lines[9] == "tamsio_playback_open_file: No such file or directory (os error 2)"
    assert len(lines) == 10
    assert len(list((tmp_path / "out").glob("tour_*.00[01].tmso"))) == 2


def test_program_built_against_the_package_checks_the_face_against_the_simulator(programs, tmp_path):
    out = run(programs / "checks", ["239.255.85.65", "48562", str(tmp_path)], tmp_path,
              [simulator("239.255.85.65", 48562)])
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("ok: 3 frames of ") and lines[1] == "ok: recorded in 2 files and played back"
    assert lines[5].startswith("error: tamsio_playback_open_file: ")
    # The Python face reads the same frames from the files the program wrote.
    with tamsio_api.TamsioPlayback() as playback:
        playback.open_many([str(tmp_path / "run.000.tmso"), str(tmp_path / "run.001.tmso")])
        seen = [f"frame {f.frame_index}: {f.n_points} points, {f.n_valid_points} valid, {f.timestamp_ns} ns"
                for f in playback]
    assert seen == lines[2:5]
