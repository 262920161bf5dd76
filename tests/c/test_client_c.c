/* The sensor client through the C interface, fed by the simulated sensor on
 * loopback: nimbar-sim streams a wall to a multicast group and the client,
 * joined on 127.0.0.1, hands frames out as Cap'n Proto messages, which
 * tamsio_frame_decode reads back. Its statistics are checked against the
 * simulator's own count of the faults it made. Every wait is bounded.
 *
 * The simulator is argv[1] when given (a build against the installed library
 * passes the installed nimbar-sim), else tools/nimbar-sim beside this program.
 * Groups 239.255.48.140 and 239.255.84.20, ports 48140 and 48520. */
#define _POSIX_C_SOURCE 200809L
#include "tamsio_api.h"

#include <libgen.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#include "check.h"

static char simulator[4200];

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static uint32_t read_u32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Starts the simulator with `args` (NULL-terminated, after the program name);
 * its standard output goes to `out_fd` unless that is -1. Its pid, or -1. */
static pid_t start_simulator(char* const args[], int out_fd) {
  char* argv[32];
  size_t n = 0;
  argv[n++] = simulator;
  for (size_t i = 0; args[i] != NULL && n < 31; ++i) argv[n++] = args[i];
  argv[n] = NULL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, simulator, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s\n", simulator);
    return -1;
  }
  return pid;
}

static void null_handles_are_harmless(void) {
  uint8_t buffer[16];
  NimbarClientStats stats;
  CHECK(nimbar_client_new(NULL) == NULL);
  CHECK(strcmp(tamsio_last_error(), "nimbar_client_new: null config") == 0);
  CHECK(!nimbar_client_start(NULL));
  nimbar_client_stop(NULL);
  CHECK(!nimbar_client_is_running(NULL));
  CHECK(nimbar_client_copy_latest_into(NULL, buffer, sizeof buffer) == -1);
  CHECK(strcmp(tamsio_last_error(), "nimbar_client_copy_latest_into: null client") == 0);
  CHECK(nimbar_client_wait_latest_into(NULL, buffer, sizeof buffer, 0) == -1);
  CHECK(nimbar_client_latest_frame_size(NULL) == -1);
  CHECK(!nimbar_client_stats(NULL, &stats));
  CHECK(strcmp(tamsio_last_error(), "nimbar_client_stats: null client") == 0);
  nimbar_client_free(NULL);
  CHECK(tamsio_frame_decode(NULL, 0, NULL, NULL, 0) == -1);
  CHECK(tamsio_frame_decode(buffer, 0, NULL, NULL, 0) == -1);
  CHECK(strncmp(tamsio_last_error(), "tamsio_frame_decode: ", 21) == 0);
}

static NimbarClientHandle* client_on(const char* group, const char* port) {
  char bind[64];
  snprintf(bind, sizeof bind, "%s:%s", group, port);
  NimbarConfigHandle* config = nimbar_config_new();
  nimbar_config_set_bind_addr(config, bind);
  nimbar_config_set_group_addr(config, group);
  nimbar_config_set_interface_addr(config, "127.0.0.1");
  nimbar_config_set_peaks_per_frame(config, 512);
  NimbarClientHandle* client = nimbar_client_new(config);
  nimbar_config_free(config); /* the client keeps its own copy */
  return client;
}

/* Frames arrive as messages that tamsio_frame_decode reads: rising frame
 * indices, every valid point on the wall 10 m ahead. A buffer too small keeps
 * the frame for the retry that the size query makes possible. */
