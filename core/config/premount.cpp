#include "core/config/premount.hpp"

namespace qoz::fs::premount {
namespace {

bool is_id_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

bool is_lower_or_digit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string_view to_text(PremountValueError error) noexcept {
  switch (error) {
    case PremountValueError::invalid_id:
      return "invalid premount ID";
    case PremountValueError::invalid_uid:
      return "invalid premount UID";
    case PremountValueError::invalid_opaque_version:
      return "invalid premount opaque version";
    case PremountValueError::invalid_fingerprint:
      return "invalid premount fingerprint";
    case PremountValueError::invalid_protected_path:
      return "invalid premount protected path";
    case PremountValueError::invalid_positive_counter:
      return "invalid premount positive counter";
    case PremountValueError::positive_counter_overflow:
      return "premount positive counter overflow";
    case PremountValueError::invalid_timestamp:
      return "invalid premount timestamp";
  }
  return "invalid premount value";
}

std::string_view to_text(PremountConfigError error) noexcept {
  switch (error) {
    case PremountConfigError::too_large:
      return "premount configuration exceeds 64 KiB";
    case PremountConfigError::invalid_config:
      return "invalid premount configuration";
    case PremountConfigError::unsupported_protocol:
      return "unsupported premount configuration protocol";
    case PremountConfigError::invalid_wait:
      return "invalid premount wait configuration";
    case PremountConfigError::invalid_switch:
      return "invalid premount switch configuration";
    case PremountConfigError::invalid_digest:
      return "invalid premount configuration digest";
  }
  return "invalid premount configuration";
}

std::expected<PremountId, PremountValueError> parse_premount_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return std::unexpected(PremountValueError::invalid_id);
  for (unsigned char c : text) {
    if (!is_id_byte(c)) return std::unexpected(PremountValueError::invalid_id);
  }
  return PremountId(std::string(text));
}

std::expected<std::pair<std::string, std::string>, PremountConfigError> check_switch_target(
    const Config& config) {
  if (!config.bucket || !config.prefix) return std::unexpected(PremountConfigError::invalid_switch);
  const std::string& bucket = *config.bucket;
  if (bucket.size() < 3 || bucket.size() > 63) {
    return std::unexpected(PremountConfigError::invalid_switch);
  }
  if (!is_lower_or_digit(static_cast<unsigned char>(bucket.front()))) {
    return std::unexpected(PremountConfigError::invalid_switch);
  }
  for (unsigned char c : std::string_view(bucket).substr(1)) {
    if (!is_lower_or_digit(c) && c != '-') {
      return std::unexpected(PremountConfigError::invalid_switch);
    }
  }
  if (bucket.back() == '-') return std::unexpected(PremountConfigError::invalid_switch);
  if (config.prefix->size() > 1024) return std::unexpected(PremountConfigError::invalid_switch);
  return std::pair{bucket, *config.prefix};
}

std::expected<void, PremountConfigError> check_premount_config(const Config& config) {
  if (config.protocol_version != "1") {
    return std::unexpected(PremountConfigError::unsupported_protocol);
  }
  const bool any_target =
      config.request_id || config.bucket || config.prefix || config.credential_revision;
  const bool all_target =
      config.request_id && config.bucket && config.prefix && config.credential_revision;
  switch (config.action) {
    case Action::switchqozbackend:
      if (!all_target) return std::unexpected(PremountConfigError::invalid_switch);
      if (auto target = check_switch_target(config); !target) {
        return std::unexpected(PremountConfigError::invalid_switch);
      }
      return {};
    case Action::wait:
      if (any_target) return std::unexpected(PremountConfigError::invalid_wait);
      return {};
  }
  return {};
}

}  // namespace qoz::fs::premount
