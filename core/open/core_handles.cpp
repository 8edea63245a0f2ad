#include "core/open/core_handles.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "core/dispatcher/access_checks.hpp"
#include "core/open/core_open.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/write_session.hpp"
#include "core/log_targets.hpp"
#include "core/sync/core_sync.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kHandlesTarget = "qoz_fuse_lite::fuse_dispatcher::ops_file";

bool is_reader(HandleKind kind) { return kind == HandleKind::Reader || kind == HandleKind::ReaderSecondary; }
// The request surface's placeholder of a file opened without a stream.
bool is_placeholder(const HandleRecord& record) { return record.resource.kind == HandleKind::Directory; }

}  // namespace

std::expected<HandleSlotReservation, std::int32_t> admit_open_handle(const FuseDispatcher& d) {
  const base::SteadyTime started = base::steady_now();
  auto admitted = check_open_buffer_budget(
      d.handle_table, IoBufferUsage{d.bridge->io_buffer_limit(), d.bridge->io_buffer_used()}, d.min_free_io_buffer);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(base::steady_now() - started).count();
  d.stats->record("admission", std::to_string(us < 0 ? 0 : us));
  return admitted;
}

HandleRecordRef clone_record_with(const HandleRecord& from, HandleResource resource) {
  auto out = std::make_shared<HandleRecord>();
  out->resource = std::move(resource);
  out->ino = from.ino;
  out->write_generation.store(from.write_generation.load());
  out->flushed_generation.store(from.flushed_generation.load());
  out->open_flags = from.open_flags;
  out->created = from.created;
  out->revoked.store(from.revoked.load());
  out->dirty.store(from.dirty.load());
  return out;
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<bridge::ReadStream>>> attach_read_handles_to_session(
    FileHandleTable& table, std::uint64_t ino, const Inode& inode, const std::string& key) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<bridge::ReadStream>>> converted;
  for (std::uint64_t fh : table.handles_for_inode(ino)) {
    auto entity = find_active_write_entity(inode, key);
    if (!entity) break;
    auto session = attach_write_session(entity, false);
    if (!session) break;
    auto record = table.lookup_handle(fh);
    if (!record || !is_reader(record->resource.kind)) continue;  // the new session is dropped unused
    HandleResource resource;
    resource.kind = HandleKind::SessionReader;
    resource.session = std::move(*session);
    auto replaced = table.exchange_record(fh, clone_record_with(*record, std::move(resource)),
                                          [&](const HandleRecord& current) { return &current == record.get(); });
    if (replaced) converted.emplace_back(fh, replaced->read_stream());
  }
  return converted;
}

namespace {
boost::asio::awaitable<bridge::StreamResult> close_task(std::shared_ptr<bridge::ReadStream> stream) {
  co_return co_await stream->async_close();
}
}  // namespace

boost::asio::awaitable<std::size_t> promote_readers_to_write_session(FuseDispatcher d, std::uint64_t ino,
                                                                    std::string key) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode) co_return 0;
  auto converted = attach_read_handles_to_session(*d.handle_table, ino, *inode, key);
  for (auto& [fh, stream] : converted) {
    if (!stream) continue;
    auto closed = co_await base::spawn(d.bridge->runtime(), close_task(std::move(stream))).join();
    if (!closed || !*closed) {
      QLOG(warn, kHandlesTarget, "open: closing a promoted reader's stream failed", base::log::kv("ino", ino),
           base::log::kv("fh", fh));
    }
  }
  QLOG(debug, kHandlesTarget, "open: promoted existing readers to inode write session", base::log::kv("ino", ino),
       base::log::kv("key", key), base::log::kv("count", converted.size()));
  co_return converted.size();
}

namespace {
// A placeholder of the request surface on a file that is still in the table as one.
bool transferable(const FuseDispatcher& d, std::uint64_t ino, const HandleRecordRef& record) {
  if (!record || !is_placeholder(*record) || record->resource.directory_form != 1) return false;
  InodeRef inode = d.inode_table->find_inode(ino);
  return inode && inode->kind() == kind::file;
}

// The write entity the file's handles share now, if any.
WriteEntityRef live_write_entity(const FuseDispatcher& d, std::uint64_t ino) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode) return nullptr;
  auto key = inode->current_key();
  return key ? find_active_write_entity(*inode, *key) : nullptr;
}

