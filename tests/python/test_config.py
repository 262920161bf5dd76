import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tamsio_api
from tamsio_api import NimbarConfig

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "config"

DEFAULT_TEXT = (
    'NimbarConfig { receiver: ReceiverConfig { multicast: MulticastReceiverConfig { '
    'bind_addr: "0.0.0.0:5678", group_addr: "224.0.0.0", interface_addr: "0.0.0.0", source_addr: None }, '
    'batch_size: 32, recv_buffer_size: 4096, channel_capacity: 1024, use_msg_timestamp: false, '
    'peaks_per_frame: None }, dsp: DspConfig { peaks_per_frame: None, pfa: None, '
    'iq_mask: [true, true, true, true, true, true, true, true], vel_corr_file: None, '
    'vel_corr_factor: 1.0, refl_scale_file: None, bandwidth_hz: 2000000000.0, '
    'elevation_fov_deg: 22.5, force_positive_range: false, discard_first_n_peaks: None }, '
    'bounds: BoundsConfig { range_min: None, range_max: None, doppler_min: None, '
    'doppler_max: None, azimuth_deg_min: None, azimuth_deg_max: None, '
    'elevation_deg_min: None, elevation_deg_max: None }, spatial_filter: '
    'SpatialOutlierConfig { range_threshold: 0.25, doppler_threshold: 0.25, min_neighbors: 2 }, '
    'elevation_interp: ElevationInterpConfig { range_threshold: 5.0, doppler_threshold: 0.25, '
    'missing_elevations: [] }, mirror: MirrorConfig { enabled: false, '
    'group_addr: "224.0.0.1:5555", bind_addr: "127.0.0.1:0" }, frame_assembler: '
    'FrameAssemblerConfig { filter_invalid_points: true }, eval: EvalConfig { enabled: false, '
    'report_dir: "./reports" }, sdl: SdlConfig { target_addr: "192.168.1.128:1234", '
    'timeout_sec: 10.0, max_retries: 5 } }'
)

SETTERS = json.loads((DATA / "setters.json").read_text(encoding="utf-8"))


def run_with_logging(code):
    """Runs `code` in a fresh interpreter with logging set up; returns its stderr lines."""
    script = "import tamsio_api\ntamsio_api.init_tamsio_logging()\n" + code
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True,
                         env={**os.environ, "TAMSIO_LOG": "trace", "TAMSIO_LOG_STYLE": "never"})
    return out.stderr.splitlines()


def test_default_representation():
    assert repr(NimbarConfig()) == DEFAULT_TEXT


@pytest.mark.parametrize("row", SETTERS, ids=[r["setter"] for r in SETTERS])
def test_setter_table(row):
    assert DEFAULT_TEXT.count(row["before"]) == 1
    config = NimbarConfig()
    assert getattr(config, row["setter"])(row["value"]) is None
    assert repr(config) == DEFAULT_TEXT.replace(row["before"], row["after"])


def test_setter_table_covers_every_setter():
    setters = {n for n in dir(NimbarConfig) if n.startswith("set_")}
    assert len(setters) == 38
    assert {r["setter"] for r in SETTERS} == setters


def test_setters_and_equivalent_file_print_the_same():
    config = NimbarConfig()
    for row in SETTERS:
        getattr(config, row["setter"])(row["value"])
    loaded = NimbarConfig.from_json(str(DATA / "setters_equivalent.json"))
    assert repr(config) == repr(loaded)


@pytest.mark.parametrize(
    "setter, value, error",
    [
        ("set_use_msg_timestamp", 1, TypeError),
        ("set_mirror_peaks", "true", TypeError),
        ("set_keep_invalid_points", None, TypeError),
        ("set_spatial_min_neighbors", 256, OverflowError),
        ("set_spatial_min_neighbors", -1, OverflowError),
        ("set_peaks_per_frame", 65536, OverflowError),
        ("set_batch_size", 2**64, OverflowError),
        ("set_batch_size", -1, OverflowError),
        ("set_batch_size", 3.0, TypeError),
        ("set_recv_buffer_size", "4096", TypeError),
        ("set_pfa", "0.001", TypeError),
        ("set_range_min", None, TypeError),
        ("set_doppler_max", [1.0], TypeError),
        ("set_bandwidth_hz", 10**400, OverflowError),
        ("set_bind_addr", b"127.0.0.1:1", TypeError),
        ("set_report_dir", 5, TypeError),
        ("set_missing_elevations", "246", TypeError),
        ("set_missing_elevations", [2, 256], OverflowError),
        ("set_missing_elevations", [2, 4.0], TypeError),
        ("set_real_only_channels", "13", TypeError),
        ("set_real_only_channels", [1, -1], OverflowError),
    ],
)
def test_wrong_argument_types_and_ranges_change_nothing(setter, value, error):
    config = NimbarConfig()
    with pytest.raises(error):
        getattr(config, setter)(value)
    assert repr(config) == DEFAULT_TEXT


