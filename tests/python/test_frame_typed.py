"""Frames with typed columns: the structured array, the read-only views over a
frame's own points, the range image, the drop reasons by name, and frames that travel as bytes (pickle, copy, from_bytes)."""
import copy
import gc
import pickle

import numpy as np
import pytest

import tamsio_api
from tamsio_api import DropReason, TamsioFrame, create_default_frame, create_test_frame

FIELDS = [
    ("x", np.float32), ("y", np.float32), ("z", np.float32), ("radial_vel", np.float32),
    ("snr_linear", np.float32), ("calibrated_reflectance", np.float32), ("noise_mean_estimate", np.float32),
    ("min_ramp_snr", np.float32), ("nanosecs_since_frame", np.int32), ("point_index", np.uint32),
    ("azimuth_idx", np.uint16), ("elevation_idx", np.uint16), ("drop_reason", np.uint16),
]


def same_frame(a, b):
    """Header, text and every point equal, field by field."""
    assert (a.frame_index, a.timestamp, a.device_id, a.n_points, a.n_valid_points) == \
           (b.frame_index, b.timestamp, b.device_id, b.n_points, b.n_valid_points)
    np.testing.assert_array_equal(a.to_structured(), b.to_structured())


def test_structured_array_has_native_types_and_the_test_frame_values():
    f = create_test_frame(timestamp_seconds=3, frame_index=9, drop_center=True)
    s = f.to_structured()
    assert s.shape == (23040,)
    assert [(n, s.dtype[n].type) for n in s.dtype.names] == FIELDS
    assert s.dtype == TamsioFrame.structured_dtype()

    # Point k sits in row k // 720 (elevation from -22.5 degrees) and column k % 720.
    k = np.arange(23040)
    np.testing.assert_array_equal(s["elevation_idx"], k // 720)
    np.testing.assert_array_equal(s["azimuth_idx"], k % 720)
    np.testing.assert_array_equal(s["point_index"], ((k % 720) << 12) | (k // 720))
    np.testing.assert_array_equal(s["nanosecs_since_frame"], 16384 * (k // 8))
    assert s["nanosecs_since_frame"][-1] == 47_169_536
    first = s[0]
    el, az = np.radians(-22.5), np.radians(-45.0)
    assert first["x"] == pytest.approx(10 * np.cos(el) * np.cos(az), abs=1e-5)
    assert first["z"] == pytest.approx(10 * np.sin(el), abs=1e-5)
    assert (first["snr_linear"], first["noise_mean_estimate"], first["drop_reason"]) == (10.0, 1.0, DropReason.Valid)

    # The blanked centre carries DropReason.Rejected; valid_only leaves it out.
    blanked = s["drop_reason"] == DropReason.Rejected
    assert blanked.sum() == f.n_points - f.n_valid_points > 0
    np.testing.assert_array_equal(f.to_structured(valid_only=True), s[~blanked])
    # The same numbers as the float32 columns.
    ext = f.points_extended()
    for column, name in enumerate(TamsioFrame.points_extended_columns()):
        np.testing.assert_array_equal(ext[:, column], s[name].astype(np.float32), err_msg=name)


def test_structured_array_of_an_empty_frame_and_argument_errors():
    s = create_default_frame().to_structured()
    assert s.shape == (0,) and s.dtype == TamsioFrame.structured_dtype()
    with pytest.raises(TypeError):
        create_default_frame().to_structured(valid_only=1)


@pytest.mark.parametrize("frame", [create_test_frame(drop_center=True, frame_index=4), create_default_frame()],
                         ids=["test frame", "empty"])
def test_views_show_the_copied_columns_and_cannot_change_the_frame(frame):
    xyz, records = frame.xyz_view(), frame.records_view()
    assert xyz.dtype == np.float32 and xyz.shape == (frame.n_points, 3)
    np.testing.assert_array_equal(xyz, frame.xyz())
    assert records.dtype == TamsioFrame.records_dtype() and records.dtype.itemsize == 44
    s = frame.to_structured()
    for name in records.dtype.names:
        np.testing.assert_array_equal(records[name], s[name], err_msg=name)
    for view in (xyz, records):
        assert not view.flags.writeable
        with pytest.raises(ValueError):
            view[...] = 0
        with pytest.raises(ValueError):
            view.setflags(write=True)
    before = frame.to_structured()
    np.array(xyz)[...] = 1  # a copy is writable and leaves the frame alone
    np.testing.assert_array_equal(frame.to_structured(), before)


def test_a_view_keeps_its_frame_alive():
    expected = create_test_frame(range=7.5).xyz()
    xyz = create_test_frame(range=7.5).xyz_view()
    records = tamsio_api.TamsioFrame.from_bytes(create_test_frame(range=7.5).to_bytes()).records_view()
    gc.collect()
    np.testing.assert_array_equal(xyz, expected)
    np.testing.assert_array_equal(records["z"], expected[:, 2])
    assert isinstance(xyz.base, TamsioFrame) and isinstance(records.base, TamsioFrame)


def test_range_image_of_the_test_frame():
    f = create_test_frame(elevations=32, azimuths=720, range=7.5, drop_center=True)
    image = f.range_image()
    assert image.shape == (32, 720) and image.dtype == np.float32
    # Row = elevation index, column = azimuth index: the blanked centre box is NaN.
    s = f.to_structured()
    blanked = np.zeros((32, 720), dtype=bool)
    blanked[s["elevation_idx"], s["azimuth_idx"]] = s["drop_reason"] != DropReason.Valid
    np.testing.assert_array_equal(np.isnan(image), blanked)
    assert blanked[16, 360] and not blanked[0, 0]
    np.testing.assert_allclose(image[~blanked], 7.5, rtol=1e-6)
    assert not np.isnan(f.range_image(keep_invalid=True)).any()

    # Row 0 is the test frame's lowest elevation, row 31 its highest.
    z = f.range_image("z")
    assert z[0, 0] == pytest.approx(7.5 * np.sin(np.radians(-22.5)), abs=1e-5)
    assert z[31, 719] == pytest.approx(7.5 * np.sin(np.radians(22.5)), abs=1e-5)
    elevation = f.range_image(field="elevation")
    assert elevation[31, 0] == pytest.approx(np.radians(22.5), abs=1e-5)

    assert create_default_frame().range_image().shape == (0, 0)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"field": "drop_reason"}, ValueError, "argument 'field': unknown field 'drop_reason', expected one of range, "),
    ({"field": 3}, TypeError, "argument 'field'"),
    ({"keep_invalid": 1}, TypeError, "argument 'keep_invalid'"),
])
def test_range_image_argument_errors(kwargs, error, text):
    with pytest.raises(error) as info:
        create_test_frame(elevations=2, azimuths=2).range_image(**kwargs)
    assert str(info.value).startswith(text)


def test_drop_reason_names_every_stored_code():
    assert issubclass(DropReason, int) and len(DropReason) == 22
    assert [int(r) for r in DropReason] == list(range(22))
    assert DropReason(1) is DropReason.Valid
    assert DropReason(16) is DropReason.OutlierRejection and DropReason(21) is DropReason.Rejected
    assert DropReason.__module__ == "tamsio_api" and "drop_reason" in DropReason.__doc__
    with pytest.raises(ValueError):
        DropReason(22)
    # The codes a frame carries turn into names.
    codes = create_test_frame(drop_center=True).to_structured()["drop_reason"]
    assert {DropReason(c).name for c in np.unique(codes)} == {"Valid", "Rejected"}


@pytest.mark.parametrize("frame", [
    create_default_frame(),
    create_test_frame(timestamp_seconds=1_700_000_000, timestamp_nanoseconds=5, frame_index=77, drop_center=True),
], ids=["empty", "test frame"])
def test_frames_travel_as_bytes(frame):
    for other in [pickle.loads(pickle.dumps(frame)), pickle.loads(pickle.dumps(frame, protocol=2)),
                  copy.copy(frame), copy.deepcopy(frame),
                  TamsioFrame.from_bytes(frame.to_bytes()),
                  TamsioFrame.from_bytes(bytearray(frame.to_bytes())),
                  TamsioFrame.from_bytes(memoryview(frame.to_bytes())),
                  TamsioFrame.from_bytes(np.frombuffer(frame.to_bytes(), dtype=np.uint8))]:
        assert type(other) is TamsioFrame and other is not frame
        same_frame(other, frame)
    assert frame.to_bytes() == pickle.loads(pickle.dumps(frame)).to_bytes()


def test_copies_are_independent_of_the_original():
    frame = create_test_frame(elevations=2, azimuths=2)
    copied = copy.copy(frame)
    del frame
    assert copied.n_points == 4


@pytest.mark.parametrize("data, error, text", [
    (b"", ValueError, "Failed to decode frame: "),
    (b"\x00" * 7, ValueError, "Failed to decode frame: "),
    (create_test_frame(elevations=1, azimuths=1).to_bytes()[:-8], ValueError, "Failed to decode frame: "),
    ("text", TypeError, "argument 'data': a bytes-like object is required, not 'str'"),
    (None, TypeError, "argument 'data'"),
])
def test_from_bytes_refuses_what_is_not_a_frame_message(data, error, text):
    with pytest.raises(error) as info:
        TamsioFrame.from_bytes(data)
    assert str(info.value).startswith(text)
