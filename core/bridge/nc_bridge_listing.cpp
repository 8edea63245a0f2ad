// NcBridge's listing calls: a directory's whole listing (the native client's list stream over the
// directory's prefix with "/" as delimiter, objects whose kind or time the page leaves open
// completed by a HEAD), the spaces of an instance mount (page by page, with the non-advancing
// marker guard), and the snapshot of those spaces with its one background refresh.
#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/bridge/listed_refresh.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/records.hpp"
#include "core/scheduler/backend_call.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "nativeclient/services/request_metrics.hpp"
#include "nativeclient/services/transfer_metrics.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs::bridge {

namespace {

using base::log::kv;

constexpr std::int64_t kListPageKeys = 1000;

// An object as its HEAD (run_bridge_call) described it: complete, whatever the HEAD decided.
ListedEntry described_entry(StatEntry stat) {
  ListedEntry e;
  e.attrs_present = true;
  e.not_directory = stat.is_file;
  e.crc64 = stat.crc64;
  e.etag = std::move(stat.etag);
  e.user_meta = std::move(stat.user_meta);
  e.size = static_cast<std::int64_t>(std::min<std::uint64_t>(stat.size, std::numeric_limits<std::int64_t>::max()));
  e.mtime = stat.mtime;
  e.key = std::move(stat.key);
  e.query_epoch = stat.query_epoch;
  e.attrs_complete = true;
  e.own_attrs = true;
  e.marker_known = stat.marker_seen;
  e.is_common_prefix = false;
  return e;
}

// A space known by name alone: the root directory of one space.
ListedEntry space_entry(std::string key) {
  ListedEntry e;
  e.attrs_present = false;
  e.key = std::move(key);
  e.query_epoch = current_publish_epoch();
  e.is_common_prefix = true;
  return e;
}

// Closes the stream on every way out of a listing.
struct StreamCloser {
  std::shared_ptr<nc::ListStream> stream;
  boost::asio::awaitable<void> close() {
    if (auto s = std::exchange(stream, nullptr)) co_await s->close();
  }
};

// Every space of the instance, page by page (the service's page size); sorted and each once.
boost::asio::awaitable<std::expected<std::vector<ListedEntry>, FsError>> list_spaces(
    std::shared_ptr<nc::QozClient> client, NamespaceConfig names) {
  if (!names.is_instance()) co_return std::unexpected(FsError::errno_value(err::enosys));
  const std::string instance = std::get<InstanceNamespace>(names.form).instance_id;
  std::string marker;
  std::set<std::string> followed;
  std::set<std::string> keys;  // byte order, each once
  for (;;) {
    std::string owner_type, owner_id;  // no owner filter
    const auto start = nc::wall_clock_ms();
    auto request = client->backend()->list_namespaces(instance, 0, marker, std::move(owner_type), std::move(owner_id));
    auto page = co_await std::move(request);
    // Accounted without a bucket: the spaces belong to no one bucket.
    co_await nc::record_request_metrics(*client->core(), "list_namespaces", "", std::nullopt, start,
                                        nc::outcome_of(page));
    if (!page) co_return std::unexpected(nc_error_to_errno(page.error()));
    for (const auto& space : page->namespaces) {
      auto key = from_nc_location(names, space.instance_id + "#" + space.space_id, "");
      if (!key) co_return std::unexpected(key.error());
      keys.insert(std::move(*key));
    }
    auto next = next_namespace_marker(page->is_truncated, std::move(page->next_marker), followed);
    if (!next) co_return std::unexpected(next.error());
    if (!*next) break;
    marker = std::move(**next);
  }
  std::vector<ListedEntry> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(space_entry(key));
  co_return out;
}

// The background refresh: one complete load under the load lock, stored on success; the guard
// closes the gate for the back-off on failure or when the task is dropped.
boost::asio::awaitable<void> refresh_spaces(std::shared_ptr<nc::QozClient> client, NamespaceConfig names,
                                            std::shared_ptr<SpaceDirectoryCache> cache, SpaceRefreshGuard guard) {
  std::expected<std::vector<ListedEntry>, FsError> spaces;
  {
    auto load = co_await cache->load_lock().lock();
    spaces = co_await list_spaces(std::move(client), std::move(names));
  }
  if (spaces) {
    QLOG(debug, kNcBridgeLog, "SpaceDirectoryCache background refresh completed", kv("entries", spaces->size()));
    cache->store(std::move(*spaces));
    guard.finish(true);
  } else {
    QLOG(warn, kNcBridgeLog, "SpaceDirectoryCache background refresh failed; keeping stale snapshot",
         kv("error", spaces.error().debug()));
    guard.finish(false);
  }
}

}  // namespace

