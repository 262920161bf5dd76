// The C++ face (tamsio_api.hpp) over the C functions compiled into this
// binary: its own rules, where a wrapper goes wrong. Frames come from the
// core's test frames; files go to a scratch directory. The sensor client
// against a stream is run by the installed-package test instead.
#include "tamsio_api.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ranges>
#include <sstream>
#include <string>
#include <vector>

#include "support/recording_files.hpp"

namespace {

using tamsio::test::ScratchDir;

// Builds one encoded test frame. The index sets the frame index and both timestamp parts, so
// frames differ, and elevations times azimuths gives the point count: 4 × 40 = 160 by default.
std::vector<uint8_t> test_message(uint32_t index, uint32_t elevations = 4, uint32_t azimuths = 40) {
  tamsio::TestFrameSpec spec;
  spec.timestamp_seconds = 1'700'000'000 + index;
  // For index 3 this is 3007 ns which, with 1'700'000'003 s, gives the timestamp
  // 1'700'000'003'000'003'007 checked below.
  spec.timestamp_nanoseconds = static_cast<int32_t>(index * 1000 + 7);
  spec.frame_index = index;
  spec.elevations = elevations;
  spec.azimuths = azimuths;
  tamsio::TamsioFrame frame = tamsio::make_test_frame(spec);
  // Starting at index % 3 changes which points are blanked from frame to frame; for index 3 the
  // blanked points are 0, 3, 6 and so on.
  for (size_t k = index % 3; k < frame.points.size(); k += 3) {
    frame.points[k].drop_reason = tamsio::kDropCodeTestBlanked;  // every third point invalid
  }
  return tamsio::encode_frame(frame).value();
}

// The text of the Error that `call` throws, checked to be the library's last
// error; "" when it throws nothing.
template <class F>
std::string error_of(F&& call) {
  // Comparing the thrown text with tamsio_last_error ties the C++ exception to the C library's own
  // text, so a wrapper that rewrites the text fails. Exceptions of any other type leave error_of
  // and fail the test.
  try {
    call();
  } catch (const tamsio_api::Error& e) {
    EXPECT_STREQ(e.what(), tamsio_last_error());
    return e.what();
  }
  return "";
}

// Floats are compared by their bits, so a NaN matches itself, 0.0 and -0.0 differ, and a change in
// any bit is caught.
bool same_point(const TamsioFramePoint& a, const TamsioFramePoint& b) {
  return a.nanosecs_since_frame == b.nanosecs_since_frame && a.point_index == b.point_index &&
         std::bit_cast<uint32_t>(a.x) == std::bit_cast<uint32_t>(b.x) &&
         std::bit_cast<uint32_t>(a.y) == std::bit_cast<uint32_t>(b.y) &&
         std::bit_cast<uint32_t>(a.z) == std::bit_cast<uint32_t>(b.z) &&
         std::bit_cast<uint32_t>(a.radial_vel) == std::bit_cast<uint32_t>(b.radial_vel) &&
         std::bit_cast<uint32_t>(a.snr_linear) == std::bit_cast<uint32_t>(b.snr_linear) &&
         std::bit_cast<uint32_t>(a.calibrated_reflectance) == std::bit_cast<uint32_t>(b.calibrated_reflectance) &&
         std::bit_cast<uint32_t>(a.noise_mean_estimate) == std::bit_cast<uint32_t>(b.noise_mean_estimate) &&
         std::bit_cast<uint32_t>(a.min_ramp_snr) == std::bit_cast<uint32_t>(b.min_ramp_snr) &&
         a.drop_reason == b.drop_reason;
}

// Same header and points, whatever bytes encode them.
void expect_same_frame(const tamsio_api::Frame& a, const tamsio_api::Frame& b) {
  EXPECT_EQ(a.frame_index(), b.frame_index());
  EXPECT_EQ(a.timestamp_ns(), b.timestamp_ns());
  EXPECT_EQ(a.header().device_serial, b.header().device_serial);
  // ASSERT stops before the loop indexes past the end of the shorter frame.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_point(a[i], b[i])) << "point " << i;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CppFaceFrame, RecordsAndColumnsHoldTheDecodedPoints) {
  const std::vector<uint8_t> message = test_message(3);
  // The core decode gives the reference points that the C++ face's records and columns are checked
  // against.
  const tamsio::TamsioFrame core = tamsio::decode_frame(message).value();
  const tamsio_api::Frame frame = tamsio_api::Frame::decode(message);

  EXPECT_EQ(frame.frame_index(), 3u);
  EXPECT_EQ(frame.timestamp_ns(), 1'700'000'003'000'003'007);
  EXPECT_EQ(frame.header().point_count, core.points.size());
  EXPECT_EQ(frame.header().message_type, 2);
  // message() hands back exactly the bytes that were decoded.
  EXPECT_TRUE(std::ranges::equal(frame.message(), message));
  ASSERT_EQ(frame.size(), 160u);
  ASSERT_EQ(frame.points().size(), frame.size());
  size_t valid = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    const TamsioFramePoint& p = frame.points()[i];
    ASSERT_EQ(std::memcmp(&p, &core.points[i], 42), 0) << "record " << i;
    // Every column is the field of each record, in order.
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.x()[i]), std::bit_cast<uint32_t>(p.x));
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.y()[i]), std::bit_cast<uint32_t>(p.y));
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.z()[i]), std::bit_cast<uint32_t>(p.z));
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.radial_vel()[i]), std::bit_cast<uint32_t>(p.radial_vel));
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.snr_linear()[i]), std::bit_cast<uint32_t>(p.snr_linear));
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.calibrated_reflectance()[i]),
              std::bit_cast<uint32_t>(p.calibrated_reflectance));
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.noise_mean_estimate()[i]),
              std::bit_cast<uint32_t>(p.noise_mean_estimate));
    EXPECT_EQ(std::bit_cast<uint32_t>(frame.min_ramp_snr()[i]), std::bit_cast<uint32_t>(p.min_ramp_snr));
    EXPECT_EQ(frame.nanosecs_since_frame()[i], p.nanosecs_since_frame);
    EXPECT_EQ(frame.point_index()[i], p.point_index);
    EXPECT_EQ(frame.drop_reason()[i], p.drop_reason);
    // The azimuth and elevation columns are compared with the core point's azimuth_idx() and
    // elevation_idx() methods rather than with a record field.
    EXPECT_EQ(frame.azimuth_idx()[i], core.points[i].azimuth_idx());
    EXPECT_EQ(frame.elevation_idx()[i], core.points[i].elevation_idx());
    valid += p.drop_reason == TAMSIO_DROP_VALID;
  }
  // With every third point blanked, valid lies strictly between 0 and 160, and valid_count must
  // equal the count made here.
  EXPECT_GT(valid, 0u);
  EXPECT_LT(valid, frame.size());  // every third point is blanked
  EXPECT_EQ(frame.valid_count(), valid);
}