// Ends a fresh open nobody will use, under the inode's metadata mutex as a release is (a metadata
// write that borrows the session never meets it half finished). A share of the session the
// file's handles held before the open is given up as a close of that handle would: the session
// stays theirs, and if they all closed meanwhile this last share stores what they wrote. A share
// of a stream the open made is given up with an abort that only this release may run: it aborts
// when no one else holds the stream and records nothing on it otherwise, so a writer that joined
// the stream meanwhile keeps a session that commits (and one that closed already stored its writes
// at its close). Whether this share is the last is decided by the release itself, under the
// entity's mutex, in the same step that gives it up: nothing can join between the two.
// A close that was the last share and stored the stream is followed as a release's is: the inode
// takes the version it left, so that later conditional requests do not name one that is gone.
boost::asio::awaitable<void> roll_back_fresh_open(FuseDispatcher d, std::uint64_t ino, std::uint64_t fresh_fh,
                                                  HandleRecordRef fresh, WriteEntityRef before) {
  const auto session = fresh->resource.session;
  if (!session) co_return co_await abort_handle(std::move(fresh));
  const bool joined = session->entity() == before;
  auto meta_guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
  auto finished = co_await abort_random_write(*session, joined ? kReleaseClose : kReleaseAbortOnce, std::nullopt);
  if (!finished) co_return;
  if (*finished) {
    if (!joined) co_return;
    const auto committed = session->entity()->stream();
    if (!committed) co_return;
    if (auto followed = follow_committed_stream(d, ino, fresh_fh, *committed); !followed) {
      QLOG(warn, kHandlesTarget, "lazy open: the inode could not take the version the close stored",
           base::log::kv("ino", ino), base::log::kv("error", followed.error().display()));
    }
    co_return;
  }
  if (joined) {
    // The close that stores what the other holders left to the last one: nobody else hears of it.
    QLOG(warn, kHandlesTarget, "lazy open: closing the shared write session failed", base::log::kv("ino", ino),
         base::log::kv("error", finished->error().display()));
  } else {
    QLOG(warn, kInodeWriteLog, "random-write abort failed", base::log::kv("error", finished->error().display()));
  }
}
}  // namespace

boost::asio::awaitable<LazyOpenOutcome> async_windows_lazy_open_transfer(FuseDispatcher d, EntryOpHooks hooks,
                                                                         std::uint64_t ino, std::uint64_t fh,
                                                                         std::shared_ptr<base::Semaphore> gate) {
  using Kind = LazyOpenOutcome::Kind;
  if (!transferable(d, ino, d.handle_table->lookup_handle(fh))) co_return LazyOpenOutcome{};
  auto permit = co_await base::Semaphore::acquire_owned(gate);
  if (!permit) co_return LazyOpenOutcome{Kind::failed, FsError::errno_value(err::eintr)};
  if (!transferable(d, ino, d.handle_table->lookup_handle(fh))) co_return LazyOpenOutcome{};  // closed, or transferred
  // The flags are read from the handle as it stands now: one closed since is not opened for.
  auto record = d.handle_table->lookup_handle(fh);
  if (!record) co_return LazyOpenOutcome{Kind::invalid_handle, std::nullopt};
  const std::int32_t flags = record->open_flags;
  const std::int32_t access = flags & open_flags::access_mode;
  OpenRequest request{ino, flags, access != open_flags::wronly,
                      access == open_flags::wronly || access == open_flags::rdwr};
  const CallerIdentity caller{0, 0, next_request_id()};
  const WriteEntityRef before = live_write_entity(d, ino);
  auto opened = co_await async_open(d, hooks, caller, request);
  if (!opened) co_return LazyOpenOutcome{Kind::failed, opened.error()};
  auto fresh = d.handle_table->remove_handle(*opened);
  if (!fresh) co_return LazyOpenOutcome{Kind::failed, FsError::internal("lazy open: the fresh handle vanished")};
  if (d.handle_table->exchange_record(fh, fresh, is_placeholder)) {
    if (InodeRef inode = d.inode_table->find_inode(ino)) {
      InodeTable::dec_open_count(*inode, ino, fh, "windows_lazy_open_transfer");
    }
    co_return LazyOpenOutcome{};
  }
  co_await roll_back_fresh_open(d, ino, *opened, std::move(fresh), std::move(before));
  if (InodeRef inode = d.inode_table->find_inode(ino)) {
    InodeTable::dec_open_count(*inode, ino, *opened, "windows_lazy_open_rollback");
  }
  co_return LazyOpenOutcome{Kind::invalid_handle, std::nullopt};
}

}  // namespace qoz::fs
