// Block files of the local read cache: the cache identity of an object version, where a block's
// file lies, and the bytes of a block file.
//
// Layout of a block file (every integer big-endian):
//   0   8   length of the encoded header that follows (the writer always stores 60)
//   8   60  the encoded BlockHeader
//   68  …   the block's data, to the end of the file
//
// Encoded header: block index (8), block start (8), CRC-32 of bucket (4), of key (4), of etag (4),
// last-modified time in ns since 1970 (8, 0 = unset), expiry time in ns (8, 0 = never), data
// length (8), CRC-32 of the data (4), header checksum (4). Block n of an object holds the bytes
// [n·B, (n+1)·B) for the cache's block size B; the first block is 0.
//
// The path of a block is root/HH/H62/index, where HH and H62 are the first 2 and the other 62
// hex digits of the SHA-256 of bucket, key, etag and the time text: key text never reaches the file
// system. Everything here is pure computation apart from reading the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

// A date-time that may be unset. Unset stands for "no time" and formats as the smallest date. Set
// times count unsigned nanoseconds since 1970, as a header stores them: every stored value but 0
// is a time.
using CacheNanos = std::chrono::duration<std::uint64_t, std::nano>;
using CacheTime = std::optional<std::chrono::sys_time<CacheNanos>>;

// "%Y-%m-%dT%H:%M:%SZ" in UTC; the unset time gives "-262143-01-01T00:00:00Z".
std::string cache_time_text(const CacheTime& t);

struct CachedObjectId {
  std::string bucket;
  std::string key;
  std::string etag;
  CacheTime last_modified;  // always unset in this system
};

// Copies bucket and key; the etag is taken over.
CachedObjectId new_cached_object_id(const std::string& bucket, const std::string& key, std::string etag,
                                    CacheTime last_modified);

inline constexpr std::size_t kBlockHeaderSize = 60;
inline constexpr std::size_t kBlockPrefixSize = 8;

struct BlockHeader {
  std::uint64_t index = 0;
  std::uint64_t start = 0;
  std::uint32_t bucket_crc = 0;
  std::uint32_t key_crc = 0;
  std::uint32_t etag_crc = 0;
  CacheTime last_modified;
  CacheTime expiry;
  std::uint64_t data_len = 0;
  std::uint32_t data_crc = 0;
  std::uint32_t checksum = 0;
  // Present when built for writing; empty when decoded.
  std::string bucket;
  std::string key;
  std::string etag;
};

std::string block_file_path(const std::string& root, const CachedObjectId& id, std::int64_t index);

BlockHeader new_block_header(std::int64_t index, std::int64_t start, const CachedObjectId& id,
                             std::uint32_t data_crc, std::int64_t ttl_seconds, std::uint64_t data_len);
std::uint32_t block_header_checksum(const BlockHeader& h, const std::string* key = nullptr,
                                    const std::string* etag = nullptr);
std::array<std::byte, kBlockHeaderSize> encode_block_header(const BlockHeader& h);
// "invalid input" when fewer than 60 bytes are given.
std::expected<BlockHeader, UniError> decode_block_header(std::span<const std::byte> bytes);
// The data CRC when the block may be served; else "field mismatch", "checksum mismatch",
// "cache expired" or "data len mismatch".
std::expected<std::uint32_t, UniError> verify_block(const BlockHeader& h, std::int64_t index, std::int64_t start,
                                                    const CachedObjectId& id, std::span<const std::byte> data);

}  // namespace qoz::nc