TEST(CppFaceFrame, RefusedBytesAndTimesThrowTheLibrarysText) {
  std::vector<uint8_t> cut = test_message(1);
  // Halving the message cuts a frame in the middle, and decode refuses it with a text that starts
  // with the C function's name.
  cut.resize(cut.size() / 2);
  EXPECT_EQ(error_of([&] { tamsio_api::Frame::decode(cut); }).rfind("tamsio_frame_decode: ", 0), 0u);
  // An empty vector reaches the C function as a null message.
  EXPECT_EQ(error_of([] { tamsio_api::Frame(std::vector<uint8_t>{}); }), "tamsio_frame_decode: null message");

  tamsio::TestFrameSpec spec;
  spec.timestamp_seconds = INT64_C(9'300'000'000);  // after 2262
  spec.elevations = 1;
  spec.azimuths = 1;
  // The frame decodes, but 9.3e9 s is 9.3e18 ns, beyond the int64_t maximum of about 9.22e18, so
  // only reading timestamp_ns throws.
  const tamsio_api::Frame late = tamsio_api::Frame::decode(tamsio::encode_frame(tamsio::make_test_frame(spec)).value());
  EXPECT_EQ(error_of([&] { (void)late.timestamp_ns(); }),
            "tamsio_frame_timestamp_ns: the time does not fit in int64_t");
}

TEST(CppFaceConfig, TextsAreTakenOrRefusedAsTheLibraryDoes) {
  ScratchDir dir;
  // Valid UTF-8 at the edges of each sequence length is taken; ill-formed
  // sequences throw the setter's own text and leave the field unchanged.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"caf\xC3\xA9", true},          {"\xE2\x82\xAC", true},     {"\xED\x9F\xBF", true},  // U+D7FF
      {"\xF0\x9F\x98\x80", true},     {"\xF4\x8F\xBF\xBF", true},                          // U+10FFFF
      {"\xC0\x80", false},            {"\xE0\x9F\xBF", false},    {"\xED\xA0\x80", false},  // overlong, surrogate
      {"\xF4\x90\x80\x80", false},    {"\xE2\x82", false},        {"\x80", false},         {"a\xFF", false},
  };
  // Each text gets a fresh config that holds "before" first, so after a refused text the written
  // JSON shows that the field kept its old value.
  for (const auto& c : cases) {
    tamsio_api::NimbarConfig config;
    config.set_report_dir("before");
    const std::string error = error_of([&] { config.set_report_dir(c.text); });
    // The text is then searched for in quotes in the JSON written to the scratch directory.
    config.to_json(dir / "config.json");
    const std::string json = read_text(dir / "config.json");
    if (c.valid) {
      EXPECT_EQ(error, "") << c.text;
      EXPECT_NE(json.find(std::string("\"") + c.text + "\""), std::string::npos) << c.text;
    } else {
      EXPECT_EQ(error, "nimbar_config_set_report_dir: string with invalid UTF-8 ignored") << c.text;
      EXPECT_NE(json.find("\"before\""), std::string::npos) << c.text;
    }
  }
  // A NUL byte would cut the text short in C: refused before the call.
  tamsio_api::NimbarConfig config;
  try {
    // The explicit length 19 (14 address characters, the NUL and "junk") keeps the NUL inside the
    // std::string; a plain C string would end at the NUL.
    config.set_bind_addr(std::string("127.0.0.1:5678\0junk", 19));
    // Reached only if the setter returned instead of throwing.
    ADD_FAILURE() << "no error";
  } catch (const tamsio_api::Error& e) {
    EXPECT_STREQ(e.what(), "nimbar_config_set_bind_addr: text contains a NUL byte");
  }
}

