/*
 * A point-stream client from C on the simulated sensor's point-group stream:
 * starts `nimbar-sim --point-groups` (from PATH) on loopback, prints frames
 * per second, points per frame and the valid share for a few seconds, then
 * frees the client and ends the simulator.
 *
 *   cc -std=c11 c_points_client.c -ltamsio_api -o c_points_client && ./c_points_client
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
  /* Joined on loopback, where the simulator sends; invalid points are kept in
   * the frames, and the single point noise filter marks isolated returns. */
  PointsClientHandle client =
      new_multicast_points_client_c("239.255.42.1:5678", "239.255.42.1", "127.0.0.1", false, false);
  if (client.client == NULL) {
    fprintf(stderr, "cannot create the client\n");
    return 1;
  }

  char* argv[] = {"nimbar-sim", "--point-groups", "--scene", "room", "--group", "239.255.42.1", "--port", "5678",
                  "--seconds", "6", NULL};
  pid_t simulator = -1;
  if (posix_spawnp(&simulator, "nimbar-sim", NULL, NULL, argv, environ) != 0) {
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
