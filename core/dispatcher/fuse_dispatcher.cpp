#include "core/dispatcher/fuse_dispatcher.hpp"

#include <limits>

#include "core/credentials/credential_watcher.hpp"
#include "base/log.hpp"
#include "base/processors.hpp"
#include "core/sync/copy_delete_retries.hpp"
#include "core/lookup/core_statfs.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/sync/core_sync.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/rename/hidden_copies.hpp"
#include "core/dispatcher/lookup_seams.hpp"
#include "core/lookup/namespace_visibility.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/dispatcher/volume_url.hpp"
#include "core/inode_table/write_session.hpp"

namespace qoz::fs {

std::vector<std::string> directory_names_seed(const FuseDispatcher& d, std::uint64_t ino) {
  std::vector<std::string> names;
  if (!d.directory_names || !d.directory_names->enabled()) return names;
  for (auto& [name, child, kind] : d.inode_table->dir_children(ino)) names.push_back(std::move(name));
  return names;
}

FuseDispatcher new_fuse_dispatcher(const FuseConfig& config, std::shared_ptr<bridge::NCBridge> bridge,
                                   std::uint64_t parallelism) {
  FuseDispatcher d;
  d.options = config;
  SchedulerSettings settings = scheduler_settings(config);
  settings.parallelism = parallelism;
  d.scheduler = FsScheduler::create(settings);
  d.stats = build_volume_url(config);
  d.scheduler->attach_metrics_context(d.stats->enabled());
  d.inode_table = std::make_shared<InodeTable>(
      InodeTableOptions{config.bucket, directory_form_prefix(config.prefix.value_or("")), config.max_inode_num});
  const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(
      config.qoz_directory_cache_negative_ttl_ms.to_chrono());
  d.directory_names = DirectoryNamesCache::create(ttl);
  d.handle_table = FileHandleTable::create(config.max_open_fuse_handles);
  d.quota_cache = std::make_shared<QuotaCache>();
  d.negative_names = std::make_shared<NegativeNameCache>(config.negative_ttl.to_chrono());
  d.default_ownership = std::make_shared<const DefaultOwnership>(
      DefaultOwnership{config.uid, config.gid, config.file_mode, config.dir_mode});
  d.min_free_io_buffer = config.open_handle_min_free_buffer_mb;
  d.bridge = std::move(bridge);
  d.copy_delete_retries = std::make_shared<CopyDeleteRetries>();
  d.write_cleanups = std::make_shared<WriteCleanups>();
  // Open, create and data operations: handles get their streams from the bridge; flush and
  // release write dirty user metadata through the metadata persistence step.
  d.stream_openers = bridge_stream_openers(d.bridge);
  d.persist_dirty_meta = persist_dirty_meta_of_handle;
  if (d.bridge) d.bridge->attach_scheduler(d.scheduler);  // the bridge's scheduled HEADs
  d.pending_deletes = std::make_shared<PendingDeletes>();
  d.rename_barriers = std::make_shared<RenameBarrierRegistry>();
  auto names = d.directory_names;
  d.locks = std::make_shared<DispatcherLocks>(d.inode_table, d.stats,
                                              [names](std::uint64_t ino) { names->remove(ino, false, 0); });
  const std::uint64_t p = parallelism ? parallelism : base::available_processors();
  d.io_concurrency = std::max<std::uint64_t>(config.max_io_threads && *config.max_io_threads ? *config.max_io_threads : p, 1);
  d.meta_concurrency = config.max_meta_threads && *config.max_meta_threads ? *config.max_meta_threads : p;
  d.total_concurrency = d.io_concurrency > std::numeric_limits<std::uint64_t>::max() - d.meta_concurrency
                            ? std::numeric_limits<std::uint64_t>::max()
                            : d.io_concurrency + d.meta_concurrency;
  auto seams = std::make_shared<LookupSeams>();
  // Directories and listing: the backend-visibility query of a child key.
  seams->lookup_visible_backend = lookup_visible_backend;
  d.lookup_seams = std::move(seams);
  // Setattr and user-metadata family (adds to the seams above).
  install_user_meta_seams(d);
  return d;
}

namespace {

// Stops the background retries of hidden-copy deletes and tries every delete still owed a few times
// more; logs each copy that stays on the service and returns how many do.
std::uint64_t finish_copy_deletes(const FuseDispatcher& d, std::optional<base::JoinHandle<void>> retries) {
  if (retries) {
    retries->abort();
    (void)retries->join_blocking();
  }
  const auto left = finish_copy_deletes_at_unmount(d);
  for (const auto& owed : left) {
    QLOG(warn, "qoz_fuse_lite::fuse_dispatcher::core_sync",
         "unmount: hidden copy left on the service, removed by a later start's sweep", base::log::kv("key", owed.key));
  }
  return left.size();
}

}  // namespace

void FileSystem::set_watcher(base::JoinHandle<void> watcher) {
  std::lock_guard lock(watcher_mutex_);
  watcher_task_.emplace(std::move(watcher));
}

void FileSystem::set_hidden_copy_sweep(base::JoinHandle<void> sweep) {
  std::lock_guard lock(watcher_mutex_);
  sweep_task_.emplace(std::move(sweep));
}

void FileSystem::set_copy_delete_retries(base::JoinHandle<void> retries) {
  std::lock_guard lock(watcher_mutex_);
  retries_task_.emplace(std::move(retries));
}

bool FileSystem::has_watcher() {
  std::lock_guard lock(watcher_mutex_);
  return watcher_task_.has_value();
}

std::expected<std::unique_ptr<FileSystem>, std::string> build_file_system(
    FuseConfig config,
    const std::function<std::expected<std::shared_ptr<bridge::NCBridge>, std::string>(const FuseConfig&)>&
        make_bridge) {
  if (config.readdir_mode == ReaddirMode::stream) {
    return std::unexpected(std::string("Windows 适配层目前只支持 readdir_mode=snapshot"));
  }
  std::optional<InitialCredentials> credentials;
  if (config.credential_filepath) {
    const std::string path = config.credential_filepath->string();
    auto loaded = load_initial_credentials(path);
    if (!loaded) {
      return std::unexpected(fmt::format("credential_filepath '{}' is not usable at startup: {}", path, loaded.error()));
    }
    config.access_key_id = loaded->normalized.access_key_id;
    config.secret_access_key = loaded->normalized.secret_access_key;
    config.security_token = loaded->normalized.security_token;
    credentials = std::move(*loaded);
  }
  auto bridge = make_bridge(config);
  if (!bridge) return std::unexpected(bridge.error());
  auto fs = std::make_unique<FileSystem>(new_fuse_dispatcher(config, *bridge));
  fs->set_hidden_copy_sweep(spawn_hidden_copy_sweep(fs->dispatcher));
  fs->set_copy_delete_retries(spawn_copy_delete_retries(fs->dispatcher));
  if (credentials) {
    CredentialWatcherSettings settings{config.credential_filepath->string(), config.credential_timeout_sec.value_or(30)};
    fs->set_watcher(spawn_credential_watcher((*bridge)->runtime(), (*bridge)->credential_client(), std::move(settings),
                                             std::move(credentials->snapshot)));
  }
  return fs;
}

std::uint64_t shutdown_file_system(FileSystem& fs) {
  auto& d = fs.dispatcher;
  d.handle_table->close();
  std::optional<base::JoinHandle<void>> watcher;
  std::optional<base::JoinHandle<void>> sweep;
  std::optional<base::JoinHandle<void>> retries;
  {
    std::lock_guard lock(fs.watcher_mutex_);
    watcher.swap(fs.watcher_task_);
    sweep.swap(fs.sweep_task_);
    retries.swap(fs.retries_task_);
  }
  if (sweep) {
    sweep->abort();
    (void)sweep->join_blocking();
  }
  if (watcher) {
    watcher->abort();
    (void)watcher->join_blocking();
  }
  d.scheduler->stop_scheduler();
  // Write entities the inode layer retained because their cleanup thread could not run.
  std::vector<WriteEntityRef> retained;
  for (const auto& inode : d.inode_table->all_inodes()) {
    for (auto& entity : retained_write_entities(*inode)) retained.push_back(std::move(entity));
  }
  const DrainSummary summary = shutdown_drain(*d.handle_table, d.bridge->runtime(), retained);
  // Before the native client closes: every abandoned stream is aborted, not left to the close of
  // what the native client still holds.
  d.write_cleanups->join_blocking();
  const std::uint64_t copies_left = finish_copy_deletes(d, std::move(retries));
  d.bridge->shutdown();
  const std::uint64_t closes = fs.close_failures.load();
  const std::uint64_t failed = summary.failed > std::numeric_limits<std::uint64_t>::max() - closes
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : summary.failed + closes;
  return failed > std::numeric_limits<std::uint64_t>::max() - copies_left ? std::numeric_limits<std::uint64_t>::max()
                                                                          : failed + copies_left;
}

}  // namespace qoz::fs