static void frames_from_the_simulator(void) {
  NimbarClientHandle* client = client_on("239.255.48.140", "48140");
  CHECK(client != NULL);
  if (client == NULL) return;

  uint8_t small[8];
  CHECK(nimbar_client_copy_latest_into(client, small, sizeof small) == 0);        /* never started */
  CHECK(nimbar_client_wait_latest_into(client, small, sizeof small, 1000) == 0); /* at once */
  CHECK(nimbar_client_start(client));
  CHECK(nimbar_client_is_running(client));
  CHECK(!nimbar_client_start(client)); /* already running */
  CHECK(strcmp(tamsio_last_error(), "nimbar_client_start: Client is already running") == 0);

  char* args[] = {"--scene", "wall", "--group", "239.255.48.140", "--port", "48140", "--bind", "127.0.0.1",
                  "--peaks-per-frame", "512", "--seconds", "10", NULL};
  const pid_t sim = start_simulator(args, -1);
  CHECK(sim > 0);

  size_t capacity = 64;
  uint8_t* buffer = malloc(capacity);
  TamsioFramePoint* points = NULL;
  size_t point_capacity = 0;
  int frames = 0, retries = 0;
  uint32_t previous_index = 0;
  const double deadline = now_seconds() + 8.0;
  while (frames < 3 && now_seconds() < deadline) {
    const int32_t written = nimbar_client_wait_latest_into(client, buffer, capacity, 2000);
    if (written == NIMBAR_CLIENT_BUFFER_TOO_SMALL) {
      CHECK(strstr(tamsio_last_error(), "Buffer too small (the frame needs ") != NULL);
      const int64_t needed = nimbar_client_latest_frame_size(client);
      CHECK(needed > (int64_t)capacity);
      capacity = (size_t)needed;
      buffer = realloc(buffer, capacity);
      ++retries;
      continue;
    }
    CHECK(written > 0);
    if (written <= 0) continue;
    ++frames;
    /* Standard unpacked framing: (segments - 1), each segment's size in words,
     * padding to a whole word, then the segments. */
    const uint32_t segments = read_u32(buffer) + 1;
    CHECK(segments >= 1 && segments < 64);
    size_t words = (segments + 2) / 2;
    for (uint32_t s = 0; s < segments && s < 64; ++s) words += read_u32(buffer + 4 + 4 * s);
    CHECK((size_t)written == 8 * words);

    TamsioFrameHeader header;
    const int64_t count = tamsio_frame_decode(buffer, (size_t)written, &header, points, point_capacity);
    CHECK(count > 100 && (uint64_t)count == header.point_count);
    if (count > (int64_t)point_capacity) { /* learn the count, then read the points */
      point_capacity = (size_t)count;
      points = realloc(points, point_capacity * sizeof *points);
      CHECK(tamsio_frame_decode(buffer, (size_t)written, &header, points, point_capacity) == count);
    }
    CHECK(header.message_type == 2 && header.device_type == 3);
    CHECK(header.proto_version.major == 0 && header.proto_version.minor == 2);
    if (frames > 1) CHECK(header.frame_index > previous_index); /* a slow reader may skip frames */
    previous_index = header.frame_index;
    for (int64_t i = 0; i < count; ++i) {
      const TamsioFramePoint* p = &points[i];
      CHECK(p->drop_reason == TAMSIO_DROP_VALID); /* invalid points are filtered by default */
      CHECK(tamsio_point_elevation_idx(p) % 2 == 0 && tamsio_point_azimuth_idx(p) < 16);
      CHECK(p->x > 9.95f && p->x < 10.05f);
      if (!(p->x > 9.95f && p->x < 10.05f)) break;
    }
  }
  CHECK(frames == 3);
  CHECK(retries == 1); /* the first frame did not fit in 64 bytes; later ones did */

  nimbar_client_stop(client);
  nimbar_client_stop(client);
  CHECK(!nimbar_client_is_running(client));
  CHECK(nimbar_client_wait_latest_into(client, buffer, capacity, -1) >= 0); /* stopped: never waits */
  nimbar_client_free(client);
  free(buffer);
  free(points);

  if (sim > 0) {
    kill(sim, SIGTERM);
    waitpid(sim, NULL, 0);
  }
}

/* The simulator damages its stream in repeatable ways and counts what it did;
 * the client's statistics count the same. */
