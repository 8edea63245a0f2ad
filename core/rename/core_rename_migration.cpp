#include "core/rename/core_rename_migration.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/lookup/attr_helpers.hpp"
#include "core/sync/copy_delete_retries.hpp"
#include "core/open/core_handles.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using boost::asio::awaitable;
using base::log::kv;
using VoidResult = std::expected<void, FsError>;

constexpr std::string_view kOpsTarget = "qoz_fuse_lite::fuse_dispatcher::ops_dir";
// How often, and first how long apart, a status is asked after a failed move (0.35 s at most).
constexpr int kKeptBothAttempts = 4;
constexpr std::chrono::milliseconds kKeptBothRetryFirst{50};

std::string directory_form(std::string key) {
  if (key.empty() || key.back() != '/') key.push_back('/');
  return key;
}

FileTime now_filetime() { return base::filetime_from_system(base::system_now()); }

// The move's new key for an inode below the moved directory.
std::expected<std::string, FsError> rekeyed(const std::string& key, const std::string& old_key,
                                            const std::string& new_prefix) {
  if (!key.starts_with(old_key)) return errno_error(err::estale);
  return new_prefix + key.substr(old_key.size());
}

// The inode that the rename replaces gives up its key, adopts its hidden copy and is marked
// unlinked with the source as its successor.
VoidResult retire_overwritten_inode(const FuseDispatcher& d, const RenamePlan& plan,
                                    const std::optional<HiddenCopy>& copy) {
  if (!plan.overwritten_dst) return {};
  const std::uint64_t dst = *plan.overwritten_dst;
  InodeRef inode = d.inode_table->find_inode(dst);
  if (!inode) return {};
  if (!inode->is_dir()) d.inode_table->key_index_remove_if(*inode->current_key(), dst);
  if (copy) {
    if (auto adopted = adopt_hidden_copy(d, dst, inode, *copy); !adopted) return adopted;
  }
  discard_on_last_close(*inode);
  const bool first = !inode->unlink_record.is_set();
  d.inode_table->mark_unlinked(inode, 2);
  if (first) {
    inode->successor.store(plan.src_ino);
    d.inode_table->link_rename_successor(dst, plan.src_ino);
  }
  return {};
}

void clear_destination_tombstones(const FuseDispatcher& d, const RenamePlan& plan) {
  d.pending_deletes->erase(plan.new_key);
  std::string stripped = plan.new_key;
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  d.pending_deletes->erase(stripped);
  if (plan.is_dir) {
    for (const auto& [key, ino] : d.pending_deletes->entries_under(directory_form(plan.new_key))) {
      d.pending_deletes->remove_if_owner(key, ino);
    }
  }
}

void migrate_evicted_tombstones(const FuseDispatcher& d, const RenamePlan& plan) {
  const std::string new_prefix = directory_form(plan.new_key);
  rekey_subtree_on_rename(d, plan.src_ino, plan.old_key, new_prefix);
  const auto found = d.pending_deletes->entries_under(plan.old_key);
  std::uint64_t moved = 0;
  for (const auto& [key, ino] : found) {
    if (d.pending_deletes->remove_if_owner(key, ino)) {
      d.pending_deletes->insert(new_prefix + key.substr(plan.old_key.size()), ino);
      ++moved;
    }
  }
  if (moved != 0) {
    QLOG(debug, kOpsTarget, "rename: migrated evicted tombstones in pending_deletes", kv("src_ino", plan.src_ino),
         kv("stale_pending", moved), kv("scanned", found.size()));
  }
}

void touch_rename_parents(const FuseDispatcher& d, const RenameArgs& args, const RenamePlan& plan, FileTime now) {
  d.inode_table->invalidate_dir_listing(args.parent);
  d.inode_table->invalidate_dir_listing(args.newparent);
  invalidate_rename_name_caches(d, args, plan.overwritten_dst);
  d.inode_table->set_inode_times(args.parent, std::nullopt, now);
  d.inode_table->set_inode_ctime(args.parent, now);
  if (args.newparent != args.parent) {
    d.inode_table->set_inode_times(args.newparent, std::nullopt, now);
    d.inode_table->set_inode_ctime(args.newparent, now);
  }
  d.inode_table->set_inode_ctime(plan.src_ino, now);
  if (plan.overwritten_dst) d.inode_table->set_inode_ctime(*plan.overwritten_dst, now);
}

