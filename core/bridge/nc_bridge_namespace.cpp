// NcBridge's namespace calls for directory removal and unlink: the emptiness probe, the status of
// hidden and ordinary keys, and putting a directory marker back.
#include <algorithm>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/inode_table/local_change.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::fs::bridge {

namespace {

constexpr std::int64_t kProbePageSize = 1000;

}  // namespace

boost::asio::awaitable<std::expected<NCBridge::FolderProbe, FsError>> NCBridge::probe_folder_excluding(
    std::string prefix, std::unordered_set<std::string> excluded) {
  auto visible = co_await prefix_has_visible_object_excluding(std::move(prefix), std::move(excluded), false);
  if (!visible) co_return std::unexpected(std::move(visible.error()));
  co_return FolderProbe{*visible, true, std::nullopt};
}

boost::asio::awaitable<std::expected<void, FsError>> NCBridge::delete_directory_marker_if(std::string key,
                                                                                         std::string if_match) {
  co_return co_await delete_object(std::move(key), std::move(if_match));
}

std::expected<std::unordered_set<std::string>, FsError> excluded_keys_to_nc(const NcBridge& bridge,
                                                                           std::string_view namespace_id,
                                                                           std::unordered_set<std::string> keys) {
  std::unordered_set<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto mapped = to_nc_location(bridge.names(), key);
    if (!mapped) return std::unexpected(mapped.error());
    if (mapped->namespace_id != namespace_id) {
      return std::unexpected(FsError::internal("excluded key belongs to a different NC namespace"));
    }
    out.insert(std::move(mapped->key));
  }
  return out;
}

boost::asio::awaitable<std::expected<bool, FsError>> NcBridge::prefix_has_visible_object_excluding(
    std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object) {
  auto probe = co_await list_folder_prefix(std::move(prefix), std::move(excluded), count_prefix_object);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  co_return probe->visible;
}

boost::asio::awaitable<std::expected<NCBridge::FolderProbe, FsError>> NcBridge::probe_folder_excluding(
    std::string prefix, std::unordered_set<std::string> excluded) {
  co_return co_await list_folder_prefix(std::move(prefix), std::move(excluded), false);
}

boost::asio::awaitable<std::expected<NCBridge::FolderProbe, FsError>> NcBridge::list_folder_prefix(
    std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object) {
  auto location = to_nc_location(parts_.names, prefix);
  if (!location) co_return std::unexpected(location.error());
  // Every excluded key is mapped before the first request, each into the prefix's namespace.
  auto excluded_keys = excluded_keys_to_nc(*this, location->namespace_id, std::move(excluded));
  if (!excluded_keys) co_return std::unexpected(excluded_keys.error());
  // No delimiter: every object under the prefix at any depth, so that a child below an excluded
  // marker (an implicit sub-folder) still counts. The prefix's own object is the first key listed.
  nc::ListStreamOptions options;
  options.bucket = location->namespace_id;
  options.prefix = location->key;
  options.max_keys = kProbePageSize;
  auto stream = std::make_shared<nc::ListStream>(parts_.client->core(), std::move(options));
  std::expected<FolderProbe, FsError> answer = FolderProbe{};
  for (bool done = false; !done;) {
    auto page = co_await stream->next_page();
    if (!page) {
      answer = std::unexpected(nc_error_to_errno(page.error()));
      break;
    }
    if (!*page) break;
    for (const auto& object : (*page)->objects) {
      if (object.key == location->key) {
        answer->own_object = true;
        if (!object.etag.empty()) answer->own_etag = object.etag;
        if (!count_prefix_object) continue;  // the folder's own marker
      }
      auto key = from_nc_location(parts_.names, location->namespace_id, object.key);
      if (!key) {
        answer = std::unexpected(key.error());
        done = true;
        break;
      }
      if (is_hidden_key(parts_.names, *key)) continue;
      if (excluded_keys->contains(object.key)) continue;
      answer->visible = true;
      done = true;
      break;
    }
  }
  co_await stream->close();
  co_return answer;
}

boost::asio::awaitable<std::expected<std::optional<ObjectStat>, FsError>> NcBridge::hidden_object_stat(std::string key,
                                                                                                       bool is_dir) {
  const std::uint64_t epoch = current_publish_epoch();
  // The HEAD goes to the key as the caller holds it, a folder's too: a folder key without "/" is
  // the key its folder was found under (the folder's own object on a bucket, the folder itself on
  // a space, which answers either form), not a name for the marker with "/".
  // Run in the caller's task: the callers (unlink and rename) run inside a request of the
  // scheduler whose context this call does not receive, so a scheduled HEAD would wait for a
  // metadata permit its own caller may be holding.
  auto head = co_await head_key(key);
  if (!head) co_return std::unexpected(head.error());
  if (!*head) co_return std::optional<ObjectStat>{};
  // The copy is of the kind it was made as: a marker that says otherwise, or a file object without
  // an etag, is something else now under that key. A folder may carry no etag (the directory
  // service of a hierarchical space keeps none).
  if (const auto marker = head_marker(**head); marker && *marker != is_dir) {
    co_return std::unexpected(FsError::errno_value(err::estale));
  }
  const auto& object = (*head)->object;
  if (object.etag.empty() && !is_dir) co_return std::unexpected(FsError::errno_value(err::estale));
  ObjectStat stat;
  stat.etag = object.etag;
  stat.size = !is_dir && object.content_length > 0 ? static_cast<std::uint64_t>(object.content_length) : 0;
  stat.is_dir = is_dir;
  stat.query_epoch = epoch;
  if (!is_dir && object.hash_crc64ecma != 0) stat.crc64 = object.hash_crc64ecma;
  co_return std::optional<ObjectStat>(std::move(stat));
}

boost::asio::awaitable<std::expected<void, FsError>> NcBridge::create_dir_marker(std::string key) {
  if (!key.ends_with('/')) key.push_back('/');
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  // Named: GCC 12 destroys a braced aggregate temporary inside a co_await expression twice.
  auto options = sse_put_options(*this);
  auto put = co_await nc::timed::put_object(parts_.client->core(), std::move(location->namespace_id),
                                            std::move(location->key), nc::UniChunks{}, 0, std::move(options),
                                            std::nullopt);
  if (!put) co_return std::unexpected(nc_error_to_errno(put.error()));
  co_return std::expected<void, FsError>{};
}

}  // namespace qoz::fs::bridge
