// Configuration JSON through NimbarConfig::parse_json. Errors are UTF-8 text;
// a configuration that parses holds only UTF-8 text in its addresses and paths
// (a NUL byte is kept as given and refused where the text is used: by the
// address parser and when a file is opened), validates without faulting and
// describes itself.
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz/fuzz_target.hpp"
#include "nimbar_client/nimbar_config.hpp"

namespace {

using namespace tamsio;

void check_text(const std::string& text, const char* field) {
  FUZZ_CHECK(is_valid_utf8(text), std::string(field) + " is not UTF-8");
}

void check_text(const std::optional<std::string>& text, const char* field) {
  if (text) check_text(*text, field);
}

void config_json(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = nimbar::NimbarConfig::parse_json(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty(), "an error without a message");
    FUZZ_CHECK(is_valid_utf8(parsed.error().chain()), "an error text that is not UTF-8");
    return;
  }
  const nimbar::NimbarConfig& c = *parsed;
  check_text(c.receiver.multicast.bind_addr, "receiver.bind_addr");
  check_text(c.receiver.multicast.group_addr, "receiver.group_addr");
  check_text(c.receiver.multicast.interface_addr, "receiver.interface_addr");
  check_text(c.dsp.vel_corr_file, "dsp.vel_corr_file");
  check_text(c.dsp.refl_scale_file, "dsp.refl_scale_file");
  check_text(c.mirror.group_addr, "mirror.group_addr");
  check_text(c.mirror.bind_addr, "mirror.bind_addr");
  check_text(c.eval.report_dir, "eval.report_dir");
  check_text(c.sdl.target_addr, "sdl.target_addr");

  if (auto valid = c.validate(); !valid) {
    FUZZ_CHECK(is_valid_utf8(valid.error().chain()), "a validation error that is not UTF-8");
  }
  FUZZ_CHECK(is_valid_utf8(c.to_text()), "a description that is not UTF-8");
}

}  // namespace

TAMSIO_FUZZ_TARGET(config_json, config_json)