void handle_overwritten_destination(const FuseDispatcher& d, const RenamePlan& plan) {
  if (!plan.overwritten_dst) return;
  const std::uint64_t dst = *plan.overwritten_dst;
  InodeRef inode = d.inode_table->find_inode(dst);
  if (!inode) return;
  const std::string key = *inode->current_key();
  if (d.handle_table->open_handle_count(dst) != 0) {
    QLOG(debug, kOpsTarget,
         "rename: overwritten dst — open fds exist, writers revoked, tombstone will be dropped by last release/releasedir",
         kv("dst_ino", dst), kv("key", key));
    return;
  }
  d.pending_deletes->remove_if_owner(key, dst);
  QLOG(debug, kOpsTarget, "rename: overwritten dst — no open fds, cleaned up immediately", kv("dst_ino", dst),
       kv("key", key));
}

// Stops the writers of every target after an uncertain outcome on the service.
awaitable<void> report_uncertain_rename(const FuseDispatcher& d, const std::vector<MigrationTarget>& targets,
                                        const RenamePlan& plan, std::string_view phase, const FsError& error,
                                        const std::optional<HiddenCopy>& copy) {
  for (const auto& target : targets) co_await stop_inode_writers(d, target);
  QLOG(warn, kCoreRenameMigrationLog, "rename: backend outcome uncertain; writers stopped without rollback", kv("src_ino", plan.src_ino),
       kv("phase", phase), kv("old_key", plan.src_key), kv("new_key", plan.new_key),
       kv("hidden_key", copy ? std::optional<std::string>(copy->key) : std::nullopt),
       kv("hidden_etag", copy ? std::optional<std::string>(copy->etag) : std::nullopt),
       kv("error", error.display()));
}

awaitable<void> close_reader_stream(const FuseDispatcher& d, std::shared_ptr<bridge::ReadStream> stream,
                                    std::uint64_t ino, std::uint64_t fh) {
  auto closing = [](std::shared_ptr<bridge::ReadStream> s) -> awaitable<bridge::StreamResult> {
    co_return co_await s->async_close();
  };
  auto closed = co_await base::spawn(d.bridge->runtime(), closing(std::move(stream))).join();
  if (closed && *closed) co_return;
  // Logged as a release's close is: the stream goes away whatever the close answered.
  const bridge::BridgeTaskError error = closed ? bridge::BridgeTaskError::backend(FsError::internal(closed->error()))
                                               : bridge::BridgeTaskError::dropped();
  QLOG(warn, kOpsFileLog, "release: ReadStream async_close bridge_call failed (close still proceeds in NC runtime; not a leak)",
       kv("ino", ino), kv("fh", fh), kv("errno", error.debug()));
}

// The read streams of the inode's readers are pinned to the object at a key the inode no longer
// names: they are taken off their handles and closed, and the next read of each handle opens a
// fresh one at the key its handle now names.
awaitable<void> drop_reader_streams(const FuseDispatcher& d, std::uint64_t ino) {
  for (std::uint64_t fh : d.handle_table->reader_handles_of_inode(ino)) {
    auto record = d.handle_table->lookup_handle(fh);
    if (!record) continue;
    auto stream = record->read_stream();
    if (!stream || !record->replace_read_stream_if(stream, nullptr, {})) continue;
    co_await close_reader_stream(d, std::move(stream), ino, fh);
  }
}

awaitable<std::expected<std::shared_ptr<bridge::ReadStream>, FsError>> open_pinned_reader(const FuseDispatcher& d,
                                                                                        ReadStreamOpen request) {
  if (!d.stream_openers || !d.stream_openers->read) {
    co_return std::unexpected(FsError::internal("stream openers are not installed"));
  }
  auto opening = [](StreamOpening<bridge::ReadStream> o) -> StreamOpening<bridge::ReadStream> {
    co_return co_await std::move(o);
  };
  auto task = base::spawn(d.bridge->runtime(), opening(d.stream_openers->read(std::move(request))));
  auto joined = co_await task.join();
  if (!joined) co_return errno_error(err::eio);
  co_return std::move(*joined);
}

