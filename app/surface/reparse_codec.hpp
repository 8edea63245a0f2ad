// The codec between symbolic-link reparse data as Windows exchanges it and the link target as the
// storage service keeps it (the body of the link object).
//
// Stored targets: relative ones with "/" separators ("a/b", "../x"); absolute ones either
// drive-absolute ("C:\dir") or UNC ("\\srv\share\x") with "\" separators, or an absolute path
// of the host in POSIX form ("/srv/x"), exchanged as a rooted absolute link ("\srv\x", flags 0)
// so that the host's absolute links keep their target and other POSIX clients read it as they
// wrote it. Drive, UNC and backslash-bearing targets are only given back to Windows for links
// made from Windows (the link-platform flag of the object's metadata).
//
// Reparse data layout (little-endian): tag u32 (0xA000000C), data length u16 (bytes after the
// first 8), reserved u16, substitute name offset u16 and length u16, print name offset u16 and
// length u16 (offsets from byte 20), flags u32 (1 = relative), then the names in UTF-16 without
// NULs. At most 16,384 bytes in all. Pure functions: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsp/ntstatus.hpp"

namespace qoz::app::surface {

using platform::fsp::NTSTATUS;

inline constexpr std::size_t kReparseHeaderSize = 20;
inline constexpr std::size_t kMaxReparseBufferSize = 16384;

// The stored target of a SetReparsePoint buffer. STATUS_INVALID_PARAMETER for malformed data,
// STATUS_NOT_SUPPORTED for another tag or a target with no stored form.
std::expected<std::string, NTSTATUS> parse_reparse_buffer(std::span<const std::byte> buffer);
// One name of the path buffer (offset and length in bytes).
std::expected<std::string, NTSTATUS> decode_reparse_name(std::span<const std::byte> path_buffer,
                                                         std::uint16_t offset, std::uint16_t length);
// The reparse data GetReparsePoint answers for a stored target.
std::expected<std::vector<std::byte>, NTSTATUS> build_reparse_buffer(std::string_view target,
                                                                     bool link_platform_windows);
// An absolute Windows target in its stored form ("\??\" dropped, "\??\UNC\x" → "\\x", "/" → "\").
std::expected<std::string, NTSTATUS> normalize_reparse_target(std::string_view text);

}  // namespace qoz::app::surface
