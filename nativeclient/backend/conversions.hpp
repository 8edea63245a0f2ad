// Conversions both back ends share: storage-class and ACL codes, the CRC-32C header reader, header
// lookups, and the check that keeps untrusted listing names from reaching the layers above.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

// "STANDARD" 0 ... "DEEP_COLD_ARCHIVE" 6; anything else (letter case included) `unset`.
UniStorageClass parse_storage_class(std::string_view text) noexcept;
// The service's name of a storage-class code; empty for `unset`.
std::string_view storage_class_name(UniStorageClass code) noexcept;

inline constexpr std::uint8_t kAclUnset = 7;
// "private" 0, "public-read" 1, "public-read-write" 2, "authenticated-read" 3,
// "bucket-owner-read" 4, "bucket-owner-full-control" 5, "bucket-owner-entrusted" 6; else 7.
std::uint8_t parse_acl(std::string_view text) noexcept;

// Trimmed; empty gives no value; decimal digits fitting 32 bits give the value; anything else
// fails with "parse {name} with input {trimmed} as CRC32C failed".
UniResult<std::optional<std::uint32_t>> parse_crc32c_text(std::optional<std::string_view> text,
                                                          std::string_view name);
// Every entry named `name` regardless of ASCII case; differing trimmed values fail with
// "conflicting values for CRC32C header {name}".
UniResult<std::optional<std::uint32_t>> crc32c_from_headers(const UniHeaderMap& headers, std::string_view name);
// The value stored under exactly `name`, or an empty text.
std::string lookup_header_text(const UniHeaderMap& headers, std::string_view name);

// Why a name read from a listing must not be handed upward, or nothing when it may.
// Without a delimiter the listing is a walk of every key below `prefix` (its keys are counted,
// copied or deleted, never made into names): every key that begins with the prefix is kept,
// whatever its pieces, and only one outside it is refused.
// With a delimiter the entries become names: they are named relative to the prefix's folder part
// (up to and including its last "/"); the folder's own marker (key equal to that part) is kept.
// With "/" a key names one level (an optional trailing "/" for a folder marker) and a common
// prefix exactly one folder; with another delimiter every "/"-separated piece is checked. A piece
// that is empty, "." or "..", a NUL anywhere, or a key outside the folder part is refused.
std::optional<std::string_view> untrusted_listing_name(std::string_view prefix, std::string_view delimiter,
                                                       std::string_view key, bool is_common_prefix);

// The error item that ends a download's body stream: a stream failure whose message and io cause
// are the SDK stream's text, so that a reader formatting the item shows that text alone.
UniError body_read_error(std::string text);

// A name from an answer for a log line: control bytes (NUL, ESC, DEL, ...) shown as \xNN.
std::string printable(std::string_view name);

}  // namespace qoz::nc