// Each read handle whose stream reads the old key gets a stream on the new key, pinned to the
// object the move left there. A handle that holds no stream opens one on its new key when it
// reads. A handle closed meanwhile (EBADF) or whose stream was replaced by one on another key
// meanwhile (ESTALE) ends the migration; the new stream is closed, not leaked.
awaitable<VoidResult> pin_readers_to_object(const FuseDispatcher& d, const MigrationTarget& target,
                                            const ObjectObservation& moved) {
  for (std::uint64_t fh : d.handle_table->reader_handles_of_inode(target.ino)) {
    if (auto record = d.handle_table->lookup_handle(fh); record && !record->read_stream()) continue;
    ReadStreamOpen request{target.new_key, target.ino, static_cast<std::uint64_t>(std::max<std::int64_t>(moved.size, 0)),
                           moved.etag, moved.crc64};
    auto opened = co_await open_pinned_reader(d, std::move(request));
    if (!opened) co_return std::unexpected(opened.error());
    auto record = d.handle_table->lookup_handle(fh);
    std::optional<std::shared_ptr<bridge::ReadStream>> replaced;
    if (record) replaced = record->replace_read_stream_on_key(target.old_key, *opened, target.new_key);
    if (!record || !replaced || !*replaced) {
      co_await close_reader_stream(d, std::move(*opened), target.ino, fh);
      if (!record) co_return errno_error(err::ebadf);
      if (!replaced) co_return errno_error(err::estale);
      continue;  // its stream went meanwhile: the next read opens one on the new key
    }
    co_await close_reader_stream(d, std::move(*replaced), target.ino, fh);
  }
  co_return VoidResult{};
}

using RenameFailure = bridge::NCBridge::RenameFailure;

// The service move itself; an exception from the call is an abnormal end (EIO) after which
// anything may have moved.
awaitable<std::expected<void, RenameFailure>> backend_rename(const FuseDispatcher& d, const RenamePlan& plan,
                                                             bool noreplace) {
  auto bridge = d.bridge;
  QLOG(info, kOpsTarget, "rename: issuing bridge.rename", kv("src_ino", plan.src_ino), kv("old_key", plan.old_key),
       kv("new_key", plan.new_key), kv("is_dir", plan.is_dir));
  std::optional<std::expected<void, RenameFailure>> moved;
  try {
    moved = co_await bridge->rename_with_outcome(plan.src_key, plan.new_key, plan.is_dir, noreplace);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: unwind as any wait does
  } catch (...) {
  }
  if (!moved) {
    QLOG(error, kOpsTarget, "rename: QOZ rename task dropped", kv("src_ino", plan.src_ino));
    co_return std::unexpected(RenameFailure{FsError::errno_value(err::eio), RenameFailure::State::unknown});
  }
  if (!*moved) {
    QLOG(warn, kOpsTarget, "rename: QOZ rename failed", kv("src_ino", plan.src_ino), kv("old_key", plan.old_key),
         kv("new_key", plan.new_key), kv("error", moved->error().error.display()));
  }
  co_return std::move(*moved);
}

}  // namespace

awaitable<std::optional<std::optional<std::string>>> stored_etag(const FuseDispatcher& d, std::string key) {
  // The failure that refused the move often fails the next requests too (a struggling service): a
  // failed status is asked again a few times, briefly, before the outcome counts as unknown, which
  // would stop every writer of both files.
  std::optional<std::expected<std::optional<bridge::ObjectStatus>, FsError>> status;
  base::Duration pause = kKeptBothRetryFirst;
  for (int attempt = 1;; ++attempt) {
    try {
      status = co_await d.bridge->get_file_status(key);
    } catch (...) {
      status = std::unexpected(FsError::errno_value(err::eio));
    }
    if (*status || attempt == kKeptBothAttempts) break;
    QLOG(info, kCoreRenameMigrationLog, "rename: status after a failed move failed; asking again", kv("key", key),
         kv("attempt", attempt), kv("error", status->error().display()));
    co_await base::sleep_for(pause);
    pause *= 2;
  }
  if (!*status) co_return std::nullopt;
  const auto& found = **status;
  if (!found) co_return std::optional<std::string>{};
  if (found->is_dir || !found->etag) co_return std::nullopt;
  co_return std::optional<std::string>{*found->etag};
}

