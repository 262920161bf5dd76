import numpy as np
import pytest

import tamsio_api
from tamsio_api import TamsioFrame, create_default_frame, create_test_frame

DEG = np.float32(57.29578)

# method name, column-names method, column count, takes degrees
COLUMN_METHODS = [
    ("xyz", "xyz_columns", 3, False),
    ("xyzv", "xyzv_columns", 4, False),
    ("spherical", "spherical_columns", 3, True),
    ("spherical_v", "spherical_v_columns", 4, True),
    ("points", "points_columns", 7, False),
    ("points_extended", "points_extended_columns", 11, False),
    ("special_test", "special_test_columns", 5, False),
]

COLUMN_NAMES = {
    "xyz_columns": ["x", "y", "z"],
    "xyzv_columns": ["x", "y", "z", "radial_vel"],
    "spherical_columns": ["range", "azimuth", "elevation"],
    "spherical_v_columns": ["range", "azimuth", "elevation", "radial_vel"],
    "points_columns": ["x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason"],
    "points_extended_columns": [
        "x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason",
        "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr", "point_index",
    ],
    "special_test_columns": ["azimuth_idx", "elevation_idx", "range", "radial_vel", "snr_linear"],
}


def test_module_registers_frame_names_in_order():
    names = [n for n in vars(tamsio_api) if not n.startswith("_")]
    ours = ["TamsioFrame", "init_tamsio_logging", "create_default_frame", "create_test_frame"]
    assert [n for n in names if n in ours] == ours