TEST(CppFaceConfig, EmptyListsClearAndFilesLoadOrSayWhy) {
  ScratchDir dir;
  tamsio_api::NimbarConfig config;
  const uint8_t missing[] = {2, 4}, channels[] = {1, 3};
  // Setters return the config, so calls chain. Channels {1, 3} mark positions 1 and 3 of the eight
  // flags, which the JSON shows as false there.
  config.set_missing_elevations(missing).set_real_only_channels(channels).set_pfa(1e-5f);
  config.to_json(dir / "set.json");
  EXPECT_NE(read_text(dir / "set.json").find("\"missing_elevations\": [2, 4]"), std::string::npos);
  EXPECT_NE(read_text(dir / "set.json").find("[true, false, true, false, true, true, true, true]"),
            std::string::npos);
  // An empty span reaches C as a length of 0, not as "no data" (which changes nothing).
  config.set_missing_elevations({}).set_real_only_channels({});
  config.to_json(dir / "cleared.json");
  EXPECT_NE(read_text(dir / "cleared.json").find("\"missing_elevations\": []"), std::string::npos);
  // After clearing, all eight flags are true again and the missing list is empty.
  EXPECT_NE(read_text(dir / "cleared.json").find("[true, true, true, true, true, true, true, true]"),
            std::string::npos);

  // Loading set.json and writing it back gives the same text, so every written field survives
  // from_json and to_json.
  const tamsio_api::NimbarConfig loaded = tamsio_api::NimbarConfig::from_json(dir / "set.json");
  loaded.to_json(dir / "again.json");
  EXPECT_EQ(read_text(dir / "again.json"), read_text(dir / "set.json"));
  const std::string error = error_of([&] { tamsio_api::NimbarConfig::from_json(dir / "missing.json"); });
  // The text starts with the function name and the read failure, and names the missing file.
  EXPECT_EQ(error.rfind("nimbar_config_from_json failed: Failed to read config file: ", 0), 0u) << error;
  EXPECT_NE(error.find("missing.json"), std::string::npos) << error;
}