def test_numbers_that_fit_are_taken():
    config = NimbarConfig()
    config.set_batch_size(2**64 - 1)
    config.set_spatial_min_neighbors(255)
    config.set_pfa(1)  # an int is a number for a float field
    config.set_missing_elevations((4, 6))
    config.set_vel_corr_file(path="v.csv")
    config.set_real_only_channels(channels=[])
    text = repr(config)
    assert "batch_size: 18446744073709551615" in text
    assert "min_neighbors: 255" in text
    assert "pfa: Some(1.0)" in text
    assert "missing_elevations: [4, 6]" in text
    assert 'vel_corr_file: Some("v.csv")' in text


def test_missing_elevations_has_no_length_limit():
    config = NimbarConfig()
    config.set_missing_elevations([2] * 200)
    assert "missing_elevations: [" + ", ".join(["2"] * 200) + "]" in repr(config)


def test_real_only_channels_look_at_every_entry():
    lines = run_with_logging(
        "c = tamsio_api.NimbarConfig()\n"
        "c.set_real_only_channels([1, 9, 3])\n"
        "print(repr(c))\n"
        "c.set_real_only_channels([0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 12])\n"
        "print(repr(c))\n"
    )
    warnings = [l for l in lines if "nimbar_client::py::config_py" in l]
    assert len(warnings) == 3
    assert all(" WARN " in l for l in warnings)
    assert warnings[0].endswith("] set_real_only_channels: invalid channel index 9 (must be 0-7), ignored")
    assert warnings[1].endswith("] set_real_only_channels: invalid channel index 8 (must be 0-7), ignored")
    assert warnings[2].endswith("] set_real_only_channels: invalid channel index 12 (must be 0-7), ignored")


def test_real_only_channels_mask():
    config = NimbarConfig()
    config.set_real_only_channels([1, 3])
    assert "iq_mask: [true, false, true, false, true, true, true, true]" in repr(config)
    config.set_real_only_channels([0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 7])
    assert "iq_mask: [false, false, false, false, false, false, false, false]" in repr(config)
    config.set_real_only_channels([])
    assert "iq_mask: [true, true, true, true, true, true, true, true]" in repr(config)


def test_from_json_missing_file(tmp_path):
    path = str(tmp_path / "missing.json")
    with pytest.raises(ValueError) as info:
        NimbarConfig.from_json(path)
    text = str(info.value)
    assert text.startswith(f"Failed to read config file: {path}: ")
    assert text.endswith("No such file or directory (os error 2)")


def test_from_json_refuses_a_path_with_a_nul_character(tmp_path):
    (tmp_path / "a").write_text("{}", encoding="utf-8")
    path = str(tmp_path / "a") + "\0.json"
    with pytest.raises(ValueError) as info:
        NimbarConfig.from_json(path)
    assert str(info.value) == (
        f"Failed to read config file: {path}: file name contained an unexpected NUL byte")


def test_from_json_reads_no_more_than_a_config_file_can_hold():
    with pytest.raises(ValueError) as info:
        NimbarConfig.from_json("/dev/zero")
    assert str(info.value) == "Failed to read config file: /dev/zero: file is larger than 1048576 bytes"


@pytest.mark.parametrize(
    "content, message",
    [
        ('{"receiver": {"batch_size": 1}}',
         "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"),
        ('{"sdl": {"target_addr": "fpga.local:1234"}}',
         "invalid fpga.target_addr: 'fpga.local:1234' (expected ip:port format)"),
        ('{"receiver": {}}\n{}',
         "Failed to parse config file: {path}: "
         "The document root must not be followed by other values at line 2 column 1"),
        ('{"dsp": {"iq_mask": [true, false]}}',
         "Failed to parse config file: {path}: "
         "invalid length for `dsp.iq_mask`: expected 8 booleans, found 2 at line 1 column 21"),
        ('{"eval": {"report_dir": "\\uDC00"}}',
         "Failed to parse config file: {path}: The surrogate pair in string is invalid at line 1 column 26"),
        ('{"sdl": {"target_addr": "10.0.0.1\\u0000:80"}}',
         "invalid fpga.target_addr: '10.0.0.1\x00:80' (expected ip:port format)"),
        ("{}" + " " * 1048575, "Failed to read config file: {path}: file is larger than 1048576 bytes"),
    ],
)
def test_from_json_failures_raise_value_error_with_the_chain(tmp_path, content, message):
    path = tmp_path / "config.json"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError) as info:
        NimbarConfig.from_json(str(path))
    assert str(info.value) == message.replace("{path}", str(path))


