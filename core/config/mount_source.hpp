// The mount source "/qoz/<bucket>[:/prefix]" and the drive "Z:" of the command line.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qoz::fs {

struct MountSource {
  std::string bucket;                 // as written, never blank
  std::optional<std::string> prefix;  // as written; present but empty for a trailing separator
  friend bool operator==(const MountSource&, const MountSource&) = default;
};

// The failure is the message the command line shows for the invalid value.
std::expected<MountSource, std::string> parse_mount_source(std::string_view raw);

// Exactly an ASCII letter and ":", the letter upper-cased.
std::expected<std::string, std::string> normalize_drive_letter(std::string_view text);
std::expected<std::string, std::string> parse_drive_letter(std::string_view raw);

}  // namespace qoz::fs