TEST(CppFaceClient, InvalidConfigurationAndStartTwiceThrow) {
  tamsio_api::NimbarConfig config;
  // The batch size of 1 is taken by the setter and refused only when the client is built.
  config.set_batch_size(1);
  EXPECT_EQ(error_of([&] { tamsio_api::NimbarClient client(config); }).rfind("nimbar_client_new: ", 0), 0u);

  // Port 0 and loopback addresses let the client start with no sensor and no fixed port.
  config.set_batch_size(32).set_bind_addr("127.0.0.1:0").set_group_addr("239.255.85.61").set_interface_addr(
      "127.0.0.1");
  tamsio_api::NimbarClient client(config);
  EXPECT_FALSE(client.running());
  EXPECT_FALSE(client.receive_frame(std::chrono::milliseconds(5)));  // never started: nothing, at once
  client.start();
  EXPECT_TRUE(client.running());
  EXPECT_EQ(error_of([&] { client.start(); }), "nimbar_client_start: Client is already running");
  EXPECT_FALSE(client.receive_frame(std::chrono::milliseconds(20)));  // no sensor: the timeout passes
  client.stop();
  EXPECT_FALSE(client.running());
  // stats stay readable after stop, and no frame was read.
  EXPECT_EQ(client.stats().frames_read, 0u);
  int frames = 0;
  // frames(timeout) is a range; once the client is stopped it yields nothing.
  for (const tamsio_api::Frame& f : client.frames(std::chrono::seconds(1))) {
    (void)f;
    ++frames;
  }
  EXPECT_EQ(frames, 0);  // stopped: the stream ends at once
}

// The receive rule, fed by a scripted C function: a frame too large for the
// buffer is kept by the library, asked for its size and taken at once.
TEST(CppFaceClient, TooSmallBufferGrowsAndTakesTheKeptFrameAtOnce) {
  const std::vector<uint8_t> message = test_message(9, 32, 720);  // ~1 MB, above the first buffer
  struct Call {
    size_t capacity;
    int32_t timeout_ms;
  };
  std::vector<Call> calls;
  std::vector<uint8_t> buffer;
  // The scripted wait records each call's capacity and timeout and, like the C function, returns
  // the too-small code for a short buffer, or copies the message in and returns its size.
  auto wait = [&](uint8_t* data, size_t capacity, int32_t timeout_ms) -> int32_t {
    calls.push_back({capacity, timeout_ms});
    if (capacity < message.size()) return NIMBAR_CLIENT_BUFFER_TOO_SMALL;
    std::memcpy(data, message.data(), message.size());
    return static_cast<int32_t>(message.size());
  };
  auto needed = [&] { return static_cast<int64_t>(message.size()); };
  // Starting from an empty buffer with a 250 ms timeout, receive_into gets the too-small code,
  // grows the buffer to needed() and calls wait once more.
  const auto frame = tamsio_api::detail::receive_into(buffer, 250, NIMBAR_CLIENT_BUFFER_TOO_SMALL, wait, needed);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->frame_index(), 9u);
  EXPECT_EQ(frame->size(), 32u * 720u);
  // Exactly two calls: the first, with the caller's timeout, fails on size; the second has room
  // for the message.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].timeout_ms, 250);
  EXPECT_EQ(calls[1].timeout_ms, 0);  // the frame is there already
  EXPECT_GE(calls[1].capacity, message.size());
  EXPECT_TRUE(std::ranges::equal(frame->message(), message));  // only the message's bytes, not the buffer's

  // A buffer already large enough is used as it is; 0 is "no frame".
  calls.clear();
  // The buffer grown above still has room, so a single call is made, and its return of 0 makes
  // receive_into report no frame without growing or retrying.
  EXPECT_FALSE(tamsio_api::detail::receive_into(buffer, 5, NIMBAR_CLIENT_BUFFER_TOO_SMALL,
                                                [&](uint8_t*, size_t c, int32_t t) {
                                                  calls.push_back({c, t});
                                                  return 0;
                                                },
                                                needed));
  EXPECT_EQ(calls.size(), 1u);
}

