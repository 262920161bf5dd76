"""How every entry point of the module takes its arguments.

An argument is taken whenever the interpreter itself would take it for its kind
(integers through __index__, real numbers through __float__, NumPy's bool_ as a
bool), refused with the same errors whatever type carries the value, and a str
that cannot be encoded as UTF-8 is refused with ValueError before it reaches the
core.
"""
import os

import numpy as np
import pytest

from tamsio_api import NimbarClient, NimbarConfig, create_test_frame

DEFAULT_CONFIG = repr(NimbarConfig())


def frame_made_with(**kwargs):
    f = create_test_frame(**kwargs)
    return repr(f), f.n_valid_points, f.points_extended().tobytes()


def frame_method(name):
    def call(**kwargs):
        return getattr(create_test_frame(elevations=4, azimuths=5), name)(**kwargs).tobytes()
    return call


def setter(name):
    def call(value):
        config = NimbarConfig()
        assert getattr(config, name)(value) is None
        return repr(config)
    return call


def kw(call, name):
    return lambda value: call(**{name: value})


# id, entry point taking one value, NumPy (or other non-builtin) value, the plain Python equivalent
ACCEPTED = [
    ("frame timestamp_seconds", kw(frame_made_with, "timestamp_seconds"), np.int64(-5), -5),
    ("frame timestamp_nanoseconds", kw(frame_made_with, "timestamp_nanoseconds"), np.int32(7), 7),
    ("frame frame_index", kw(frame_made_with, "frame_index"), np.uint32(2**32 - 1), 2**32 - 1),
    ("frame elevations", kw(frame_made_with, "elevations"), np.int32(4), 4),
    ("frame azimuths", kw(frame_made_with, "azimuths"), np.uint8(3), 3),
    ("frame range float32", kw(frame_made_with, "range"), np.float32(2.5), 2.5),
    ("frame range int16", kw(frame_made_with, "range"), np.int16(3), 3.0),
    ("frame drop_center", kw(frame_made_with, "drop_center"), np.bool_(True), True),
    ("spherical", kw(frame_method("spherical"), "degrees"), np.bool_(True), True),
    ("valid_spherical", kw(frame_method("valid_spherical"), "degrees"), np.bool_(True), True),
    ("spherical_v", kw(frame_method("spherical_v"), "degrees"), np.bool_(True), True),
    ("valid_spherical_v", kw(frame_method("valid_spherical_v"), "degrees"), np.bool_(False), False),
    ("set_batch_size", setter("set_batch_size"), np.uint64(2**64 - 1), 2**64 - 1),
    ("set_recv_buffer_size", setter("set_recv_buffer_size"), np.int16(512), 512),
    ("set_receiver_channel_capacity", setter("set_receiver_channel_capacity"), np.uint32(7), 7),
    ("set_peaks_per_frame", setter("set_peaks_per_frame"), np.int32(100), 100),
    ("set_discard_first_n_peaks", setter("set_discard_first_n_peaks"), np.uint16(65535), 65535),
    ("set_spatial_min_neighbors", setter("set_spatial_min_neighbors"), np.uint8(255), 255),
    ("set_pfa", setter("set_pfa"), np.float32(1e-4), float(np.float32(1e-4))),
    ("set_range_min", setter("set_range_min"), np.float16(1.5), 1.5),
    ("set_bandwidth_hz", setter("set_bandwidth_hz"), np.int64(10**9), 1e9),
    ("set_use_msg_timestamp", setter("set_use_msg_timestamp"), np.bool_(True), True),
    ("set_keep_invalid_points", setter("set_keep_invalid_points"), np.bool_(True), True),
    ("set_eval_mode", setter("set_eval_mode"), np.bool_(False), False),
    ("set_missing_elevations array", setter("set_missing_elevations"),
     np.array([2, 4], dtype=np.uint8), [2, 4]),
    ("set_missing_elevations items", setter("set_missing_elevations"), [np.int64(6), np.int8(8)], [6, 8]),
    ("set_real_only_channels", setter("set_real_only_channels"), np.arange(1, 4), [1, 2, 3]),
]


