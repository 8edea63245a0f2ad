// The bridge's service calls for the core's operations: the bucket quota of statfs, the ranged
// read of readlink, and the put, status probe and delete of a reservation.
#include <charconv>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::fs::bridge {

namespace {

constexpr std::string_view kTarget = "qoz_fuse_lite::nc_bridge";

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

std::string with_trailing_slash(std::string_view key) {
  std::string out(key);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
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
  nc::UniWriteOptions options;
  options.sse = parts_.sse;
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
  const auto& error = put.error();
  PutFailure failure{PutFailure::Kind::other, nc_error_to_errno(error)};
  if (error.is_server()) {
    const auto status = error.status_code();
    if (status == 404) failure.kind = PutFailure::Kind::not_found;
    if (status == 409 || status == 412) failure.kind = PutFailure::Kind::conflict;
  }
  co_return std::unexpected(std::move(failure));
}

boost::asio::awaitable<std::expected<std::optional<ObjectStatus>, FsError>> NcBridge::get_file_status(
    std::string key) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  const std::string asked = location->key;
  auto reply = co_await nc::timed::get_file_status(parts_.client->core(), location->namespace_id, location->key);
  if (!reply) {
    if (is_backend_not_found(reply.error())) co_return std::nullopt;
    co_return std::unexpected(nc_error_to_errno(reply.error()));
  }
  const std::string folder = with_trailing_slash(asked);
  const std::string& answered = reply->key;
  ObjectStatus status;
  if ((answered == asked || answered == folder) && parts_.storage_type == StorageType::qoz) {
    NcLocation hit{location->namespace_id, answered};
    auto head = co_await head_location(std::move(hit));
    if (!head) co_return std::unexpected(head.error());
    if (!*head) co_return std::nullopt;  // removed between the two requests
    const auto& object = (*head)->object;
    const MetaMap headers((*head)->header.begin(), (*head)->header.end());
    const auto kind = classify_object_kind(answered, is_directory_marker(headers), object.meta, object.content_type);
    auto internal = from_nc_location(parts_.names, location->namespace_id, answered);
    if (!internal) co_return std::unexpected(internal.error());
    status.key = std::move(*internal);
    status.is_dir = kind == ObjectKind::directory;
    if (!object.etag.empty()) status.etag = object.etag;
    status.size = status.is_dir || object.content_length < 0 ? 0 : static_cast<std::uint64_t>(object.content_length);
    status.user_metadata.insert(object.meta.begin(), object.meta.end());
    co_return status;
  }
  if (answered == asked || answered == folder) {
    const MetaMap headers(reply->header.begin(), reply->header.end());
    const auto user = build_file_status(headers);
    const auto type = headers.find("content-type");
    const auto kind = classify_object_kind(answered, is_directory_marker(headers), user,
                                           type == headers.end() ? std::string_view() : std::string_view(type->second));
    auto internal = from_nc_location(parts_.names, location->namespace_id, answered);
    if (!internal) co_return std::unexpected(internal.error());
    status.key = std::move(*internal);
    status.is_dir = kind == ObjectKind::directory;
    if (!reply->etag.empty()) status.etag = reply->etag;
    status.size = status.is_dir || reply->size < 0 ? 0 : static_cast<std::uint64_t>(reply->size);
    status.user_metadata.insert(user.begin(), user.end());
    co_return status;
  }
  if (answered.size() > folder.size() && answered.starts_with(folder)) {
    // Nothing at the key or its folder form, but something below it: a folder that exists only
    // through its contents.
    status.key = with_trailing_slash(key);
    status.is_dir = true;
    co_return status;
  }
  QLOG(debug, kTarget, "lookup_object: sibling-prefix hit — treating as ENOENT", base::log::kv("requested", asked),
       base::log::kv("responded", answered));
  co_return std::nullopt;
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
  // By the status alone: a delete's service codes say nothing the status does not.
  switch (error.status_code()) {
    case 400: co_return std::unexpected(FsError::errno_value(err::einval));
    case 403: co_return std::unexpected(FsError::errno_value(err::eacces));
    case 404: co_return std::unexpected(FsError::errno_value(err::enoent));
    case 409: co_return std::unexpected(FsError::errno_value(err::eexist));
    case 412: co_return std::unexpected(FsError::errno_value(err::estale));
    case 416: co_return std::unexpected(FsError::errno_value(err::erange));
    case 429: co_return std::unexpected(FsError::errno_value(err::eagain));
    case 431: co_return std::unexpected(FsError::errno_value(err::e2big));
    default: co_return std::unexpected(FsError::errno_value(err::eio));
  }
}

}  // namespace qoz::fs::bridge
