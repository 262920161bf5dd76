"""LAS 1.4 (point format 6) through laspy: one cloud per file, the fields beyond x, y and z as extra
dimensions.

LAS specifics:

- gps_time is adjusted standard GPS time (the header's global encoding says
  so): GPS seconds - 1e9, where GPS seconds = Unix seconds - 315,964,800 + the
  leap seconds in force at that time (LEAP_SECONDS below: every one from 1981,
  18 since 2017-01-01; a leap second announced later is not known). It is
  computed from the integer nanoseconds of the frame time plus the point's
  nanosecs_since_frame, rounded once to the float64 the format stores
  (about 0.06 microseconds in this era).
- intensity holds the calibrated reflectance r on a logarithmic scale:
  intensity = round(INTENSITY_PER_DECADE * log10(1 + r)), with
  INTENSITY_PER_DECADE = 8192, clipped to 0..65535 (r of 1e8 and above gives
  65535; a negative or NaN r gives 0). Back: r = 10 ** (intensity / 8192) - 1.
  The exact value stays in the calibrated_reflectance extra dimension.
- return_number and number_of_returns are 1: each point is one return.
- generating software and system identifier name this kit and its version
  (the system identifier also the frame's device id).
"""
import calendar

import numpy as np

from tamsio_api.export.columns import FIELDS, kit_version

# Unix seconds from 1970 to the start of GPS time, 1980-01-06 00:00:00 UTC.
GPS_EPOCH_UNIX = 315_964_800
# Adjusted standard GPS time is GPS seconds minus this.
GPS_ADJUSTMENT = 1_000_000_000
# The first UTC day (year, month; always the 1st) of each leap second since GPS time began: GPS time
# is ahead of UTC by as many of them as have begun.
LEAP_SECONDS = [(1981, 7), (1982, 7), (1983, 7), (1985, 7), (1988, 1), (1990, 1), (1991, 1), (1992, 7),
                (1993, 7), (1994, 7), (1996, 1), (1997, 7), (1999, 1), (2006, 1), (2009, 1), (2012, 7),
                (2015, 7), (2017, 1)]
LEAP_STARTS = np.array([calendar.timegm((y, m, 1, 0, 0, 0)) for y, m in LEAP_SECONDS], dtype=np.int64)
INTENSITY_PER_DECADE = 8192


def gps_time(timestamp_ns, nanosecs_since_frame):
    """Adjusted standard GPS time (seconds, float64) of each point: the frame time `timestamp_ns`
    (integer nanoseconds since the Unix epoch) plus the point's offset, with the leap seconds of
    LEAP_SECONDS. Whole seconds and nanoseconds stay integers until the one rounding at the end."""
    seconds, nanoseconds = divmod(int(timestamp_ns), 1_000_000_000)
    carry, part = np.divmod(nanoseconds + np.asarray(nanosecs_since_frame, dtype=np.int64), 1_000_000_000)
    unix = seconds + carry  # whole Unix seconds of each point
    leap = np.searchsorted(LEAP_STARTS, unix, side="right")
    whole = unix - GPS_EPOCH_UNIX + leap - GPS_ADJUSTMENT
    return whole.astype(np.float64) + part.astype(np.float64) * 1e-9


def intensity(reflectance):
    """Calibrated reflectance on the logarithmic uint16 scale of the module's description."""
    r = np.nan_to_num(np.asarray(reflectance, dtype=np.float64), nan=0.0, posinf=np.inf, neginf=0.0)
    scaled = INTENSITY_PER_DECADE * np.log10(1.0 + np.maximum(r, 0.0))
    return np.rint(np.minimum(scaled, 65535.0)).astype(np.uint16)


def las_text(text):
    """At most the 32 bytes a LAS header's text fields hold."""
    return text.encode()[:32].decode(errors="ignore")


def write(path, table, frame):
    """Writes the points of `table` (a PointTable) of `frame` to the LAS file `path`."""
    import laspy

    header = laspy.LasHeader(point_format=6, version="1.4")
    header.scales = np.array([0.0001, 0.0001, 0.0001])
    header.offsets = np.zeros(3)
    header.global_encoding.gps_time_type = laspy.header.GpsTimeType.STANDARD
    header.generating_software = las_text(f"tamsio_api {kit_version()}")
    header.system_identifier = las_text(f"{frame.device_id} tamsio_api {kit_version()}")
    header.add_extra_dims([laspy.ExtraBytesParams(name=name, type=np.dtype(kind)) for name, kind in FIELDS[3:]])
    las = laspy.LasData(header)
    las.x, las.y, las.z = table["x"], table["y"], table["z"]
    las.gps_time = gps_time(frame.timestamp_ns, table["nanosecs_since_frame"])
    las.intensity = intensity(table["calibrated_reflectance"])
    las.return_number = np.ones(len(table), dtype=np.uint8)
    las.number_of_returns = np.ones(len(table), dtype=np.uint8)
    for name, _ in FIELDS[3:]:
        las[name] = table[name]
    with open(path, "wb") as f:
        las.write(f)