namespace {

// After a failed move of a file: whether the service still holds the source's object at its key
// and the destination's (or nothing) at the new key, exactly as they were observed before.
awaitable<bool> service_kept_both(const FuseDispatcher& d, const RenamePlan& plan,
                                  const std::vector<MigrationTarget>& targets) {
  if (plan.is_dir) co_return false;
  const auto src = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.ino == plan.src_ino; });
  if (src == targets.end() || !src->materialized) co_return false;
  const auto dst = std::find_if(targets.begin(), targets.end(), [](const auto& t) { return t.is_overwritten_dst; });
  std::optional<std::string> expected_dst;
  if (dst != targets.end() && dst->materialized) expected_dst = dst->materialized->etag;
  const auto at_src = co_await stored_etag(d, plan.src_key);
  if (!at_src || *at_src != std::optional<std::string>(src->materialized->etag)) co_return false;
  const auto at_dst = co_await stored_etag(d, plan.new_key);
  co_return at_dst && *at_dst == expected_dst;
}

}  // namespace

awaitable<void> restore_from_hidden_copy(const FuseDispatcher& d, const MigrationTarget& dst,
                                         const std::optional<HiddenCopy>& copy, std::string_view op) {
  const std::string_view role = dst.is_overwritten_dst ? "destination" : "file";
  if (!copy || !dst.materialized) co_return;
  for (const auto& stream : dst.streams) {
    std::optional<bridge::RebindBase> base = bridge::RebindBase{dst.old_key, dst.materialized->etag};
    auto rebound = co_await stream->async_rebind_key(dst.old_key, std::move(base));
    if (!rebound) {
      co_await stop_inode_writers(d, dst);
      QLOG(warn, kCoreRenameMigrationLog, fmt::format("{}: {} stays on its hidden copy", op, role), kv("ino", dst.ino), kv("key", dst.old_key),
           kv("hidden_key", copy->key), kv("error", rebound.error().error.display()));
      co_return;
    }
  }
  rebind_handles_for_rename(*d.handle_table, dst.ino, copy->key, dst.old_key, dst.inode.get());
  rebind_reader_keys(*d.handle_table, dst.ino, copy->key, dst.old_key);
  co_await drop_reader_streams(d, dst.ino);
  if (auto removed = co_await delete_unlinked_object(d, copy->key, copy->etag); !removed) {
    QLOG(warn, kCoreRenameMigrationLog, fmt::format("{}: hidden copy of a {} kept its name; its delete is retried", op, role),
         kv("ino", dst.ino), kv("hidden_key", copy->key), kv("error", removed.error().display()));
    if (d.copy_delete_retries) d.copy_delete_retries->add(copy->key, copy->etag);
  }
}

bool inode_has_backend_etag(const Inode& inode) {
  std::shared_ptr<const LocalAttrRecord> record;
  {
    std::shared_lock lock(inode.state_lock);
    record = inode.state.local;
  }
  return record && record->version != 0 && record->etag && !record->etag->empty();
}

std::expected<std::optional<ObjectObservation>, FsError> register_materialized_streams(
    const FuseDispatcher& d, const InodeRef& inode, const std::vector<RwStreamRef>& streams) {
  std::optional<ObjectObservation> held;
  for (const auto& stream : streams) {
    const std::string key = *inode->current_key();
    auto written = stream->materialized();
    if (!written) continue;
    if (written->key != key || written->etag.empty()) return errno_error(err::estale);
    if (written->size < 0) return errno_error(err::efbig);
    ObjectObservation seen{written->etag, written->size, written->crc64, now_filetime(), inode->is_dir(),
                           current_publish_epoch()};
    if (held && held->etag != seen.etag) return errno_error(err::estale);
    held = std::move(seen);
  }
  if (!held || inode->content_state.load() == content::settled) return held;
  // Publishes the object the streams wrote into an inode that never published one.
  if (auto registered =
          register_materialized_object(inode, *d.directory_names, held->etag, held->size, held->crc64, held->mtime);
      !registered) {
    return std::unexpected(registered.error());
  }
  return held;
}

