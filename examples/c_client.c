/*
 * A NimbarClient from C on the simulated sensor: starts nimbar-sim (from PATH)
 * on loopback, prints frames per second, points per frame, the valid share and
 * the invalid points for a few seconds, then the client's loss counts, and
 * stops the client and the simulator.
 *
 *   export PKG_CONFIG_PATH="$(python3 -c 'import sys; print(sys.prefix)')/lib/pkgconfig"
 *   cc -std=c11 c_client.c $(pkg-config --cflags --libs tamsio_api) -o c_client && ./c_client
 *
 * Arguments, all optional: ./c_client [GROUP [PORT [INTERFACE]]], by default
 * 239.255.42.1 5678 127.0.0.1 (INTERFACE: the address the simulator sends
 * from and the client joins the group on).
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include "tamsio_api.h"

extern char** environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  const char* group = argc > 1 ? argv[1] : "239.255.42.1";
  const char* port = argc > 2 ? argv[2] : "5678";
  const char* interface = argc > 3 ? argv[3] : "127.0.0.1"; /* loopback, where the simulator sends */
  char bind_addr[64];
  snprintf(bind_addr, sizeof bind_addr, "%s:%s", group, port);

  tamsio_log_init_c();
  NimbarConfigHandle* config = nimbar_config_new();
  nimbar_config_set_bind_addr(config, bind_addr); /* a bad address makes nimbar_client_new fail */
  nimbar_config_set_group_addr(config, group);
  nimbar_config_set_interface_addr(config, interface);
  nimbar_config_set_keep_invalid_points(config, true);
  NimbarClientHandle* client = nimbar_client_new(config);
  nimbar_config_free(config);
  if (client == NULL || !nimbar_client_start(client)) {
    fprintf(stderr, "%s\n", tamsio_last_error());
    return 1;
  }

  char* sim_argv[] = {"nimbar-sim", "--scene",  "room",           "--group",   (char*)group, "--port",
                      (char*)port,  "--bind",   (char*)interface, "--seconds", "6",          NULL};
  pid_t simulator = -1;
  if (posix_spawnp(&simulator, "nimbar-sim", NULL, NULL, sim_argv, environ) != 0) {
    fprintf(stderr, "cannot start nimbar-sim\n");
    nimbar_client_free(client);
    return 1;
  }

  size_t capacity = 1u << 20, point_capacity = 0;
  uint8_t* buffer = malloc(capacity);
  TamsioFramePoint* points = NULL;
  const double end = now() + 5.0;
  double second = now() + 1.0;
  unsigned frames = 0;
  unsigned long total = 0, valid = 0;
  while (nimbar_client_is_running(client) && now() < end) { /* Ctrl+C ends the loop too */
    /* Sleeps until a frame is assembled, at most 200 ms. */
    const int32_t length = nimbar_client_wait_latest_into(client, buffer, capacity, 200);
    if (length == NIMBAR_CLIENT_BUFFER_TOO_SMALL) { /* the frame waits for a larger buffer */
      capacity = (size_t)nimbar_client_latest_frame_size(client);
      buffer = realloc(buffer, capacity);
      continue;
    }
    if (length <= 0) continue;
    TamsioFrameHeader header;
    int64_t count = tamsio_frame_decode(buffer, (size_t)length, &header, points, point_capacity);
    if (count > (int64_t)point_capacity) { /* now that the count is known, read the points */
      point_capacity = (size_t)count;
      points = realloc(points, point_capacity * sizeof *points);
      count = tamsio_frame_decode(buffer, (size_t)length, &header, points, point_capacity);
    }
    if (count < 0) {
      fprintf(stderr, "%s\n", tamsio_last_error());
      continue;
    }
    ++frames;
    total += (unsigned long)count;
    for (int64_t i = 0; i < count; ++i) valid += points[i].drop_reason == TAMSIO_DROP_VALID;
    if (now() >= second) {
      printf("frame %u: %u fps, %lu points/frame, %.1f%% valid, %lu invalid\n", header.frame_index, frames,
             total / frames, total ? 100.0 * (double)valid / (double)total : 0.0, total - valid);
      second += 1.0;
      frames = 0;
      total = valid = 0;
    }
  }

  nimbar_client_stop(client);
  NimbarClientStats stats;
  if (nimbar_client_stats(client, &stats)) {
    printf("peaks lost %llu, heartbeats lost %llu, ramps dropped %llu, frames skipped %llu\n",
           (unsigned long long)stats.peaks_lost, (unsigned long long)stats.heartbeats_lost,
           (unsigned long long)stats.ramps_dropped, (unsigned long long)stats.frames_skipped);
  }
  nimbar_client_free(client); /* waits for the client's threads */
  free(buffer);
  free(points);
  kill(simulator, SIGTERM);
  waitpid(simulator, NULL, 0);
  return 0;
}