def test_from_json_logs_the_chain(tmp_path):
    path = tmp_path / "config.json"
    path.write_text('{"dsp": {"pfa": 0.01}, "eval": {"verbose": true}}', encoding="utf-8")
    lines = run_with_logging(
        f"try:\n    tamsio_api.NimbarConfig.from_json({str(path)!r})\nexcept ValueError:\n    pass\n"
    )
    errors = [l for l in lines if " ERROR " in l]
    assert len(errors) == 1
    assert "nimbar_client::nimbar_config]" in errors[0]
    assert errors[0].endswith(
        f"] Failed to parse config file: {path}: unknown field `verbose` in `eval`, "
        "expected one of `enabled`, `report_dir` at line 1 column 41"
    )


def test_pfa_outside_its_typical_range_loads_with_a_warning(tmp_path):
    path = tmp_path / "config.json"
    path.write_text('{"dsp": {"pfa": 0.01}}', encoding="utf-8")
    lines = run_with_logging(f"print(repr(tamsio_api.NimbarConfig.from_json({str(path)!r})))\n")
    warnings = [l for l in lines if "nimbar_dsp::dsp_config" in l]
    assert len(warnings) == 1
    assert " WARN " in warnings[0]
    assert warnings[0].endswith(
        "] Probability of False Alarm 0.01 is outside typical range [1e-6, 1e-3]")


def test_full_file_round_trips_through_the_representation():
    config = NimbarConfig.from_json(str(DATA / "full.json"))
    text = repr(config)
    assert text.startswith("NimbarConfig { receiver: ReceiverConfig { multicast: "
                           'MulticastReceiverConfig { bind_addr: "127.0.0.1:7400"')
    assert "None" not in text


def test_documentation_and_text_signatures():
    assert NimbarConfig.__doc__ == (
        "Configuration for the Nimbar LiDAR pipeline.\n\n"
        "Construct either from a JSON file or with defaults and setters."
    )
    assert NimbarConfig.__text_signature__ == "()"
    assert NimbarConfig.from_json.__text_signature__ == "(path)"
    assert NimbarConfig.from_json.__doc__.startswith(
        "Load a NimbarConfig from a JSON file.\nMissing fields default to their standard values.")
    assert 'NimbarConfig.from_json("config.json")' in NimbarConfig.from_json.__doc__
    assert NimbarConfig.__repr__.__doc__ == "String representation of the config for debugging."
    named = {"set_vel_corr_file": "path", "set_refl_scale_file": "path",
             "set_real_only_channels": "channels"}
    for name in (n for n in dir(NimbarConfig) if n.startswith("set_")):
        method = getattr(NimbarConfig, name)
        assert method.__text_signature__ == f"($self, {named.get(name, 'v')})", name
    docs = {
        "set_bind_addr": 'Set the UDP bind address including port (e.g. "0.0.0.0:5678")',
        "set_vel_corr_file":
            "Path to velocity correction coefficients file (CSV: 128 rows \u00d7 6 columns).",
        "set_force_positive_range":
            "[DEBUG] Force always-positive range output.\n"
            "WARNING: Temporary Nimbar development flag \u2014 do not use in production.",
        "set_missing_elevations":
            "Missing elevation indices to interpolate (must be even: 0, 2, 4, \u2026 254).\n"
            "Setting this enables elevation interpolation. Default: disabled (empty list).",
        "set_report_dir":
            "Directory for evaluation report files. Only used when eval mode is enabled.\n"
            'Default: "./reports"',
    }
    for name, doc in docs.items():
        assert getattr(NimbarConfig, name).__doc__ == doc


def test_registered_before_the_logging_function():
    names = list(vars(tamsio_api))
    assert names.index("NimbarConfig") < names.index("init_tamsio_logging")


# ---- reading the configuration back: to_dict, to_json, the example file ----------

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent.parent / "examples" / "nimbar_config.json"


