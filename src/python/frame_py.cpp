// The Python face of the frame: the `TamsioFrame` class with its NumPy column
// arrays, and the two frame factories. Each column array is filled in one pass
// straight into the memory NumPy allocated for it; it never shares memory with
// the frame. The two view methods instead hand out read-only arrays over the
// frame's own point records, each keeping its frame alive.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "python/arguments.hpp"
#include "python/bindings.hpp"
#include "tamsio_proto/frame.hpp"
#include "tamsio_proto/frame_codec.hpp"
#include "tamsio_proto/test_frame.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {

namespace {

using FloatArray = py::array_t<float, py::array::c_style>;

// One row of K float32 values per point (or per valid point), in point order.
template <size_t K, class Fill>
FloatArray columns(const TamsioFrame& frame, bool valid_only, Fill fill) {
  // The array is sized before it is filled, so valid_point_count() must count exactly the points
  // that is_valid() accepts, because each accepted point writes K floats.
  const size_t rows = valid_only ? frame.valid_point_count() : frame.points.size();
  // This is a C-contiguous (rows, K) float32 array, so row r starts K*r floats past the data
  // pointer. With zero rows the result is an empty (0, K) array and the loops write nothing.
  FloatArray out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(K)});
  float* row = out.mutable_data();
  // The valid-only choice is made once rather than once per point, so the all-points pass has no
  // per-point test.
  if (valid_only) {
    for (const Point& p : frame.points) {
      if (!p.is_valid()) continue;
      fill(p, row);
      row += K;
    }
  } else {
    for (const Point& p : frame.points) {
      fill(p, row);
      row += K;
    }
  }
  return out;
}

// x, y and z of each point: each is copied as a 16-byte block (x, y, z and
// radial_vel, adjacent in a Point) whose fourth float lands on the next row's x
// and is overwritten by it; the last row takes 12 bytes.
FloatArray xyz_columns(const TamsioFrame& frame, bool valid_only) {
  const size_t rows = valid_only ? frame.valid_point_count() : frame.points.size();
  FloatArray out({static_cast<py::ssize_t>(rows), py::ssize_t{3}});
  float* row = out.mutable_data();
  // This is the start of the last row. Earlier rows can take the 16-byte copy because the next
  // row's x overwrites their fourth float; the last row has no next row inside the buffer. For
  // example, with 3 rows last is data + 6: rows at 0 and 3 copy 16 bytes and the row at 6 copies
  // 12. With 0 rows last equals the data pointer and nothing is written.
  const float* const last = row + 3 * (rows == 0 ? 0 : rows - 1);
  for (const Point& p : frame.points) {
    if (valid_only && !p.is_valid()) continue;
    if (row < last) {
      std::memcpy(row, &p.x, 4 * sizeof(float));
    } else {
      std::memcpy(row, &p.x, 3 * sizeof(float));
    }
    row += 3;
  }
  return out;
}

float angle_scale(py::handle degrees) {
  // None and False give scale 1 (radians); True gives kDegreesPerRadian. Anything other than None,
  // True, False or a NumPy bool raises TypeError naming 'degrees'.
  return or_default(degrees, "degrees", false, to_bool) ? kDegreesPerRadian : 1.0f;
}

constexpr const char* kDegreesHelp =
    "\n\nArgs:\n"
    "    degrees (bool): If True, angles in degrees; if False, angles in radians. Default: False (radians)";

// Text signature line, summary, and the degrees paragraph where the method takes it.
std::string doc(const char* signature, const char* summary, bool takes_degrees = false) {
  // The "signature\n--\n\n" prefix is the form Python reads as a text signature, so help() shows
  // the summary under it. For example, doc("xyz($self)", "Get ...") gives "xyz($self)\n--\n\nGet
  // ...".
  return fmt::format("{}\n--\n\n{}{}", signature, summary, takes_degrees ? kDegreesHelp : "");
}

void fill_xyz(const Point& p, float* r) {
  r[0] = p.x;
  r[1] = p.y;
  r[2] = p.z;
}

void fill_xyzv(const Point& p, float* r) {
  fill_xyz(p, r);
  r[3] = p.radial_vel;
}

// Each fill writes its predecessor's columns first, so points() and points_extended() start with
// the same x, y, z, radial_vel columns as xyzv().
void fill_points(const Point& p, float* r) {
  fill_xyzv(p, r);
  r[4] = p.snr_linear;
  // Integer fields stored as float32 are exact only up to 2^24 in magnitude. For example, 16777217
  // reads back as 16777216.
  r[5] = static_cast<float>(p.nanosecs_since_frame);
  r[6] = static_cast<float>(p.drop_reason);
}