@pytest.mark.parametrize("call, value, plain", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_numpy_scalars_are_taken_like_python_numbers(call, value, plain):
    assert call(value) == call(plain)


def test_numpy_values_change_what_they_set():
    # The table compares with Python numbers; make sure the values are not simply ignored.
    assert create_test_frame(elevations=np.int32(4)).n_points == 4 * 720
    config = NimbarConfig()
    config.set_spatial_min_neighbors(np.uint8(9))
    config.set_use_msg_timestamp(np.bool_(True))
    config.set_range_max(np.float32(12.5))
    text = repr(config)
    assert "min_neighbors: 9" in text and "use_msg_timestamp: true" in text and "range_max: Some(12.5)" in text


class Index:
    """Any object with __index__ is an integer to the interpreter."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    """Any object with __float__ is a real number to the interpreter."""

    def __float__(self):
        return 0.25


def test_any_object_with_index_or_float_is_taken():
    assert create_test_frame(elevations=Index(2), azimuths=Index(3)).n_points == 6
    config = NimbarConfig()
    config.set_batch_size(Index(64))
    config.set_vel_corr_factor(Real())
    assert "batch_size: 64" in repr(config) and "vel_corr_factor: 0.25" in repr(config)


# id, entry point, refused value, exception, argument named in the text
REFUSED = [
    ("frame elevations float64", kw(frame_made_with, "elevations"), np.float64(4.0), TypeError, "elevations"),
    ("frame frame_index float32", kw(frame_made_with, "frame_index"), np.float32(1), TypeError, "frame_index"),
    ("frame range str", kw(frame_made_with, "range"), "2.5", TypeError, "range"),
    ("frame drop_center int", kw(frame_made_with, "drop_center"), 1, TypeError, "drop_center"),
    ("frame drop_center numpy int", kw(frame_made_with, "drop_center"), np.int8(1), TypeError, "drop_center"),
    ("spherical numpy int", kw(frame_method("spherical"), "degrees"), np.int64(1), TypeError, "degrees"),
    ("spherical_v float", kw(frame_method("spherical_v"), "degrees"), 1.0, TypeError, "degrees"),
    ("set_use_msg_timestamp int", setter("set_use_msg_timestamp"), 1, TypeError, "v"),
    ("set_mirror_peaks numpy int", setter("set_mirror_peaks"), np.uint8(1), TypeError, "v"),
    ("set_batch_size float32", setter("set_batch_size"), np.float32(3), TypeError, "v"),
    ("set_pfa str", setter("set_pfa"), "1e-4", TypeError, "v"),
    ("set_missing_elevations float item", setter("set_missing_elevations"),
     np.array([2.0, 4.0]), TypeError, "v"),
    ("set_real_only_channels str", setter("set_real_only_channels"), "13", TypeError, "channels"),
    ("set_bind_addr bytes", setter("set_bind_addr"), b"127.0.0.1:1", TypeError, "v"),
    ("client config str", NimbarClient, "config.json", TypeError, "config"),
]


@pytest.mark.parametrize("call, value, error, argument", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_wrong_kinds_are_refused_naming_the_argument(call, value, error, argument):
    with pytest.raises(error, match=f"'{argument}'"):
        call(value)


# id, entry point, NumPy value out of range, the Python int of the same value
OUT_OF_RANGE = [
    ("frame frame_index negative", kw(frame_made_with, "frame_index"), np.int64(-1), -1),
    ("frame frame_index too large", kw(frame_made_with, "frame_index"), np.uint64(2**32), 2**32),
    ("frame timestamp_nanoseconds", kw(frame_made_with, "timestamp_nanoseconds"), np.int64(2**31), 2**31),
    ("frame timestamp_seconds", kw(frame_made_with, "timestamp_seconds"), np.uint64(2**63), 2**63),
    ("frame elevations", kw(frame_made_with, "elevations"), np.int8(-1), -1),
    ("set_spatial_min_neighbors", setter("set_spatial_min_neighbors"), np.int64(256), 256),
    ("set_peaks_per_frame", setter("set_peaks_per_frame"), np.int32(-1), -1),
    ("set_batch_size", setter("set_batch_size"), np.int64(-1), -1),
    ("set_missing_elevations item", setter("set_missing_elevations"), [np.int16(256)], [256]),
    ("set_real_only_channels item", setter("set_real_only_channels"), np.array([1, -1]), [1, -1]),
]


@pytest.mark.parametrize("call, value, plain", [c[1:] for c in OUT_OF_RANGE], ids=[c[0] for c in OUT_OF_RANGE])
def test_out_of_range_numpy_integers_raise_what_python_ints_raise(call, value, plain):
    with pytest.raises(OverflowError) as from_numpy:
        call(value)
    with pytest.raises(OverflowError) as from_python:
        call(plain)
    assert str(from_numpy.value) == str(from_python.value)


def test_refused_setter_values_leave_the_config_unchanged():
    config = NimbarConfig()
    for name, value in [("set_spatial_min_neighbors", np.int64(256)), ("set_use_msg_timestamp", np.int8(1)),
                        ("set_missing_elevations", [np.int8(2), np.int16(300)]), ("set_pfa", "x")]:
        with pytest.raises((TypeError, OverflowError)):
            getattr(config, name)(value)
    assert repr(config) == DEFAULT_CONFIG


# ---- str arguments that cannot be encoded as UTF-8 ----------------------------------

LONE_SURROGATE = os.fsdecode(b"\xff")  # "\udcff": what the OS gives for a name that is not UTF-8

TEXT_SETTERS = [
    ("set_bind_addr", "v", "127.0.0.1:{}"),
    ("set_group_addr", "v", "239.255.0.1{}"),
    ("set_interface_addr", "v", "{}"),
    ("set_mirror_group_addr", "v", "239.255.0.2:5555{}"),
    ("set_mirror_bind_addr", "v", "127.0.0.1:0{}"),
    ("set_report_dir", "v", "./reports/{}"),
    ("set_vel_corr_file", "path", "/tmp/vel_{}.csv"),
    ("set_refl_scale_file", "path", "/tmp/refl_{}.csv"),
]


@pytest.mark.parametrize("name, argument, template", TEXT_SETTERS, ids=[s[0] for s in TEXT_SETTERS])
@pytest.mark.parametrize("surrogate", [LONE_SURROGATE, "\ud800"], ids=["low", "high"])
def test_setters_refuse_a_str_that_cannot_be_encoded(name, argument, template, surrogate):
    config = NimbarConfig()
    value = template.format(surrogate)
    with pytest.raises(ValueError) as info:
        getattr(config, name)(value)
    position = value.index(surrogate)
    assert str(info.value) == (
        f"argument '{argument}': the str holds the lone surrogate U+{ord(surrogate):04X} at index {position} "
        "and cannot be encoded as UTF-8")
    assert repr(config) == DEFAULT_CONFIG


def test_from_json_refuses_a_path_that_cannot_be_encoded(tmp_path):
    path = os.path.join(os.fsdecode(bytes(tmp_path)), LONE_SURROGATE + ".json")
    with pytest.raises(ValueError, match=r"^argument 'path': the str holds the lone surrogate U\+DCFF"):
        NimbarConfig.from_json(path)


def test_encodable_text_is_kept_exactly():
    config = NimbarConfig()
    config.set_report_dir("./r\u00e9ports/\U0001f600")
    assert 'report_dir: "./r\u00e9ports/\U0001f600"' in repr(config)
