/* Recording and playback through the C interface, compiled as C11 against the
 * public header alone. Frames are written by hand as minimal Cap'n Proto
 * TamsioFrame messages (a header with a message type, a frame index and a
 * timestamp), recorded, played back and read with the examples' frame reader.
 * Files go to a fresh directory under /tmp, removed at the end. */
#define _POSIX_C_SOURCE 200809L
#include "tamsio_api.h"

#include "../../examples/frame_reader.h"

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

enum { MESSAGE_BYTES = 8 + 8 * 13 };

static void put_u64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = (uint8_t)(v >> (8 * i));
}

/* Segment table, then one segment: the root pointer, TamsioFrame (3 pointers:
 * header, config, points), FrameHeader (2 data words, 5 pointers), Timestamp
 * (2 data words). Absent parts read as zero or empty. */
static void make_frame(uint8_t out[MESSAGE_BYTES], uint32_t frame_index, int64_t seconds) {
  memset(out, 0, MESSAGE_BYTES);
  out[4] = 13; /* one segment of 13 words */
  uint8_t* seg = out + 8;
  put_u64(seg + 0 * 8, ((uint64_t)3 << 48) | 0);                            /* root: struct at word 1 */
  put_u64(seg + 1 * 8, ((uint64_t)5 << 48) | ((uint64_t)2 << 32) | (2u << 2)); /* header: at word 4 */
  /* words 2 and 3: config and points absent */
  put_u64(seg + 4 * 8, (uint64_t)2 | ((uint64_t)frame_index << 32));         /* messageType 2, frameIndex */
  put_u64(seg + 6 * 8, ((uint64_t)2 << 32) | (4u << 2));                     /* timestamp: at word 11 */
  put_u64(seg + 11 * 8, (uint64_t)seconds);
  put_u64(seg + 12 * 8, 7); /* nanoseconds */
}

