#include "nativeclient/backend/conversions.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace qoz::nc {
namespace {

constexpr std::array<std::string_view, 7> kStorageClassNames = {
    "STANDARD", "IA", "ARCHIVE_FR", "INTELLIGENT_TIERING", "COLD_ARCHIVE", "ARCHIVE", "DEEP_COLD_ARCHIVE"};

constexpr std::array<std::string_view, 7> kAclNames = {"private",
                                                        "public-read",
                                                        "public-read-write",
                                                        "authenticated-read",
                                                        "bucket-owner-read",
                                                        "bucket-owner-full-control",
                                                        "bucket-owner-entrusted"};

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A piece of a key that names one entry of a folder.
std::optional<std::string_view> bad_piece(std::string_view piece) noexcept {
  if (piece.empty()) return "empty name";
  if (piece == "." || piece == "..") return "dot name";
  return std::nullopt;
}

}  // namespace

UniStorageClass parse_storage_class(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStorageClassNames.size(); ++i) {
    if (text == kStorageClassNames[i]) return static_cast<UniStorageClass>(i);
  }
  return UniStorageClass::unset;
}

std::string_view storage_class_name(UniStorageClass code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  return i < kStorageClassNames.size() ? kStorageClassNames[i] : std::string_view();
}

std::uint8_t parse_acl(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kAclNames.size(); ++i) {
    if (text == kAclNames[i]) return static_cast<std::uint8_t>(i);
  }
  return kAclUnset;
}

UniResult<std::optional<std::uint32_t>> parse_crc32c_text(std::optional<std::string_view> text,
                                                          std::string_view name) {
  if (!text) return std::optional<std::uint32_t>{};
  const std::string_view t = trim(*text);
  if (t.empty()) return std::optional<std::uint32_t>{};
  std::uint32_t value = 0;
  const bool digits_only = t.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (!digits_only || ec != std::errc() || end != t.data() + t.size()) {
    return std::unexpected(client_error_from_str(fmt::format("parse {} with input {} as CRC32C failed", name, t)));
  }
  return std::optional<std::uint32_t>(value);
}

UniResult<std::optional<std::uint32_t>> crc32c_from_headers(const UniHeaderMap& headers, std::string_view name) {
  // Repeats arrive either as entries differing in letter case or joined by ", " in one entry.
  std::optional<std::string_view> found;
  for (const auto& [k, v] : headers) {
    if (!iequals_ascii(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view value = trim(rest.substr(0, comma));
      if (found && *found != value) {
        return std::unexpected(
            client_error_from_str(fmt::format("conflicting values for CRC32C header {}", name)));
      }
      found = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return parse_crc32c_text(found, name);
}

std::string lookup_header_text(const UniHeaderMap& headers, std::string_view name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string_view> untrusted_listing_name(std::string_view prefix, std::string_view delimiter,
                                                       std::string_view key, bool is_common_prefix) {
  if (delimiter.empty()) {
    // A walk of every key below the prefix: its keys are counted, copied or deleted as the service
    // holds them, never made into names, so any key inside the prefix is kept; one the service
    // answered from outside it would be worked on as if it were inside.
    if (!key.starts_with(prefix)) return "name outside the listed prefix";
    return std::nullopt;
  }
  if (key.find('\0') != std::string_view::npos) return "name holds a NUL byte";
  const auto slash = prefix.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : prefix.substr(0, slash + 1);
  if (!key.starts_with(folder)) return "name outside the listed prefix";
  std::string_view rel = key.substr(folder.size());
  if (rel.empty()) {
    // The listed folder's own marker.
    if (is_common_prefix) return "empty name";
    return std::nullopt;
  }
  if (delimiter == "/") {
    // One level: "name" or "name/" (a folder marker or a rolled-up folder).
    if (is_common_prefix) {
      if (!rel.ends_with('/')) return "folder name without its delimiter";
      rel.remove_suffix(1);
    } else if (rel.ends_with('/')) {
      rel.remove_suffix(1);
    }
    if (rel.find('/') != std::string_view::npos) return "name holds a \"/\"";
    return bad_piece(rel);
  }
  // Another delimiter: every piece must name an entry; a trailing "/" marks a folder.
  if (rel.ends_with('/')) rel.remove_suffix(1);
  for (;;) {
    const auto cut = rel.find('/');
    if (auto bad = bad_piece(rel.substr(0, cut))) return bad;
    if (cut == std::string_view::npos) return std::nullopt;
    rel.remove_prefix(cut + 1);
  }
}

UniError body_read_error(std::string text) {
  UniErrorCause cause{UniErrorCause::Kind::io, text};
  return UniClientError{std::move(text), std::move(cause), {}, true};
}

std::string printable(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qoz::nc