TEST(CppFaceRecording, SplitRecordingPlaysBackByIndexRangeForAndInOrder) {
  ScratchDir dir;
  std::vector<tamsio_api::Frame> frames;
  // Five large frames, indices 0 to 4, each of 32 × 720 points.
  for (uint32_t i = 0; i < 5; ++i) frames.push_back(tamsio_api::Frame::decode(test_message(i, 32, 720)));
  std::vector<std::string> paths;
  {
    // With two frames per file and no timestamp in the name, the recording is split across
    // run.000, run.001 and run.002.
    tamsio_api::Recorder recorder(dir / "run.tmso", {.timestamp_filename = false, .frames_per_file = 2});
    std::vector<tamsio_api::RecordStatus> statuses;
    for (const auto& f : frames) statuses.push_back(recorder.record_frame(f));
    using S = tamsio_api::RecordStatus;
    // Five frames at two per file make files of 2, 2 and 1, so the third and fifth frames, each
    // the first of a new file, report split.
    EXPECT_EQ(statuses, (std::vector<S>{S::ok, S::ok, S::split, S::ok, S::split}));
    EXPECT_EQ(recorder.frames_recorded(), 5u);
    // After finalize the recorder is inactive, but frames_recorded and paths still give their
    // values.
    recorder.finalize();
    recorder.finalize();  // a second time does nothing
    EXPECT_FALSE(recorder.active());
    paths = recorder.paths();  // kept after finalize
    EXPECT_EQ(recorder.frames_recorded(), 5u);
    // A finalized recorder has no C handle, so recording throws the C "null recorder" text.
    EXPECT_EQ(error_of([&] { recorder.record_frame(frames[0]); }), "tamsio_recorder_record_frame: null recorder");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{dir / "run.000.tmso", dir / "run.001.tmso", dir / "run.002.tmso"}));

  const tamsio_api::Playback playback(paths);
  ASSERT_EQ(playback.size(), 5u);
  // A braced list of C texts is a list of files (not a string_view's two ends).
  EXPECT_EQ(tamsio_api::Playback({paths[0].c_str(), paths[1].c_str()}).size(), 4u);
  size_t i = 0;
  // The range-for walks all five frames in order across the three files.
  for (const tamsio_api::Frame& f : playback) expect_same_frame(f, frames[i++]);
  EXPECT_EQ(i, 5u);
  for (int64_t k = 0; k < 5; ++k) {
    expect_same_frame(playback[k], frames[static_cast<size_t>(k)]);
    // Negative indices count from the end: for k = 0, k - 5 = -5 reaches the first of the five
    // frames.
    expect_same_frame(playback[k - 5], frames[static_cast<size_t>(k)]);
    EXPECT_EQ(playback.timestamp_ns(k), frames[static_cast<size_t>(k)].timestamp_ns());
  }
  EXPECT_EQ(std::ranges::distance(playback.begin(), playback.end()), 5);
  // Index 5 and index -6 lie one past either end of the five frames, and both are refused.
  EXPECT_EQ(error_of([&] { (void)playback[5]; }).rfind("tamsio_playback_read_frame: ", 0), 0u);
  EXPECT_EQ(error_of([&] { (void)playback[-6]; }).rfind("tamsio_playback_read_frame: ", 0), 0u);

  // With filter_points, frames come back without their invalid points, so each frame's size equals
  // its valid_count.
  tamsio_api::Playback in_order(paths, {.filter_points = true});
  // seek(3) makes frame 3 the next to read, and frames_read counts the three frames passed over.
  in_order.seek(3);
  EXPECT_EQ(in_order.frames_read(), 3u);
  for (size_t k = 3; k < 5; ++k) {
    const auto f = in_order.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_index(), k);
    EXPECT_EQ(f->size(), frames[k].valid_count());  // invalid points filtered out
  }
  EXPECT_FALSE(in_order.next_frame());
  // reset starts reading from frame 0 again.
  in_order.reset();
  EXPECT_EQ(in_order.next_frame()->frame_index(), 0u);
}

