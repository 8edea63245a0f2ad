#include "core/sync/release_at_once.hpp"

#include "core/sync/core_sync.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"

namespace qoz::fs {
namespace {

// What the full release does after the file's last handle left, as a step with the release's answer.
boost::asio::awaitable<std::expected<void, FsError>> settle_last_handle(FuseDispatcher d, std::uint64_t ino) {
  co_await settle_after_last_handle(d, ino);
  co_return std::expected<void, FsError>{};
}

// Whether the file's last handle leaves work for the release: a commit recovery owed, or the
// delete of the object this inode's removal left pending.
bool last_handle_owes_work(const FuseDispatcher& d, const Inode& inode, std::uint64_t ino) {
  if (owes_commit_recovery(inode)) return true;
  const auto key = inode.current_key();
  return key && d.pending_deletes->owner(*key) == ino;
}

}  // namespace

std::optional<std::expected<void, FsError>> release_streamless_at_once(const FuseDispatcher& d, std::uint64_t ino,
                                                                       std::uint64_t fh) {
  {
    HandleRecordRef found = d.handle_table->lookup_handle(fh);
    if (!found || found->ino != ino) return std::nullopt;  // the full release answers these
    if (found->resource.kind != HandleKind::Directory || found->resource.directory) return std::nullopt;
  }
  auto hold = d.locks->try_namespace_release_shared(ino);
  if (!hold) return std::nullopt;
  HandleRecordRef record = d.handle_table->remove_handle(fh);
  if (!record) return std::expected<void, FsError>{};  // a concurrent release took it
  if (InodeRef inode = d.inode_table->get_inode(ino)) InodeTable::dec_open_count(*inode, ino, fh, "release");
  if (d.handle_table->open_handle_count(ino) != 0) return std::expected<void, FsError>{};
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode || !last_handle_owes_work(d, *inode, ino)) return std::expected<void, FsError>{};
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, settle_last_handle(d, ino));
}

}  // namespace qoz::fs
