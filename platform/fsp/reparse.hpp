// Symbolic-link reparse data as the host exchanges it with the callbacks.
//
// Layout (little-endian): tag u32 (IO_REPARSE_TAG_SYMLINK), data length u16 (bytes after the
// first 8), reserved u16, substitute name offset u16 and length u16, print name offset u16 and
// length u16 (offsets from byte 20), flags u32 (SYMLINK_FLAG_RELATIVE), then the names in UTF-16.
//
// A Linux link target maps as follows: a relative target ("a/b", "../x") becomes a relative link
// with "\" separators; an absolute one ("/srv/x") becomes an absolute link whose substitute name
// is the target with "\" separators, which a file system may refuse (there is no drive).
// Reading back reverses it: a relative link's substitute name with "/" separators; an absolute
// link's print name, with "/" separators when it is rooted without a drive or server ("\srv\x"),
// else as it stands ("C:\dir", "\\server\share").
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsp/ntstatus.hpp"

namespace qoz::platform::fsp {

// STATUS_INVALID_PARAMETER for an empty target, one with NUL or invalid UTF-8, or one too long
// for the 16 KiB reparse buffer.
std::expected<std::vector<std::byte>, NTSTATUS> symlink_reparse_data(std::string_view target);

// STATUS_NOT_A_REPARSE_POINT for another tag; STATUS_INVALID_PARAMETER for malformed data.
std::expected<std::string, NTSTATUS> symlink_target(std::span<const std::byte> data);

}  // namespace qoz::platform::fsp