TEST(CppFaceRecording, EmptyRecordingStopStatusAndRefusedPaths) {
  ScratchDir dir;
  std::string path;
  {
    tamsio_api::Recorder recorder(dir / "empty.tmso", {.timestamp_filename = false});
    // paths() names the file even before any frame is recorded.
    path = recorder.paths().at(0);
  }  // finalized by the destructor
  const tamsio_api::Playback empty(path);
  // A recording with no frames plays back empty: begin equals end, the loop body never runs, and
  // index 0 is refused.
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.begin() == empty.end());
  for (const tamsio_api::Frame& f : empty) ADD_FAILURE() << f.frame_index();
  EXPECT_EQ(error_of([&] { (void)empty[0]; }).rfind("tamsio_playback_read_frame: ", 0), 0u);

  // With max_total_frames 1, the first frame is recorded and already reports stop; the second also
  // reports stop, and the count stays at 1.
  tamsio_api::Recorder limited(dir / "limited.tmso", {.timestamp_filename = false, .max_total_frames = 1});
  EXPECT_EQ(limited.record_frame(tamsio_api::Frame::decode(test_message(0))), tamsio_api::RecordStatus::stop);
  EXPECT_EQ(limited.record_frame(tamsio_api::Frame::decode(test_message(1))), tamsio_api::RecordStatus::stop);
  EXPECT_EQ(limited.frames_recorded(), 1u);
  const uint8_t junk[] = {1, 2, 3};
  // Bytes that are no frame message are refused with the C recorder's text.
  EXPECT_EQ(error_of([&] { limited.record_frame(junk); }).rfind("tamsio_recorder_record_frame: ", 0), 0u);

  // A missing file, a .txt path for a recorder and an empty file list are each refused with the
  // text of the C function they reach.
  EXPECT_EQ(error_of([&] { tamsio_api::Playback p(dir / "missing.tmso"); }).rfind("tamsio_playback_open_file: ", 0),
            0u);
  EXPECT_EQ(error_of([&] { tamsio_api::Recorder r(dir / "wrong.txt"); }).rfind("tamsio_recorder_create: ", 0), 0u);
  EXPECT_EQ(error_of([&] { tamsio_api::Playback p(std::vector<std::string>{}); }).rfind(
                "tamsio_playback_open_files: ", 0),
            0u);
}

