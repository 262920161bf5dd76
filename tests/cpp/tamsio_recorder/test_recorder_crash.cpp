// What a recording leaves behind when things go wrong under it: a process
// killed with SIGKILL while recording, and writes that fail part-way (a file
// size limit). Each runs the recorder in a child process and plays the file
// back in this one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/recording_files.hpp"
#include "tamsio_playback_base/playback.hpp"
#include "tamsio_recorder/recorder.hpp"

using namespace tamsio;
using namespace tamsio::test;
using namespace tamsio::recorder;
using playback::PlaybackError;

namespace {

// Frames of about 100 KB, so that a kill often lands inside a write.
constexpr uint32_t kPoints = 2000;

RecorderConfig config_for(const std::string& path) {
  RecorderConfig c;
  c.output_path = path;
  c.timestamp_filename = false;
  return c;
}

// Reads the whole file: how many frames came back, each checked against the
// frame recorded in its place, and how the file ended.
struct PlayedBack {
  uint32_t frames = 0;
  bool frames_match = true;
  std::vector<std::string> ending;
};

PlayedBack play_back(const std::string& path) {
  PlayedBack out;
  playback::Playback p(false);
  if (!p.open_file(path)) {
    out.ending.push_back("open failed");
    return out;
  }
  for (;;) {
    const auto error = p.next_frame();
    if (!error) {
      if (!(p.current_frame() == numbered_frame(out.frames, kPoints))) out.frames_match = false;
      ++out.frames;
      continue;
    }
    out.ending.push_back(error->debug().substr(0, error->debug().find('(')));
    if (error->kind() == PlaybackError::Kind::EndOfFile) return out;
    if (out.ending.size() > 2) return out;
  }
}

bool read_full(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// The child records frame after frame and reports each one record_frame
// returned for; killed at some instant, it leaves a file that plays back
// every reported frame, identical, and then ends cleanly.
TEST(RecorderCrash, KilledWhileRecordingKeepsEveryCompletedFrame) {
  for (const uint32_t kill_after : {1u, 7u, 23u}) {
    ScratchDir dir;
    const std::string path = dir / "crash.tmso";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::alarm(30);  // never outlive a parent that failed to kill
      auto r = recorder::TamsioRecorder::create(config_for(path));
      if (!r) ::_exit(3);
      for (uint32_t i = 0; i < 100'000; ++i) {
        if (!r->record_frame(numbered_frame(i, kPoints))) ::_exit(4);
        if (::write(pipe_fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
      ::_exit(6);
    }
    ::close(pipe_fds[1]);
    uint32_t reported = 0;
    bool any = false;
    while (!any || reported + 1 < kill_after) {
      ASSERT_TRUE(read_full(pipe_fds[0], &reported, sizeof reported));
      any = true;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    uint32_t more;
    while (read_full(pipe_fds[0], &more, sizeof more)) reported = more;  // reported before it died
    ::close(pipe_fds[0]);

    const PlayedBack back = play_back(path);
    EXPECT_GE(back.frames, reported + 1) << kill_after;
    EXPECT_TRUE(back.frames_match) << kill_after;
    // The last record may be cut short: an I/O error, then the end.
    const bool clean = back.ending == std::vector<std::string>{"EndOfFile"};
    const bool cut = back.ending == std::vector<std::string>{"IOError", "EndOfFile"};
    EXPECT_TRUE(clean || cut) << kill_after << " " << back.ending.front();
  }
}

// Writes that fail part-way (the file size limit is hit inside a record) are
// taken back off the file: the recorder reports the failure, counts nothing,
// and the file still plays back every frame that was recorded.
TEST(RecorderCrash, FailedWriteLeavesNoPartialRecord) {
  ScratchDir dir;
  const std::string path = dir / "limited.tmso";
  const size_t record = 26 + encoded(numbered_frame(0, kPoints)).size();
  const rlim_t limit = 36 + 3 * record + record / 2;  // the fourth record is cut in the middle

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(10);
    auto r = recorder::TamsioRecorder::create(config_for(path));
    if (!r) ::_exit(11);
    for (uint32_t i = 0; i < 3; ++i) {
      if (!r->record_frame(numbered_frame(i, kPoints))) ::_exit(12);
    }
    // The fourth and fifth frames fail; nothing of them stays in the file.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (r->record_frame(numbered_frame(3, kPoints))) ::_exit(13);
      if (r->frames_recorded() != 3) ::_exit(14);
    }
    if (!std::move(*r).finalize()) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(read_bytes(path).size(), 36 + 3 * record);
  const PlayedBack back = play_back(path);
  EXPECT_EQ(back.frames, 3u);
  EXPECT_TRUE(back.frames_match);
  EXPECT_EQ(back.ending, std::vector<std::string>{"EndOfFile"});
}
