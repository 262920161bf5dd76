/*
 * A small reader, in plain C, for the frames that nimbar_client_copy_latest_into
 * writes: one Cap'n Proto TamsioFrame message in the standard unpacked stream
 * framing (segment table, then the segments). It reads what these examples
 * need, the frame index and each point's position, radial velocity and drop
 * code, following the layout of the TamsioFrame schema (src/tamsio_proto/
 * tamsio.capnp). Programs that need every field use a Cap'n Proto library and
 * the schema instead.
 */
#ifndef TAMSIO_EXAMPLES_FRAME_READER_H
#define TAMSIO_EXAMPLES_FRAME_READER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum { FR_MAX_SEGMENTS = 64 };

typedef struct FrameMessage {
  const uint8_t* segment[FR_MAX_SEGMENTS];
  uint32_t words[FR_MAX_SEGMENTS];
  uint32_t segments;
  uint32_t frame_index;
  /* The points: a list of structs. */
  uint32_t point_count;
  uint32_t point_segment, point_word, point_stride_words;
} FrameMessage;

typedef struct FramePoint {
  float x, y, z, radial_vel;
  uint16_t drop_code; /* 1 = valid */
} FramePoint;

static uint64_t fr_word(const FrameMessage* m, uint32_t seg, uint32_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | m->segment[seg][8u * at + (uint32_t)i];
  return v;
}

/* Follows the pointer at word `at` of segment `seg` (through far pointers) to
 * the object it points to: its segment, first word and describing pointer.
 * 0 for a null or malformed pointer. */
static int fr_follow(const FrameMessage* m, uint32_t seg, uint32_t at, uint32_t* out_seg, uint32_t* out_at,
                     uint64_t* tag) {
  if (seg >= m->segments || at >= m->words[seg]) return 0;
  const uint64_t p = fr_word(m, seg, at);
  if (p == 0) return 0;
  if ((p & 3u) == 2u) { /* far pointer: a landing pad in another segment */
    const uint32_t pad_seg = (uint32_t)(p >> 32), pad = (uint32_t)(p >> 3) & 0x1FFFFFFFu;
    if (pad_seg >= m->segments || pad >= m->words[pad_seg]) return 0;
    if ((p & 4u) == 0) return fr_follow(m, pad_seg, pad, out_seg, out_at, tag);
    if (pad + 1 >= m->words[pad_seg]) return 0; /* double far: a far pointer to the content, then a tag */
    const uint64_t far = fr_word(m, pad_seg, pad);
    *out_seg = (uint32_t)(far >> 32);
    *out_at = (uint32_t)(far >> 3) & 0x1FFFFFFFu;
    *tag = fr_word(m, pad_seg, pad + 1);
    return *out_seg < m->segments && *out_at < m->words[*out_seg];
  }
  const int32_t offset = (int32_t)(uint32_t)p >> 2;
  const int64_t target = (int64_t)at + 1 + offset;
  if (target < 0 || target >= (int64_t)m->words[seg]) return 0;
  *out_seg = seg;
  *out_at = (uint32_t)target;
  *tag = p;
  return 1;
}

/* Opens the message in the first `length` bytes of `bytes`; 0 when it is not a
 * readable TamsioFrame message. */
static int frame_message_open(FrameMessage* m, const uint8_t* bytes, size_t length) {
  memset(m, 0, sizeof *m);
  if (length < 8) return 0;
  const uint32_t count_minus_one =
      (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
  if (count_minus_one >= FR_MAX_SEGMENTS) return 0;
  const uint32_t segments = count_minus_one + 1u;
  if (length < 4u * (segments + 1u)) return 0;
  size_t offset = 8u * (((size_t)segments + 2u) / 2u);
  for (uint32_t s = 0; s < segments; ++s) {
    const uint8_t* w = bytes + 4 + 4 * s;
    m->words[s] = (uint32_t)w[0] | ((uint32_t)w[1] << 8) | ((uint32_t)w[2] << 16) | ((uint32_t)w[3] << 24);
    m->segment[s] = bytes + offset;
    offset += 8u * (size_t)m->words[s];
    if (offset > length) return 0;
  }
  m->segments = segments;

  uint32_t seg, at;
  uint64_t tag;
  if (!fr_follow(m, 0, 0, &seg, &at, &tag) || (tag & 3u) != 0) return 0; /* root: a struct */
  const uint32_t data_words = (uint32_t)(tag >> 32) & 0xFFFFu, pointers = (uint32_t)(tag >> 48);
  if (pointers < 3) return 0;
  const uint32_t first_pointer = at + data_words;

  uint32_t hseg, hat;
  uint64_t htag;
  if (fr_follow(m, seg, first_pointer, &hseg, &hat, &htag) && (htag & 3u) == 0 &&
      ((htag >> 32) & 0xFFFFu) >= 1) {
    const uint64_t header_word0 = fr_word(m, hseg, hat);
    m->frame_index = (uint32_t)(header_word0 >> 32); /* frameIndex: byte 4 */
  }

  uint32_t lseg, lat;
  uint64_t ltag;
  if (!fr_follow(m, seg, first_pointer + 2, &lseg, &lat, &ltag)) return 1; /* no points */
  if ((ltag & 3u) != 1u || ((ltag >> 32) & 7u) != 7u) return 0;          /* a list of structs */
  const uint64_t element_tag = fr_word(m, lseg, lat);
  m->point_count = (uint32_t)(element_tag >> 2) & 0x3FFFFFFFu;
  m->point_stride_words = ((uint32_t)(element_tag >> 32) & 0xFFFFu) + (uint32_t)(element_tag >> 48);
  m->point_segment = lseg;
  m->point_word = lat + 1;
  if (((uint32_t)(element_tag >> 32) & 0xFFFFu) < 6 ||
      (uint64_t)m->point_word + (uint64_t)m->point_count * m->point_stride_words > m->words[lseg]) {
    return 0;
  }
  return 1;
}

/* Point `i` (below point_count) of an opened message. */
static FramePoint frame_message_point(const FrameMessage* m, uint32_t i) {
  const uint8_t* p = m->segment[m->point_segment] + 8u * (m->point_word + i * m->point_stride_words);
  FramePoint out;
  memcpy(&out.x, p + 8, 4); /* little-endian hosts */
  memcpy(&out.y, p + 12, 4);
  memcpy(&out.z, p + 16, 4);
  memcpy(&out.radial_vel, p + 20, 4);
  out.drop_code = (uint16_t)(p[40] | (p[41] << 8));
  return out;
}

#endif /* TAMSIO_EXAMPLES_FRAME_READER_H */