// A moved-from object holds no handle: what needs one throws the C face's
// "null" text, releasing it does nothing, and the object it moved into works.
TEST(CppFaceMoves, MovedFromObjectsThrowAndReleaseNothing) {
  ScratchDir dir;
  tamsio_api::NimbarConfig config;
  tamsio_api::NimbarConfig config2 = std::move(config);
  // A moved-from config holds a null handle, so its setters throw the C text for a null config.
  EXPECT_EQ(config.handle(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(error_of([&] { config.set_pfa(1e-4f); }), "nimbar_config_set_pfa: null config ignored");
  EXPECT_EQ(error_of([&] { config.set_bind_addr("127.0.0.1:1"); }), "nimbar_config_set_bind_addr: null config ignored");
  config2.set_bind_addr("127.0.0.1:0").set_group_addr("239.255.85.62").set_interface_addr("127.0.0.1");

  tamsio_api::NimbarClient client(config2);
  // A moved-from client reports that it is not running, and stop returns without throwing, while
  // start, receive_frame and stats throw the C "null client" texts.
  tamsio_api::NimbarClient client2 = std::move(client);
  EXPECT_FALSE(client.running());  // NOLINT(bugprone-use-after-move)
  client.stop();
  EXPECT_EQ(error_of([&] { client.start(); }), "nimbar_client_start: null client");
  EXPECT_EQ(error_of([&] { client.receive_frame(std::chrono::milliseconds(1)); }),
            "nimbar_client_wait_latest_into: null client");
  EXPECT_EQ(error_of([&] { client.stats(); }), "nimbar_client_stats: null client");
  client2.start();
  EXPECT_TRUE(client2.running());

  tamsio_api::Frame frame = tamsio_api::Frame::decode(test_message(4));
  tamsio_api::Frame frame2 = std::move(frame);
  // A moved-from frame is empty and has no message bytes.
  EXPECT_TRUE(frame.empty());          // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(frame.message().empty());
  EXPECT_EQ(frame2.frame_index(), 4u);

  // Moving a recorder onto another finalizes the one it replaces.
  tamsio_api::Recorder first(dir / "first.tmso", {.timestamp_filename = false});
  first.record_frame(frame2);
  tamsio_api::Recorder second(dir / "second.tmso", {.timestamp_filename = false});
  // The move finalizes second's own file with no frames, as its playback shows, and second now
  // records into first.tmso.
  second = std::move(first);
  EXPECT_EQ(tamsio_api::Playback(dir / "second.tmso").size(), 0u);
  EXPECT_EQ(error_of([&] { first.record_frame(frame2); }),  // NOLINT(bugprone-use-after-move)
            "tamsio_recorder_record_frame: null recorder");
  // A moved-from frame has no message to record.
  EXPECT_EQ(error_of([&] { second.record_frame(frame); }).rfind("tamsio_recorder_record_frame: ", 0), 0u);
  second.record_frame(frame2);
  second.finalize();
  // first.tmso holds frame2 twice, recorded once before the move and once after it.
  EXPECT_EQ(tamsio_api::Playback(dir / "first.tmso").size(), 2u);

  // A unicast points client bound to port 0 has no frame to give, so a 1 ms wait returns nothing.
  tamsio_api::PointsClient points = tamsio_api::PointsClient::unicast("127.0.0.1:0");
  EXPECT_FALSE(points.receive_frame(std::chrono::milliseconds(1)));
  tamsio_api::PointsClient points2 = std::move(points);
  EXPECT_EQ(points.handle().client, nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(error_of([&] { points.receive_frame(std::chrono::milliseconds(1)); }),
            "points_client_wait_latest_into: null client");
  EXPECT_EQ(error_of([&] { points.stats(); }), "points_client_stats: null client");
  EXPECT_EQ(points2.stats().frames_read, 0u);
  // Move-assigning into the moved-from points client gives it a working client again.
  points = std::move(points2);  // the moved-from object takes a client again
  EXPECT_EQ(points.stats().point_groups_received, 0u);
  // "nowhere" is no address, so building the multicast client throws the C constructor's text.
  EXPECT_EQ(error_of([] { tamsio_api::PointsClient::multicast("nowhere", "239.255.85.63", "127.0.0.1"); })
                .rfind("new_multicast_points_client_c: ", 0),
            0u);

  tamsio_api::Playback playback(dir / "first.tmso");
  // The moved-from playback throws the C "null playback" text, while the one it moved into still
  // sees both frames.
  tamsio_api::Playback playback2 = std::move(playback);
  EXPECT_EQ(error_of([&] { (void)playback.size(); }),  // NOLINT(bugprone-use-after-move)
            "tamsio_playback_frame_count: null playback");
  EXPECT_EQ(playback2.size(), 2u);
}

}  // namespace