void fill_points_extended(const Point& p, float* r) {
  fill_points(p, r);
  r[7] = p.calibrated_reflectance;
  r[8] = p.noise_mean_estimate;
  r[9] = p.min_ramp_snr;
  // point_index follows the same float32 rule: values above 16777216 may round to a neighbouring
  // integer.
  r[10] = static_cast<float>(p.point_index);
}

void fill_special_test(const Point& p, float* r) {
  // Columns 0 and 1 hold the scan indices as numbers, not angles; only range is computed from the
  // point.
  r[0] = static_cast<float>(p.azimuth_idx());
  r[1] = static_cast<float>(p.elevation_idx());
  r[2] = p.range();
  r[3] = p.radial_vel;
  r[4] = p.snr_linear;
}

FloatArray spherical(const TamsioFrame& f, bool valid_only, float scale) {
  // Point supplies the angles in radians and they are multiplied by scale; range is never scaled.
  // For example, with scale kDegreesPerRadian an azimuth of 0.5 becomes about 28.65.
  return columns<3>(f, valid_only, [scale](const Point& p, float* r) {
    r[0] = p.range();
    r[1] = p.azimuth() * scale;
    r[2] = p.elevation() * scale;
  });
}

FloatArray spherical_v(const TamsioFrame& f, bool valid_only, float scale) {
  return columns<4>(f, valid_only, [scale](const Point& p, float* r) {
    r[0] = p.range();
    r[1] = p.azimuth() * scale;
    r[2] = p.elevation() * scale;
    r[3] = p.radial_vel;
  });
}

py::list names(std::initializer_list<const char*> list) {
  // A new list is built on each call, so a caller that changes the returned names does not affect
  // later calls.
  py::list out;
  for (const char* n : list) out.append(n);
  return out;
}

// A fill function as a type of its own, so that each column method inlines it.
template <void (*Fill)(const Point&, float*)>
struct Filler {
  void operator()(const Point& p, float* r) const { Fill(p, r); }
};

// A plain column method and its valid_ variant.
template <size_t K, void (*Fill)(const Point&, float*)>
void def_columns(py::class_<TamsioFrame>& cls, const char* name, const char* summary, const char* valid_summary) {
  const std::string valid_name = std::string("valid_") + name;
  // The lambdas capture nothing: K and Fill travel only as template arguments. The plain method
  // passes valid_only false and the valid_ variant passes true.
  cls.def(
      name, [](const TamsioFrame& f) { return columns<K>(f, false, Filler<Fill>{}); },
      doc(fmt::format("{}($self)", name).c_str(), summary).c_str());
  cls.def(
      valid_name.c_str(), [](const TamsioFrame& f) { return columns<K>(f, true, Filler<Fill>{}); },
      doc(fmt::format("{}($self)", valid_name).c_str(), valid_summary).c_str());
}

// ---- the structured array: one record per point, each field in its own type ----

// One element of to_structured(), packed as the dtype below describes it.
#pragma pack(push, 1)
struct StructuredPoint {
  // Fields are in the order of kStructuredFields. Packing leaves no padding, so 8 floats, 2
  // four-byte integers and 3 two-byte integers make 32 + 8 + 6 = 46 bytes.
  float x, y, z, radial_vel, snr_linear, calibrated_reflectance, noise_mean_estimate, min_ramp_snr;
  int32_t nanosecs_since_frame;
  uint32_t point_index;
  uint16_t azimuth_idx;
  uint16_t elevation_idx;
  uint16_t drop_reason;
};
#pragma pack(pop)
// Keeps the struct in step with the dtype's 46-byte items, which to_structured fills one struct
// copy at a time.
static_assert(sizeof(StructuredPoint) == 46);

// Field names and NumPy type codes, in StructuredPoint's order.
constexpr std::array<std::pair<const char*, const char*>, 13> kStructuredFields = {{
    {"x", "<f4"},
    {"y", "<f4"},
    {"z", "<f4"},
    {"radial_vel", "<f4"},
    {"snr_linear", "<f4"},
    {"calibrated_reflectance", "<f4"},
    {"noise_mean_estimate", "<f4"},
    {"min_ramp_snr", "<f4"},
    {"nanosecs_since_frame", "<i4"},
    {"point_index", "<u4"},
    {"azimuth_idx", "<u2"},
    {"elevation_idx", "<u2"},
    {"drop_reason", "<u2"},
}};

