// A frame written by the library must read back with the standard `capnp`
// tool against our schema: proof of the framing and of the field positions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tamsio_proto/frame_codec.hpp"

using namespace tamsio;

namespace {

// Runs a shell command and returns all it writes, read in 4096-byte chunks until fread returns 0.
// If popen fails the result is empty, so each expected part below is then reported as missing
// rather than crashing the test.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

}  // namespace

TEST(CapnpTool, DecodesAFrameTheLibraryWrote) {
  // The check relies entirely on an external decoder, so a machine without the `capnp` tool skips
  // the test instead of failing it.
  if (std::system("capnp --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "capnp tool not installed";

  TamsioFrame f;
  f.config = "wall";
  f.header.message_type = MessageType::TamsioFrame;
  f.header.frame_index = 4242;
  f.header.device_type = DeviceType::Sim;
  f.header.device_serial = 9;
  f.header.timestamp_seconds = 1700000123;
  f.header.timestamp_nanoseconds = 456;
  f.header.proto_version = kCurrentProtoVersion;
  f.header.api_version = kInterfaceVersion;
  // Enough points to spill past the 1024-word first segment.
  for (int i = 0; i < 300; ++i) {
    Point p{};
    // For the last point this gives 299 * 16384 = 4898816, the nanosecsSinceFrame the second point
    // check looks for.
    p.nanosecs_since_frame = i * 16384;
    // The expected output shows pointIndex 3 for point 0 and 1224707 for point 299, which is 299 *
    // 4096 + 3, so the tool sees the packed index, not its two parts.
    p.set_point_index(uint16_t(i), 3);
    p.x = 1.5f;
    p.y = -2.25f;
    p.z = 0.125f;
    p.radial_vel = 4.0f;
    p.snr_linear = 10.0f;
    p.calibrated_reflectance = 0.5f;
    p.noise_mean_estimate = 1.0f;
    p.min_ramp_snr = 2.0f;
    // Only the last point differs in drop code, and the tool prints that code as `rejected`, which
    // is what the final expected part checks.
    p.drop_reason = i == 299 ? kDropCodeTestBlanked : kDropCodeValid;
    f.points.push_back(p);
  }
  auto msg = encode_frame(f);
  ASSERT_TRUE(msg.has_value());

  char path[] = "/tmp/tamsio_frame_XXXXXX";
  // mkstemp fills in the XXXXXX of `path` in place, so the same array then names the file handed
  // to the tool and later removed.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The whole message must go out in one write; a short write fails the test before the tool runs
  // on a partial file.
  ASSERT_EQ(write(fd, msg->data(), msg->size()), ssize_t(msg->size()));
  close(fd);

  const std::string schema = std::string(TAMSIO_SOURCE_DIR) + "/src/tamsio_proto/tamsio.capnp";
  // Both paths are single-quoted for the shell, and stderr is joined into the output so a schema
  // or decode error shows in the failure text.
  const std::string out =
      run("capnp decode --short '" + schema + "' TamsioFrame < '" + path + "' 2>&1");
  // The file is removed before the checks, so a failed expectation does not leave it behind.
  std::remove(path);

  for (const char* part : {
           "messageType = tamsioFrame",
           "timestamp = (seconds = 1700000123, nanoseconds = 456)",
           "frameIndex = 4242",
           "deviceType = -1",
           "deviceSerial = 9",
           "protoVersion = (major = 0, minor = 2, patch = 2, kindStage = 21)",
           "apiVersion = (major = 0, minor = 7, patch = 1, kindStage = 33)",
           "config = (text = \"wall\")",
           "(nanosecsSinceFrame = 0, pointIndex = 3, x = 1.5, y = -2.25, z = 0.125, radialVel = 4, "
           "snrLinear = 10, calibratedReflectance = 0.5, noiseMeanEstimate = 1, minRampSnr = 2, "
           "dropReason = valid)",
           "(nanosecsSinceFrame = 4898816, pointIndex = 1224707, x = 1.5",
           "dropReason = rejected)",
       }) {
    // Each part is looked for as a substring, so the checks ignore how the rest of the line is
    // laid out; on a miss the first 2000 characters of the output are shown.
    EXPECT_NE(out.find(part), std::string::npos) << "missing: " << part << "\n" << out.substr(0, 2000);
  }
}