def test_default_test_frame_geometry_and_timing():
    f = create_test_frame()
    assert f.n_points == 23040
    assert f.n_valid_points == 23040
    assert f.device_id == "SIM-001"
    assert f.frame_index == 0
    assert f.timestamp == 0.0

    k = np.arange(23040)
    row, col = k // 720, k % 720
    ext = f.points_extended()
    np.testing.assert_array_equal(ext[:, 5], (16384 * (k // 8)).astype(np.float32))
    assert ext[-1, 5] == 47169536.0
    np.testing.assert_array_equal(ext[:, 10], ((col << 12) | row).astype(np.float32))
    np.testing.assert_array_equal(ext[:, 6], 1.0)  # drop_reason valid
    np.testing.assert_array_equal(ext[:, 4], 10.0)  # snr_linear
    np.testing.assert_array_equal(ext[:, 7:10], np.tile([0.0, 1.0, 0.0], (23040, 1)))

    st = f.special_test()
    assert st[-1, 0] == 719 and st[-1, 1] == 31
    np.testing.assert_array_equal(st[:, 0], col)
    np.testing.assert_array_equal(st[:, 1], row)
    # Row 3, column 7: point index (7 << 12) | 3.
    assert st[3 * 720 + 7, 0] == 7.0 and st[3 * 720 + 7, 1] == 3.0

    sph = f.spherical(degrees=True)
    el = (row * np.float32(45.0 / 31) - 22.5)
    az = (col * np.float32(90.0 / 719) - 45.0)
    np.testing.assert_allclose(sph[:, 0], 10.0, atol=1e-4)
    np.testing.assert_allclose(sph[:, 1], az, atol=1e-3)
    np.testing.assert_allclose(sph[:, 2], el, atol=1e-3)

    xyz = f.xyz()
    el_r, az_r = np.radians(el), np.radians(az)
    expected = 10.0 * np.stack(
        [np.cos(el_r) * np.cos(az_r), np.cos(el_r) * np.sin(az_r), np.sin(el_r)], axis=1)
    np.testing.assert_allclose(xyz, expected, atol=1e-4)


def test_test_frame_arguments():
    f = create_test_frame(timestamp_seconds=1_700_000_000, timestamp_nanoseconds=250_000_000,
                          frame_index=4_294_967_295, elevations=4, azimuths=5, range=2.5)
    assert f.frame_index == 4_294_967_295
    assert f.timestamp == 1_700_000_000.25
    assert f.n_points == 20
    np.testing.assert_allclose(f.spherical()[:, 0], 2.5, rtol=1e-6)

    one = create_test_frame(elevations=1, azimuths=1)
    assert one.n_points == 1
    r, az, el = one.spherical(degrees=True)[0]
    assert az == pytest.approx(-45.0, abs=1e-4)
    assert el == pytest.approx(-22.5, abs=1e-4)


def test_drop_center_marks_the_central_box_and_valid_variants_filter_it():
    f = create_test_frame(drop_center=True)
    assert f.n_points == 23040
    pts = f.points()
    deg = f.spherical(degrees=True)
    inside = (np.abs(deg[:, 2]) < 5.625) & (np.abs(deg[:, 1]) < 11.25)
    assert 0 < inside.sum() < 23040
    np.testing.assert_array_equal(pts[inside, 6], 21.0)
    np.testing.assert_array_equal(pts[inside, 4], 0.0)
    np.testing.assert_array_equal(pts[~inside, 6], 1.0)

    mask = np.array(f.valid_mask())
    assert mask.dtype == bool and len(mask) == 23040
    np.testing.assert_array_equal(mask, ~inside)
    assert f.n_valid_points == int(mask.sum())
    assert f.valid_xyz().shape[0] < f.xyz().shape[0]
    for name, _, k, takes_degrees in COLUMN_METHODS:
        args = ({"degrees": True},) if takes_degrees else ({},)
        for kw in args:
            full = getattr(f, name)(**kw)
            valid = getattr(f, "valid_" + name)(**kw)
            assert valid.shape == (int(mask.sum()), k)
            np.testing.assert_array_equal(valid, full[mask], err_msg=name)


def test_column_layouts_and_dtypes():
    f = create_test_frame(elevations=3, azimuths=4, drop_center=False)
    for name, names_method, k, _ in COLUMN_METHODS:
        for method in (name, "valid_" + name):
            a = getattr(f, method)()
            assert a.dtype == np.float32, method
            assert a.shape == (12, k), method
            assert a.flags["C_CONTIGUOUS"], method
        assert getattr(TamsioFrame, names_method)() == COLUMN_NAMES[names_method]
        assert len(COLUMN_NAMES[names_method]) == k
        # All valid: the valid_ variant has the same content.
        np.testing.assert_array_equal(getattr(f, name)(), getattr(f, "valid_" + name)())

    pts, ext, xyz, xyzv = f.points(), f.points_extended(), f.xyz(), f.xyzv()
    np.testing.assert_array_equal(pts[:, :3], xyz)
    np.testing.assert_array_equal(xyzv[:, :3], xyz)
    np.testing.assert_array_equal(ext[:, :7], pts)
    np.testing.assert_array_equal(f.spherical_v()[:, :3], f.spherical())
    np.testing.assert_array_equal(f.special_test()[:, 2], f.spherical()[:, 0])
    np.testing.assert_array_equal(f.special_test()[:, 3:], pts[:, [3, 4]])


def test_arrays_are_fresh_copies():
    f = create_test_frame(elevations=2, azimuths=2)
    a = f.xyz()
    a[:] = 123.0
    assert not np.any(f.xyz() == 123.0)
    assert not np.shares_memory(f.xyz(), f.xyz())


def test_degrees():
    f = create_test_frame(elevations=5, azimuths=7)
    rad = f.spherical()
    np.testing.assert_array_equal(f.spherical(degrees=False), rad)
    np.testing.assert_array_equal(f.spherical(None), rad)
    deg = f.spherical(degrees=True)
    np.testing.assert_array_equal(deg[:, 0], rad[:, 0])
    np.testing.assert_array_equal(deg[:, 1:], rad[:, 1:] * DEG)
    degv = f.valid_spherical_v(True)
    np.testing.assert_array_equal(degv[:, :3], deg)
    for bad in (1, 0, "yes", 1.0):
        with pytest.raises(TypeError, match="degrees"):
            f.spherical(degrees=bad)


@pytest.mark.parametrize("frame", [create_default_frame(), create_test_frame(elevations=0), TamsioFrame()],
                         ids=["default", "zero-rows", "constructor"])
def test_empty_frames_give_zero_row_arrays(frame):
    assert frame.n_points == 0 and frame.n_valid_points == 0
    assert frame.valid_mask() == []
    for name, _, k, takes_degrees in COLUMN_METHODS:
        for method in (name, "valid_" + name):
            a = getattr(frame, method)(True) if takes_degrees else getattr(frame, method)()
            assert a.shape == (0, k), method
            assert a.dtype == np.float32


def test_default_frame_text(capsys):
    f = create_default_frame()
    assert repr(f) == "TamsioFrame(frame_index=0, n_points=0, n_valid=0, timestamp=0.000000)"
    assert f.device_id == "???-000"
    assert f.timestamp == 0.0
    assert f.describe() is None
    assert capsys.readouterr().out == (
        "Frame 0:\n"
        "  Device: ???-000\n"
        "  Points: 0\n"
        "  Timestamp: 0.000000000\n"
        "  Proto version: Unknown (0.0.0)\n"
        "  API version: Unknown (0.0.0)\n"
        "  Firmware version: Unknown (0.0.0)\n"
        "  HDL version: Unknown (0.0.0)\n"
        "  Sample points:\n"
    )


def test_test_frame_text(capsys):
    f = create_test_frame(timestamp_seconds=12, timestamp_nanoseconds=3_500_000, frame_index=7,
                          drop_center=True)
    assert repr(f) == "TamsioFrame(frame_index=7, n_points=23040, n_valid=%d, timestamp=12.003500)" % (
        f.n_valid_points)
    f.describe()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:9] == [
        "Frame 7:",
        "  Device: SIM-001",
        "  Points: 23040",
        "  Timestamp: 12.003500000",
        "  Proto version: Proto (0.2.2)",
        "  API version: API (0.7.1-dev)",
        "  Firmware version: Unknown (0.0.0)",
        "  HDL version: Unknown (0.0.0)",
        "  Sample points:",
    ]
    assert lines[9] == "    Point 0: 0 (6.533, -6.533, -3.827), SNR: 10.00, Radial vel: 0.00"
    assert len(lines) == 14


@pytest.mark.parametrize("seconds, nanoseconds", [
    (1_700_000_000, 725_151_467),  # float64 seconds would give ...725151539
    (0, 1),
    (-1, 999_999_999),  # before 1970: the nanoseconds still count forward
    (2**62, 5),  # past the years int64 nanoseconds hold
    (-2**63, 0),
])
def test_timestamp_ns_is_the_exact_integer_frame_time(seconds, nanoseconds):
    f = create_test_frame(timestamp_seconds=seconds, timestamp_nanoseconds=nanoseconds, elevations=0)
    assert type(f.timestamp_ns) is int and f.timestamp_ns == seconds * 1_000_000_000 + nanoseconds
    assert TamsioFrame.from_bytes(f.to_bytes()).timestamp_ns == f.timestamp_ns
    assert create_default_frame().timestamp_ns == 0 and create_default_frame().config == ""


def test_properties_are_read_only():
    f = create_test_frame()
    for name in ("n_points", "n_valid_points", "frame_index", "timestamp", "timestamp_ns", "device_id", "config"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)


def test_help_texts_and_signatures():
    assert TamsioFrame.__doc__ == "Python-exposed frame containing point cloud data"
    assert TamsioFrame.xyz.__doc__ == "Get XYZ coordinates as (N, 3) array"
    assert TamsioFrame.valid_mask.__doc__ == "Get boolean mask of valid points"
    degrees_text = ("degrees (bool): If True, angles in degrees; if False, angles in radians. "
                    "Default: False (radians)")
    for name in ("spherical", "valid_spherical", "spherical_v", "valid_spherical_v"):
        method = getattr(TamsioFrame, name)
        assert degrees_text in method.__doc__
        assert method.__text_signature__ == "($self, degrees=None)"
    for name, names_method, _, takes_degrees in COLUMN_METHODS:
        for method in (name, "valid_" + name):
            doc = getattr(TamsioFrame, method).__doc__
            assert doc and "\n" not in doc.split("\n\n")[0], method
            assert (degrees_text in doc) == takes_degrees
        assert getattr(TamsioFrame, names_method).__text_signature__ == "()"
    assert TamsioFrame.xyz.__text_signature__ == "($self)"
    assert create_default_frame.__text_signature__ == "()"
    assert create_test_frame.__text_signature__ == (
        "(timestamp_seconds=None, timestamp_nanoseconds=None, frame_index=None, elevations=None, "
        "azimuths=None, range=None, drop_center=None)")


@pytest.mark.parametrize("kwargs, error, argument", [
    ({"timestamp_seconds": 1.5}, TypeError, "timestamp_seconds"),
    ({"timestamp_nanoseconds": "5"}, TypeError, "timestamp_nanoseconds"),
    ({"frame_index": 2.0}, TypeError, "frame_index"),
    ({"elevations": [3]}, TypeError, "elevations"),
    ({"azimuths": 7.0}, TypeError, "azimuths"),
    ({"range": "far"}, TypeError, "range"),
    ({"drop_center": 1}, TypeError, "drop_center"),
    ({"drop_center": "True"}, TypeError, "drop_center"),
    ({"frame_index": -1}, OverflowError, "frame_index"),
    ({"frame_index": 2**32}, OverflowError, "frame_index"),
    ({"timestamp_nanoseconds": 2**31}, OverflowError, "timestamp_nanoseconds"),
    ({"timestamp_seconds": 2**63}, OverflowError, "timestamp_seconds"),
    ({"elevations": -1}, OverflowError, "elevations"),
])
def test_create_test_frame_argument_errors(kwargs, error, argument):
    with pytest.raises(error, match=argument):
        create_test_frame(**kwargs)


def test_too_many_elevation_rows_raises():
    assert create_test_frame(elevations=4096, azimuths=1).n_points == 4096
    with pytest.raises(RuntimeError, match="^Elevation must be less than 4096$"):
        create_test_frame(elevations=4097, azimuths=1)
