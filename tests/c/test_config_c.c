/* The configuration functions of the public header, called from strict C11:
 * every function with a NULL handle and NULL or non-UTF-8 arguments (nothing
 * may crash, also under AddressSanitizer), then loading from a file. */
#define _POSIX_C_SOURCE 200809L
#include "tamsio_api.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

static void call_every_setter(NimbarConfigHandle* config, const char* text, const uint8_t* bytes,
                              size_t length) {
  nimbar_config_set_bind_addr(config, text);
  nimbar_config_set_group_addr(config, text);
  nimbar_config_set_interface_addr(config, text);
  nimbar_config_set_source_addr(config, text);
  nimbar_config_set_use_msg_timestamp(config, true);
  nimbar_config_set_batch_size(config, 64);
  nimbar_config_set_recv_buffer_size(config, 8192);
  nimbar_config_set_receiver_channel_capacity(config, 4);
  nimbar_config_set_peaks_per_frame(config, 1024);
  nimbar_config_set_pfa(config, 1e-4f);
  nimbar_config_set_real_only_channels(config, bytes, length);
  nimbar_config_set_vel_corr_file(config, text);
  nimbar_config_set_vel_corr_factor(config, 0.5f);
  nimbar_config_set_refl_scale_file(config, text);
  nimbar_config_set_bandwidth_hz(config, 1e9f);
  nimbar_config_set_elevation_fov_deg(config, 30.0f);
  nimbar_config_set_force_positive_range(config, true);
  nimbar_config_set_discard_first_n_peaks(config, 3);
  nimbar_config_set_keep_invalid_points(config, true);
  nimbar_config_set_range_min(config, 0.5f);
  nimbar_config_set_range_max(config, 100.0f);
  nimbar_config_set_doppler_min(config, -10.0f);
  nimbar_config_set_doppler_max(config, 10.0f);
  nimbar_config_set_azimuth_deg_min(config, -30.0f);
  nimbar_config_set_azimuth_deg_max(config, 30.0f);
  nimbar_config_set_elevation_deg_min(config, -10.0f);
  nimbar_config_set_elevation_deg_max(config, 10.0f);
  nimbar_config_set_spatial_range_threshold(config, 0.5f);
  nimbar_config_set_spatial_doppler_threshold(config, 0.5f);
  nimbar_config_set_spatial_min_neighbors(config, 3);
  nimbar_config_set_interp_range_threshold(config, 2.0f);
  nimbar_config_set_interp_doppler_threshold(config, 0.5f);
  nimbar_config_set_missing_elevations(config, bytes, length);
  nimbar_config_set_mirror_peaks(config, true);
  nimbar_config_set_mirror_group_addr(config, text);
  nimbar_config_set_mirror_bind_addr(config, text);
  nimbar_config_set_eval_mode(config, true);
  nimbar_config_set_report_dir(config, text);
}

int main(void) {
  const uint8_t bytes[] = {2, 4, 9, 6};
  char path[] = "/tmp/tamsio_config_c_XXXXXX";
  const char json[] = "{\"dsp\": {\"pfa\": 0.0001}, \"mirror\": {\"enabled\": true}}\n";
  NimbarConfigHandle* config;
  NimbarConfigHandle* loaded;
  FILE* f;
  int fd;

  /* With logging on, so that the failure and warning lines are formatted too. */
  tamsio_log_init_c();

  /* A NULL handle: every function does nothing. */
  call_every_setter(NULL, "127.0.0.1:1", bytes, sizeof bytes);
  call_every_setter(NULL, NULL, NULL, 0);
  nimbar_config_free(NULL);

  /* NULL and non-UTF-8 strings and NULL byte lists on a real handle. */
  config = nimbar_config_new();
  CHECK(config != NULL);
  call_every_setter(config, NULL, NULL, 5);
  call_every_setter(config, "caf\xe9", bytes, 0);
  call_every_setter(config, "127.0.0.1:5000", bytes, sizeof bytes);
  nimbar_config_free(config);

  /* Loading: NULL, invalid UTF-8, a missing file, an endless one, then a real one. */
  CHECK(nimbar_config_from_json(NULL) == NULL);
  CHECK(nimbar_config_from_json("bad\xff.json") == NULL);
  CHECK(nimbar_config_from_json("/nonexistent/tamsio/config.json") == NULL);
  /* An endless file fails at the size limit instead of exhausting memory. */
  CHECK(nimbar_config_from_json("/dev/zero") == NULL);

  fd = mkstemp(path);
  CHECK(fd >= 0);
  f = fdopen(fd, "w");
  CHECK(f != NULL);
  fputs(json, f);
  fclose(f);
  loaded = nimbar_config_from_json(path);
  CHECK(loaded != NULL);
  nimbar_config_set_batch_size(loaded, 16);

  /* Writing it back: the file loads again; what is ignored or fails says why. */
  CHECK(nimbar_config_to_json(loaded, path));
  nimbar_config_free(loaded);
  loaded = nimbar_config_from_json(path);
  CHECK(loaded != NULL);
  nimbar_config_free(loaded);
  remove(path);
  CHECK(!nimbar_config_to_json(NULL, path));
  CHECK(strcmp(tamsio_last_error(), "nimbar_config_to_json: null config") == 0);
  config = nimbar_config_new();
  CHECK(!nimbar_config_to_json(config, NULL));
  CHECK(!nimbar_config_to_json(config, "/nonexistent/tamsio/config.json"));
  CHECK(strncmp(tamsio_last_error(),
                "nimbar_config_to_json: Failed to write config file: /nonexistent/tamsio/config.json: ", 85) == 0);
  nimbar_config_set_range_max(config, INFINITY);
  CHECK(!nimbar_config_to_json(config, path));
  CHECK(strstr(tamsio_last_error(), "`bounds.range_max` is inf, which JSON cannot hold") != NULL);
  nimbar_config_set_group_addr(config, "caf\xe9");
  CHECK(strcmp(tamsio_last_error(), "nimbar_config_set_group_addr: string with invalid UTF-8 ignored") == 0);
  nimbar_config_set_pfa(NULL, 1e-4f);
  CHECK(strcmp(tamsio_last_error(), "nimbar_config_set_pfa: null config ignored") == 0);
  nimbar_config_free(config);

  if (failures) return EXIT_FAILURE;
  printf("ok\n");
  return EXIT_SUCCESS;
}
