#include "base/secret_mask.hpp"

#include <array>

#include "base/text.hpp"

namespace qoz::base::log {
namespace {

constexpr std::array<std::string_view, 3> kSecretParts = {"secret", "password", "passwd"};
constexpr std::array<std::string_view, 11> kSecretNames = {
    "authorization", "signature",     "credential",    "credentials", "security_token",
    "session_token", "access_token",  "refresh_token", "id_token",    "token",
    "private_key"};

constexpr std::size_t kLongestSecretName = 64;

}  // namespace

std::string mask_key_id(std::string_view key_id) {
  if (key_id.empty()) return {};
  std::size_t keep = 0;
  if (key_id.size() >= 12) {
    keep = 4;
  } else if (key_id.size() >= 8) {
    keep = 2;
  }
  std::string out(key_id.substr(0, keep));
  out += "****";
  out += key_id.substr(key_id.size() - keep);
  return out;
}

Field masked_kv(std::string_view name, std::string_view key_id) {
  return Field{name, mask_key_id(key_id)};
}

std::string redact_authorization(std::string_view header_value) {
  const std::size_t space = header_value.find(' ');
  if (space == std::string_view::npos) return std::string(kRedacted);
  std::string out(header_value.substr(0, space + 1));
  std::string_view params = header_value.substr(space + 1);
  // Only the signing parameters known to be public are shown; anything else, including a token
  // that happens to contain '=' or ',', is dropped.
  if (params.find("Credential=") == std::string_view::npos &&
      params.find("SignedHeaders=") == std::string_view::npos) {
    out += kRedacted;
    return out;
  }
  bool first = true;
  while (!params.empty()) {
    const std::size_t comma = params.find(',');
    std::string_view item = params.substr(0, comma);
    params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (!first) out += ", ";
    first = false;
    const std::size_t eq = item.find('=');
    const std::string_view name = eq == std::string_view::npos ? item : item.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    if (name == "Credential") {
      const std::size_t slash = value.find('/');
      out += "Credential=";
      out += mask_key_id(value.substr(0, slash));
      if (slash != std::string_view::npos) out += value.substr(slash);
    } else if (name == "SignedHeaders") {
      out += item;
    } else if (eq == std::string_view::npos) {
      out += kRedacted;
    } else {
      out += name;
      out += '=';
      out += kRedacted;
    }
  }
  return out;
}

bool is_secret_field_name(std::string_view name) noexcept {
  if (name.size() > kLongestSecretName) return false;
  std::array<char, kLongestSecretName> buffer{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = ascii_lower(name[i]);
    buffer[i] = c == '-' ? '_' : c;
  }
  const std::string_view n(buffer.data(), name.size());
  for (std::string_view part : kSecretParts) {
    if (n.find(part) != std::string_view::npos) return true;
  }
  for (std::string_view exact : kSecretNames) {
    if (n == exact) return true;
  }
  return false;
}

}  // namespace qoz::base::log
