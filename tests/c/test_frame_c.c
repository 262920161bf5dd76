/* The frame helpers of the C header that need no frame message: the exact
 * integer frame time of a decoded header, across the range int64_t nanoseconds
 * hold and past it, and its NULL arguments. */
#include <stdint.h>
#include <string.h>

#include "check.h"
#include "tamsio_api.h"

static TamsioFrameHeader header_at(int64_t seconds, int32_t nanoseconds) {
  TamsioFrameHeader h;
  memset(&h, 0, sizeof h);
  h.timestamp_seconds = seconds;
  h.timestamp_nanoseconds = nanoseconds;
  return h;
}

static void test_timestamp_ns(void) {
  static const struct {
    int64_t seconds;
    int32_t nanoseconds;
    int32_t result;
    int64_t ns;
  } cases[] = {
      {1700000000, 725151467, 1, INT64_C(1700000000725151467)}, /* a double gives ...725151539 */
      {0, 0, 1, 0},
      {-1, 999999999, 1, -1},
      {INT64_C(9223372036), 854775807, 1, INT64_MAX}, /* 2262-04-11, the last that fits */
      {INT64_C(9223372036), 854775808, 0, 0},
      {INT64_C(-9223372037), 145224192, 1, INT64_MIN}, /* 1677-09-21, the first that fits */
      {INT64_C(-9223372037), 145224191, 0, 0},
      {INT64_MAX, 0, 0, 0},
      {INT64_MIN, 0, 0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const TamsioFrameHeader h = header_at(cases[i].seconds, cases[i].nanoseconds);
    int64_t out = 42;
    CHECK(tamsio_frame_timestamp_ns(&h, &out) == cases[i].result);
    CHECK(out == (cases[i].result ? cases[i].ns : 42)); /* nothing stored on failure */
    if (!cases[i].result) {
      CHECK(strcmp(tamsio_last_error(), "tamsio_frame_timestamp_ns: the time does not fit in int64_t") == 0);
    }
  }
  const TamsioFrameHeader h = header_at(1, 2);
  int64_t out = 42;
  CHECK(tamsio_frame_timestamp_ns(NULL, &out) == 0 && out == 42);
  CHECK(strcmp(tamsio_last_error(), "tamsio_frame_timestamp_ns: null header") == 0);
  CHECK(tamsio_frame_timestamp_ns(&h, NULL) == 0);
  CHECK(strcmp(tamsio_last_error(), "tamsio_frame_timestamp_ns: null out") == 0);
}

int main(void) {
  test_timestamp_ns();
  return failures ? 1 : 0;
}
