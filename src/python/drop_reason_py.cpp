// The Python names of the stored drop codes: `DropReason`, an IntEnum whose
// values are what a point's drop_reason holds (1 = valid), so that
// `frame.to_structured()["drop_reason"] == DropReason.Valid` reads as it says.
// The names follow the frame schema's DropCode enumerants.
#include <pybind11/pybind11.h>

#include <array>
#include <utility>

#include "python/bindings.hpp"
#include "tamsio_proto/drop_reason.hpp"

namespace py = pybind11;

namespace tamsio::py_bind {
namespace {

constexpr std::array<const char*, kDropCodeCount> kNames = {
    "Unknown",                  // 0
    "Valid",                    // 1
    "InvalidPeak",              // 2: zero power, frequency bin out of range, laser waveform, range <= 0
    "Reserved3",                // 3
    "InvalidPeakZeroNme",       // 4
    "Reserved5",                // 5
    "Reserved6",                // 6
    "Reserved7",                // 7
    "Reserved8",                // 8
    "InvalidInterpolation",     // 9
    "Reserved10",               // 10
    "Reserved11",               // 11
    "AzimuthBoundsExceeded",    // 12
    "ElevationBoundsExceeded",  // 13
    "InvalidPeakSnrThreshold",  // 14
    "Reserved15",               // 15
    "OutlierRejection",         // 16: spatial outlier filter, single point noise filter
    "Reserved17",               // 17
    "Reserved18",               // 18
    "Reserved19",               // 19
    "TimestampMismatch",        // 20
    "Rejected",                 // 21: ramp pairing, range or Doppler bounds, test frame blanking
};

}  // namespace

void init_drop_reason(py::module_& m) {
  py::list members;
  for (size_t code = 0; code < kNames.size(); ++code) members.append(py::make_tuple(kNames[code], code));
  py::object cls = py::module_::import("enum").attr("IntEnum")("DropReason", members,
                                                                 py::arg("module") = m.attr("__name__"));
  cls.attr("__qualname__") = "DropReason";
  cls.attr("__doc__") =
      "Why a point is invalid: the values of its drop_reason, 1 (Valid) for a valid point.\n\n"
      "InvalidPeak covers peaks without power, outside the usable frequency bins, from the wrong\n"
      "laser waveform or giving no positive range; OutlierRejection the spatial outlier and single\n"
      "point noise filters; Rejected ramps that could not be paired, points outside the range or\n"
      "Doppler bounds and blanked test points. Reserved codes are not produced by this library but\n"
      "pass through from recorded or received frames.";
  m.add_object("DropReason", cls);
}

}  // namespace tamsio::py_bind