namespace {

// The object at `key` with the expected kind; nothing when the service holds no object there, and
// ESTALE when it holds one of the other kind.
awaitable<std::expected<std::optional<ObjectObservation>, FsError>> observe_key(const FuseDispatcher& d,
                                                                                std::string key, bool is_dir) {
  auto bridge = d.bridge;
  const std::uint64_t epoch = current_publish_epoch();
  std::optional<std::expected<std::optional<bridge::ObjectStat>, FsError>> stat;
  try {
    stat = co_await bridge->hidden_object_stat(std::move(key), is_dir);
  } catch (...) {
    co_return errno_error(err::eio);
  }
  if (!*stat) co_return std::unexpected(stat->error());
  const auto& found = **stat;
  if (!found) co_return std::optional<ObjectObservation>{};
  // A folder may carry no etag (the directory service keeps none); a file must.
  if (found->is_dir != is_dir || (found->etag.empty() && !is_dir)) co_return errno_error(err::estale);
  co_return ObjectObservation{found->etag, static_cast<std::int64_t>(found->size), found->crc64, kUnsetMtime, is_dir,
                              epoch};
}

}  // namespace

awaitable<std::expected<ObjectObservation, FsError>> rename_migration_step(const FuseDispatcher& d, std::string key,
                                                                          bool is_dir) {
  auto seen = co_await observe_key(d, std::move(key), is_dir);
  if (!seen) co_return std::unexpected(seen.error());
  if (!*seen) co_return errno_error(err::estale);
  co_return std::move(**seen);
}

awaitable<VoidResult> migrate_handle_streams(const FuseDispatcher& d, const MigrationTarget& target) {
  const InodeRef& inode = target.inode;
  if (target.needs_migration) {
    std::optional<ObjectObservation> moved;
    if (inode->content_state.load() == content::settled) {
      auto seen = co_await observe_key(d, target.new_key, inode->is_dir());
      if (!seen) co_return std::unexpected(seen.error());
      // A folder known only by the keys below it has no object at its new key either: nothing new
      // is observed. A file must be there; an object of the other kind is ESTALE for both.
      if (!*seen && !inode->is_dir()) co_return errno_error(err::estale);
      moved = std::move(*seen);
      if (moved && target.materialized) rekey_inode(inode, target.materialized->etag, moved->crc64, moved->etag);
    }
    for (const auto& stream : target.streams) {
      std::optional<bridge::RebindBase> base;
      if (moved) base = bridge::RebindBase{target.new_key, moved->etag};
      auto rebound = co_await stream->async_rebind_key(target.new_key, std::move(base));
      if (!rebound) co_return std::unexpected(rebound.error().error);
    }
    rebind_handles_for_rename(*d.handle_table, target.ino, target.old_key, target.new_key, inode.get());
    rebind_reader_keys(*d.handle_table, target.ino, target.old_key, target.new_key);
    co_await promote_readers_to_write_session(d, target.ino, target.new_key);
    if (moved) {
      auto pinned = co_await pin_readers_to_object(d, target, *moved);
      if (!pinned) co_return pinned;
    }
  } else {
    migration_apply_to_inode(inode);
  }
  if (InodeRef present = d.inode_table->find_inode(target.ino)) {
    clear_attr_hold(present);
    invalidate_attr_cache(present);
  }
  co_return VoidResult{};
}

awaitable<void> stop_inode_writers(const FuseDispatcher& d, const MigrationTarget& target) {
  co_await stop_writers(d, target.ino, target.inode, target.streams);
  if (target.inode->is_dir()) {
    d.inode_table->invalidate_dir_listing(target.ino);
    d.directory_names->remove(target.ino, false, 0);
  }
}

void relink_rename_source(InodeTable& table, std::uint64_t ino, std::uint64_t newparent, const std::string& newname,
                          std::string new_key) {
  InodeRef inode = table.find_inode(ino);
  if (!inode) return;
  const auto old = inode->current_location();
  const bool is_dir = inode->is_dir();
  {
    auto rec = table.lock_dir_record(newparent, true);
    table.adjust_parent_subdir_count(*rec, newname, inode->kind());
    rec->children.insert_or_assign(newname, ino);
    if (old->parent == newparent && *old->name != newname && !rec->children.empty()) {
      if (auto it = rec->children.find(*old->name); it != rec->children.end() && it->second == ino) {
        rec->children.erase(it);
        if (is_dir && rec->subdir_count > 0) --rec->subdir_count;
      }
    }
  }
  if (old->parent != newparent) {
    if (auto rec = table.lock_dir_record(old->parent, false)) {
      if (auto it = rec->children.find(*old->name); it != rec->children.end() && it->second == ino) {
        rec->children.erase(it);
        if (is_dir && rec->subdir_count > 0) --rec->subdir_count;
      }
    }
  }
  const std::string& old_key = *old->key;
  if (old_key != new_key) {
    const bool indexed = table.key_index_get(old_key) == ino;
    table.key_index_remove_if(old_key, ino);
    if (indexed || is_dir) table.key_index_set(new_key, ino);
  } else if (table.key_index_get(new_key) == ino || is_dir) {
    table.key_index_set(new_key, ino);
  }
  inode->set_location(InodeLocation{make_text(std::move(new_key)), make_text(newname), newparent});
  clear_attr_hold(inode);
  // The parents' listings go (which also advances their generations once each).
  table.invalidate_dir_listing(old->parent);
  if (newparent != old->parent) table.invalidate_dir_listing(newparent);
}

