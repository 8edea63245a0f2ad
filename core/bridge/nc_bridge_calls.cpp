// The bridge's service calls for the core's operations: the bucket quota of statfs, the ranged
// read of readlink, and the put, status probe and delete of a reservation (the status is the lookup
// calls' status entry in the reservation's shape).
#include <charconv>

#include <fmt/format.h>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::fs::bridge {

namespace {

NcError to_nc_error(const nc::UniError& error) {
  if (const auto* client = error.client()) return NcClientError{client->message};
  const auto& s = *error.server();
  return NcServerError{static_cast<std::uint16_t>(s.status_code), s.code, s.request_id, s.ec, s.message};
}

// The whole object's size from "bytes 0-9/1234"; nothing when the total is missing or "*".
std::optional<std::uint64_t> total_of_content_range(std::string_view range) {
  const auto slash = range.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto total = range.substr(slash + 1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), value);
  if (ec != std::errc() || end != total.data() + total.size()) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::awaitable<std::expected<BucketQuota, NcError>> NcBridge::get_bucket_quota() {
  std::string bucket;
  if (const auto* fixed = std::get_if<FixedNamespace>(&parts_.names.form)) {
    bucket = fixed->namespace_id;
  } else {
    bucket = std::get<InstanceNamespace>(parts_.names.form).instance_id;
  }
  auto answer = co_await parts_.client->backend()->get_bucket_quota(std::move(bucket));
  if (!answer) co_return std::unexpected(to_nc_error(answer.error()));
  BucketQuota out;
  if (answer->quota) out.quota = QuotaRecord{answer->quota->quota, answer->quota->storage_size_quota};
  out.storage_size_used = std::move(answer->storage_size_used);
  co_return out;
}

boost::asio::awaitable<std::expected<ObjectPrefix, FsError>> NcBridge::get_object_prefix(std::string key,
                                                                                        std::uint64_t max_bytes) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  // A range of at least one byte: "bytes=0-0" still reports the whole size.
  const std::string range = fmt::format("bytes=0-{}", max_bytes == 0 ? 0 : max_bytes - 1);
  auto got = co_await nc::timed::get_object(parts_.client->core(), std::move(location->namespace_id),
                                            std::move(location->key), std::nullopt, std::nullopt, range, parts_.sse);
  if (!got) {
    // From offset 0 the range is unsatisfiable only for an empty object.
    if (got.error().is_server() && got.error().status_code() == 416) co_return ObjectPrefix{};
    co_return std::unexpected(nc_error_to_errno(got.error()));
  }
  ObjectPrefix out;
  if (auto total = total_of_content_range(got->content_range)) {
    out.object_size = *total;
  } else if (got->content_length >= 0) {
    out.object_size = static_cast<std::uint64_t>(got->content_length);  // the whole object came back
  }
  // Bounded even when the service ignored the range: the rest is dropped unread.
  while (got->body && out.bytes.size() < max_bytes) {
    auto chunk = co_await got->body->next();
    if (!chunk) co_return std::unexpected(nc_error_to_errno(chunk.error()));
    if (!*chunk) break;
    const auto text = (*chunk)->as_string_view();
    out.bytes.append(text.substr(0, max_bytes - out.bytes.size()));
  }
  co_return out;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, PutFailure>> NcBridge::put_object(
    std::string key, std::map<std::string, std::string> metadata, std::optional<std::string> if_match) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(PutFailure{PutFailure::Kind::other, location.error()});
  std::optional<nc::UniMetaParameters> meta;
  if (!metadata.empty()) {
    meta.emplace();
    meta->meta = nc::UniTextMap(std::make_move_iterator(metadata.begin()), std::make_move_iterator(metadata.end()));
  }
  auto options = sse_put_options(*this);
  // Either create-only or replace-if-unchanged, never unconditional.
  if (if_match) {
    options.if_match = std::move(if_match);
  } else {
    options.forbid_overwrite = true;
  }
  auto put = co_await nc::timed::put_object(parts_.client->core(), std::move(location->namespace_id),
                                            std::move(location->key), std::nullopt, 0, std::move(options),
                                            std::move(meta));
  if (put) co_return put->etag.empty() ? std::nullopt : std::optional<std::string>(std::move(put->etag));
  co_return std::unexpected(put_failure_of(put.error()));
}