static void stats_equal_the_simulators_fault_counts(void) {
  NimbarClientHandle* client = client_on("239.255.84.20", "48520");
  CHECK(client != NULL);
  if (client == NULL) return;
  NimbarClientStats stats;
  CHECK(nimbar_client_stats(client, &stats));
  CHECK(stats.peaks_received == 0 && stats.frames_published == 0); /* never started */
  CHECK(nimbar_client_start(client));

  int out[2];
  CHECK(pipe(out) == 0);
  char* args[] = {"--scene", "room", "--group", "239.255.84.20", "--port", "48520", "--bind", "127.0.0.1",
                  "--peaks-per-frame", "512", "--frames", "8", "--seed", "5", "--loss", "0.02",
                  "--duplicate", "0.01", "--lose-heartbeats", "3", "--restart-at", "5", "--restart-frame", "0",
                  NULL};
  const pid_t sim = start_simulator(args, out[1]);
  close(out[1]);
  CHECK(sim > 0);
  char line[1024] = {0};
  size_t length = 0;
  ssize_t n;
  while (length < sizeof line - 1 && (n = read(out[0], line + length, sizeof line - 1 - length)) > 0) {
    length += (size_t)n;
  }
  close(out[0]);
  if (sim > 0) waitpid(sim, NULL, 0);
  fputs(line, stdout);

  unsigned long long sent = 0, peaks = 0, heartbeats = 0, frames = 0, lost = 0, heartbeats_lost = 0,
                     duplicated = 0, reordered = 0, corrupted = 0, truncated = 0, restarts = 0;
  double seconds = 0, rate = 0;
  const int fields = sscanf(line,
                            "nimbar-sim: sent %llu datagrams (%llu peaks, %llu heartbeats) in %llu frames, %lf s "
                            "(%lfx sensor rate); faults: %llu lost, %llu heartbeats lost, %llu duplicated, "
                            "%llu reordered, %llu corrupted, %llu truncated, %llu restarts",
                            &sent, &peaks, &heartbeats, &frames, &seconds, &rate, &lost, &heartbeats_lost,
                            &duplicated, &reordered, &corrupted, &truncated, &restarts);
  CHECK(fields == 13);
  CHECK(lost > 0 && duplicated > 0 && heartbeats_lost == 1 && restarts == 1);

  /* Every datagram is counted once it has arrived (the first of each kind
   * only starts its count); frames are collected meanwhile. */
  size_t capacity = 1u << 20;
  uint8_t* buffer = malloc(capacity);
  unsigned long long collected = 0;
  const double deadline = now_seconds() + 10.0;
  for (;;) {
    CHECK(nimbar_client_stats(client, &stats));
    const unsigned long long taken = stats.peaks_received + stats.peaks_duplicated + stats.heartbeats_received +
                                     stats.heartbeats_duplicated;
    if (taken + 2 >= sent || now_seconds() > deadline) break;
    if (nimbar_client_wait_latest_into(client, buffer, capacity, 50) > 0) ++collected;
  }
  nimbar_client_stop(client);
  CHECK(nimbar_client_stats(client, &stats)); /* kept by stop */
  printf("stats: peaks_received=%llu peaks_lost=%llu peaks_duplicated=%llu heartbeats_received=%llu "
         "heartbeats_lost=%llu ramps_dropped=%llu frames_published=%llu frames_read=%llu frames_skipped=%llu\n",
         (unsigned long long)stats.peaks_received, (unsigned long long)stats.peaks_lost,
         (unsigned long long)stats.peaks_duplicated, (unsigned long long)stats.heartbeats_received,
         (unsigned long long)stats.heartbeats_lost, (unsigned long long)stats.ramps_dropped,
         (unsigned long long)stats.frames_published, (unsigned long long)stats.frames_read,
         (unsigned long long)stats.frames_skipped);
  /* The restart is counted as one; its sequence numbers starting again are no loss. */
  CHECK(stats.sensor_restarts == restarts);
  CHECK(stats.peaks_stray == 0);
  CHECK(stats.peaks_lost == lost);
  CHECK(stats.peaks_duplicated == duplicated);
  CHECK(stats.heartbeats_lost == heartbeats_lost);
  CHECK(stats.heartbeats_received == heartbeats - 1);
  CHECK(stats.peaks_received + stats.peaks_duplicated + 1 == peaks);
  CHECK(stats.backpressure_drops == 0 && stats.undecodable == 0);
  CHECK(stats.ramps_dropped > 0);
  CHECK(stats.frames_read == collected);
  CHECK(stats.frames_read + stats.frames_skipped <= stats.frames_published);

  CHECK(nimbar_client_start(client)); /* a new run counts from zero */
  CHECK(nimbar_client_stats(client, &stats));
  CHECK(stats.peaks_received == 0 && stats.peaks_lost == 0 && stats.frames_published == 0);
  nimbar_client_free(client);
  free(buffer);
}

int main(int argc, char** argv) {
  if (argc > 1) {
    snprintf(simulator, sizeof simulator, "%s", argv[1]);
  } else {
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", argv[0]);
    snprintf(simulator, sizeof simulator, "%s/tools/nimbar-sim", dirname(dir));
  }
  null_handles_are_harmless();
  frames_from_the_simulator();
  stats_equal_the_simulators_fault_counts();
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