py::dtype make_structured_dtype() {
  py::list fields;
  // A list of (name, code) tuples makes NumPy lay the fields one after another with no padding,
  // matching StructuredPoint's packed layout.
  for (const auto& [name, code] : kStructuredFields) fields.append(py::make_tuple(name, code));
  return py::dtype::from_args(fields);
}

// Built once; deliberately never freed, so that no Python object is released
// after the interpreter has finalised.
py::dtype structured_dtype() {
  // A static local is initialised once, even when the first calls happen at the same time. Each
  // call returns a new handle to the same dtype.
  static const auto* cached = new py::dtype(make_structured_dtype());
  return *cached;
}

py::array to_structured(const TamsioFrame& f, bool valid_only) {
  const size_t rows = valid_only ? f.valid_point_count() : f.points.size();
  py::array out(structured_dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows)});
  auto* row = static_cast<std::byte*>(out.mutable_data());
  for (const Point& p : f.points) {
    if (valid_only && !p.is_valid()) continue;
    // The record is built as a packed local and copied bytewise because array rows sit 46 bytes
    // apart. For example, row 1 starts at byte 46, which is not aligned for direct float stores.
    const StructuredPoint e{p.x,
                            p.y,
                            p.z,
                            p.radial_vel,
                            p.snr_linear,
                            p.calibrated_reflectance,
                            p.noise_mean_estimate,
                            p.min_ramp_snr,
                            p.nanosecs_since_frame,
                            p.point_index,
                            p.azimuth_idx(),
                            p.elevation_idx(),
                            p.drop_reason};
    std::memcpy(row, &e, sizeof e);
    // The advance matches the dtype's itemsize, so the loop ends exactly at the end of a buffer
    // sized for rows records.
    row += sizeof e;
  }
  return out;
}

// ---- read-only views over the frame's own point records ----------------------

// Field names, NumPy type codes and offsets of a stored Point, in record order.
constexpr std::array<std::tuple<const char*, const char*, size_t>, 11> kRecordFields = {{
    {"nanosecs_since_frame", "<i4", offsetof(Point, nanosecs_since_frame)},
    {"point_index", "<u4", offsetof(Point, point_index)},
    {"x", "<f4", offsetof(Point, x)},
    {"y", "<f4", offsetof(Point, y)},
    {"z", "<f4", offsetof(Point, z)},
    {"radial_vel", "<f4", offsetof(Point, radial_vel)},
    {"snr_linear", "<f4", offsetof(Point, snr_linear)},
    {"calibrated_reflectance", "<f4", offsetof(Point, calibrated_reflectance)},
    {"noise_mean_estimate", "<f4", offsetof(Point, noise_mean_estimate)},
    {"min_ramp_snr", "<f4", offsetof(Point, min_ramp_snr)},
    {"drop_reason", "<u2", offsetof(Point, drop_reason)},
}};
static_assert(std::endian::native == std::endian::little, "the record views describe little-endian fields");

py::dtype make_record_dtype() {
  // names, formats, offsets and itemsize let NumPy describe each field where it already lies
  // inside Point. Bytes that are not listed are skipped, and each element steps one whole Point.
  py::list names, formats, offsets;
  for (const auto& [name, code, offset] : kRecordFields) {
    names.append(name);
    formats.append(code);
    offsets.append(offset);
  }
  py::dict spec;
  spec["names"] = names;
  spec["formats"] = formats;
  spec["offsets"] = offsets;
  // itemsize equal to sizeof(Point) makes element i of a view land on points[i].
  spec["itemsize"] = sizeof(Point);
  return py::dtype::from_args(spec);
}

py::dtype record_dtype() {
  // Cached and kept alive for the same reason as structured_dtype.
  static const auto* cached = new py::dtype(make_record_dtype());
  return *cached;
}