boost::asio::awaitable<std::expected<std::optional<ObjectStatus>, FsError>> NcBridge::get_file_status(
    std::string key) {
  // The status entry of the lookup calls, in the reservation's shape.
  auto entry = co_await get_file_status_entry(std::move(key));
  if (!entry) co_return std::unexpected(entry.error());
  if (!*entry) co_return std::nullopt;
  auto& e = **entry;
  ObjectStatus status;
  status.key = std::move(e.key);
  status.is_dir = !e.is_file;
  if (!e.etag.empty()) status.etag = std::move(e.etag);
  status.size = e.size;
  status.user_metadata = std::move(e.user_meta);
  status.crc64 = e.crc64;
  status.mtime = e.mtime;
  co_return status;
}

boost::asio::awaitable<std::expected<void, FsError>> NcBridge::delete_object(std::string key,
                                                                            std::optional<std::string> if_match) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  auto deleted = co_await nc::timed::delete_object(parts_.client->core(), std::move(location->namespace_id),
                                                   std::move(location->key), std::nullopt, std::move(if_match),
                                                   false);
  if (deleted) co_return std::expected<void, FsError>{};
  const auto& error = deleted.error();
  if (!error.is_server()) co_return std::unexpected(nc_error_to_errno(error));
  // By the status alone: a delete's callers (unlink, the rollbacks of create and symlink, the
  // deferred deletes) act on these numbers, whatever service code came with them. An object
  // already gone is what the delete wanted.
  switch (error.status_code()) {
    case 400: co_return std::unexpected(FsError::errno_value(err::einval));
    case 403: co_return std::unexpected(FsError::errno_value(err::eacces));
    case 404: co_return std::expected<void, FsError>{};
    case 409: co_return std::unexpected(FsError::errno_value(err::eexist));
    case 412: co_return std::unexpected(FsError::errno_value(err::estale));
    case 416: co_return std::unexpected(FsError::errno_value(err::erange));
    case 429: co_return std::unexpected(FsError::errno_value(err::eagain));
    case 431: co_return std::unexpected(FsError::errno_value(err::e2big));
    default: co_return std::unexpected(FsError::errno_value(err::eio));
  }
}

boost::asio::awaitable<std::expected<void, FsError>> NcBridge::delete_directory_marker(std::string key) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  auto deleted = co_await nc::timed::delete_object(parts_.client->core(), std::move(location->namespace_id),
                                                   std::move(location->key), std::nullopt, std::nullopt, false);
  if (deleted) co_return std::expected<void, FsError>{};
  const auto& error = deleted.error();
  // A folder that never had a marker (seen only through the objects under it) goes like any other.
  if (error.is_server() && error.status_code() == 404) co_return std::expected<void, FsError>{};
  co_return std::unexpected(nc_error_to_errno(error));
}

boost::asio::awaitable<std::expected<void, FsError>> NcBridge::delete_directory_marker_if(std::string key,
                                                                                         std::string if_match) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  auto deleted = co_await nc::timed::delete_object(parts_.client->core(), std::move(location->namespace_id),
                                                   std::move(location->key), std::nullopt, std::move(if_match), false);
  if (deleted) co_return std::expected<void, FsError>{};
  const auto& error = deleted.error();
  // Gone already is what the delete wanted; another object under the key answers 412 (ESTALE).
  if (error.is_server() && error.status_code() == 404) co_return std::expected<void, FsError>{};
  co_return std::unexpected(nc_error_to_errno(error));
}

}  // namespace qoz::fs::bridge