void rekey_subtree_on_rename(const FuseDispatcher& d, std::uint64_t dir, const std::string& old_prefix,
                             const std::string& new_prefix) {
  InodeTable& table = *d.inode_table;
  auto rekey = [&](std::uint64_t ino, const InodeRef& inode, std::uint64_t parent, bool first_pass) {
    const auto location = inode->current_location();
    const std::string& old_key = *location->key;
    const bool indexed = table.key_index_get(old_key) == ino;
    table.key_index_remove_if(old_key, ino);
    std::string new_key = new_prefix + old_key.substr(old_prefix.size());
    inode->set_location(InodeLocation{make_text(new_key), location->name, parent});
    if (first_pass) invalidate_attr_cache(inode);
    if (indexed || (first_pass && inode->is_dir())) table.key_index_set(new_key, ino);
    if (d.pending_deletes->remove_if_owner(old_key, ino)) d.pending_deletes->insert(new_key, ino);
    clear_attr_hold(inode);
  };
  std::vector<std::uint64_t> stack{dir};
  while (!stack.empty()) {
    const std::uint64_t current = stack.back();
    stack.pop_back();
    std::vector<std::uint64_t> children;
    if (auto cell = table.dir_record(current)) {
      std::shared_lock lock(cell->mutex);
      for (const auto& [name, child] : cell->record.children) children.push_back(child);
    }
    for (std::uint64_t child : children) {
      InodeRef inode = table.find_inode(child);
      if (!inode || !inode->current_key()->starts_with(old_prefix)) continue;
      rekey(child, inode, current, true);
      if (inode->is_dir()) {
        table.invalidate_dir_listing(child);
        stack.push_back(child);
      }
    }
  }
  // Unlinked inodes that still carry a key below the old prefix and no longer have a name (a file
  // removed while open, with or without a hidden copy): key, index entry and tombstone follow too,
  // their attributes untouched. The table's list of unlinked inodes finds them without a walk of
  // the whole inode map.
  for (const InodeRef& inode : table.unlinked_inodes()) {
    if (!inode->current_key()->starts_with(old_prefix)) continue;
    const auto location = inode->current_location();
    if (auto cell = table.dir_record(location->parent)) {
      std::shared_lock lock(cell->mutex);
      auto it = cell->record.children.find(*location->name);
      if (it != cell->record.children.end() && it->second == inode->ino()) continue;
    }
    rekey(inode->ino(), inode, location->parent, false);
  }
}

void invalidate_rename_name_caches(const FuseDispatcher& d, const RenameArgs& args,
                                   std::optional<std::uint64_t> overwritten_dst) {
  d.directory_names->remove(args.parent, false, 0);
  d.directory_names->remove(args.newparent, false, 0);
  if (overwritten_dst) d.directory_names->remove(*overwritten_dst, false, 0);
}

