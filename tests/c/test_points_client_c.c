/* The point-stream client through the C interface: null handles and bad
 * arguments, and frames from the simulated sensor's point-group stream (the
 * nimbar-sim tool of this build, tools/nimbar-sim beside this program) on
 * group 239.255.89.50, ports 48950-48954, joined on 127.0.0.1; the waiting
 * receive and the statistics. Every wait is bounded. */
#define _POSIX_C_SOURCE 200809L
#include "tamsio_api.h"

#include "../../examples/frame_reader.h"

#include <dirent.h>
#include <libgen.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

#include "check.h"

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static uint32_t read_u32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static int thread_count(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == NULL) return -1;
  while (readdir(d) != NULL) ++n;
  closedir(d);
  return n;
}

static int is_null(PointsClientHandle h) { return h.client == NULL && h.runtime == NULL; }

/* Starts the simulator of this build on port `port`: `frames` frames of
 * point groups, 64 groups each, from frame counter `first_frame`. Its pid, or
 * -1. */
static pid_t start_simulator(const char* self, const char* port, const char* frames, const char* first_frame) {
  char dir[4096];
  char path[4200];
  snprintf(dir, sizeof dir, "%s", self);
  snprintf(path, sizeof path, "%s/tools/nimbar-sim", dirname(dir));
  char* argv[] = {path,      "--point-groups",  "--scene",  "wall",  "--group", "239.255.89.50",
                  "--port",  (char*)port,       "--bind",   "127.0.0.1", "--peaks-per-frame", "512",
                  "--frames", (char*)frames,    "--first-frame", (char*)first_frame, NULL};
  pid_t pid = -1;
  if (posix_spawn(&pid, path, NULL, NULL, argv, environ) != 0) {
    fprintf(stderr, "cannot start %s\n", path);
    return -1;
  }
  return pid;
}

/* Waits for a started simulator; true when it ended well. */
static int simulator_succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Runs the simulator on port 48950 to the end. */
static int run_simulator(const char* self, const char* frames, const char* first_frame) {
  return simulator_succeeded(start_simulator(self, "48950", frames, first_frame));
}

/* True when the calling thread's last error is `expected`. */
static int last_error_is(const char* expected) {
  if (strcmp(tamsio_last_error(), expected) == 0) return 1;
  fprintf(stderr, "last error: \"%s\", expected \"%s\"\n", tamsio_last_error(), expected);
  return 0;
}

/* True when the last error starts with `prefix`. */
static int last_error_starts(const char* prefix) {
  if (strncmp(tamsio_last_error(), prefix, strlen(prefix)) == 0) return 1;
  fprintf(stderr, "last error: \"%s\", expected it to start \"%s\"\n", tamsio_last_error(), prefix);
  return 0;
}

static void null_handles_and_bad_arguments(void) {
  uint8_t buffer[64];
  const PointsClientHandle null_handle = {NULL, NULL};
  CHECK(move_latest_into_c(null_handle, buffer, sizeof buffer) == -1);
  CHECK(last_error_is("move_latest_into_c: null client"));
  free_points_client(null_handle);

  const int threads = thread_count();
  CHECK(is_null(new_multicast_points_client_c("0.0.0.0:48951", NULL, "127.0.0.1", true, false)));
  CHECK(last_error_is("new_multicast_points_client_c: null group_addr"));
  CHECK(is_null(new_multicast_points_client_c(NULL, "239.255.89.50", "127.0.0.1", true, false)));
  CHECK(last_error_is("new_multicast_points_client_c: null bind_addr"));
  CHECK(is_null(new_multicast_points_client_c("0.0.0.0:48951", "239.255.89.50", NULL, true, false)));
  CHECK(last_error_is("new_multicast_points_client_c: null interface_addr"));
  CHECK(is_null(new_multicast_points_client_c("0.0.0.0:48951", "239.255.89.\xff", "127.0.0.1", true, false)));
  CHECK(last_error_is("new_multicast_points_client_c: group_addr is not valid UTF-8"));
  CHECK(is_null(new_unicast_points_client_c(NULL, true, false)));
  CHECK(last_error_is("new_unicast_points_client_c: null bind_addr"));
  CHECK(is_null(new_unicast_points_client_c("127.0.0.1:\xc0\xb1", true, false)));
  CHECK(last_error_is("new_unicast_points_client_c: bind_addr is not valid UTF-8"));
  CHECK(thread_count() == threads); /* no runtime was built */

  /* A group with a port, and an IPv6 bind address for a multicast receiver. */
  CHECK(is_null(new_multicast_points_client_c("0.0.0.0:48951", "224.0.0.1:5678", "127.0.0.1", true, false)));
  CHECK(last_error_is("new_multicast_points_client_c: invalid IPv4 address syntax"));
  CHECK(is_null(new_multicast_points_client_c("[::1]:48951", "239.255.89.50", "127.0.0.1", true, false)));
  CHECK(last_error_starts("new_multicast_points_client_c: "));
  CHECK(thread_count() == threads); /* the runtimes built for them are gone again */
}