// A frame seen from Python never changes its points, so an array over them
// stays valid for as long as it holds the frame object; it is read-only so
// that it cannot change the frame either.
py::array read_only(py::array view) {
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

// Where the views of a frame without points start: NumPy makes an array of
// its own when given no memory, and that one could be made writable again.
const Point kNoPoint{};

// The data() of an empty vector may be null, so kNoPoint supplies a real address. With zero rows
// nothing is ever read from it.
const Point* first_point(const TamsioFrame& f) { return f.points.empty() ? &kNoPoint : f.points.data(); }

py::array xyz_view(py::object self) {
  // The frame arrives as a Python object rather than a C++ reference so that it can be passed as
  // the array's base. The base holds a reference and keeps the points alive while the view exists.
  const auto& f = self.cast<const TamsioFrame&>();
  const auto rows = static_cast<py::ssize_t>(f.points.size());
  const float* first = &first_point(f)->x;
  // Strides are one Point per row and one float per column, so row i, column j reads the j-th
  // float after points[i].x, which is x, y or z.
  return read_only(FloatArray({rows, py::ssize_t{3}},
                              {static_cast<py::ssize_t>(sizeof(Point)), static_cast<py::ssize_t>(sizeof(float))},
                              first, self));
}

py::array records_view(py::object self) {
  const auto& f = self.cast<const TamsioFrame&>();
  // A one-dimensional array with one Point per element, read through record_dtype's field offsets.
  return read_only(py::array(record_dtype(), {static_cast<py::ssize_t>(f.points.size())},
                             {static_cast<py::ssize_t>(sizeof(Point))}, first_point(f), self));
}

// ---- the range image ---------------------------------------------------------

// The values range_image can show, each read from a point.
using PointValue = float (*)(const Point&);
// A fixed table from field name to reader. Its order is also the order in which the error message
// lists the names.
constexpr std::array<std::pair<std::string_view, PointValue>, 11> kImageFields = {{
    {"range", [](const Point& p) { return p.range(); }},
    {"azimuth", [](const Point& p) { return p.azimuth(); }},
    {"elevation", [](const Point& p) { return p.elevation(); }},
    {"x", [](const Point& p) { return p.x; }},
    {"y", [](const Point& p) { return p.y; }},
    {"z", [](const Point& p) { return p.z; }},
    {"radial_vel", [](const Point& p) { return p.radial_vel; }},
    {"snr_linear", [](const Point& p) { return p.snr_linear; }},
    {"calibrated_reflectance", [](const Point& p) { return p.calibrated_reflectance; }},
    {"noise_mean_estimate", [](const Point& p) { return p.noise_mean_estimate; }},
    {"min_ramp_snr", [](const Point& p) { return p.min_ramp_snr; }},
}};

// The Nimbar sensor's elevation indices are the even numbers 0 to 254.
constexpr size_t kSensorRows = 128;

FloatArray range_image(const TamsioFrame& f, py::handle field_arg, py::handle keep_invalid_arg) {
  // Both optional arguments are converted before any work: None gives "range" and false.
  const std::string field = or_default(field_arg, "field", std::string("range"), to_utf8);
  const bool keep_invalid = or_default(keep_invalid_arg, "keep_invalid", false, to_bool);
  PointValue value = nullptr;
  for (const auto& [name, read] : kImageFields)
    if (name == field) value = read;
  if (value == nullptr) {
    std::string names;
    // Joins the names as "range, azimuth, ..." for the error text.
    for (const auto& [name, read] : kImageFields) names += fmt::format("{}{}", names.empty() ? "" : ", ", name);
    raise_argument_error(PyExc_ValueError, "field", fmt::format("unknown field '{}', expected one of {}", field, names));
  }
  // Nmb frames use even elevation indices only, so halving them packs the rows with no empty rows
  // between. Other frames use the index itself as the row.
  const bool sensor = f.header.device_type == DeviceType::Nmb;
  const size_t step = sensor ? 2 : 1;
  // A sensor image has at least 128 rows even with no points, while other frames start from zero;
  // both grow to fit the highest index seen. For example, a frame whose highest elevation index is
  // 31 and highest azimuth index is 719 gives 32 by 720. A sensor frame with elevation index 254
  // fills row 127 of 128.
  size_t rows = sensor ? kSensorRows : 0, columns = 0;
  for (const Point& p : f.points) {
    if (!keep_invalid && !p.is_valid()) continue;
    // Only points that will be drawn count, so with keep_invalid false the size follows the valid
    // points alone. A non-sensor frame with none gives 0 by 0, and a sensor frame gives 128 by 0.
    rows = std::max<size_t>(rows, p.elevation_idx() / step + 1);
    columns = std::max<size_t>(columns, size_t{p.azimuth_idx()} + 1);
  }
  FloatArray out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)});
  float* cells = out.mutable_data();
  // Every cell starts as NaN so that an empty cell can be told apart from a value of zero.
  std::fill(cells, cells + rows * columns, std::numeric_limits<float>::quiet_NaN());
  for (const Point& p : f.points) {
    if (!keep_invalid && !p.is_valid()) continue;
    // The same filter as the sizing pass keeps every write inside the array. A later point
    // overwrites an earlier one in the same cell; an odd sensor index such as 5 shares row 2 with
    // index 4.
    cells[(p.elevation_idx() / step) * columns + p.azimuth_idx()] = value(p);
  }
  return out;
}