std::expected<std::pair<std::string, std::shared_ptr<nc::ListStream>>, FsError> NcBridge::open_list_stream(
    const std::string& key) const {
  if (key.empty() && parts_.names.is_instance()) {
    return std::unexpected(FsError::internal("JOV instance root does not support object ListStream"));
  }
  auto location = to_nc_location(parts_.names, key);
  if (!location) return std::unexpected(location.error());
  nc::ListStreamOptions options;
  options.bucket = location->namespace_id;
  options.prefix = std::move(location->key);
  options.max_keys = kListPageKeys;
  options.delimiter.push_back('/');
  auto stream = std::make_shared<nc::ListStream>(parts_.client->core(), std::move(options));
  return std::pair{std::move(location->namespace_id), std::move(stream)};
}

std::expected<DirListingStream, FsError> open_dir_listing_stream(std::shared_ptr<NcBridge> bridge,
                                                                 const std::string& key) {
  const std::uint64_t epoch = current_publish_epoch();
  auto opened = bridge->open_list_stream(key);
  if (!opened) return std::unexpected(opened.error());
  return DirListingStream{std::move(opened->first), std::move(bridge), std::move(opened->second), epoch};
}

boost::asio::awaitable<std::expected<std::vector<ListedEntry>, FsError>> NcBridge::bridge_list_namespaces() {
  co_return co_await list_spaces(parts_.client, parts_.names);
}

boost::asio::awaitable<std::expected<DirectoryListing, FsError>> NcBridge::bridge_list_directory(std::string key,
                                                                                        ContextCapture capture) {
  const std::uint64_t epoch = current_publish_epoch();
  if (key.empty() && parts_.names.is_instance()) {
    auto serve = [](const std::shared_ptr<const SpaceSnapshot>& snapshot) {
      return DirectoryListing{snapshot->generation, snapshot->entries};
    };
    if (!space_cache_) {
      auto spaces = co_await bridge_list_namespaces();
      if (!spaces) co_return std::unexpected(spaces.error());
      co_return DirectoryListing{std::nullopt, std::move(*spaces)};
    }
    auto [state, snapshot] = space_cache_->snapshot();
    if (state == SpaceDirectoryCache::State::hit) {
      QLOG(debug, kNcBridgeLog, "SpaceDirectoryCache hit", kv("entries", snapshot->entries.size()));
      co_return serve(snapshot);
    }
    if (state == SpaceDirectoryCache::State::stale) {
      if (space_cache_->try_begin_refresh()) start_space_refresh();
      QLOG(debug, kNcBridgeLog, "SpaceDirectoryCache stale hit; serving snapshot while refreshing",
           kv("entries", snapshot->entries.size()));
      co_return serve(snapshot);
    }
    QLOG(debug, kNcBridgeLog, "SpaceDirectoryCache miss; loading complete snapshot");
    auto cache = space_cache_;
    auto load = co_await cache->load_lock().lock();
    if (auto again = cache->snapshot(); again.first != SpaceDirectoryCache::State::miss) co_return serve(again.second);
    auto spaces = co_await bridge_list_namespaces();
    if (!spaces) co_return std::unexpected(spaces.error());
    co_return serve(cache->store(std::move(*spaces)));
  }

  auto opened = open_list_stream(key);
  if (!opened) co_return std::unexpected(opened.error());
  const std::string namespace_id = std::move(opened->first);
  StreamCloser closer{std::move(opened->second)};
  DirectoryListing listing;
  std::optional<FsError> failure;
  for (;;) {
    auto page = co_await closer.stream->next_page();
    if (!page) {
      failure = nc_error_to_errno(page.error());
      break;
    }
    if (!*page) break;
    auto records = object_attrs_from_page(*this, namespace_id, **page);
    if (!records) {
      failure = records.error();
      break;
    }
    auto completed = co_await complete_listed(std::move(*records), capture);
    if (!completed) {
      failure = completed.error();
      break;
    }
    std::move(completed->begin(), completed->end(), std::back_inserter(listing.entries));
  }
  co_await closer.close();
  if (failure) co_return std::unexpected(std::move(*failure));
  for (auto& entry : listing.entries) entry.query_epoch = epoch;
  co_return listing;
}