static void unicast_client_lives_and_goes(void) {
  const int threads = thread_count();
  PointsClientHandle h = new_unicast_points_client_c("127.0.0.1:48952", false, true);
  CHECK(h.client != NULL && h.runtime != NULL);
  uint8_t buffer[64];
  CHECK(move_latest_into_c(h, buffer, sizeof buffer) == 0); /* nothing received */
  CHECK(move_latest_into_c(h, NULL, 64) == -1);
  CHECK(last_error_is("move_latest_into_c: null buffer"));
  /* The port is taken now. */
  CHECK(is_null(new_unicast_points_client_c("127.0.0.1:48952", false, true)));
  CHECK(last_error_starts("new_unicast_points_client_c: "));
  free_points_client(h);
  CHECK(thread_count() == threads);
}

/* A client for a sensor at 127.0.0.2 takes nothing from the simulator, which
 * sends from 127.0.0.1; the arguments are checked like the others. */
static void a_source_address_keeps_other_senders_out(const char* self) {
  CHECK(is_null(new_multicast_points_client_from_c("239.255.89.50:48953", "239.255.89.50", "127.0.0.1", NULL, true,
                                                   false)));
  CHECK(last_error_is("new_multicast_points_client_from_c: null source_addr"));
  CHECK(is_null(new_multicast_points_client_from_c("239.255.89.50:48953", "239.255.89.50", "127.0.0.1", "sensor",
                                                   true, false)));
  CHECK(last_error_starts("new_multicast_points_client_from_c: invalid source_addr 'sensor'"));

  PointsClientHandle h = new_multicast_points_client_from_c("239.255.89.50:48950", "239.255.89.50", "127.0.0.1",
                                                            "127.0.0.2", true, false);
  CHECK(h.client != NULL && h.runtime != NULL);
  if (h.client == NULL) return;
  CHECK(run_simulator(self, "4", "1"));
  uint8_t* buffer = malloc(1u << 20);
  sleep_ms(300);
  CHECK(move_latest_into_c(h, buffer, 1u << 20) == 0);
  free_points_client(h);
  free(buffer);
}

static void frames_from_the_simulator(const char* self) {
  PointsClientHandle h = new_multicast_points_client_c("239.255.89.50:48950", "239.255.89.50", "127.0.0.1", true, false);
  CHECK(h.client != NULL && h.runtime != NULL);
  if (h.client == NULL) return;

  /* Three frames: the first is thrown away, the second is published when the
   * third begins, the third never is. */
  CHECK(run_simulator(self, "3", "7"));
  const size_t capacity = 1u << 20;
  uint8_t* buffer = malloc(capacity);
  uint8_t small[16];
  int32_t written = 0;
  int saw_too_small = 0;
  const double deadline = now_seconds() + 8.0;
  while (written == 0 && now_seconds() < deadline) {
    if (move_latest_into_c(h, small, sizeof small) == 0 && written == 0 &&
        strcmp(tamsio_last_error(), "move_latest_into_c: Failed to serialize frame: Buffer too small") == 0) {
      saw_too_small = 1; /* a frame was there and stays */
    }
    written = move_latest_into_c(h, buffer, capacity);
    if (written == 0) sleep_ms(2);
  }
  CHECK(written > 0);
  CHECK(saw_too_small);
  if (written > 0) {
    /* One message in the standard framing: its segment table first. */
    const uint32_t segments = read_u32(buffer) + 1;
    size_t expected = ((4 + 4 * (size_t)segments + 7) / 8) * 8;
    for (uint32_t s = 0; s < segments && 8 + 4 * s < (uint32_t)written; ++s) expected += 8 * (size_t)read_u32(buffer + 4 + 4 * s);
    CHECK(expected == (size_t)written);
    FrameMessage frame;
    CHECK(frame_message_open(&frame, buffer, (size_t)written));
    CHECK(frame.frame_index == 8);
    CHECK(frame.point_count > 0 && frame.point_count <= 64 * 32);
    for (uint32_t i = 0; i < frame.point_count; ++i) CHECK(frame_message_point(&frame, i).drop_code == 1);
  }
  /* Collected once; nothing else was published. */
  CHECK(move_latest_into_c(h, buffer, capacity) == 0);
  free_points_client(h);
  free(buffer);
}

static int stats_are(PointsClientHandle h, uint64_t frames_read, uint64_t frames_dropped, uint64_t groups) {
  PointsClientStats stats;
  memset(&stats, 0xff, sizeof stats);
  if (!points_client_stats(h, &stats)) return 0;
  if (stats.frames_read == frames_read && stats.frames_dropped == frames_dropped &&
      stats.point_groups_received == groups && stats.point_groups_dropped == 0 && stats.undecodable == 0 &&
      stats.foreign_datagrams == 0) {
    return 1;
  }
  fprintf(stderr, "stats: read %llu dropped %llu groups %llu lost %llu undecodable %llu foreign %llu\n",
          (unsigned long long)stats.frames_read, (unsigned long long)stats.frames_dropped,
          (unsigned long long)stats.point_groups_received, (unsigned long long)stats.point_groups_dropped,
          (unsigned long long)stats.undecodable, (unsigned long long)stats.foreign_datagrams);
  return 0;
}