def test_example_file_holds_every_key_at_its_default():
    example = json.loads(EXAMPLE.read_text(encoding="utf-8"))
    assert example == NimbarConfig().to_dict()
    assert repr(NimbarConfig.from_json(str(EXAMPLE))) == DEFAULT_TEXT

    def keys(d):
        for k, v in d.items():
            yield k
            if isinstance(v, dict):
                yield from keys(v)

    # Every key of every record, in the order of the text form.
    assert list(keys(example)) == re.findall(r"(\w+): ", DEFAULT_TEXT)


def tricky_config():
    c = NimbarConfig()
    c.set_bind_addr("239.255.84.9:48599")
    c.set_report_dir('C:\\reports "quoted"\ttab\nline é ✓ \x01')
    c.set_pfa(1e-5)
    c.set_bandwidth_hz(2.5e9)
    c.set_vel_corr_factor(0.1)
    c.set_range_min(-0.0)
    c.set_range_max(3.4028235e38)
    c.set_doppler_min(1e-45)  # the smallest float above zero
    c.set_missing_elevations([2, 4, 252])
    c.set_real_only_channels([0, 7])
    c.set_peaks_per_frame(65535)
    c.set_batch_size(2**64 - 1)
    c.set_discard_first_n_peaks(0)
    return c


@pytest.mark.parametrize("make", [
    NimbarConfig,
    tricky_config,
    lambda: NimbarConfig.from_json(str(DATA / "full.json")),
], ids=["default", "tricky values", "full.json"])
def test_to_json_reads_back_to_the_same_text_form(make, tmp_path):
    config = make()
    path = tmp_path / "written.json"
    assert config.to_json(str(path)) is None
    assert repr(NimbarConfig.from_json(str(path))) == repr(config)
    # The dict holds what the file holds.
    assert json.loads(path.read_text(encoding="utf-8")) == config.to_dict()
    # Written again, the file is the same text.
    again = tmp_path / "again.json"
    NimbarConfig.from_json(str(path)).to_json(str(again))
    assert again.read_text(encoding="utf-8") == path.read_text(encoding="utf-8")


def test_to_dict_values():
    d = tricky_config().to_dict()
    assert list(d) == ["receiver", "dsp", "bounds", "spatial_filter", "elevation_interp", "mirror",
                       "frame_assembler", "eval", "sdl"]
    assert d["receiver"]["multicast"]["bind_addr"] == "239.255.84.9:48599"
    assert d["receiver"]["batch_size"] == 2**64 - 1
    assert d["receiver"]["peaks_per_frame"] is None
    assert d["dsp"]["pfa"] == 1e-5 and d["dsp"]["vel_corr_factor"] == 0.1  # shortest forms of the floats
    assert d["dsp"]["iq_mask"] == [False, True, True, True, True, True, True, False]
    assert d["dsp"]["discard_first_n_peaks"] == 0
    assert d["bounds"]["doppler_min"] == 1e-45 and d["bounds"]["doppler_max"] is None
    assert d["elevation_interp"]["missing_elevations"] == [2, 4, 252]
    assert d["eval"]["report_dir"] == 'C:\\reports "quoted"\ttab\nline é ✓ \x01'
    d["dsp"]["pfa"] = 1.0  # a copy: the configuration does not change
    assert "pfa: Some(1e-5)" in repr(tricky_config())


def test_values_json_cannot_hold_are_refused(tmp_path):
    c = NimbarConfig()
    c.set_range_max(float("inf"))
    c.set_doppler_min(float("nan"))
    d = c.to_dict()  # the dict keeps them
    assert d["bounds"]["range_max"] == float("inf") and d["bounds"]["doppler_min"] != d["bounds"]["doppler_min"]  # NaN
    path = tmp_path / "bad.json"
    with pytest.raises(ValueError) as info:
        c.to_json(str(path))
    assert str(info.value) == (f"Failed to write config file: {path}: "
                               "`bounds.range_max` is inf, which JSON cannot hold")
    assert not path.exists()


@pytest.mark.parametrize("where", ["missing/dir/config.json", "."], ids=["missing directory", "a directory"])
def test_to_json_file_errors_raise_os_error(tmp_path, where):
    path = tmp_path / where
    with pytest.raises(OSError) as info:
        NimbarConfig().to_json(str(path))
    assert str(info.value).startswith(f"Failed to write config file: {path}: ")
    assert "(os error " in str(info.value)
    with pytest.raises(TypeError):
        NimbarConfig().to_json(pathlib.Path("x.json"))
