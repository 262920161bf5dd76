// ClientStats: what a sensor client counted during its current (or latest)
// run, as plain numbers: the receiver's datagram counts, the frame bridge's
// ramp counts and the frame hand-over's counts. Each is the very figure the
// matching shutdown or read log line reports. All are zero before the first
// start; a start sets them back to zero; stop keeps them.
#pragma once

#include <cstdint>

namespace tamsio::nimbar {

// The fields in order, each with its meaning; the C struct and the Python
// class are generated from this one list, so the three faces stay in step.
#define TAMSIO_CLIENT_STATS_FIELDS(X)                                                                      \
  X(peaks_received, "Peaks datagrams received after the first, in sequence or after a gap "                  \
                    "(\"Total received DSP messages\")")                                                    \
  X(peaks_lost, "Peaks datagrams missing from the sequence numbers (\"DSP dropped (UDP)\")")                 \
  X(peaks_duplicated, "Peaks datagrams that repeated the previous sequence number (\"DSP duplicates\")")     \
  X(heartbeats_received, "Heartbeats received after the first (\"Total received Heartbeat messages\")")      \
  X(heartbeats_lost, "Heartbeats missing from the sequence numbers (\"Heartbeat dropped (UDP)\")")           \
  X(heartbeats_duplicated, "Heartbeats that repeated the previous sequence number (\"Heartbeat "             \
                           "duplicates\")")                                                                 \
  X(backpressure_drops, "Messages dropped in whole batches because the pipeline was behind "                 \
                        "(\"Dropped (backpressure)\")")                                                     \
  X(undecodable, "Datagrams that could not be decoded or were cut by the receive buffer; one whose kind "  \
                 "and sequence number can be read still fills its place, so it is not also lost")                    \
  X(ramps_received, "Ramps whose counter followed the previous ramp's (\"Total received ramps\")")           \
  X(ramps_dropped, "Ramps missing from the ramp counter sequence (\"Dropped ramps detected\")")               \
  X(ramps_duplicated, "Ramps that repeated the previous ramp counter (\"Duplicate ramps\")")                  \
  X(frames_published, "Frames assembled and handed to the client (\"Total frames assembled\")")              \
  X(frames_read, "Frames the caller collected")                                                             \
  X(frames_skipped, "Frames replaced before the caller collected them: the sum of the \"Dropped {} frames "  \
                    "since last read\" warnings")                                                         \
  X(peaks_reordered, "Peaks datagrams that arrived after one with a higher sequence number: put back in "    \
                     "order, or handed on late (\"DSP out of order\")")                                    \
  X(ramps_late, "Ramps that arrived after their place in the frame had passed, kept out of the frames "      \
                "(\"Late ramps\")")                                                              \
  X(foreign_datagrams, "Datagrams dropped because their sender was not the configured sensor source "     \
                       "(\"Foreign datagrams dropped\")")                                                   \
  X(peaks_stray, "Peaks datagrams 1024 or more sequence numbers away from the stream, each one event, "    \
                 "kept out of the frames (\"DSP stray datagrams\")")                                         \
  X(sensor_restarts, "Heartbeats showing that the sensor started again (frame and sequence numbers "       \
                     "back, ramp counter started again): not counted as loss (\"Sensor restarts\")")

struct ClientStats {
#define TAMSIO_CLIENT_STATS_MEMBER(name, doc) uint64_t name = 0;
  TAMSIO_CLIENT_STATS_FIELDS(TAMSIO_CLIENT_STATS_MEMBER)
#undef TAMSIO_CLIENT_STATS_MEMBER
  bool operator==(const ClientStats&) const = default;
};

}  // namespace tamsio::nimbar
