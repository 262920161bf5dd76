/*
 * Turns version enums into printed names and suffixes, formats a version in short, labelled and
 * Python package forms, and splits a packed wire byte back into kind and stage.
 */
#include "tamsio_proto/version.hpp"

#include <fmt/format.h>

namespace tamsio {

std::string_view version_kind_name(VersionKind kind) {
  switch (kind) {
    case VersionKind::Proto: return "Proto";
    case VersionKind::API: return "API";
    case VersionKind::Firmware: return "Firmware";
    case VersionKind::HDL: return "HDL";
    default: return "Unknown";
  }
}

std::string_view version_stage_suffix(VersionStage stage) {
  switch (stage) {
    case VersionStage::Dev: return "-dev";
    case VersionStage::Alpha: return "-alpha";
    case VersionStage::Beta: return "-beta";
    case VersionStage::Rc: return "-rc";
    case VersionStage::Deprecated: return "-deprecated";
    case VersionStage::Legacy: return "-legacy";
    default: return "";
  }
}

std::string Version::short_text() const {
  return fmt::format("{}.{}.{}{}", major, minor, patch, version_stage_suffix(stage));
}

std::string Version::labelled_text() const {
  return fmt::format("{} ({})", version_kind_name(kind), short_text());
}

std::string package_version_text(const Version& v) {
  std::string_view suffix;
  switch (v.stage) {
    case VersionStage::Dev: suffix = ".dev0"; break;
    case VersionStage::Alpha: suffix = "a0"; break;
    case VersionStage::Beta: suffix = "b0"; break;
    case VersionStage::Rc: suffix = "rc0"; break;
    case VersionStage::Deprecated: suffix = "+deprecated"; break;
    case VersionStage::Legacy: suffix = "+legacy"; break;
    default: break;
  }
  // A Dev version 0.7.1 prints as 0.7.1.dev0; None and Release leave the suffix empty.
  return fmt::format("{}.{}.{}{}", v.major, v.minor, v.patch, suffix);
}

Version Version::from_wire(uint8_t kind_stage, uint8_t major, uint8_t minor, uint8_t patch) {
  Version v;
  // Masking with 0x0F after the bit 3 test leaves at most 7, and a byte below 80 gives a kind of
  // at most 4, so both casts stay within their enums; 0x15 gives stage Release and kind Proto.
  v.stage = (kind_stage & 0x08) ? VersionStage::None : static_cast<VersionStage>(kind_stage & 0x0F);
  v.kind = kind_stage >= 80 ? VersionKind::Unknown : static_cast<VersionKind>(kind_stage / 16);
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

}  // namespace tamsio
