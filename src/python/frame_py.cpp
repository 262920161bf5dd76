// The Python face of the frame: the `TamsioFrame` class with its NumPy column
// arrays, and the two frame factories. Each column array is filled in one pass
// straight into the memory NumPy allocated for it; it never shares memory with
// the frame.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "python/arguments.hpp"
#include "python/bindings.hpp"
#include "tamsio_proto/frame.hpp"
#include "tamsio_proto/test_frame.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {

namespace {

using FloatArray = py::array_t<float, py::array::c_style>;

// One row of K float32 values per point (or per valid point), in point order.
template <size_t K, class Fill>
FloatArray columns(const TamsioFrame& frame, bool valid_only, Fill fill) {
  const size_t rows = valid_only ? frame.valid_point_count() : frame.points.size();
  FloatArray out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(K)});
  float* row = out.mutable_data();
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

float angle_scale(py::handle degrees) {
  return or_default(degrees, "degrees", false, to_bool) ? kDegreesPerRadian : 1.0f;
}

constexpr const char* kDegreesHelp =
    "\n\nArgs:\n"
    "    degrees (bool): If True, angles in degrees; if False, angles in radians. Default: False (radians)";

// Text signature line, summary, and the degrees paragraph where the method takes it.
std::string doc(const char* signature, const char* summary, bool takes_degrees = false) {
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

void fill_points(const Point& p, float* r) {
  fill_xyzv(p, r);
  r[4] = p.snr_linear;
  r[5] = static_cast<float>(p.nanosecs_since_frame);
  r[6] = static_cast<float>(p.drop_reason);
}

void fill_points_extended(const Point& p, float* r) {
  fill_points(p, r);
  r[7] = p.calibrated_reflectance;
  r[8] = p.noise_mean_estimate;
  r[9] = p.min_ramp_snr;
  r[10] = static_cast<float>(p.point_index);
}

void fill_special_test(const Point& p, float* r) {
  r[0] = static_cast<float>(p.azimuth_idx());
  r[1] = static_cast<float>(p.elevation_idx());
  r[2] = p.range();
  r[3] = p.radial_vel;
  r[4] = p.snr_linear;
}

FloatArray spherical(const TamsioFrame& f, bool valid_only, float scale) {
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
  py::list out;
  for (const char* n : list) out.append(n);
  return out;
}

// A plain column method and its valid_ variant.
template <size_t K, void (*Fill)(const Point&, float*)>
void def_columns(py::class_<TamsioFrame>& cls, const char* name, const char* summary, const char* valid_summary) {
  const std::string valid_name = std::string("valid_") + name;
  cls.def(
      name, [](const TamsioFrame& f) { return columns<K>(f, false, Fill); },
      doc(fmt::format("{}($self)", name).c_str(), summary).c_str());
  cls.def(
      valid_name.c_str(), [](const TamsioFrame& f) { return columns<K>(f, true, Fill); },
      doc(fmt::format("{}($self)", valid_name).c_str(), valid_summary).c_str());
}

}  // namespace

void init_frame(py::module_& m) {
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
        py::list mask(f.points.size());
        for (size_t i = 0; i < f.points.size(); ++i) mask[i] = py::bool_(f.points[i].is_valid());
        return mask;
      },
      "valid_mask($self)\n--\n\nGet boolean mask of valid points");

  def_columns<3, fill_xyz>(cls, "xyz", "Get XYZ coordinates as (N, 3) array",
                 "Get XYZ coordinates of valid points as (M, 3) array");
  def_columns<4, fill_xyzv>(cls, "xyzv", "Get XYZ coordinates and radial velocity as (N, 4) array",
                 "Get XYZ coordinates and radial velocity of valid points as (M, 4) array");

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
        spec.timestamp_seconds = or_default(timestamp_seconds, "timestamp_seconds", int64_t{0}, to_integer<int64_t>);
        spec.timestamp_nanoseconds =
            or_default(timestamp_nanoseconds, "timestamp_nanoseconds", int32_t{0}, to_integer<int32_t>);
        spec.frame_index = or_default(frame_index, "frame_index", uint32_t{0}, to_integer<uint32_t>);
        spec.elevations = or_default(elevations, "elevations", uint32_t{32}, to_integer<uint32_t>);
        spec.azimuths = or_default(azimuths, "azimuths", uint32_t{720}, to_integer<uint32_t>);
        spec.range = static_cast<float>(or_default(range, "range", 10.0, to_real));
        spec.drop_center = or_default(drop_center, "drop_center", false, to_bool);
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