boost::asio::awaitable<std::expected<std::vector<ListedEntry>, FsError>> NcBridge::complete_listed(
    std::vector<ListedEntry> records, ContextCapture capture) {
  if (std::none_of(records.begin(), records.end(), listed_entry_needs_head)) co_return records;
  // The HEADs are metadata requests of the linked scheduler. Inside one of its I/O requests they
  // run one after another as that request's own work. Inside one of its metadata requests they
  // are requests of their own (counted, bounded by the metadata permits) that may also borrow a
  // lease of one permit from the listing's request: the permit the listing holds cannot starve
  // them. Elsewhere they simply wait for metadata permits.
  const auto scheduler = linked_scheduler();
  const RequestContextPtr current = in_scheduler_context(capture);
  const bool ours = scheduler && current && is_current_scheduler(*scheduler, capture);
  const bool io_request = ours && current_scheduler_matches(*scheduler, true, capture);
  BackendCallScope scope{ContextCapture(io_request ? current : RequestContextPtr{}), nullptr};
  if (ours && !io_request) {
    scope.lease = std::make_shared<BackendLease>(BackendLease{current, std::make_shared<base::Semaphore>(1)});
  }
  ListedHead head = [this, scope](std::string key) -> boost::asio::awaitable<ListedHeadAnswer> {
    auto described = co_await run_bridge_call(std::move(key), true, scope);
    if (!described) co_return std::unexpected(described.error());
    if (!*described) co_return std::optional<ListedEntry>{};
    co_return std::optional<ListedEntry>(described_entry(std::move(**described)));
  };
  if (io_request) {
    // Inside an I/O request the records are completed one after another, in the listing's task.
    std::vector<ListedEntry> out;
    out.reserve(records.size());
    for (auto& record : records) {
      auto refreshed = co_await refresh_listed_attr(std::move(record), head);
      if (!refreshed) co_return std::unexpected(refreshed.error());
      if (*refreshed) out.push_back(std::move(**refreshed));
    }
    co_return out;
  }
  const std::size_t limit = std::max<std::size_t>(records.size(), 1);
  co_return co_await refresh_listed_attrs(runtime(), std::move(records), limit, std::move(head));
}

std::optional<std::uint64_t> NcBridge::space_snapshot_generation() {
  if (!space_cache_) return std::nullopt;
  auto [state, snapshot] = space_cache_->snapshot();
  if (!snapshot) return std::nullopt;
  if (state == SpaceDirectoryCache::State::stale && space_cache_->try_begin_refresh()) start_space_refresh();
  return snapshot->generation;
}

std::uint64_t NcBridge::applied_space_generation() const { return applied_space_generation_.load(); }

void NcBridge::raise_applied_space_generation(std::uint64_t generation) {
  std::uint64_t seen = applied_space_generation_.load();
  while (seen < generation && !applied_space_generation_.compare_exchange_weak(seen, generation)) {
  }
}

void NcBridge::start_space_refresh() {
  SpaceRefreshGuard guard(space_cache_);
  std::lock_guard lock(refresh_mutex_);
  if (shutdown_started_.load()) return;  // the guard closes the gate again
  // The gate admits one refresh at a time, so the handle replaced here belongs to a finished one.
  refresh_task_ = base::spawn(runtime(), refresh_spaces(parts_.client, parts_.names, space_cache_, std::move(guard)));
}

boost::asio::awaitable<void> NcBridge::join_space_refresh() {
  std::optional<base::JoinHandle<void>> task;
  {
    std::lock_guard lock(refresh_mutex_);
    task.swap(refresh_task_);
  }
  if (task) (void)co_await task->join();
}

void NcBridge::stop_space_refresh() {
  std::optional<base::JoinHandle<void>> task;
  {
    std::lock_guard lock(refresh_mutex_);
    task.swap(refresh_task_);
  }
  if (!task) return;
  task->abort();
  if (!base::detail::on_runtime_worker()) (void)task->join_blocking();
}

}  // namespace qoz::fs::bridge
