"""`tamsio record` and `tamsio listen` when the sensor sends nothing: one hint
naming where the client listens, no empty recording left behind unless asked,
and `info` on an empty recording without Python's None.

Network: group 239.255.84.41, ports 48546-48547, joined on 127.0.0.1. Nothing
is sent to port 48546.
"""
import json
import subprocess

import pytest
from cli_programs import SIM, run_tamsio

tamsio = run_tamsio

GROUP = "239.255.84.41"
QUIET = ["--group", GROUP, "--port", "48546", "--interface", "127.0.0.1"]
HINT = f"nothing received on {GROUP}:48546 via 127.0.0.1; is the sensor streaming there?"


@pytest.mark.parametrize("keep", [False, True])
def test_record_without_a_sensor_hints_once_and_leaves_no_empty_file(tmp_path, keep):
    out = tmp_path / "rec" / "run.tmso"
    r = tamsio("record", out, *QUIET, "--seconds", 4, *(["--keep-empty"] if keep else []))
    assert r.returncode == 2, r.stderr
    lines = r.stderr.splitlines()
    assert lines.count(HINT) == 1, r.stderr
    assert lines[-1].startswith(f"tamsio record: no frame recorded on {GROUP}:48546 via 127.0.0.1 in 4.")
    assert "Traceback" not in r.stderr and len(lines) == 2, r.stderr
    if not keep:
        assert lines[-1].endswith("; no file kept (--keep-empty keeps it)")
        assert list((tmp_path / "rec").iterdir()) == []
        return
    assert lines[-1].endswith(f"; kept {out}")
    assert out.is_file()
    text = tamsio("info", out)
    assert text.returncode == 0, text.stderr
    assert "None" not in text.stdout
    assert "  frames          0\n" in text.stdout
    as_json = json.loads(tamsio("info", out, "--json").stdout)
    assert (as_json["frames"], as_json["first_frame_index"], as_json["mean_rate_hz"]) == (0, None, None)


def test_listen_without_a_sensor_hints_once():
    r = tamsio("listen", *QUIET, "--seconds", 4)
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [HINT]


@pytest.mark.skipif(SIM is None, reason="nimbar-sim is not installed (pip install .)")
def test_no_hint_while_the_sensor_streams(tmp_path):
    sim = subprocess.Popen([SIM, "--scene", "wall", "--group", GROUP, "--port", "48547", "--bind", "127.0.0.1",
                            "--seconds", "8"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        r = tamsio("record", tmp_path / "run.tmso", "--group", GROUP, "--port", 48547, "--interface", "127.0.0.1",
                   "--seconds", 4, "--frames", 50)
    finally:
        sim.terminate()
        sim.wait()
    assert r.returncode == 0, r.stderr
    assert "nothing received" not in r.stderr
    last = r.stdout.splitlines()[-1]
    assert last.startswith("recorded ") and f" to {tmp_path / 'run.tmso'}; " in last


def test_record_help_explains_when_to_stop_and_each_recorder_limit():
    r = tamsio("record", "--help")
    assert r.returncode == 0, r.stderr
    text = " ".join(r.stdout.split())
    assert ("--seconds and --frames say when this command stops listening; --max-* are the recorder's own "
            "limits on the whole recording") in text
    for option, meaning in [("--frames-per-file", "start a new file after this many frames"),
                            ("--duration-per-file SECONDS", "start a new file after this many seconds"),
                            ("--size-per-file MB", "start a new file once one reaches this size"),
                            ("--max-frames", "end the recording after this many frames"),
                            ("--max-duration SECONDS", "end the recording after this many seconds"),
                            ("--max-size MB", "end the recording once all its files reach this size"),
                            ("--keep-empty", "keep the file when no frame was recorded")]:
        assert option in text and meaning in text, option
