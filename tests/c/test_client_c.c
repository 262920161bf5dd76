/* The sensor client through the C interface, fed by the simulated sensor on
 * loopback: the nimbar-sim tool of this build (tools/nimbar-sim beside this
 * program) streams a wall to group 239.255.48.140, port 48140, and the client,
 * joined on 127.0.0.1, hands frames out as Cap'n Proto messages. Every wait is
 * bounded. */
#define _POSIX_C_SOURCE 200809L
#include "tamsio_api.h"

#include "../../examples/frame_reader.h"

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

/* Starts the simulator of this build; its pid, or -1. */
static pid_t start_simulator(const char* self) {
  char dir[4096];
  char path[4200];
  snprintf(dir, sizeof dir, "%s", self);
  snprintf(path, sizeof path, "%s/tools/nimbar-sim", dirname(dir));
  char* argv[] = {path,          "--scene", "wall",      "--group",           "239.255.48.140",
                  "--port",      "48140",   "--bind",    "127.0.0.1",         "--peaks-per-frame",
                  "512",         "--seconds", "10",      NULL};
  pid_t pid = -1;
  if (posix_spawn(&pid, path, NULL, NULL, argv, environ) != 0) {
    fprintf(stderr, "cannot start %s\n", path);
    return -1;
  }
  return pid;
}

static void null_handles_are_harmless(void) {
  uint8_t buffer[16];
  CHECK(nimbar_client_new(NULL) == NULL);
  CHECK(!nimbar_client_start(NULL));
  nimbar_client_stop(NULL);
  CHECK(!nimbar_client_is_running(NULL));
  CHECK(nimbar_client_copy_latest_into(NULL, buffer, sizeof buffer) == -1);
  nimbar_client_free(NULL);
}

static void frames_from_the_simulator(const char* self) {
  NimbarConfigHandle* config = nimbar_config_new();
  nimbar_config_set_bind_addr(config, "239.255.48.140:48140");
  nimbar_config_set_group_addr(config, "239.255.48.140");
  nimbar_config_set_interface_addr(config, "127.0.0.1");
  nimbar_config_set_peaks_per_frame(config, 512);
  NimbarClientHandle* client = nimbar_client_new(config);
  nimbar_config_free(config); /* the client keeps its own copy */
  CHECK(client != NULL);
  if (client == NULL) return;

  uint8_t small[8];
  CHECK(nimbar_client_copy_latest_into(client, small, sizeof small) == 0); /* never started */
  CHECK(nimbar_client_start(client));
  CHECK(nimbar_client_is_running(client));
  CHECK(!nimbar_client_start(client)); /* already running */

  const pid_t sim = start_simulator(self);
  CHECK(sim > 0);

  const size_t capacity = 1u << 20;
  uint8_t* buffer = malloc(capacity);
  int32_t written = 0;
  int frames = 0;
  uint32_t previous_index = 0;
  const double deadline = now_seconds() + 8.0;
  while (frames < 3 && now_seconds() < deadline) {
    written = nimbar_client_copy_latest_into(client, buffer, capacity);
    CHECK(written >= 0);
    if (written <= 0) {
      sleep_ms(2);
      continue;
    }
    ++frames;
    /* Standard unpacked framing: (segments - 1), each segment's size in words,
     * padding to a whole word, then the segments. */
    const uint32_t segments = read_u32(buffer) + 1;
    CHECK(segments >= 1 && segments < 64);
    size_t words = (segments + 2) / 2;
    for (uint32_t s = 0; s < segments && s < 64; ++s) words += read_u32(buffer + 4 + 4 * s);
    CHECK((size_t)written == 8 * words);
    /* The root pointer (first word of the first segment) is a struct pointer. */
    const size_t root = 8 * ((segments + 2) / 2);
    CHECK((buffer[root] & 3u) == 0);
    CHECK(written > 1000); /* a wall's worth of points */

    /* Decoded with the schema's layout: consecutive frame indices, and every
     * valid point on the wall 10 m ahead. */
    FrameMessage m;
    CHECK(frame_message_open(&m, buffer, (size_t)written));
    if (frames > 1) CHECK(m.frame_index == previous_index + 1);
    previous_index = m.frame_index;
    CHECK(m.point_count > 100);
    for (uint32_t i = 0; i < m.point_count; ++i) {
      const FramePoint p = frame_message_point(&m, i);
      CHECK(p.drop_code == 1); /* invalid points are filtered by default */
      CHECK(p.x > 9.95f && p.x < 10.05f);
      if (!(p.x > 9.95f && p.x < 10.05f)) break;
    }
  }
  CHECK(frames == 3);

  nimbar_client_stop(client);
  nimbar_client_stop(client);
  CHECK(!nimbar_client_is_running(client));
  nimbar_client_free(client);
  free(buffer);

  if (sim > 0) {
    kill(sim, SIGTERM);
    int status = 0;
    waitpid(sim, &status, 0);
  }
}

int main(int argc, char** argv) {
  (void)argc;
  null_handles_are_harmless();
  frames_from_the_simulator(argv[0]);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
