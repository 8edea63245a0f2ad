// The bridge's metadata and setattr calls: the metadata stat of a metadata writer, the metadata
// replacement, the unconditional empty put of a truncate to 0, and the shared-session hook.
#include "base/time.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/inode_table/local_change.hpp"
#include "nativeclient/backend/conversions.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::fs::bridge {

boost::asio::awaitable<std::expected<std::optional<MetaStat>, FsError>> NcBridge::stat_for_meta(std::string key) {
  const std::uint64_t epoch = current_publish_epoch();
  auto head = co_await head_key(key);
  if (!head) co_return std::unexpected(head.error());
  if (!*head) co_return std::optional<MetaStat>();
  const auto& object = (*head)->object;
  const MetaMap user(object.meta.begin(), object.meta.end());
  // The folder-marker verdict as every lookup reads it: the headers first, then the user
  // metadata, where a client that writes folders as objects without "/" puts it.
  const auto marker = head_marker(**head);
  const auto kind = classify_object_kind(key, marker, user, object.content_type);
  MetaStat stat;
  stat.is_file = kind != ObjectKind::directory;
  stat.etag = object.etag;
  stat.size = stat.is_file && object.content_length > 0 ? static_cast<std::uint64_t>(object.content_length) : 0;
  if (stat.is_file && object.hash_crc64ecma != 0) stat.crc64 = object.hash_crc64ecma;
  stat.user_meta.insert(object.meta.begin(), object.meta.end());
  stat.base = MetaWriteRequest{object.cache_control, object.content_disposition, object.content_encoding,
                               object.content_language, object.content_type, object.expires};
  if (object.storage_class != nc::UniStorageClass::unset) {
    stat.storage_class = std::string(nc::storage_class_name(object.storage_class));
  }
  stat.query_epoch = epoch;
  // The modification time as a lookup takes it; 1970-01-01 (the default) when there is none or it
  // lies before 1970.
  if (object.last_modified && object.last_modified->time_since_epoch().count() > 0) {
    stat.mtime =
        base::filetime_from_system(std::chrono::time_point_cast<base::SystemTime::duration>(*object.last_modified));
  }
  if (!stat.is_file && !marker) {
    // A directory only by its key form, a stored mode or its content type: the listing of the key
    // decides whether it is really a file (same etag), gone, or changed meanwhile.
    auto listed = co_await list_single_key(key);
    if (!listed) co_return std::unexpected(listed.error());
    if (!*listed) co_return std::unexpected(FsError::errno_value(err::enoent));
    if ((*listed)->etag != stat.etag) co_return std::unexpected(FsError::errno_value(err::eagain));
    if ((*listed)->is_file) {
      stat.is_file = true;
      stat.size = object.content_length > 0 ? static_cast<std::uint64_t>(object.content_length) : 0;
      if (object.hash_crc64ecma != 0) stat.crc64 = object.hash_crc64ecma;
    }
  }
  co_return stat;
}

boost::asio::awaitable<std::expected<void, FsError>> NcBridge::set_object_meta(
    std::string key, std::map<std::string, std::string> meta) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  nc::UniMetaParameters attrs;
  attrs.meta = nc::UniTextMap(std::make_move_iterator(meta.begin()), std::make_move_iterator(meta.end()));
  auto done = co_await nc::timed::set_object_meta(parts_.client->core(), std::move(location->namespace_id),
                                                  std::move(location->key), std::nullopt, std::move(attrs));
  if (!done) co_return std::unexpected(nc_error_to_errno(done.error()));
  co_return std::expected<void, FsError>{};
}

boost::asio::awaitable<std::expected<std::optional<std::string>, FsError>> NcBridge::put_empty_object(
    std::string key, std::map<std::string, std::string> meta) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  std::optional<nc::UniMetaParameters> attrs;
  if (!meta.empty()) {
    attrs.emplace();
    attrs->meta = nc::UniTextMap(std::make_move_iterator(meta.begin()), std::make_move_iterator(meta.end()));
  }
  auto options = sse_put_options(*this);
  auto put = co_await nc::timed::put_object(parts_.client->core(), std::move(location->namespace_id),
                                            std::move(location->key), std::nullopt, 0, std::move(options),
                                            std::move(attrs));
  if (!put) co_return std::unexpected(nc_error_to_errno(put.error()));
  if (put->etag.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(put->etag));
}

nc::UniWriteOptions symlink_put_options(const NcBridge& bridge, PutCondition condition) {
  auto options = sse_put_options(bridge);
  options.content_type = "application/octet-stream";
  switch (condition.kind) {
    case PutCondition::Kind::create_only: options.forbid_overwrite = true; break;
    case PutCondition::Kind::if_match: options.if_match = std::move(condition.etag); break;
    case PutCondition::Kind::any: break;
  }
  return options;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, PutFailure>> NcBridge::put_symlink_object(
    std::string key, std::string target, std::map<std::string, std::string> meta, PutCondition condition) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(PutFailure{PutFailure::Kind::other, location.error()});
  nc::UniMetaParameters attrs;
  attrs.meta = nc::UniTextMap(std::make_move_iterator(meta.begin()), std::make_move_iterator(meta.end()));
  auto options = symlink_put_options(*this, std::move(condition));
  const auto length = static_cast<std::int64_t>(target.size());
  nc::UniChunks body;
  body.push_back(nc::UniChunk::from_string(std::move(target)));
  auto put = co_await nc::timed::put_object(parts_.client->core(), std::move(location->namespace_id),
                                            std::move(location->key), std::move(body), length, std::move(options),
                                            std::move(attrs));
  if (put) co_return put->etag.empty() ? std::nullopt : std::optional<std::string>(std::move(put->etag));
  co_return std::unexpected(put_failure_of(put.error()));
}

bool NcBridge::install_shared_session_hook(std::shared_ptr<SharedSessionHook> hook) {
  return session_hook_.install(std::move(hook));
}

boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> NcBridge::check_shared_session(
    std::string key, std::uint64_t ino) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  co_return co_await session_hook_.check(std::move(*location), ino);
}

boost::asio::awaitable<std::expected<bool, FsError>> NcBridge::release_shared_session(
    std::string key, std::uint64_t ino, std::shared_ptr<RandomReadWriteStream> stream) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  co_return co_await session_hook_.release(std::move(*location), ino, std::move(stream));
}

}  // namespace qoz::fs::bridge
