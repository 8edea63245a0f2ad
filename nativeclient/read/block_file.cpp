#include "nativeclient/read/block_file.hpp"

#include <array>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/digest.hpp"

namespace qoz::nc {
namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kUnsetTimeText = "-262143-01-01T00:00:00Z";

void put_be(std::byte* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::byte>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t get_be(const std::byte* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[i]);
  return v;
}

std::uint64_t encode_time(const CacheTime& t) { return t ? t->time_since_epoch().count() : 0; }

CacheTime decode_time(std::uint64_t v) {
  if (v == 0) return std::nullopt;
  return std::chrono::sys_time<CacheNanos>(CacheNanos(v));
}

}  // namespace

std::string cache_time_text(const CacheTime& t) {
  if (!t) return std::string(kUnsetTimeText);
  using namespace std::chrono;
  // Whole seconds since 1970 fit a signed count for every stored value (the latest is in 2554).
  const sys_seconds secs{seconds(static_cast<std::int64_t>(t->time_since_epoch().count() / 1000000000u))};
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const int y = static_cast<int>(ymd.year());
  const std::string year = (y < 0 || y > 9999) ? fmt::format("{:+05d}", y) : fmt::format("{:04d}", y);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", year, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

CachedObjectId new_cached_object_id(const std::string& bucket, const std::string& key, std::string etag,
                                    CacheTime last_modified) {
  return CachedObjectId{bucket, key, std::move(etag), last_modified};
}

std::string block_file_path(const std::string& root, const CachedObjectId& id, std::int64_t index) {
  std::string material = id.bucket + id.key + id.etag + cache_time_text(id.last_modified);
  const auto digest = base::sha256(material);
  const std::string hex = base::hex_lower(digest);
  return fmt::format("{}/{}/{}/{}", root, hex.substr(0, 2), hex.substr(2), index);
}

std::uint32_t block_header_checksum(const BlockHeader& h, const std::string* key, const std::string* etag) {
  const std::string text = fmt::format("{}{}{}{}{}{}{}", h.index, h.start, key ? *key : h.key, etag ? *etag : h.etag,
                                       cache_time_text(h.last_modified), cache_time_text(h.expiry), h.data_crc);
  return base::crc32(text);
}

BlockHeader new_block_header(std::int64_t index, std::int64_t start, const CachedObjectId& id,
                             std::uint32_t data_crc, std::int64_t ttl_seconds, std::uint64_t data_len) {
  BlockHeader h;
  h.index = static_cast<std::uint64_t>(index);
  h.start = static_cast<std::uint64_t>(start);
  h.bucket = id.bucket;
  h.key = id.key;
  h.etag = id.etag;
  h.last_modified = id.last_modified;
  if (ttl_seconds >= 1) {
    // The cache clamps its time-to-live when it is built, so this cannot overflow.
    h.expiry = std::chrono::time_point_cast<nanoseconds>(base::system_now()) + std::chrono::seconds(ttl_seconds);
  }
  h.data_len = data_len;
  h.data_crc = data_crc;
  h.checksum = block_header_checksum(h);
  return h;
}

std::array<std::byte, kBlockHeaderSize> encode_block_header(const BlockHeader& h) {
  std::array<std::byte, kBlockHeaderSize> out{};
  put_be(out.data() + 0, h.index, 8);
  put_be(out.data() + 8, h.start, 8);
  put_be(out.data() + 16, base::crc32(h.bucket), 4);
  put_be(out.data() + 20, base::crc32(h.key), 4);
  put_be(out.data() + 24, base::crc32(h.etag), 4);
  put_be(out.data() + 28, encode_time(h.last_modified), 8);
  put_be(out.data() + 36, encode_time(h.expiry), 8);
  put_be(out.data() + 44, h.data_len, 8);
  put_be(out.data() + 52, h.data_crc, 4);
  put_be(out.data() + 56, h.checksum, 4);
  return out;
}

std::expected<BlockHeader, UniError> decode_block_header(std::span<const std::byte> bytes) {
  if (bytes.size() < kBlockHeaderSize) return std::unexpected(client_error_from_str("invalid input"));
  const std::byte* p = bytes.data();
  BlockHeader h;
  h.index = get_be(p + 0, 8);
  h.start = get_be(p + 8, 8);
  h.bucket_crc = static_cast<std::uint32_t>(get_be(p + 16, 4));
  h.key_crc = static_cast<std::uint32_t>(get_be(p + 20, 4));
  h.etag_crc = static_cast<std::uint32_t>(get_be(p + 24, 4));
  h.last_modified = decode_time(get_be(p + 28, 8));
  h.expiry = decode_time(get_be(p + 36, 8));
  h.data_len = get_be(p + 44, 8);
  h.data_crc = static_cast<std::uint32_t>(get_be(p + 52, 4));
  h.checksum = static_cast<std::uint32_t>(get_be(p + 56, 4));
  return h;
}

std::expected<std::uint32_t, UniError> verify_block(const BlockHeader& h, std::int64_t index, std::int64_t start,
                                                    const CachedObjectId& id, std::span<const std::byte> data) {
  if (h.index != static_cast<std::uint64_t>(index) || h.start != static_cast<std::uint64_t>(start) ||
      h.bucket_crc != base::crc32(id.bucket) || h.key_crc != base::crc32(id.key) ||
      h.etag_crc != base::crc32(id.etag) || h.last_modified != id.last_modified) {
    return std::unexpected(client_error_from_str("field mismatch"));
  }
  if (block_header_checksum(h, &id.key, &id.etag) != h.checksum) {
    return std::unexpected(client_error_from_str("checksum mismatch"));
  }
  if (h.expiry && base::system_now() > *h.expiry) return std::unexpected(client_error_from_str("cache expired"));
  if (h.data_len != data.size()) return std::unexpected(client_error_from_str("data len mismatch"));
  if (base::crc32(data) != h.data_crc) return std::unexpected(client_error_from_str("checksum mismatch"));
  return h.data_crc;
}

}  // namespace qoz::nc