// ---- message bytes -------------------------------------------------------------

py::bytes to_bytes(const TamsioFrame& f) {
  auto message = encode_frame(f);
  // On success the result holds the message bytes. On failure its error chain becomes the
  // ValueError text.
  if (!message) {
    PyErr_SetString(PyExc_ValueError, fmt::format("Failed to encode frame: {}", message.error().chain()).c_str());
    throw py::error_already_set();
  }
  // py::bytes copies the message, so the encoded buffer is freed when this function returns.
  return py::bytes(reinterpret_cast<const char*>(message->data()), message->size());
}

// Any object with the buffer protocol (bytes, bytearray, memoryview, a NumPy
// array) read as bytes.
TamsioFrame from_bytes(py::handle data) {
  // Checked first so that a non-buffer argument gets a TypeError naming 'data'.
  if (!PyObject_CheckBuffer(data.ptr())) {
    raise_argument_error(PyExc_TypeError, "data",
                         fmt::format("a bytes-like object is required, not '{}'", Py_TYPE(data.ptr())->tp_name));
  }
  Py_buffer view;
  // PyBUF_CONTIG_RO asks for one contiguous readable block. A non-contiguous object, such as a
  // NumPy slice with a step, fails here with the exporter's own error.
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_CONTIG_RO) != 0) throw py::error_already_set();
  // A placeholder that the decode below always assigns before it is read.
  Result<TamsioFrame> frame = Error("");
  {
    // The GIL is released while decoding so other Python threads can run. The buffer view keeps
    // the bytes in place for that time, and no Python object is touched inside the block.
    py::gil_scoped_release unlocked;
    frame = decode_frame(std::span<const uint8_t>(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)));
  }
  // The view is released before the result is checked, so the buffer is handed back whether
  // decoding succeeded or failed.
  PyBuffer_Release(&view);
  if (!frame) {
    PyErr_SetObject(PyExc_ValueError, py::str(fmt::format("Failed to decode frame: {}", frame.error().chain())).ptr());
    throw py::error_already_set();
  }
  return std::move(*frame);
}

}  // namespace

