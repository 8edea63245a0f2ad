#include "core/inode_table/posix_meta.hpp"

#include <limits>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/config/apply_config.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {
namespace {

// Digits of `radix` only, value at most `max`.
std::optional<std::uint64_t> read_digits(std::string_view digits, unsigned radix,
                                         std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    if (value > (max - d) / radix) return std::nullopt;
    value = value * radix + d;
  }
  return value;
}

std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return read_digits(text, 10, max);
}

void copy_values(const PosixMeta& meta, Inode& inode, InodeState& state) {
  if (meta.mode) state.mode = meta.mode;
  if (meta.uid) state.uid = meta.uid;
  if (meta.gid) state.gid = meta.gid;
  if (meta.atime) state.atime = meta.atime;
  if (meta.mtime) state.posix_mtime = meta.mtime;
  if (meta.ctime) state.ctime = meta.ctime;
  if (meta.rdev) inode.rdev.store(*meta.rdev);
}

}  // namespace

std::optional<std::uint32_t> parse_meta_int(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint64_t> value;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::string_view rest = text.substr(2);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    value = read_digits(rest, 16, kMax32);
  } else if (text.size() >= 2 && text.front() == '0' &&
             text.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
    value = read_digits(text.substr(1), 8, kMax32);
  } else {
    value = read_decimal(text, kMax32);
  }
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<ParsedTime> parse_meta_timestamp(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  std::string_view secs = text;
  std::string_view frac;
  const auto dot = text.find('.');
  if (dot != std::string_view::npos) {
    secs = text.substr(0, dot);
    frac = text.substr(dot + 1);
    if (secs.empty() || frac.empty()) return std::nullopt;
  }
  auto seconds = read_decimal(secs, std::numeric_limits<std::uint64_t>::max());
  if (!seconds) return std::nullopt;
  std::uint64_t nanos = 0;
  if (dot != std::string_view::npos) {
    auto n = read_decimal(frac, std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::nullopt;
    nanos = *n;
  }
  std::uint64_t total = *seconds;
  if (nanos >= 1000000000ULL) {
    const std::uint64_t extra = nanos / 1000000000ULL;
    if (total > std::numeric_limits<std::uint64_t>::max() - extra) return std::nullopt;
    total += extra;
    nanos %= 1000000000ULL;
  }
  return ParsedTime{total, static_cast<std::uint32_t>(nanos)};
}

std::optional<FileTime> filetime_from_parsed(const ParsedTime& time) {
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t base = kUnsetMtime + time.nanos / 100;
  if (time.seconds > (kLimit - base) / 10000000ULL) return std::nullopt;
  return base + time.seconds * 10000000ULL;
}

PosixMeta parse_posix_meta(const UserMetaMap& meta) {
  auto find = [&](std::string_view key, std::string_view fallback) -> const std::string* {
    if (auto it = meta.find(std::string(key)); it != meta.end()) return &it->second;
    if (!fallback.empty()) {
      if (auto it = meta.find(std::string(fallback)); it != meta.end()) return &it->second;
    }
    return nullptr;
  };
  auto integer = [&](std::string_view key, std::string_view fallback) -> std::optional<std::uint32_t> {
    const std::string* text = find(key, fallback);
    return text ? parse_meta_int(*text) : std::nullopt;
  };
  auto time = [&](std::string_view key, std::string_view fallback) -> std::optional<FileTime> {
    const std::string* text = find(key, fallback);
    if (!text) return std::nullopt;
    auto parsed = parse_meta_timestamp(*text);
    return parsed ? filetime_from_parsed(*parsed) : std::nullopt;
  };
  PosixMeta out;
  out.mode = integer("mode", "permissions");
  out.uid = integer("uid", "owner");
  out.gid = integer("gid", "group");
  out.rdev = integer("rdev", "");
  out.atime = time("atime", "");
  out.mtime = time("mtime", "goog-reserved-file-mtime");
  out.ctime = time("ctime", "");
  return out;
}

PosixMeta posix_attr_snapshot_locked(const Inode& inode, const InodeState& s) {
  PosixMeta out;
  if (s.mode) out.mode = (*s.mode & 07777) | kind_type_bits(inode.kind());
  out.uid = s.uid;
  out.gid = s.gid;
  out.atime = s.atime;
  out.mtime = s.posix_mtime;
  out.ctime = s.ctime;
  if (const std::uint32_t rdev = inode.rdev.load(); rdev != 0) out.rdev = rdev;
  return out;
}

PosixMeta posix_attr_snapshot(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  return posix_attr_snapshot_locked(inode, inode.state);
}

UserMetaMap posix_meta_map(const PosixMeta& meta) {
  UserMetaMap out;
  encode_posix_meta(meta, out);
  return out;
}

void apply_posix_meta_to_attrs(const PosixMeta& meta, Inode& inode, InodeState& state) {
  if (attr_hold_active(state)) return;
  copy_values(meta, inode, state);
}

void apply_posix_meta_to_inode(const PosixMeta& meta, const InodeRef& inode) {
  auto change = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  copy_values(meta, *inode, inode->state);
}

namespace {
std::string format_meta_time(FileTime time) {
  if (time <= kUnsetMtime) return "0";  // 1970 and before
  const std::uint64_t since = time - kUnsetMtime;  // 100 ns units
  const std::uint64_t seconds = since / 10000000;
  const std::uint64_t nanos = since % 10000000 * 100;
  if (nanos == 0) return fmt::format("{}", seconds);
  return fmt::format("{}.{:09}", seconds, nanos);
}
}  // namespace

void encode_posix_meta(const PosixMeta& meta, UserMetaMap& out) {
  auto put_int = [&](const char* key, const std::optional<std::uint32_t>& value) {
    if (value) out.insert_or_assign(key, fmt::format("{}", *value));
  };
  auto put_time = [&](const char* key, const std::optional<FileTime>& value) {
    if (value) out.insert_or_assign(key, format_meta_time(*value));
  };
  put_int("mode", meta.mode);
  put_int("uid", meta.uid);
  put_int("gid", meta.gid);
  put_int("rdev", meta.rdev);
  put_time("atime", meta.atime);
  put_time("mtime", meta.mtime);
  put_time("ctime", meta.ctime);
}

}  // namespace qoz::fs
