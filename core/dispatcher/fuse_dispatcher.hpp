// The file-system core's record and the mounted file system around it.
//
// FuseDispatcher holds every piece of shared state the operations need: the configuration, the
// scheduler, the inode table, the directory-names cache, the handle table, the per-inode lock
// maps, the keys whose deletion is under way, the rename barriers, the default ownership, the
// bridge and the statistics recorder. Spawned work and every step copy the record, so all of it is
// shared: the configuration too, as one immutable value (SharedConfig) whose copy costs a
// reference count instead of its thirty-odd strings and paths.
//
// FileSystem (the mounted object) adds the credential watcher, the retries of failed hidden-copy
// deletes and the count of failed closes.
// Stop order (shutdown_file_system): the handle table refuses new handles; the credential watcher
// is aborted; the scheduler stops and waits for its requests in flight; the handle table drains
// every remaining resource; the aborts of abandoned random-write opens are joined; the delete
// retries stop and every delete still owed is tried once more; the bridge closes the native
// client. The result is the number of failed commits and clean-ups of the whole mount (a hidden
// copy left on the service counts as one).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "core/bridge/nc_bridge.hpp"
#include "core/config/fuse_config.hpp"
#include "core/credentials/credential_file.hpp"
#include "core/dispatcher/access_checks.hpp"
#include "core/dispatcher/directory_names_cache.hpp"
#include "core/dispatcher/dispatcher_locks.hpp"
#include "core/dispatcher/dispatcher_stats.hpp"
#include "core/dispatcher/pending_deletes.hpp"
#include "core/dispatcher/rename_barrier.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/scheduler/fs_scheduler.hpp"

namespace qoz::fs {

class QuotaCache;
class NegativeNameCache;
class CopyDeleteRetries;
class WriteCleanups;
struct StreamOpeners;
struct LookupSeams;

// The configuration as the dispatcher record carries it: immutable, shared by every copy of the
// record, read through `->` or `*`. Assigning a configuration replaces the shared value for the
// record assigned to only; the copies made before keep the one they had.
class SharedConfig {
 public:
  SharedConfig() : config_(std::make_shared<const FuseConfig>()) {}
  SharedConfig& operator=(FuseConfig config) {
    config_ = std::make_shared<const FuseConfig>(std::move(config));
    return *this;
  }
  const FuseConfig* operator->() const noexcept { return config_.get(); }
  const FuseConfig& operator*() const noexcept { return *config_; }

 private:
  std::shared_ptr<const FuseConfig> config_;
};

struct FuseDispatcher {
  SharedConfig options;
  std::shared_ptr<FsScheduler> scheduler;
  std::shared_ptr<InodeTable> inode_table;
  std::shared_ptr<DirectoryNamesCache> directory_names;
  std::shared_ptr<FileHandleTable> handle_table;
  std::shared_ptr<const DefaultOwnership> default_ownership;
  std::shared_ptr<bridge::NCBridge> bridge;
  std::shared_ptr<DispatcherLocks> locks;
  std::shared_ptr<DispatcherStats> stats;
  std::shared_ptr<PendingDeletes> pending_deletes;
  std::shared_ptr<RenameBarrierRegistry> rename_barriers;
  std::shared_ptr<QuotaCache> quota_cache;
  std::shared_ptr<NegativeNameCache> negative_names;
  std::uint64_t min_free_io_buffer = 0;
  std::uint64_t io_concurrency = 1;
  std::uint64_t meta_concurrency = 1;
  std::uint64_t total_concurrency = 2;
  // Open, create and data operations: how handles get their streams (stream_openers.hpp).
  std::shared_ptr<const StreamOpeners> stream_openers;
  // Writes an inode's dirty user metadata to its object (the metadata persistence step, installed
  // by its owner; absent: nothing is persisted). Flush and release call it with their labels.
  std::function<boost::asio::awaitable<std::expected<void, FsError>>(const FuseDispatcher&, std::string_view label,
                                                                     std::uint64_t ino)>
      persist_dirty_meta;
  // Seams into neighbouring families (lookup_seams.hpp): filled when the dispatcher is built.
  std::shared_ptr<const LookupSeams> lookup_seams;
  // Deletes of hidden copies that failed at their file's last close (copy_delete_retries.hpp).
  std::shared_ptr<CopyDeleteRetries> copy_delete_retries;
  // The aborts of random-write streams whose last session was dropped unreleased
  // (inode_table/write_session.hpp); joined at unmount before the bridge closes.
  std::shared_ptr<WriteCleanups> write_cleanups;
};

// Builds the dispatcher's fields in their order (the scheduler, statistics, inode table with the
// root, caches, handle table, ownership, lock maps). `parallelism` 0: ask the platform.
FuseDispatcher new_fuse_dispatcher(const FuseConfig& config, std::shared_ptr<bridge::NCBridge> bridge,
                                   std::uint64_t parallelism = 0);

class FileSystem {
 public:
  FuseDispatcher dispatcher;
  std::atomic<std::uint64_t> close_failures{0};

  explicit FileSystem(FuseDispatcher d) : dispatcher(std::move(d)) {}
  void set_watcher(base::JoinHandle<void> watcher);
  // Test seam: whether a watcher task was handed over.
  bool has_watcher();
  // The start-up sweep of hidden copies left by earlier runs; aborted at shutdown if still running.
  void set_hidden_copy_sweep(base::JoinHandle<void> sweep);
  // The background retries of failed hidden-copy deletes; stopped at shutdown.
  void set_copy_delete_retries(base::JoinHandle<void> retries);

 private:
  friend std::uint64_t shutdown_file_system(FileSystem& fs);
  std::mutex watcher_mutex_;
  std::optional<base::JoinHandle<void>> watcher_task_;
  std::optional<base::JoinHandle<void>> sweep_task_;    // under watcher_mutex_
  std::optional<base::JoinHandle<void>> retries_task_;  // under watcher_mutex_
};

// The names of `ino`'s children the inode table knows, for a names-cache fill to start from (a
// listing may not show a child that exists only here yet); empty when the names cache is off.
std::vector<std::string> directory_names_seed(const FuseDispatcher& d, std::uint64_t ino);

// Refuses the listing mode that cannot be served, loads the credential file (its values replace
// the configured credentials), builds the dispatcher around `bridge` and starts the credential
// watcher. `make_bridge` builds the bridge from the final configuration.
std::expected<std::unique_ptr<FileSystem>, std::string> build_file_system(
    FuseConfig config,
    const std::function<std::expected<std::shared_ptr<bridge::NCBridge>, std::string>(const FuseConfig&)>&
        make_bridge);

std::uint64_t shutdown_file_system(FileSystem& fs);

}  // namespace qoz::fs