void init_frame(py::module_& m) {
  // Registers every TamsioFrame method. Each docstring starts with a "name($self, ...)\n--\n\n"
  // line giving its parameters.
  py::class_<TamsioFrame> cls(m, "TamsioFrame", "Python-exposed frame containing point cloud data");
  cls.def(py::init<>(), "__init__($self)\n--\n\nCreate an empty frame");

  cls.def_property_readonly(
      "n_points", [](const TamsioFrame& f) { return f.point_count(); }, "Number of points in the frame");
  cls.def_property_readonly(
      "n_valid_points", [](const TamsioFrame& f) { return f.valid_point_count(); },
      "Number of valid points (drop_reason 1)");
  cls.def_property_readonly(
      "frame_index", [](const TamsioFrame& f) { return f.header.frame_index; }, "Sequential frame number");
  cls.def_property_readonly(
      "timestamp", [](const TamsioFrame& f) { return f.frame_time(); },
      "Frame time in seconds since the Unix epoch");
  cls.def_property_readonly(
      "timestamp_ns",
      [](const TamsioFrame& f) {
        // In Python integers, so that every header time is exact.
        return py::int_(f.header.timestamp_seconds) * py::int_(1'000'000'000) +
               py::int_(f.header.timestamp_nanoseconds);
      },
      "Frame time in nanoseconds since the Unix epoch, exactly (an int)");
  cls.def_property_readonly(
      "config", [](const TamsioFrame& f) { return f.config; },
      "Configuration text carried with the frame (empty in the frames this kit builds)");
  cls.def_property_readonly(
      "device_id", [](const TamsioFrame& f) { return f.device_id(); },
      "Device id: type code and serial number, such as SIM-001");

  cls.def(
      "__repr__",
      [](const TamsioFrame& f) {
        return fmt::format("TamsioFrame(frame_index={}, n_points={}, n_valid={}, timestamp={:.6f})",
                           f.header.frame_index, f.point_count(), f.valid_point_count(), f.frame_time());
      },
      "__repr__($self)\n--\n\nReturn repr(self).");
  cls.def(
      "describe",
      [](const TamsioFrame& f) { py::module_::import("sys").attr("stdout").attr("write")(f.description()); },
      "describe($self)\n--\n\nPrint the frame's header and its first five points to standard output");
  cls.def(
      "valid_mask",
      [](const TamsioFrame& f) {
        // Returns a Python list of bools, one per point in point order, not a NumPy array. The
        // list is pre-sized and then filled by index.
        py::list mask(f.points.size());
        for (size_t i = 0; i < f.points.size(); ++i) mask[i] = py::bool_(f.points[i].is_valid());
        return mask;
      },
      "valid_mask($self)\n--\n\nGet boolean mask of valid points");

  // xyz and valid_xyz use xyz_columns' block copy instead of def_columns.
  cls.def(
      "xyz", [](const TamsioFrame& f) { return xyz_columns(f, false); },
      "xyz($self)\n--\n\nGet XYZ coordinates as (N, 3) array");
  cls.def(
      "valid_xyz", [](const TamsioFrame& f) { return xyz_columns(f, true); },
      "valid_xyz($self)\n--\n\nGet XYZ coordinates of valid points as (M, 3) array");
  def_columns<4, fill_xyzv>(cls, "xyzv", "Get XYZ coordinates and radial velocity as (N, 4) array",
                 "Get XYZ coordinates and radial velocity of valid points as (M, 4) array");

  // degrees defaults to None and is checked inside angle_scale rather than by pybind11, so a wrong
  // kind raises a TypeError that names 'degrees'.
  cls.def(
      "spherical",
      [](const TamsioFrame& f, py::object degrees) { return spherical(f, false, angle_scale(degrees)); },
      py::arg("degrees") = py::none(),
      doc("spherical($self, degrees=None)", "Get spherical coordinates (range, azimuth, elevation) as (N, 3) array",
          true)
          .c_str());
  cls.def(
      "valid_spherical",
      [](const TamsioFrame& f, py::object degrees) { return spherical(f, true, angle_scale(degrees)); },
      py::arg("degrees") = py::none(),
      doc("valid_spherical($self, degrees=None)",
          "Get spherical coordinates (range, azimuth, elevation) of valid points as (M, 3) array", true)
          .c_str());
  cls.def(
      "spherical_v",
      [](const TamsioFrame& f, py::object degrees) { return spherical_v(f, false, angle_scale(degrees)); },
      py::arg("degrees") = py::none(),
      doc("spherical_v($self, degrees=None)",
          "Get spherical coordinates and radial velocity (range, azimuth, elevation, radial_vel) as (N, 4) array",
          true)
          .c_str());
  cls.def(
      "valid_spherical_v",
      [](const TamsioFrame& f, py::object degrees) { return spherical_v(f, true, angle_scale(degrees)); },
      py::arg("degrees") = py::none(),
      doc("valid_spherical_v($self, degrees=None)",
          "Get spherical coordinates and radial velocity (range, azimuth, elevation, radial_vel) of valid "
          "points as (M, 4) array",
          true)
          .c_str());

  def_columns<7, fill_points>(cls, "points",
                 "Get point data (x, y, z, radial_vel, snr_linear, nanosecs_since_frame, drop_reason) as (N, 7) "
                 "array",
                 "Get point data (x, y, z, radial_vel, snr_linear, nanosecs_since_frame, drop_reason) of valid "
                 "points as (M, 7) array");
  def_columns<11, fill_points_extended>(cls, "points_extended",
                  "Get extended point data as (N, 11) array, columns as in points_extended_columns()",
                  "Get extended point data of valid points as (M, 11) array, columns as in "
                  "points_extended_columns()");
  def_columns<5, fill_special_test>(cls, "special_test",
                 "Get scan indices, range, radial velocity and SNR (azimuth_idx, elevation_idx, range, radial_vel, "
                 "snr_linear) as (N, 5) array",
                 "Get scan indices, range, radial velocity and SNR (azimuth_idx, elevation_idx, range, radial_vel, "
                 "snr_linear) of valid points as (M, 5) array");

  cls.def(
      "to_structured",
      [](const TamsioFrame& f, py::object valid_only) {
        // valid_only goes through the same None/bool conversion as degrees, and None means every
        // point.
        return to_structured(f, or_default(valid_only, "valid_only", false, to_bool));
      },
      py::arg("valid_only") = py::none(),
      "to_structured($self, valid_only=None)\n--\n\n"
      "Get every point as one record of a NumPy structured array, each field in its own type\n\n"
      "Fields (see structured_dtype()): x, y, z, radial_vel, snr_linear, calibrated_reflectance,\n"
      "noise_mean_estimate, min_ramp_snr (float32); nanosecs_since_frame (int32); point_index\n"
      "(uint32); azimuth_idx, elevation_idx and drop_reason (uint16; compare drop_reason with\n"
      "DropReason). Shape (N,), in point order.\n\n"
      "Args:\n"
      "    valid_only (bool): If True, only the valid points (drop_reason 1). Default: False");
  cls.def_static(
      "structured_dtype", [] { return structured_dtype(); },
      "structured_dtype()\n--\n\nThe NumPy dtype of to_structured()");
  // self is passed on as the Python object so that the view can hold it as its base.
  cls.def(
      "xyz_view", [](py::object self) { return xyz_view(std::move(self)); },
      "xyz_view($self)\n--\n\n"
      "Get XYZ coordinates as a read-only (N, 3) float32 view of the frame's own points, no copy\n\n"
      "The values are those of xyz(); the array is not contiguous (each row is one point record\n"
      "apart) and keeps the frame alive. np.array(view) makes a writable copy.");
  cls.def(
      "records_view", [](py::object self) { return records_view(std::move(self)); },
      "records_view($self)\n--\n\n"
      "Get every point as a read-only structured (N,) view of the frame's own point records, no copy\n\n"
      "Fields (see records_dtype()): nanosecs_since_frame (int32), point_index (uint32), x, y, z,\n"
      "radial_vel, snr_linear, calibrated_reflectance, noise_mean_estimate, min_ramp_snr (float32),\n"
      "drop_reason (uint16), in a 44-byte record. The array keeps the frame alive.");
  cls.def_static(
      "records_dtype", [] { return record_dtype(); },
      "records_dtype()\n--\n\nThe NumPy dtype of records_view()");
  // Both parameters default to None so that range_image applies its own defaults and names each
  // argument in its errors.
  cls.def(
      "range_image",
      [](const TamsioFrame& f, py::object field, py::object keep_invalid) { return range_image(f, field, keep_invalid); },
      py::arg("field") = py::none(), py::arg("keep_invalid") = py::none(),
      "range_image($self, field=None, keep_invalid=None)\n--\n\n"
      "Get one value of every point as an elevation-by-azimuth float32 image, NaN where no point is\n\n"
      "Rows follow the elevation index and columns the azimuth index of each point. For Nimbar sensor\n"
      "frames (device NMB) the elevation indices are the even numbers 0 to 254, so row = index / 2:\n"
      "128 rows, row 0 the top of the field of view, growing downwards; columns are the scan's\n"
      "azimuth columns (32 ramps each) in scan order. For other frames row = elevation index (in a\n"
      "test frame row 0 is the lowest elevation). There are as many columns (and, beyond 128 for the\n"
      "sensor, rows) as the highest index present needs; where two points share a cell, the later one\n"
      "wins.\n\n"
      "Args:\n"
      "    field (str): range (default), azimuth, elevation (radians), x, y, z, radial_vel, snr_linear,\n"
      "        calibrated_reflectance, noise_mean_estimate or min_ramp_snr\n"
      "    keep_invalid (bool): If True, invalid points fill their cells too. Default: False");

  cls.def(
      "to_bytes", [](const TamsioFrame& f) { return to_bytes(f); },
      "to_bytes($self)\n--\n\n"
      "Get the frame as a Cap'n Proto TamsioFrame message, the bytes the C interface hands out");
  // Static, so it builds a new frame from bytes without needing an instance.
  cls.def_static(
      "from_bytes", [](py::object data) { return from_bytes(data); }, py::arg("data"),
      "from_bytes(data)\n--\n\n"
      "Make a frame from a Cap'n Proto TamsioFrame message (bytes-like); raises ValueError if it\n"
      "cannot be decoded");
  // A pickle stores the frame as to_bytes() in a one-element tuple, and unpickling decodes it
  // again with from_bytes.
  cls.def(py::pickle([](const TamsioFrame& f) { return py::make_tuple(to_bytes(f)); },
                     [](py::tuple state) {
                       // Any other state size raises, and pybind11 turns the runtime_error into a
                       // Python RuntimeError.
                       if (state.size() != 1) throw std::runtime_error("Invalid TamsioFrame state");
                       return from_bytes(state[0]);
                     }));
  // Both copies go through TamsioFrame's C++ copy constructor, and __deepcopy__ ignores memo.
  cls.def(
      "__copy__", [](const TamsioFrame& f) { return TamsioFrame(f); },
      "__copy__($self)\n--\n\nA copy of the frame (frames hold no references).");
  cls.def(
      "__deepcopy__", [](const TamsioFrame& f, py::object) { return TamsioFrame(f); }, py::arg("memo"),
      "__deepcopy__($self, memo)\n--\n\nA copy of the frame.");

  // Each static column list must keep the order in which its fill function writes, for example
  // fill_points_extended's 11 columns.
  cls.def_static(
      "xyz_columns", [] { return names({"x", "y", "z"}); }, "xyz_columns()\n--\n\nColumn names of xyz()");
  cls.def_static(
      "xyzv_columns", [] { return names({"x", "y", "z", "radial_vel"}); },
      "xyzv_columns()\n--\n\nColumn names of xyzv()");
  cls.def_static(
      "spherical_columns", [] { return names({"range", "azimuth", "elevation"}); },
      "spherical_columns()\n--\n\nColumn names of spherical()");
  cls.def_static(
      "spherical_v_columns", [] { return names({"range", "azimuth", "elevation", "radial_vel"}); },
      "spherical_v_columns()\n--\n\nColumn names of spherical_v()");
  cls.def_static(
      "points_columns",
      [] {
        return names({"x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason"});
      },
      "points_columns()\n--\n\nColumn names of points()");
  cls.def_static(
      "points_extended_columns",
      [] {
        return names({"x", "y", "z", "radial_vel", "snr_linear", "nanosecs_since_frame", "drop_reason",
                      "calibrated_reflectance", "noise_mean_estimate", "min_ramp_snr", "point_index"});
      },
      "points_extended_columns()\n--\n\nColumn names of points_extended()");
  cls.def_static(
      "special_test_columns",
      [] { return names({"azimuth_idx", "elevation_idx", "range", "radial_vel", "snr_linear"}); },
      "special_test_columns()\n--\n\nColumn names of special_test()");
}

void init_frame_factories(py::module_& m) {
  m.def(
      "create_default_frame", [] { return make_default_frame(); },
      "create_default_frame()\n--\n\n"
      "Create an empty frame: no points, every header field zero, empty configuration text");

  m.def(
      "create_test_frame",
      [](py::object timestamp_seconds, py::object timestamp_nanoseconds, py::object frame_index,
         py::object elevations, py::object azimuths, py::object range, py::object drop_center) {
        TestFrameSpec spec;
        // None keeps each default, and an int outside its field's range raises OverflowError
        // naming the argument. For example, frame_index=-1 gives "out of range for 0..4294967295".
        spec.timestamp_seconds = or_default(timestamp_seconds, "timestamp_seconds", int64_t{0}, to_integer<int64_t>);
        spec.timestamp_nanoseconds =
            or_default(timestamp_nanoseconds, "timestamp_nanoseconds", int32_t{0}, to_integer<int32_t>);
        spec.frame_index = or_default(frame_index, "frame_index", uint32_t{0}, to_integer<uint32_t>);
        spec.elevations = or_default(elevations, "elevations", uint32_t{32}, to_integer<uint32_t>);
        spec.azimuths = or_default(azimuths, "azimuths", uint32_t{720}, to_integer<uint32_t>);
        // to_real yields a double, which is then narrowed to float for the spec.
        spec.range = static_cast<float>(or_default(range, "range", 10.0, to_real));
        spec.drop_center = or_default(drop_center, "drop_center", false, to_bool);
        // Only the fields set above differ from TestFrameSpec's own initial values.
        return make_test_frame(spec);
      },
      py::arg("timestamp_seconds") = py::none(), py::arg("timestamp_nanoseconds") = py::none(),
      py::arg("frame_index") = py::none(), py::arg("elevations") = py::none(), py::arg("azimuths") = py::none(),
      py::arg("range") = py::none(), py::arg("drop_center") = py::none(),
      "create_test_frame(timestamp_seconds=None, timestamp_nanoseconds=None, frame_index=None, "
      "elevations=None, azimuths=None, range=None, drop_center=None)\n--\n\n"
      "Create a synthetic frame of a wall at constant range\n\n"
      "Rows span -22.5 to +22.5 degrees of elevation and columns -45 to +45 degrees of azimuth;\n"
      "all azimuths of a row come before the next row.\n\n"
      "Args:\n"
      "    timestamp_seconds (int): Frame time, whole seconds. Default: 0\n"
      "    timestamp_nanoseconds (int): Frame time, nanoseconds part. Default: 0\n"
      "    frame_index (int): Frame number. Default: 0\n"
      "    elevations (int): Number of elevation rows (at most 4096). Default: 32\n"
      "    azimuths (int): Number of points per row. Default: 720\n"
      "    range (float): Range of every point, metres. Default: 10.0\n"
      "    drop_center (bool): If True, mark the central region invalid. Default: False");
}

}  // namespace tamsio::py_bind
