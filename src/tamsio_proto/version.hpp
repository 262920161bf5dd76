// Version descriptors carried in every frame header: the message protocol, this
// software's interface, and the sensor's firmware and HDL. A version prints in
// a short form ("0.7.1-dev") and a labelled form ("Proto (0.2.2)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsio {

enum class VersionKind : uint8_t { Unknown = 0, Proto = 1, API = 2, Firmware = 3, HDL = 4 };

enum class VersionStage : uint8_t {
  None = 0,
  Dev = 1,
  Alpha = 2,
  Beta = 3,
  Rc = 4,
  Release = 5,
  Deprecated = 6,
  Legacy = 7,
};

// "Unknown", "Proto", "API", "Firmware", "HDL"; "Unknown" for any other value.
std::string_view version_kind_name(VersionKind kind);
// "-dev", "-alpha", "-beta", "-rc", "-deprecated", "-legacy"; empty for None,
// Release and any other value.
std::string_view version_stage_suffix(VersionStage stage);

struct Version {
  VersionKind kind = VersionKind::Unknown;
  VersionStage stage = VersionStage::None;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;

  // "{major}.{minor}.{patch}{suffix}", as 0.7.1-dev.
  std::string short_text() const;
  // "{kind} ({short})", as Proto (0.2.2).
  std::string labelled_text() const;

  // The wire byte: kind in the high four bits, stage in the low four.
  uint8_t kind_stage() const {
    return static_cast<uint8_t>((static_cast<unsigned>(kind) << 4) | (static_cast<unsigned>(stage) & 0x0F));
  }
  // Splits a wire byte b: stage 0 when bit 3 is set, else the low four bits;
  // kind 0 when b >= 80, else b / 16. The result is always in range.
  static Version from_wire(uint8_t kind_stage, uint8_t major, uint8_t minor, uint8_t patch);

  bool operator==(const Version&) const = default;
};

// Version of the message protocol spoken by every producer (0.2.2).
inline constexpr Version kCurrentProtoVersion{VersionKind::Proto, VersionStage::Release, 0, 2, 2};
// Short form of this software's interface version, and so of the kit's: the
// build (CMakeLists.txt) and the Python package metadata (pyproject.toml) read
// it from this line too. "{major}.{minor}.{patch}" with no suffix (stage
// Release) or with -dev, -alpha, -beta or -rc, the stages a Python package
// version can express; any other text does not compile.
inline constexpr std::string_view kInterfaceVersionText = "0.7.1-dev";

namespace detail {
// The version of `kind` whose short form is `text`, as kInterfaceVersionText allows it.
consteval Version parse_short_version(VersionKind kind, std::string_view text) {
  Version v{kind, VersionStage::Release, 0, 0, 0};
  uint8_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t at = 0;
  for (size_t part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') throw "a version needs three numbers separated by dots";
      ++at;
    }
    unsigned value = 0;
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) value = value * 10 + (text[at++] - '0');
    if (at == start || value > 255) throw "each version number is 0 to 255";
    *parts[part] = static_cast<uint8_t>(value);
  }
  const std::string_view suffix = text.substr(at);
  if (suffix == "-dev") v.stage = VersionStage::Dev;
  else if (suffix == "-alpha") v.stage = VersionStage::Alpha;
  else if (suffix == "-beta") v.stage = VersionStage::Beta;
  else if (suffix == "-rc") v.stage = VersionStage::Rc;
  else if (!suffix.empty()) throw "the version's suffix is -dev, -alpha, -beta, -rc or none";
  return v;
}
}  // namespace detail

// Version of this software's interface (0.7.1-dev: kind API, stage Dev).
inline constexpr Version kInterfaceVersion = detail::parse_short_version(VersionKind::API, kInterfaceVersionText);

// The Python package form (PEP 440) of a version's short text: 0.7.1-dev is
// 0.7.1.dev0, -alpha a0, -beta b0, -rc rc0; None and Release add nothing.
// Deprecated and Legacy, which that form lacks, become a local label (+legacy).
// The package metadata writes kInterfaceVersionText in this form.
std::string package_version_text(const Version& v);

// A received protocol version is compatible when its major is 0 and its minor
// is 2; patch, kind and stage are not compared.
constexpr bool is_compatible_proto_version(const Version& v) {
  return v.major == kCurrentProtoVersion.major && v.minor == kCurrentProtoVersion.minor;
}

}  // namespace tamsio
