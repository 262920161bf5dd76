// Word-level access to framed Cap'n Proto messages, independent of the library:
// reading encoded bytes at their documented positions, and crafting messages
// the library's builder would never write.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace rawmsg {

inline uint64_t struct_ptr(int32_t offset, uint16_t data_words, uint16_t ptr_words) {
  return uint64_t(uint32_t(offset) << 2) | (uint64_t(data_words) << 32) | (uint64_t(ptr_words) << 48);
}
// elem_size 7 = inline composite (count is then the word count after the tag).
inline uint64_t list_ptr(int32_t offset, uint8_t elem_size, uint32_t count) {
  return 1 | uint64_t(uint32_t(offset) << 2) | (uint64_t(elem_size) << 32) | (uint64_t(count) << 35);
}
inline uint64_t far_ptr(uint32_t segment, uint32_t word) { return 2 | (uint64_t(word) << 3) | (uint64_t(segment) << 32); }

// Frames segments in the standard stream framing.
inline std::vector<uint8_t> frame_segments(const std::vector<std::vector<uint64_t>>& segments) {
  std::vector<uint32_t> table;
  table.push_back(uint32_t(segments.size() - 1));
  for (auto& s : segments) table.push_back(uint32_t(s.size()));
  if (table.size() % 2) table.push_back(0);
  std::vector<uint8_t> out(table.size() * 4);
  std::memcpy(out.data(), table.data(), out.size());
  for (auto& s : segments) {
    const size_t at = out.size();
    out.resize(at + s.size() * 8);
    std::memcpy(out.data() + at, s.data(), s.size() * 8);
  }
  return out;
}

struct Segments {
  std::vector<const uint8_t*> start;
  std::vector<size_t> words;
};

inline Segments split(const std::vector<uint8_t>& msg) {
  uint32_t count;
  std::memcpy(&count, msg.data(), 4);
  count += 1;
  Segments s;
  size_t pos = (count / 2 + 1) * 8;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t words;
    std::memcpy(&words, msg.data() + 4 + 4 * i, 4);
    s.start.push_back(msg.data() + pos);
    s.words.push_back(words);
    pos += size_t(words) * 8;
  }
  if (pos != msg.size()) throw std::runtime_error("framing does not add up");
  return s;
}

// A struct or list located by following pointers inside one segment.
struct Loc {
  const uint8_t* seg;
  size_t word;        // first data word (structs) or first element (lists)
  uint32_t data_words;
  uint32_t ptr_words;
  uint32_t count;     // lists only
  const uint8_t* data() const { return seg + word * 8; }
  size_t pointer_word(size_t k) const { return word + data_words + k; }
};

inline uint64_t word_at(const uint8_t* seg, size_t w) {
  uint64_t v;
  std::memcpy(&v, seg + w * 8, 8);
  return v;
}

inline int32_t ptr_offset(uint64_t p) { return int32_t(uint32_t(p)) >> 2; }

inline Loc follow_struct(const uint8_t* seg, size_t ptr_word) {
  const uint64_t p = word_at(seg, ptr_word);
  if ((p & 3) != 0) throw std::runtime_error("not a struct pointer");
  return Loc{seg, size_t(ptr_word + 1 + ptr_offset(p)), uint32_t((p >> 32) & 0xFFFF), uint32_t(p >> 48), 0};
}

inline Loc follow_composite_list(const uint8_t* seg, size_t ptr_word) {
  const uint64_t p = word_at(seg, ptr_word);
  if ((p & 3) != 1 || ((p >> 32) & 7) != 7) throw std::runtime_error("not an inline composite list");
  const size_t tag_word = ptr_word + 1 + ptr_offset(p);
  const uint64_t tag = word_at(seg, tag_word);
  return Loc{seg, tag_word + 1, uint32_t((tag >> 32) & 0xFFFF), uint32_t(tag >> 48), uint32_t(uint32_t(tag) >> 2)};
}

template <class T>
T read_at(const uint8_t* p, size_t byte) {
  T v;
  std::memcpy(&v, p + byte, sizeof(T));
  return v;
}

}  // namespace rawmsg