awaitable<VoidResult> execute_rename(const FuseDispatcher& d, const RenameArgs& args, const RenamePlan& plan) {
  // Stage 1: the targets, in ascending inode order.
  std::vector<std::uint64_t> inos{plan.src_ino};
  if (plan.is_dir) {
    for (std::uint64_t child : collect_descendants(d, plan.src_ino)) inos.push_back(child);
  }
  if (plan.overwritten_dst) inos.push_back(*plan.overwritten_dst);
  std::sort(inos.begin(), inos.end());
  inos.erase(std::unique(inos.begin(), inos.end()), inos.end());
  const std::string new_prefix = directory_form(plan.new_key);

  std::vector<MigrationTarget> targets;
  RebindHolds holds;  // given back after the local commit
  for (std::uint64_t ino : inos) {
    InodeRef inode = d.inode_table->find_inode(ino);
    if (!inode) co_return errno_error(err::enoent);
    if (inode->unlinked()) continue;
    MigrationTarget target;
    target.inode = inode;
    target.ino = ino;
    target.old_key = *inode->current_key();
    target.is_overwritten_dst = plan.overwritten_dst == ino;
    if (ino == plan.src_ino || target.is_overwritten_dst) {
      target.new_key = plan.new_key;
    } else {
      auto key = rekeyed(target.old_key, plan.old_key, new_prefix);
      if (!key) co_return std::unexpected(key.error());
      target.new_key = std::move(*key);
    }
    // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
    SharedSessionCheck shared_session = shared_session_check(d, ino);
    auto streams = co_await unlink_release_stream(inode, std::move(shared_session));
    if (!streams) co_return std::unexpected(streams.error());
    auto protected_streams = co_await migrate_inode_streams(holds, *streams);
    if (!protected_streams) co_return std::unexpected(protected_streams.error());
    target.streams = std::move(*protected_streams);
    target.needs_migration = ino == plan.src_ino || target.is_overwritten_dst || !target.streams.empty() ||
                             !d.handle_table->reader_handles_of_inode(ino).empty() || inode_has_backend_etag(*inode);
    targets.push_back(std::move(target));
  }

  // Stage 2: what each target's handles depend on.
  for (auto& target : targets) {
    if (!target.needs_migration) continue;
    auto registered = register_materialized_streams(d, target.inode, target.streams);
    if (!registered) co_return std::unexpected(registered.error());
    target.materialized = std::move(*registered);
    if (target.materialized) continue;
    const bool is_dir = target.inode->is_dir();
    if (is_dir && target.is_overwritten_dst && target.old_key != target.new_key) {
      auto marker = co_await rename_migration_step(d, target.old_key, true);
      if (!marker) co_return std::unexpected(marker.error());
      target.materialized = std::move(*marker);
    } else if (!is_dir) {
      // A folder that moves needs no observation: nothing of it is copied or deleted, and its
      // handles are listings (the directory service keeps no etag on folders at all).
      auto seen = co_await unlink_observation(d, target.inode);
      if (!seen) co_return std::unexpected(seen.error());
      target.materialized = std::move(*seen);
    }
  }

  // Stage 3: an open destination moves to a hidden copy.
  std::optional<HiddenCopy> copy;
  const auto dst = std::find_if(targets.begin(), targets.end(), [](const auto& t) { return t.is_overwritten_dst; });
  if (dst != targets.end() && dst->materialized && !dst->inode->is_dir() &&
      d.handle_table->inode_has_non_directory_handle(dst->ino)) {
    auto made = co_await copy_to_hidden_key(d, dst->ino, dst->inode, *dst->materialized, dst->streams);
    if (!made) co_return std::unexpected(made.error());
    copy = std::move(*made);
  }

  // Stage 4: the move on the service. A refusal that left both objects where they were (the
  // bridge's own, made before it changed anything, or the service's, as both keys show) gives the
  // destination back its own object and changes nothing else; only an outcome nobody can vouch for
  // stops the writers. A move that is done, with only an object another client left under the old
  // name still there, is committed like any other and answered with that error at the end.
  VoidResult old_name_result;
  if (auto moved = co_await backend_rename(d, plan, args.noreplace); !moved) {
    const FsError error = moved.error().error;
    switch (moved.error().state) {
      case RenameFailure::State::moved:
        QLOG(warn, kCoreRenameMigrationLog, "rename: moved; an object stays under the old name",
             kv("src_ino", plan.src_ino), kv("old_key", plan.src_key), kv("new_key", plan.new_key),
             kv("error", error.display()));
        old_name_result = std::unexpected(error);
        break;
      case RenameFailure::State::unchanged:
        if (dst != targets.end()) co_await restore_from_hidden_copy(d, *dst, copy, "rename");
        QLOG(info, kCoreRenameMigrationLog, "rename: refused before anything moved", kv("src_ino", plan.src_ino),
             kv("old_key", plan.src_key), kv("new_key", plan.new_key), kv("error", error.display()));
        co_return std::unexpected(error);
      case RenameFailure::State::unknown:
        if (co_await service_kept_both(d, plan, targets)) {
          if (dst != targets.end()) co_await restore_from_hidden_copy(d, *dst, copy, "rename");
          QLOG(info, kCoreRenameMigrationLog, "rename: refused by the service, nothing moved",
               kv("src_ino", plan.src_ino), kv("old_key", plan.src_key), kv("new_key", plan.new_key),
               kv("error", error.display()));
          co_return std::unexpected(error);
        }
        co_await report_uncertain_rename(d, targets, plan, "backend", error, copy);
        co_return std::unexpected(error);
    }
  }
  // The destination's streams stop committing only now that its name is taken: they are held
  // until the end of the rename, so nothing of them reached the service meanwhile. Failing here,
  // the writers are stopped, as they must never store over the object that took the name.
  if (dst != targets.end()) {
    if (auto marked = co_await mark_streams_pending_delete(dst->streams); !marked) {
      co_await stop_inode_writers(d, *dst);
      QLOG(warn, kCoreRenameMigrationLog, "rename: replaced destination's writers stopped", kv("ino", dst->ino),
           kv("phase", "pending_delete"), kv("key", plan.new_key), kv("error", marked.error().display()));
    }
  }

  // From here on the rename has happened on the service and is committed here whatever follows;
  // a failure of the marker cleanup or of a migration is repaired locally, logged, and answered
  // after the commit.
  // Stage 5: a replaced directory's marker at a key the move did not reuse.
  VoidResult marker_result;
  for (const auto& target : targets) {
    if (!target.is_overwritten_dst || !target.inode->is_dir() || target.old_key == target.new_key) continue;
    if (!target.materialized) {
      marker_result = errno_error(err::estale);
      break;
    }
    if (auto removed = co_await delete_unlinked_object(d, target.old_key, target.materialized->etag); !removed) {
      QLOG(warn, kCoreRenameMigrationLog, "rename: old marker cleanup failed after backend success", kv("ino", target.ino),
           kv("phase", "delete_old_directory_marker"), kv("key", target.old_key), kv("new_key", target.new_key),
           kv("error", removed.error().display()));
      marker_result = std::move(removed);
      break;
    }
  }

  // Stage 6: handles and streams follow their objects. The first failure is the answer.
  VoidResult migration_result;
  for (const auto& target : targets) {
    if (target.is_overwritten_dst) continue;
    auto migrated = co_await migrate_handle_streams(d, target);
    if (migrated) continue;
    rename_apply_to_inode(target.inode);
    store_delete_etag(*target.inode, std::nullopt);
    co_await stop_inode_writers(d, target);
    QLOG(warn, kCoreRenameMigrationLog, "rename: source resource migration failed", kv("ino", target.ino), kv("phase", "rebind"),
         kv("old_key", target.old_key), kv("new_key", target.new_key), kv("error", migrated.error().display()));
    if (migration_result) migration_result = std::move(migrated);
  }
  if (!migration_result) {
    QLOG(warn, kCoreRenameMigrationLog, "rename: backend succeeded; committing namespace with failed FD migration",
         kv("src_ino", plan.src_ino));
  }

  // Stage 7: the local commit, with no suspension point.
  const FileTime now = now_filetime();
  if (auto retired = retire_overwritten_inode(d, plan, copy); !retired) {
    // The destination already owns a hidden copy: it keeps that one (the new copy is left to the
    // sweep), every writer of the rename is stopped and nothing more is committed.
    std::optional<HiddenCopy> owned;
    if (InodeRef dst_inode = d.inode_table->find_inode(*plan.overwritten_dst)) {
      if (auto cell = dst_inode->internal_copy.get()) owned = *cell;
    }
    co_await report_uncertain_rename(d, targets, plan, "local_commit", retired.error(), owned);
    co_return retired;
  }
  if (plan.overwritten_dst) unlink_child_entry(*d.inode_table, *plan.overwritten_dst);
  relink_rename_source(*d.inode_table, plan.src_ino, args.newparent, args.newname, plan.new_key);
  clear_destination_tombstones(d, plan);
  if (plan.is_dir) migrate_evicted_tombstones(d, plan);
  touch_rename_parents(d, args, plan, now);
  handle_overwritten_destination(d, plan);

  // Stage 8: the replaced destination's streams that no handle holds any more are given up.
  if (dst != targets.end()) co_await recycle_unleased_write_stream(dst->streams, *dst->inode, dst->ino);
  if (!old_name_result) co_return old_name_result;
  if (!marker_result) co_return marker_result;
  co_return migration_result;
}

}  // namespace qoz::fs