/* Waits (at most 10 s) until the client has decoded `groups` point groups. */
static void wait_for_groups(PointsClientHandle h, uint64_t groups) {
  PointsClientStats stats = {0};
  const double deadline = now_seconds() + 10.0;
  while (points_client_stats(h, &stats) && stats.point_groups_received < groups && now_seconds() < deadline) {
    sleep_ms(2);
  }
}

static void waiting_sizes_and_stats_without_a_client(void) {
  uint8_t buffer[64];
  const PointsClientHandle null_handle = {NULL, NULL};
  PointsClientStats stats;
  CHECK(points_client_wait_latest_into(null_handle, buffer, sizeof buffer, 0) == -1);
  CHECK(last_error_is("points_client_wait_latest_into: null client"));
  CHECK(points_client_latest_frame_size(null_handle) == -1);
  CHECK(last_error_is("points_client_latest_frame_size: null client"));
  CHECK(!points_client_stats(null_handle, &stats));
  CHECK(last_error_is("points_client_stats: null client"));

  PointsClientHandle h = new_unicast_points_client_c("127.0.0.1:48954", true, false);
  CHECK(h.client != NULL);
  if (h.client == NULL) return;
  CHECK(points_client_wait_latest_into(h, NULL, 64, 0) == -1);
  CHECK(last_error_is("points_client_wait_latest_into: null buffer"));
  CHECK(!points_client_stats(h, NULL));
  CHECK(last_error_is("points_client_stats: null stats"));
  /* Nothing comes: the wait ends at its timeout, no sooner and not much later. */
  const double start = now_seconds();
  CHECK(points_client_wait_latest_into(h, buffer, sizeof buffer, 200) == 0);
  const double waited = now_seconds() - start;
  CHECK(waited >= 0.2 && waited < 2.0);
  CHECK(points_client_wait_latest_into(h, buffer, sizeof buffer, 0) == 0);
  CHECK(points_client_latest_frame_size(h) == 0);
  CHECK(stats_are(h, 0, 0, 0));
  free_points_client(h);
}

/* A wait is woken by the frame published while it sleeps; a buffer too small
 * keeps the frame for the retry that the size makes possible; the counts
 * follow each step. */
static void waiting_for_frames_from_the_simulator(const char* self) {
  PointsClientHandle h = new_multicast_points_client_c("239.255.89.50:48955", "239.255.89.50", "127.0.0.1", true, false);
  CHECK(h.client != NULL);
  if (h.client == NULL) return;
  const size_t capacity = 1u << 20;
  uint8_t* buffer = malloc(capacity);
  uint8_t small[16];

  /* Frames 7, 8, 9: 8 is published when 9 begins, while the call waits. */
  const pid_t sim = start_simulator(self, "48955", "3", "7");
  int32_t written = points_client_wait_latest_into(h, buffer, capacity, 10000);
  CHECK(simulator_succeeded(sim));
  CHECK(written > 0);
  FrameMessage frame;
  CHECK(written > 0 && frame_message_open(&frame, buffer, (size_t)written) && frame.frame_index == 8);
  CHECK(points_client_wait_latest_into(h, buffer, capacity, 0) == 0); /* collected once */
  wait_for_groups(h, 192);
  CHECK(stats_are(h, 1, 0, 192));

  /* Frames 20, 21, 22 publish 9, 20 and 21, none collected before the last. */
  CHECK(simulator_succeeded(start_simulator(self, "48955", "3", "20")));
  wait_for_groups(h, 384);
  CHECK(points_client_wait_latest_into(h, small, sizeof small, 5000) == POINTS_CLIENT_BUFFER_TOO_SMALL);
  CHECK(last_error_is("points_client_wait_latest_into: Failed to serialize frame: Buffer too small"));
  const int64_t size = points_client_latest_frame_size(h);
  CHECK(size > (int64_t)sizeof small);
  CHECK(points_client_latest_frame_size(h) == size); /* the kept message; not collected */
  CHECK(points_client_wait_latest_into(h, small, sizeof small, 0) == POINTS_CLIENT_BUFFER_TOO_SMALL);
  written = points_client_wait_latest_into(h, buffer, (size_t)size, 0); /* exactly large enough */
  CHECK(written == size);
  CHECK(written > 0 && frame_message_open(&frame, buffer, (size_t)written) && frame.frame_index == 21);
  CHECK(points_client_latest_frame_size(h) == 0);
  CHECK(stats_are(h, 2, 2, 384));
  free_points_client(h);
  free(buffer);
}

int main(int argc, char** argv) {
  (void)argc;
  tamsio_log_init_c();
  null_handles_and_bad_arguments();
  unicast_client_lives_and_goes();
  frames_from_the_simulator(argv[0]);
  a_source_address_keeps_other_senders_out(argv[0]);
  waiting_sizes_and_stats_without_a_client();
  waiting_for_frames_from_the_simulator(argv[0]);
  if (failures == 0) printf("test_points_client_c: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
