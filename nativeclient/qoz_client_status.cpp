// Object status of one key with folder semantics.
#include <limits>

#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc {

namespace {

// The service's error number of a 404 that does not mean "no such key" (the bucket is missing).
constexpr std::string_view kNotAKeyMiss = "0006-00000001";

ObjectStatus folder_entry(std::string bucket, std::string key, const UniGetFileStatusOutput& reply) {
  ObjectStatus s;
  s.bucket = std::move(bucket);
  s.key = std::move(key);
  s.last_modified = reply.last_modified;
  return s;
}

UniError no_such_key(const std::string& bucket, const std::string& key) {
  UniServerError e;
  e.message = "The specified key does not exist.";
  e.code = "NoSuchKey";
  e.status_code = 404;
  e.resource = bucket + "/" + key;
  e.key = key;
  return e;
}

}  // namespace

std::uint64_t parse_crc64_text(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

ObjectStatus object_status_from_file_status(std::string bucket, std::string key, UniGetFileStatusOutput reply) {
  ObjectStatus s;
  s.bucket = std::move(bucket);
  s.key = std::move(key);
  s.etag = std::move(reply.etag);
  s.crc32 = std::move(reply.hash_crc32c);
  s.size = reply.size;
  s.crc64 = parse_crc64_text(reply.crc64);
  s.last_modified = reply.last_modified;
  s.is_object = true;
  return s;
}

UniFuture<std::optional<ObjectStatus>> QozClient::get_object_status(std::string bucket, std::string key,
                                                                    bool absent_when_missing) {
  auto reply = co_await timed::get_file_status(core_, bucket, key);
  if (!reply) {
    const auto& e = reply.error();
    if (absent_when_missing && e.is_server() && e.status_code() == 404 && e.ec() != kNotAKeyMiss) {
      co_return std::nullopt;
    }
    co_return std::unexpected(reply.error());
  }
  if (reply->key == key) {
    if (!key.empty() && key.ends_with('/')) co_return folder_entry(std::move(bucket), std::move(key), *reply);
    // Only the exact value "true" of the backend's folder-marker header marks a folder.
    const auto& meta = reply->header;
    const auto marker = backend()->directory_marker_header();
    const auto it = meta.find(marker);
    if (it != meta.end() && it->second == "true") {
      co_return folder_entry(std::move(bucket), std::move(key), *reply);
    }
    co_return object_status_from_file_status(std::move(bucket), std::move(key), std::move(*reply));
  }
  // Another key answered: the requested key exists only as a folder whose entries lie below
  // "<key>/" (or the bucket root for an empty key). A neighbour that merely starts with the same
  // letters ("dx", "dx/y" for "d") says nothing about it.
  const std::string folder = key.empty() || key.ends_with('/') ? key : key + "/";
  if (reply->key.starts_with(folder)) co_return folder_entry(std::move(bucket), std::move(key), *reply);
  if (absent_when_missing) co_return std::nullopt;
  co_return std::unexpected(no_such_key(bucket, key));
}

BufferQuotaSnapshot QozClient::buffer_quota_snapshot() const noexcept {
  const auto& limiter = resources_.buffer_pool ? resources_.buffer_pool->limiter() : resources_.buffer_quota;
  if (!limiter) return {};
  return BufferQuotaSnapshot{limiter->used(), limiter->limit(), limiter->wait_count()};
}

}  // namespace qoz::nc
