/*
 * A NimbarClient from C on the simulated sensor: starts nimbar-sim (from PATH)
 * on loopback, prints frames per second, points per frame, the valid share and
 * the invalid points for a few seconds, then stops the client and the
 * simulator.
 *
 *   cc -std=c11 c_client.c -ltamsio_api -o c_client && ./c_client
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include "frame_reader.h"
#include "tamsio_api.h"

extern char** environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(void) {
  tamsio_log_init_c();
  NimbarConfigHandle* config = nimbar_config_new();
  nimbar_config_set_bind_addr(config, "239.255.42.1:5678");
  nimbar_config_set_group_addr(config, "239.255.42.1");
  nimbar_config_set_interface_addr(config, "127.0.0.1"); /* the simulator sends on loopback */
  nimbar_config_set_keep_invalid_points(config, true);
  NimbarClientHandle* client = nimbar_client_new(config);
  nimbar_config_free(config);
  if (client == NULL || !nimbar_client_start(client)) return 1;

  char* argv[] = {"nimbar-sim", "--scene", "room", "--group", "239.255.42.1", "--port", "5678",
                  "--seconds", "6", NULL};
  pid_t simulator = -1;
  if (posix_spawnp(&simulator, "nimbar-sim", NULL, NULL, argv, environ) != 0) {
    fprintf(stderr, "cannot start nimbar-sim\n");
    nimbar_client_free(client);
    return 1;
  }

  const size_t capacity = 4u << 20;
  uint8_t* buffer = malloc(capacity);
  const double end = now() + 5.0;
  double second = now() + 1.0;
  unsigned frames = 0;
  unsigned long points = 0, valid = 0;
  while (nimbar_client_is_running(client) && now() < end) { /* Ctrl+C ends the loop too */
    const int32_t length = nimbar_client_copy_latest_into(client, buffer, capacity);
    FrameMessage frame;
    if (length <= 0 || !frame_message_open(&frame, buffer, (size_t)length)) {
      const struct timespec pause = {0, 2000000L};
      nanosleep(&pause, NULL);
      continue;
    }
    ++frames;
    points += frame.point_count;
    for (uint32_t i = 0; i < frame.point_count; ++i) valid += frame_message_point(&frame, i).drop_code == 1;
    if (now() >= second) {
      printf("frame %u: %u fps, %lu points/frame, %.1f%% valid, %lu invalid\n", frame.frame_index, frames,
             points / frames, points ? 100.0 * (double)valid / (double)points : 0.0, points - valid);
      second += 1.0;
      frames = 0;
      points = valid = 0;
    }
  }

  nimbar_client_stop(client);
  nimbar_client_free(client); /* waits for the client's threads */
  free(buffer);
  kill(simulator, SIGTERM);
  waitpid(simulator, NULL, 0);
  return 0;
}
