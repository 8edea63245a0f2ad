#include "base/secret_mask.hpp"

#include <array>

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

bool is_secret_field_name(std::string_view name) noexcept {
  if (name.size() > kLongestSecretName) return false;
  std::array<char, kLongestSecretName> buffer{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
