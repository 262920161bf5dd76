// Capture files as `tamsio-pcap replay` reads them: opened, then read record by
// record to the end or the first damage, each payload passed through a looped
// replay's rewriting twice (as the first pass, then as the second). Reading
// always ends (every record read moves the file on), a payload lies within its
// record, and every error is one UTF-8 line.
#include <vector>

#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/memory_file.hpp"
#include "tools/pcap_replay.hpp"

namespace {

using namespace tamsio;

void check_capture_error(const Error& error) {
  const std::string text = error.chain();
  FUZZ_CHECK(is_valid_utf8(text), "a capture error that is not UTF-8");
  FUZZ_CHECK(text.find('\n') == std::string::npos, "a capture error of more than one line");
}

void read_capture(std::span<const uint8_t> bytes) {
  auto reader = tools::pcap::CaptureReader::open(fuzz::memory_file_with(bytes), std::nullopt);
  if (!reader) return check_capture_error(reader.error());
  tools::pcap::LoopContinuation continuation;
  tools::pcap::PassClock clock;
  std::vector<std::vector<uint8_t>> payloads;
  tools::pcap::ReplayRecord record;
  // A record takes at least 16 bytes of the file, and a pcapng block 12.
  for (size_t reads = 0;; ++reads) {
    FUZZ_CHECK(reads <= bytes.size() / 12 + 1, "more records than the file holds");
    auto got = (*reader)->next(record);
    if (!got) return check_capture_error(got.error());
    if (!*got) break;
    FUZZ_CHECK(record.payload.size() <= 65535 - 8 && record.payload.size() < bytes.size(),
               "a payload larger than its record");
    FUZZ_CHECK(record.time_ns >= 0, "a capture time before 1970");
    FUZZ_CHECK(clock.offset(record.time_ns) >= 0, "a pass that runs backwards");
    payloads.emplace_back(record.payload.begin(), record.payload.end());
    continuation.apply(payloads.back());
  }
  continuation.end_pass(clock.end_pass());
  for (auto& p : payloads) {
    const size_t size = p.size();
    continuation.apply(p);
    FUZZ_CHECK(p.size() == size, "a rewritten datagram that changed size");
  }
}

}  // namespace

TAMSIO_FUZZ_TARGET(pcap_replay, read_capture)
