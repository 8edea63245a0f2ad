#include "core/lookup/namespace_visibility.hpp"

#include "base/log.hpp"
#include "core/dispatcher/delete_checks.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using base::log::kv;
using boost::asio::awaitable;

// The outcome of one bridge call; nothing when the call threw.
template <class T>
awaitable<std::optional<std::expected<T, FsError>>> guarded(awaitable<std::expected<T, FsError>> call) {
  try {
    co_return co_await std::move(call);
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

bool folders_stand_alone(const FuseDispatcher& d) { return d.options->storage_type == StorageType::jov; }

std::string with_trailing_slash(std::string_view key) {
  std::string out(key);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::optional<std::uint64_t> dir_child_set_version(const FuseDispatcher& d, std::uint64_t dir) {
  auto cell = d.inode_table->dir_record(dir);
  if (!cell) return std::nullopt;
  std::shared_lock lock(cell->mutex);
  return cell->record.generation;
}

awaitable<std::expected<bool, FsError>> backend_prefix_has_visible_object(const FuseDispatcher& d,
                                                                         std::string prefix,
                                                                         std::unordered_set<std::string> excluded,
                                                                         bool count_prefix_object) {
  auto bridge = d.bridge;
  auto call = bridge->prefix_has_visible_object_excluding(prefix, std::move(excluded), count_prefix_object);
  auto answer = co_await guarded(std::move(call));
  if (!answer) {
    QLOG(warn, kBackendNamespaceLog, "backend_prefix_has_visible_object: bridge_call task dropped", kv("key", prefix));
    co_return std::unexpected(FsError::internal("prefix_has_visible_object_excluding task dropped"));
  }
  co_return std::move(*answer);
}

awaitable<std::expected<bridge::NCBridge::FolderProbe, FsError>> backend_folder_has_visible_object(
    const FuseDispatcher& d, std::string prefix, std::unordered_set<std::string> excluded) {
  auto bridge = d.bridge;
  auto call = bridge->probe_folder_excluding(prefix, std::move(excluded));
  auto answer = co_await guarded(std::move(call));
  if (!answer) {
    QLOG(warn, kBackendNamespaceLog, "backend_prefix_has_visible_object: bridge_call task dropped", kv("key", prefix));
    co_return std::unexpected(FsError::internal("prefix_has_visible_object_excluding task dropped"));
  }
  co_return std::move(*answer);
}

awaitable<std::expected<bool, FsError>> probe_implicit_directory(const FuseDispatcher& d, std::string prefix,
                                                                std::unordered_set<std::string> extra_excluded) {
  auto excluded = collect_name_set(d, prefix);
  for (auto& key : extra_excluded) {
    if (key.starts_with(prefix)) excluded.insert(std::move(key));
  }
  if (excluded.empty()) co_return true;
  co_return co_await backend_prefix_has_visible_object(d, std::move(prefix), std::move(excluded), true);
}

awaitable<std::expected<VisibleLookup, FsError>> lookup_visible_backend(const FuseDispatcher& d,
                                                                       std::uint64_t parent, std::string name,
                                                                       std::string key,
                                                                       std::uint64_t parent_version) {
  using Kind = VisibleLookup::Kind;
  if (!is_hidden_key(d, key)) {
    if (is_pending_delete_key(d, key)) {
      QLOG(debug, kBackendNamespaceLog, "backend lookup hidden by exact pending_delete", kv("key", key));
      co_return VisibleLookup{Kind::hidden, std::nullopt, false};
    }
    const std::string folder = with_trailing_slash(key);
    if (is_pending_delete_key(d, folder)) {
      QLOG(debug, kBackendNamespaceLog, "backend lookup hidden by dir pending_delete", kv("key", folder));
      co_return VisibleLookup{Kind::hidden, std::nullopt, false};
    }
    auto bridge = d.bridge;
    auto call = bridge->get_file_status_entry(key);
    auto status = co_await guarded(std::move(call));
    if (!status) {
      QLOG(warn, kBackendNamespaceLog, "lookup_visible_backend: lookup task dropped", kv("key", key));
      co_return std::unexpected(FsError::internal("lookup_visible_backend task dropped"));
    }
    if (!*status) co_return std::unexpected(status->error());
    if (**status) {
      bridge::StatEntry entry = std::move(***status);
      if (entry.kind == bridge::StatKind::implicit_directory && !folders_stand_alone(d)) {
        std::unordered_set<std::string> none;
        auto visible = co_await probe_implicit_directory(d, folder, std::move(none));
        if (!visible) co_return std::unexpected(visible.error());
        if (!*visible) {
          QLOG(debug, kBackendNamespaceLog, "backend lookup suppressed tombstone-only implicit directory", kv("key", folder));
          co_return VisibleLookup{Kind::hidden, std::nullopt, false};
        }
      }
      co_return VisibleLookup{Kind::found, std::move(entry), false};
    }
  }
  // Absent: remembered only while the parent's children did not change during the query.
  const std::uint64_t now_version = dir_child_set_version(d, parent).value_or(parent_version);
  const bool recorded = d.negative_names->remember(parent, name, parent_version, now_version);
  co_return VisibleLookup{Kind::absent, std::nullopt, recorded};
}

}  // namespace qoz::fs
