#include "core/attrs/windows_meta.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "base/time.hpp"

namespace qoz::fs {
namespace {

std::optional<std::uint64_t> read_number(const UserMetaMap& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end()) return std::nullopt;
  std::string_view text = it->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void put(UserMetaMap& meta, const char* key, std::uint64_t value) { meta.insert_or_assign(key, fmt::format("{}", value)); }

bool equals(const UserMetaMap& meta, const char* key, std::string_view want) {
  auto it = meta.find(key);
  return it != meta.end() && it->second == want;
}

}  // namespace

void encode_windows_meta(UserMetaMap& meta, const WindowsMetaUpdate& update, FileTime change_anchor) {
  if (update.attributes) put(meta, "win-attributes", *update.attributes & kStorableWinAttributes);
  if (update.creation_time) put(meta, "win-creation-time", *update.creation_time);
  if (update.change_time) {
    put(meta, "win-change-time", *update.change_time);
    put(meta, "win-change-anchor", change_anchor);
  }
  // A POSIX time before 1970 is stored as 1970, so the anchor is clamped the same way.
  if (update.access_time) {
    put(meta, "win-access-time", *update.access_time);
    put(meta, "win-access-anchor", std::max<FileTime>(*update.access_time, kUnsetMtime));
  }
  if (update.write_time) {
    put(meta, "win-write-time", *update.write_time);
    put(meta, "win-write-anchor", std::max<FileTime>(*update.write_time, kUnsetMtime));
  }
}

WindowsMeta parse_windows_meta(const UserMetaMap& meta) {
  WindowsMeta out;
  out.creation_time = read_number(meta, "win-creation-time");
  out.change_time = read_number(meta, "win-change-time");
  out.change_anchor = read_number(meta, "win-change-anchor");
  out.access_time = read_number(meta, "win-access-time");
  out.access_anchor = read_number(meta, "win-access-anchor");
  out.write_time = read_number(meta, "win-write-time");
  out.write_anchor = read_number(meta, "win-write-anchor");
  if (auto attributes = read_number(meta, "win-attributes"); attributes && *attributes <= 0xFFFFFFFFULL) {
    out.attributes = static_cast<std::uint32_t>(*attributes) & kStorableWinAttributes;
  }
  out.link_directory = equals(meta, "win-link-directory", "1");
  out.link_platform_windows = equals(meta, "win-link-platform", "windows");
  return out;
}

void encode_windows_link_meta(UserMetaMap& meta, bool directory_link) {
  meta.insert_or_assign("win-link-directory", directory_link ? "1" : "0");
  meta.insert_or_assign("win-link-platform", "windows");
}

void remove_windows_link_meta(UserMetaMap& meta) {
  meta.erase("win-link-directory");
  meta.erase("win-link-platform");
}

std::expected<UserMetaMap, std::int32_t> initial_windows_meta(std::uint32_t attributes) {
  const FileTime now = base::filetime_from_system(base::system_now());
  if ((attributes & ~kCreatableWinAttributes) != 0) return std::unexpected(kStatusNotSupported);
  UserMetaMap meta;
  encode_windows_meta(meta, WindowsMetaUpdate{.creation_time = now, .attributes = attributes}, 0);
  return meta;
}

}  // namespace qoz::fs
