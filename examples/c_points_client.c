/*
 * A point-stream client from C on the simulated sensor's point-group stream:
 * starts `nimbar-sim --point-groups` (from PATH) on loopback, prints frames
 * per second, points per frame and the valid share for a few seconds, then
 * frees the client and ends the simulator.
 *
 *   cc -std=c11 c_points_client.c -ltamsio_api -o c_points_client && ./c_points_client
 *
 * Arguments, all optional: ./c_points_client [GROUP [PORT [INTERFACE]]], by
 * default 239.255.42.1 5678 127.0.0.1 (INTERFACE: the address the simulator
 * sends from and the client joins the group on).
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

int main(int argc, char** argv) {
  const char* group = argc > 1 ? argv[1] : "239.255.42.1";
  const char* port = argc > 2 ? argv[2] : "5678";
  const char* interface = argc > 3 ? argv[3] : "127.0.0.1"; /* loopback, where the simulator sends */
  char bind_addr[64];
  snprintf(bind_addr, sizeof bind_addr, "%s:%s", group, port);

  tamsio_log_init_c();
  /* Joined where the simulator sends; invalid points are kept in the frames,
   * and the single point noise filter marks isolated returns. */
  PointsClientHandle client = new_multicast_points_client_c(bind_addr, group, interface, false, false);
  if (client.client == NULL) {
    fprintf(stderr, "cannot create the client\n");
    return 1;
  }

  char* sim_argv[] = {"nimbar-sim", "--point-groups", "--scene",   "room", "--group", (char*)group,
                      "--port",     (char*)port,      "--bind",    (char*)interface, "--seconds", "6", NULL};
  pid_t simulator = -1;
  if (posix_spawnp(&simulator, "nimbar-sim", NULL, NULL, sim_argv, environ) != 0) {
    fprintf(stderr, "cannot start nimbar-sim\n");
    free_points_client(client);
    return 1;
  }

  const size_t capacity = 4u << 20;
  uint8_t* buffer = malloc(capacity);
  const double end = now() + 5.0;
  double second = now() + 1.0;
  unsigned frames = 0;
  unsigned long points = 0, valid = 0;
  while (buffer != NULL && now() < end) {
    const int32_t length = move_latest_into_c(client, buffer, capacity);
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
      printf("frame %u: %u fps, %lu points/frame, %.1f%% valid\n", frame.frame_index, frames, points / frames,
             points ? 100.0 * (double)valid / (double)points : 0.0);
      second += 1.0;
      frames = 0;
      points = valid = 0;
    }
  }

  free_points_client(client); /* logs the summary and waits for the client's threads */
  free(buffer);
  kill(simulator, SIGTERM);
  waitpid(simulator, NULL, 0);
  return 0;
}