static int count_files(const char* dir) {
  DIR* d = opendir(dir);
  int n = 0;
  if (!d) return -1;
  for (struct dirent* e = readdir(d); e; e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

static void remove_dir(const char* dir) {
  DIR* d = opendir(dir);
  char path[4200];
  if (!d) return;
  for (struct dirent* e = readdir(d); e; e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    unlink(path);
  }
  closedir(d);
  rmdir(dir);
}

static void null_handles_are_harmless(void) {
  uint8_t byte = 0;
  uint64_t out = 5;
  CHECK(tamsio_recorder_create(NULL, false, 0, 0, 0, 0, 0, 0, 4) == NULL);
  CHECK(strcmp(tamsio_last_error(), "tamsio_recorder_create: null output path") == 0);
  CHECK(tamsio_recorder_record_frame(NULL, &byte, 1) == -2);
  CHECK(strcmp(tamsio_last_error(), "tamsio_recorder_record_frame: null recorder") == 0);
  CHECK(tamsio_recorder_finalize(NULL) == -1);
  CHECK(tamsio_recorder_frames_recorded(NULL) == -1);
  CHECK(tamsio_recorder_split_count(NULL) == -1);
  CHECK(tamsio_recorder_file_path(NULL, 0) == NULL);
  CHECK(!tamsio_playback_open_file(NULL, "x.tmso"));
  CHECK(tamsio_playback_next_frame(NULL) == -2);
  CHECK(tamsio_playback_current_frame(NULL, &byte, 1) == -1);
  CHECK(tamsio_playback_current_frame_index(NULL, &out) == 0);
  CHECK(tamsio_playback_current_frame_timestamp(NULL, &out) == 0);
  CHECK(out == 5);
  CHECK(!tamsio_playback_is_file_open(NULL));
  CHECK(!tamsio_playback_reset(NULL));
  CHECK(strcmp(tamsio_last_error(), "tamsio_playback_reset: null playback") == 0);
  tamsio_playback_free(NULL);
}

static void record_and_play_back(const char* dir) {
  char base[4200], file[4200];
  uint8_t message[MESSAGE_BYTES];
  snprintf(base, sizeof base, "%s/rec.tmso", dir);
  CHECK(tamsio_recorder_create(base, false, 0, 0, 0, 0, 0, 0, 0) == NULL); /* buffer of 0 MB */
  CHECK(strncmp(tamsio_last_error(), "tamsio_recorder_create: ", 24) == 0 && strlen(tamsio_last_error()) > 24);
  CHECK(count_files(dir) == 0);

  /* Two frames per file, five frames in total. */
  TamsioRecorder* recorder = tamsio_recorder_create(base, false, 2, 0, 0, 5, 0, 0, 4);
  CHECK(recorder != NULL);
  if (recorder == NULL) return;
  const int32_t expected[6] = {0, 0, 1, 0, 2, 2};
  for (uint32_t i = 0; i < 6; ++i) {
    make_frame(message, 100 + i, 1700000000 + (int64_t)i);
    CHECK(tamsio_recorder_record_frame(recorder, message, sizeof message) == expected[i]);
  }
  CHECK(tamsio_recorder_record_frame(recorder, NULL, 0) == -2);
  CHECK(tamsio_recorder_record_frame(recorder, message, 0) == -1);
  CHECK(tamsio_recorder_frames_recorded(recorder) == 5);
  CHECK(tamsio_recorder_split_count(recorder) == 3);
  /* The files in the order they were written, named from the base and the file index. */
  for (uint64_t f = 0; f < 3; ++f) {
    char named[4200];
    snprintf(named, sizeof named, "%s/rec.%03u.tmso", dir, (unsigned)f);
    const char* path = tamsio_recorder_file_path(recorder, f);
    CHECK(path != NULL && strcmp(path, named) == 0);
  }
  CHECK(tamsio_recorder_file_path(recorder, 3) == NULL);
  CHECK(tamsio_recorder_finalize(recorder) == 1);
  CHECK(count_files(dir) == 3);

  TamsioPlayback* playback = tamsio_playback_create(true);
  CHECK(tamsio_playback_next_frame(playback) == -1); /* no file yet */
  uint8_t buffer[4096];
  uint32_t next_index = 100;
  for (int f = 0; f < 3; ++f) {
    snprintf(file, sizeof file, "%s/rec.%03d.tmso", dir, f);
    CHECK(tamsio_playback_open_file(playback, file));
    int32_t code;
    while ((code = tamsio_playback_next_frame(playback)) == 1) {
      uint64_t timestamp = 0;
      CHECK(tamsio_playback_current_frame_timestamp(playback, &timestamp) == 1);
      CHECK(timestamp == (uint64_t)(1700000000 + (next_index - 100)) * 1000000000u + 7u);
      const int32_t n = tamsio_playback_current_frame(playback, buffer, sizeof buffer);
      FrameMessage m;
      CHECK(n > 0 && frame_message_open(&m, buffer, (size_t)n));
      CHECK(m.frame_index == next_index);
      CHECK(m.point_count == 0);
      (void)frame_message_point; /* these frames carry no points */
      ++next_index;
    }
    CHECK(code == 0);
    CHECK(tamsio_playback_next_frame(playback) == 0);
  }
  CHECK(next_index == 105);
  uint64_t count = 9;
  CHECK(tamsio_playback_reset(playback));
  CHECK(tamsio_playback_current_frame_index(playback, &count) == 1 && count == 0);
  CHECK(tamsio_playback_current_frame(playback, buffer, 0) == 0);
  tamsio_playback_free(playback);
}

/* A decodable message whose messageType is not TamsioFrame (1 PointGroup,
 * 3 Heartbeat, 0 Unknown) is refused and nothing is written: playback would
 * only skip it. */
static void only_frames_are_recorded(const char* dir) {
  char base[4200];
  uint8_t message[MESSAGE_BYTES];
  snprintf(base, sizeof base, "%s/types.tmso", dir);
  TamsioRecorder* recorder = tamsio_recorder_create(base, false, 0, 0, 0, 0, 0, 0, 4);
  CHECK(recorder != NULL);
  if (recorder == NULL) return;
  const uint8_t types[3] = {1, 3, 0};
  for (int i = 0; i < 3; ++i) {
    make_frame(message, 7, 1700000000);
    message[8 + 4 * 8] = types[i];
    CHECK(tamsio_recorder_record_frame(recorder, message, sizeof message) == -1);
    char expected[120];
    snprintf(expected, sizeof expected,
             "tamsio_recorder_record_frame: Cannot record frame 7: message type %u is not a frame (TamsioFrame)",
             (unsigned)types[i]);
    CHECK(strcmp(tamsio_last_error(), expected) == 0);
  }
  CHECK(tamsio_recorder_frames_recorded(recorder) == 0);
  make_frame(message, 8, 1700000000);
  CHECK(tamsio_recorder_record_frame(recorder, message, sizeof message) == 0);
  CHECK(tamsio_recorder_frames_recorded(recorder) == 1);
  CHECK(tamsio_recorder_finalize(recorder) == 1);

  TamsioPlayback* playback = tamsio_playback_create(false);
  CHECK(tamsio_playback_open_file(playback, base));
  CHECK(tamsio_playback_next_frame(playback) == 1);
  CHECK(tamsio_playback_next_frame(playback) == 0);
  tamsio_playback_free(playback);
  remove(base);
}

/* The record index of a recorded file of three frames of one size (records
 * of 26 header bytes and `size` payload bytes from byte 36), whole, with its
 * last payload cut short, with only part of its last record header (both cut
 * tails: the complete frames, then 0), and with a record length of 0xFFFFFFFF
 * (damage: refused, -1 where it lies). */
static void record_index(const char* dir) {
  char path[4200];
  uint8_t message[MESSAGE_BYTES];
  TamsioRecordInfo info;
  uint64_t end = 0;
  snprintf(path, sizeof path, "%s/index.tmso", dir);
  TamsioRecorder* recorder = tamsio_recorder_create(path, false, 0, 0, 0, 0, 0, 0, 4);
  CHECK(recorder != NULL);
  if (recorder == NULL) return;
  for (uint32_t i = 0; i < 3; ++i) {
    make_frame(message, 200 + i, 1700000100 + (int64_t)i);
    CHECK(tamsio_recorder_record_frame(recorder, message, sizeof message) == 0);
  }
  CHECK(tamsio_recorder_finalize(recorder) == 1);

  CHECK(tamsio_playback_record_count(NULL) == -1);
  CHECK(tamsio_playback_file_end(NULL, &end) == -1);
  TamsioPlayback* playback = tamsio_playback_create(false);
  CHECK(tamsio_playback_record_count(playback) == -1);
  CHECK(strcmp(tamsio_last_error(), "tamsio_playback_record_count: No file is open") == 0);
  CHECK(tamsio_playback_record_info(playback, 0, &info) == -1);

  CHECK(tamsio_playback_open_file(playback, path));
  CHECK(tamsio_playback_next_frame(playback) == 1);
  CHECK(tamsio_playback_record_count(playback) == 3);
  CHECK(tamsio_playback_record_info(playback, 0, &info) == 1);
  const uint64_t size = info.data_size, record = 26 + size;
  CHECK(size >= MESSAGE_BYTES);
  CHECK(tamsio_playback_file_end(playback, &end) == TAMSIO_FILE_END_COMPLETE && end == 36 + 3 * record);
  for (uint32_t i = 0; i < 3; ++i) {
    CHECK(tamsio_playback_record_info(playback, i, &info) == 1);
    CHECK(info.offset == 36 + record * i && info.data_size == size);
    CHECK(info.frame_index_log == i && info.message_type == 2);
    CHECK(info.timestamp_seconds == 1700000100 + (int64_t)i && info.timestamp_nanoseconds == 7);
  }
  CHECK(tamsio_playback_record_info(playback, 3, &info) == 0);
  CHECK(tamsio_playback_record_info(playback, 0, NULL) == -1);
  uint64_t count = 0;
  CHECK(tamsio_playback_next_frame(playback) == 1); /* the index left playback where it stood */
  CHECK(tamsio_playback_current_frame_index(playback, &count) == 1 && count == 2);

  /* The last payload cut short by 50 bytes: a cut tail, where playback ends
   * as it does at the end of the file (after one warning logged). */
  CHECK(truncate(path, (off_t)(36 + 3 * record - 50)) == 0);
  CHECK(tamsio_playback_open_file(playback, path));
  CHECK(tamsio_playback_record_count(playback) == 2);
  CHECK(tamsio_playback_frame_count(playback) == 2);
  CHECK(tamsio_playback_file_end(playback, &end) == TAMSIO_FILE_END_PAYLOAD_CUT && end == 36 + 2 * record);
  CHECK(tamsio_playback_next_frame(playback) == 1 && tamsio_playback_next_frame(playback) == 1);
  CHECK(tamsio_playback_next_frame(playback) == 0);
  CHECK(tamsio_playback_next_frame(playback) == 0);

  /* Part of the last record header: a cut tail too, the normal end for playback. */
  CHECK(truncate(path, (off_t)(36 + 2 * record + 10)) == 0);
  CHECK(tamsio_playback_open_file(playback, path));
  CHECK(tamsio_playback_file_end(playback, NULL) == TAMSIO_FILE_END_RECORD_HEADER_CUT);
  CHECK(tamsio_playback_record_count(playback) == 2);
  CHECK(tamsio_playback_next_frame(playback) == 1 && tamsio_playback_next_frame(playback) == 1);
  CHECK(tamsio_playback_next_frame(playback) == 0);

  /* A length of 0xFFFFFFFF in the first record: damage (above the record
   * limit, whatever the file holds), which frame_count and open_files refuse. */
  {
    FILE* f = fopen(path, "r+b");
    const uint8_t all_ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    CHECK(f != NULL && fseek(f, 36 + 20, SEEK_SET) == 0 && fwrite(all_ones, 1, 4, f) == 4 && fclose(f) == 0);
  }
  const char* damaged[1] = {path};
  CHECK(!tamsio_playback_open_files(playback, damaged, 1));
  CHECK(strstr(tamsio_last_error(), "frame record 0 at byte 36: Record length of 4294967295 bytes is above") != NULL);
  CHECK(tamsio_playback_open_file(playback, path));
  CHECK(tamsio_playback_file_end(playback, NULL) == TAMSIO_FILE_END_RECORD_TOO_LONG);
  CHECK(tamsio_playback_frame_count(playback) == -1);
  CHECK(tamsio_playback_next_frame(playback) == -1);
  CHECK(strstr(tamsio_last_error(), "above the limit") != NULL);
  CHECK(tamsio_playback_next_frame(playback) == 0);
  tamsio_playback_free(playback);
}

/* A recording split into files of three frames read as one sequence: frame i
 * by index (also from the end) is the i-th frame sequential reading gives,
 * seeking moves sequential reading, a cut last file ends at its last complete
 * frame, and a cut file before the last one fails the open naming it. */
static void random_access_over_split_files(const char* dir) {
  enum { FRAMES = 7, CAPACITY = 1024 };
  char base[4200], paths[3][4200];
  const char* list[3] = {paths[0], paths[1], paths[2]};
  uint8_t message[MESSAGE_BYTES];
  static uint8_t sequential[FRAMES][CAPACITY];
  int32_t lengths[FRAMES];
  uint8_t buffer[CAPACITY];
  snprintf(base, sizeof base, "%s/split.tmso", dir);
  TamsioRecorder* recorder = tamsio_recorder_create(base, false, 3, 0, 0, 0, 0, 0, 4);
  CHECK(recorder != NULL);
  if (recorder == NULL) return;
  for (uint32_t i = 0; i < FRAMES; ++i) {
    make_frame(message, 300 + i, 1700000200 + (int64_t)i);
    tamsio_recorder_record_frame(recorder, message, sizeof message);
  }
  for (int f = 0; f < 3; ++f) snprintf(paths[f], sizeof paths[f], "%s", tamsio_recorder_file_path(recorder, (uint64_t)f));
  CHECK(tamsio_recorder_finalize(recorder) == 1);

  CHECK(tamsio_playback_frame_count(NULL) == -1);
  CHECK(tamsio_playback_read_frame(NULL, 0, buffer, sizeof buffer) == -2);
  CHECK(!tamsio_playback_seek(NULL, 0));
  CHECK(!tamsio_playback_open_files(NULL, list, 3));
  TamsioPlayback* playback = tamsio_playback_create(false);
  CHECK(tamsio_playback_read_frame(playback, 0, NULL, 1) == -2);
  CHECK(tamsio_playback_frame_count(playback) == -1);
  CHECK(strcmp(tamsio_last_error(), "tamsio_playback_frame_count: No file is open") == 0);
  CHECK(!tamsio_playback_open_files(playback, NULL, 3));
  CHECK(!tamsio_playback_open_files(playback, list, 0));
  CHECK(strcmp(tamsio_last_error(), "tamsio_playback_open_files: No files given") == 0);

  CHECK(tamsio_playback_open_files(playback, list, 3));
  CHECK(tamsio_playback_frame_count(playback) == FRAMES);
  for (int i = 0; i < FRAMES; ++i) {
    CHECK(tamsio_playback_next_frame(playback) == 1);
    lengths[i] = tamsio_playback_current_frame(playback, sequential[i], CAPACITY);
    CHECK(lengths[i] > 0);
  }
  CHECK(tamsio_playback_next_frame(playback) == 0);

  /* index asked for -> the sequential frame it is, or -1 for none */
  const int64_t cases[][2] = {{0, 0}, {3, 3}, {6, 6}, {-1, 6}, {-7, 0}, {-4, 3}, {7, -1}, {-8, -1}, {INT64_MIN, -1}};
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const int32_t n = tamsio_playback_read_frame(playback, cases[k][0], buffer, sizeof buffer);
    const int64_t want = cases[k][1];
    if (want < 0) {
      CHECK(n == -1);
      CHECK(strstr(tamsio_last_error(), "is outside the 7 frames") != NULL);
      continue;
    }
    CHECK(n == lengths[want] && memcmp(buffer, sequential[want], (size_t)n) == 0);
    int64_t t = 0;
    CHECK(tamsio_playback_frame_timestamp(playback, cases[k][0], &t) == 1);
    CHECK(t == (1700000200 + want) * 1000000000 + 7);
  }
  CHECK(tamsio_playback_read_frame(playback, 0, buffer, 8) == 0); /* too small */
  uint64_t count = 0;
  CHECK(tamsio_playback_next_frame(playback) == 0); /* reading by index left the end where it was */

  CHECK(tamsio_playback_seek(playback, -2));
  CHECK(tamsio_playback_current_frame_index(playback, &count) == 1 && count == 5);
  CHECK(tamsio_playback_next_frame(playback) == 1);
  CHECK(tamsio_playback_current_frame(playback, buffer, sizeof buffer) == lengths[5]);
  CHECK(memcmp(buffer, sequential[5], (size_t)lengths[5]) == 0);
  CHECK(tamsio_playback_seek(playback, FRAMES));
  CHECK(tamsio_playback_next_frame(playback) == 0);
  CHECK(!tamsio_playback_seek(playback, FRAMES + 1));
  CHECK(tamsio_playback_seek(playback, 1));
  CHECK(tamsio_playback_next_frame(playback) == 1);
  CHECK(tamsio_playback_current_frame(playback, buffer, sizeof buffer) == lengths[1]);
  CHECK(memcmp(buffer, sequential[1], (size_t)lengths[1]) == 0);

  /* The last file cut 5 bytes short: its first frame ends the recording. */
  FILE* f = fopen(paths[2], "rb");
  CHECK(f != NULL && fseek(f, 0, SEEK_END) == 0);
  const long last_size = f ? ftell(f) : 0;
  if (f) fclose(f);
  CHECK(truncate(paths[2], (off_t)(last_size - 5)) == 0);
  CHECK(tamsio_playback_open_files(playback, list, 3));
  CHECK(tamsio_playback_frame_count(playback) == FRAMES - 1);
  CHECK(tamsio_playback_seek(playback, -1));
  CHECK(tamsio_playback_next_frame(playback) == 1);
  CHECK(tamsio_playback_current_frame(playback, buffer, sizeof buffer) == lengths[5]);
  CHECK(tamsio_playback_next_frame(playback) == 0);

  /* A cut file that is not the last: the open fails naming it, and the set before stays open. */
  CHECK(truncate(paths[1], (off_t)(last_size - 5)) == 0);
  CHECK(!tamsio_playback_open_files(playback, list, 3));
  char expected[4300];
  snprintf(expected, sizeof expected, "tamsio_playback_open_files: %s: cut short (", paths[1]);
  CHECK(strncmp(tamsio_last_error(), expected, strlen(expected)) == 0);
  CHECK(strstr(tamsio_last_error(), "but it is not the last file of the recording") != NULL);
  CHECK(tamsio_playback_frame_count(playback) == FRAMES - 1);
  tamsio_playback_free(playback);
  for (int k = 0; k < 3; ++k) remove(paths[k]);
}

int main(void) {
  char dir[] = "/tmp/tamsio_rec_c_XXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 1;
  }
  null_handles_are_harmless();
  record_and_play_back(dir);
  only_frames_are_recorded(dir);
  record_index(dir);
  random_access_over_split_files(dir);
  remove_dir(dir);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
