// NcBridge's namespace calls for directory removal and unlink: the emptiness probe, the status of
// hidden and ordinary keys, and putting a directory marker back.
#include <algorithm>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::fs::bridge {

namespace {

// One page is enough to decide most probes; the loop follows the continuation for the rest.
constexpr std::int64_t kProbePageSize = 1000;

}  // namespace

boost::asio::awaitable<std::expected<bool, FsError>> NcBridge::prefix_has_visible_object_excluding(
    std::string prefix, std::unordered_set<std::string> excluded, bool count_prefix_object) {
  auto location = to_nc_location(parts_.names, prefix);
  if (!location) co_return std::unexpected(location.error());
  std::string token;
  for (;;) {
    // No delimiter: every object under the prefix, so that a child hidden behind an excluded
    // marker (an implicit sub-folder) still counts.
    auto page = co_await nc::timed::list_objects(parts_.client->core(), location->namespace_id, location->key,
                                                 kProbePageSize, "", token, "", false);
    if (!page) co_return std::unexpected(nc_error_to_errno(page.error()));
    for (const auto& object : page->contents) {
      auto key = from_nc_location(parts_.names, location->namespace_id, object.key);
      if (!key) continue;  // a name the mapping cannot carry is not a visible child
      if (*key == prefix && !count_prefix_object) continue;
      if (excluded.contains(*key)) continue;
      co_return true;
    }
    if (!page->is_truncated) co_return false;
    if (page->next_continuation_token.empty() || page->next_continuation_token == token) {
      // A truncated page with no way forward: an error, never a restart from the beginning.
      co_return std::unexpected(FsError::errno_value(err::eio));
    }
    token = std::move(page->next_continuation_token);
  }
}

boost::asio::awaitable<std::expected<std::optional<ObjectStat>, FsError>> NcBridge::hidden_object_stat(std::string key,
                                                                                                       bool is_dir) {
  if (is_dir && !key.ends_with('/')) key.push_back('/');
  auto head = co_await head_key(key);
  if (!head) co_return std::unexpected(head.error());
  if (!*head) co_return std::optional<ObjectStat>{};
  const auto& object = (*head)->object;
  ObjectStat stat;
  stat.etag = object.etag;
  stat.size = object.content_length > 0 ? static_cast<std::uint64_t>(object.content_length) : 0;
  stat.is_dir = key.ends_with('/');
  co_return std::optional<ObjectStat>(std::move(stat));
}

boost::asio::awaitable<std::expected<void, FsError>> NcBridge::create_dir_marker(std::string key) {
  if (!key.ends_with('/')) key.push_back('/');
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  auto put = co_await nc::timed::put_object(parts_.client->core(), std::move(location->namespace_id),
                                            std::move(location->key), nc::UniChunks{}, 0, nc::UniWriteOptions{},
                                            std::nullopt);
  if (!put) co_return std::unexpected(nc_error_to_errno(put.error()));
  co_return std::expected<void, FsError>{};
}

}  // namespace qoz::fs::bridge
