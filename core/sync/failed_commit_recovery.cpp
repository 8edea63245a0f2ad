#include "core/sync/failed_commit_recovery.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/scheduler/sync_drive.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/sync/materialize_before_rename.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kRecoveryTarget = "qoz_fuse_lite::fuse_dispatcher::core_sync";

using boost::asio::awaitable;
using base::log::kv;

void drop_bits(Inode& inode, std::uint8_t bits) { inode.commit_recovery.fetch_and(static_cast<std::uint8_t>(~bits)); }

// The never-stored file's name goes: out of its parent, the key index and the name caches, and
// the inode is marked retired, as a materialisation that failed the first commit marks it.
void retire_unpublished_name(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode) {
  const std::string key = *inode->current_key();
  retire_provisional_name_after_commit_failure(d, ino, inode);
  QLOG(warn, kRecoveryTarget, "release: created file was never stored, name retired", kv("ino", ino), kv("key", key));
}

awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> stored_status(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key) {
  co_return co_await bridge->get_file_status_entry(std::move(key));
}

// The inode takes the attributes of the object stored under its key. False when the service
// could not be asked (the refetch stays owed).
awaitable<bool> refetch_stored_attributes(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode) {
  const std::string key = *inode->current_key();
  auto joined = co_await spawn_awaited(d.bridge->runtime(), stored_status(d.bridge, key)).join();
  if (!joined || !*joined) {
    QLOG(warn, kRecoveryTarget, "failed commit: stored object could not be looked up, asked again at the next access",
         kv("ino", ino), kv("key", key), kv("error", joined ? joined->error().display() : std::string("task dropped")));
    clear_attr_hold(inode);
    invalidate_attr_cache(inode);
    co_return false;
  }
  if (d.handle_table->open_handle_count(ino) != 0 || *inode->current_key() != key) {
    // Opened or moved meanwhile: whoever holds it now settles it at its last close.
    co_return false;
  }
  if (!**joined || (**joined)->kind != bridge::StatKind::file) {
    // Nothing to go back to: the next access asks the service afresh.
    QLOG(info, kRecoveryTarget, "failed commit: no stored object under the file's key", kv("ino", ino), kv("key", key));
    clear_attr_hold(inode);
    invalidate_attr_cache(inode);
    co_return true;
  }
  const bridge::StatEntry& stored = ***joined;
  std::optional<std::string> etag;
  if (!stored.etag.empty()) etag = stored.etag;
  auto change = begin_local_change(inode);
  commit_backend_attrs(inode, etag, stored.size, stored.crc64);
  if (!apply_kind_update(inode, update::Publish{etag, stored.size, stored.mtime}) ||
      !apply_kind_update(inode, update::SetBoth{stored.size})) {
    QLOG(warn, kRecoveryTarget, "failed commit: stored attributes not taken back", kv("ino", ino));
    co_return false;
  }
  clear_attr_hold(inode);
  QLOG(info, kRecoveryTarget, "release: file follows its stored object again after a failed commit", kv("ino", ino),
       kv("key", key), kv("size", stored.size));
  co_return true;
}

}  // namespace

bool retired_after_failed_first_commit(const Inode& inode) {
  auto record = inode.unlink_record.get();
  return record && record->kind == unlink_kind::retired_provisional;
}

std::expected<void, FsError> reject_retired_inode(const FuseDispatcher& d, std::uint64_t ino) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode || !retired_after_failed_first_commit(*inode)) return {};
  const bool held = inode->kernel_refcount.load() != 0 || inode->open_count.load() != 0;
  if (!held) return {};
  return std::unexpected(FsError::errno_value(err::eio));
}

awaitable<void> after_failed_commit(const FuseDispatcher& d, std::uint64_t ino) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode) co_return;
  std::uint8_t bits = commit_recovery::refetch;
  if (inode->content_state.load() != content::settled) bits |= commit_recovery::retire_name;
  inode->commit_recovery.fetch_or(bits);
  co_await settle_failed_commit(d, ino);
}

awaitable<void> settle_failed_commit(const FuseDispatcher& d, std::uint64_t ino) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode || !owes_commit_recovery(*inode)) co_return;
  if (d.handle_table->open_handle_count(ino) != 0) {
    QLOG(debug, kRecoveryTarget, "failed commit: settled at the file's last close", kv("ino", ino));
    co_return;
  }
  if (inode->marked()) {
    // Its name is gone already (unlinked or retired): nothing describes a stored object any more.
    clear_commit_recovery(*inode);
    co_return;
  }
  const std::uint8_t owed = inode->commit_recovery.load();
  if ((owed & commit_recovery::retire_name) != 0) {
    if (inode->content_state.load() != content::settled) {
      retire_unpublished_name(d, ino, inode);
      clear_commit_recovery(*inode);
      co_return;
    }
    drop_bits(*inode, commit_recovery::retire_name);
  }
  if ((owed & commit_recovery::refetch) != 0 && co_await refetch_stored_attributes(d, ino, inode)) {
    drop_bits(*inode, commit_recovery::refetch);
  }
}

}  // namespace qoz::fs
