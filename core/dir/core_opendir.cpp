#include "core/dir/core_opendir.hpp"

#include "base/log.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/open/core_handles.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

namespace {

using base::log::kv;
using boost::asio::awaitable;
using HandleResult = std::expected<std::uint64_t, FsError>;

constexpr auto kCloseLimit = std::chrono::seconds(30);

HandleResult fail(std::int32_t number) { return std::unexpected(FsError::errno_value(number)); }

// Read permission of a directory for a caller other than uid 0: owner, else group, else other
// bits; values the inode lacks come from the mount's defaults.
bool may_read_dir(const FuseDispatcher& d, const Inode& inode, CallerIdentity caller) {
  std::uint32_t uid, gid, mode;
  {
    std::shared_lock lock(inode.state_lock);
    uid = inode.state.uid.value_or(d.default_ownership->uid);
    gid = inode.state.gid.value_or(d.default_ownership->gid);
    mode = inode.state.mode.value_or(d.default_ownership->dir_mode);
  }
  if (caller.uid == uid) return (mode & 0400) != 0;
  if (caller.gid == gid) return (mode & 0040) != 0;
  return (mode & 0004) != 0;
}

}  // namespace

awaitable<HandleResult> opendir(const FuseDispatcher& d, CallerIdentity caller, std::uint64_t ino,
                                std::optional<HandleSlotReservation> reserved, ContextCapture capture) {
  // 1. Admission.
  const IoBufferUsage usage{d.bridge->io_buffer_limit(), d.bridge->io_buffer_used()};
  std::optional<HandleSlotReservation> slot;
  if (reserved) {
    const std::uint64_t free = usage.used > usage.limit ? 0 : usage.limit - usage.used;
    if (usage.limit != 0 && d.min_free_io_buffer != 0 && free < d.min_free_io_buffer) co_return fail(err::enomem);
    slot.emplace(std::move(*reserved));
  } else {
    auto admitted = admit_open_handle(d);
    if (!admitted) co_return fail(admitted.error());
    slot.emplace(std::move(*admitted));
  }

  // 2. Pin.
  InodeRef inode = d.inode_table->try_open_pin(ino);
  if (!inode) co_return fail(err::estale);

  // 3. Read permission.
  if (caller.uid != 0 && !may_read_dir(d, *inode, caller)) {
    InodeTable::dec_open_count(*inode, ino, 0, "opendir_eacces");
    co_return fail(err::eacces);
  }

  // 4. Populate.
  auto snapshot = co_await populate_dir_children(d, ino, std::move(capture));
  if (!snapshot) {
    InodeTable::dec_open_count(*inode, ino, 0, "opendir_populate_err");
    co_return std::unexpected(snapshot.error());
  }

  // 5-6. The handle.
  auto record = std::make_shared<HandleRecord>();
  record->resource.kind = HandleKind::Directory;
  record->resource.directory = std::make_shared<DirectoryState>();
  record->resource.directory->key = *inode->current_key();
  record->resource.directory->listing = std::move(*snapshot);
  record->ino = ino;
  co_return insert_handle(std::move(*slot), std::move(record));
}

std::expected<std::uint64_t, FsError> opendir_entry(const FuseDispatcher& d, CallerIdentity caller, std::uint64_t ino) {
  const auto runtime = d.bridge->runtime();
  // The body runs on the runtime: it carries the request this thread serves, if any.
  auto outcome = drive_dispatcher_step(&runtime, opendir(d, caller, ino, std::nullopt, capture_request_context()));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

void releasedir(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh) {
  // 1-3. The record, its resource and its open count.
  if (HandleRecordRef record = d.handle_table->remove_handle(fh)) {
    if (record->resource.kind != HandleKind::Directory) {
      // A file handle that reached the directory close: its stream is closed all the same.
      if (auto closed = close_handle_for_shutdown(record, d.bridge->runtime(), kCloseLimit); !closed) {
        QLOG(warn, kOpsDirLog, "releasedir: failed to close directory stream", kv("ino", ino), kv("fh", fh),
             kv("error", closed.error().display()));
      }
    }
    if (InodeRef inode = d.inode_table->get_inode(ino)) InodeTable::dec_open_count(*inode, ino, fh, "releasedir");
  }
  // 4. The last handle of a directory a rename replaced while it was open ends its tombstone.
  const bool no_handles = d.handle_table->handles_for_inode(ino).empty();
  if (InodeRef inode = d.inode_table->get_inode(ino); inode && inode->unlinked() && inode->detached() && no_handles) {
    QLOG(debug, kOpsDirLog, "releasedir: rename-overwrite victim — last handle closed, dropping tombstone",
         kv("ino", ino));
    d.pending_deletes->remove_matching(ino);
  }
  // 5. The inode goes when nothing refers to it.
  if (no_handles) {
    for (std::uint64_t evicted : d.inode_table->release_and_maybe_evict(ino)) d.locks->purge_inode_entries(evicted);
  }
}

}  // namespace qoz::fs
