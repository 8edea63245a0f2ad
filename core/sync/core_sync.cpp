#include "core/sync/core_sync.hpp"

#include <limits>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/time.hpp"
#include "core/lookup/attr_helpers.hpp"
#include "core/dispatcher/backend_wait.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/attrs/core_meta_update.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/scheduler/sync_drive.hpp"
#include "core/sync/materialize_before_rename.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/write_session.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

// The handle flush belongs to the file operations: its lines carry their target.
constexpr std::string_view kFileTarget = "qoz_fuse_lite::fuse_dispatcher::ops_file";

using boost::asio::awaitable;

awaitable<bridge::FlushResult> flush_stream(FlushTarget stream) {
  if (auto* random = std::get_if<0>(&stream)) co_return co_await (*random)->async_flush();
  co_return co_await std::get<1>(stream)->async_flush();
}

awaitable<bridge::StreamResult> close_write_stream(std::shared_ptr<bridge::WriteStream> stream) {
  co_return co_await stream->async_close();
}

awaitable<bridge::StreamResult> abort_write_stream(std::shared_ptr<bridge::WriteStream> stream) {
  co_return co_await stream->abort_on_release("handle revoked");
}

awaitable<bridge::StreamResult> close_read_stream(std::shared_ptr<bridge::ReadStream> stream) {
  co_return co_await stream->async_close();
}

bool is_writer(HandleKind kind) { return kind == HandleKind::SeqWrite || kind == HandleKind::RandomWrite; }

// Writes accepted but not yet covered by a successful flush.
bool has_unpersisted_writes(const HandleRecord& record) {
  return record.dirty.load() || record.write_generation.load() > record.flushed_generation.load();
}

// Marks the writes up to `generation` persisted; takes the dirty flag only when nothing newer
// arrived meanwhile. True when it took the flag.
bool mark_flushed(HandleRecord& record, std::uint64_t generation) {
  std::uint64_t flushed = record.flushed_generation.load();
  while (flushed < generation && !record.flushed_generation.compare_exchange_weak(flushed, generation)) {
  }
  if (record.write_generation.load() > record.flushed_generation.load()) return false;
  return record.dirty.exchange(false);
}

// The inode follows the object the flush left: size and etag, under one local change. Its
// modification time stays the one its writes stamped: a flush (fsync, or the one every close
// sends) stores data, it does not modify the file.
std::expected<void, FsError> apply_flush_to_inode(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                                  const HandleFlushOutcome& outcome) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode) return {};
  auto change = begin_local_change(inode);
  const std::uint64_t local = reconcile_committed_size(
      ino, fh, "flush",
      static_cast<std::int64_t>(std::min<std::uint64_t>(outcome.size, std::numeric_limits<std::int64_t>::max())),
      *inode);
  auto size = checked_committed_size(local);
  if (!size) return std::unexpected(size.error());
  commit_backend_attrs(inode, outcome.etag, *size, std::nullopt);
  if (auto applied = apply_kind_update(inode, update::Publish{outcome.etag, *size, outcome.flush_time}); !applied) {
    return std::unexpected(applied.error());
  }
  inode->content_state.store(content::settled);
  clear_commit_recovery(*inode);
  return {};
}

// After a release closed a random-write stream: when the object the stream last wrote is at the
// inode's current key with another etag than the inode knows, the inode follows it (as after a
// flush). A stream that wrote nothing, or wrote to another key, leaves the inode alone.
std::expected<void, FsError> follow_closed_stream(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                                  const bridge::RandomReadWriteStream& stream) {
  const auto written = stream.materialized();
  if (!written || written->etag.empty() || written->size < 0) return {};
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode || *inode->current_key() != written->key) return {};
  const AttrSnapshot known = snapshot_inode_attrs(*inode, false);
  if (known.etag && *known.etag == written->etag) return {};
  return apply_flush_to_inode(d, ino, fh,
                              HandleFlushOutcome{written->etag, static_cast<std::uint64_t>(written->size),
                                                 base::filetime_from_system(base::system_now())});
}

// The stream of a writer handle.
std::optional<FlushTarget> writer_stream(const HandleRecord& record) {
  if (record.resource.kind == HandleKind::SeqWrite && record.resource.write_stream) {
    return FlushTarget{record.resource.write_stream};
  }
  if (record.resource.kind == HandleKind::RandomWrite && record.resource.session) {
    return FlushTarget{record.resource.session->entity()->stream()};
  }
  return std::nullopt;
}

}  // namespace

namespace {
awaitable<HandleFlushResult> flush_for_rename(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh,
                                              std::shared_ptr<bridge::RandomReadWriteStream> stream) {
  // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
  FlushTarget target{std::move(stream)};
  auto outcome = co_await async_flush_handle(d, ino, fh, std::move(target), "rename(materialize)");
  HandleFlushResult result;
  if (!outcome) {
    result.kind = HandleFlushResult::Kind::failure;
    result.error = outcome.error();
    co_return result;
  }
  result.kind = HandleFlushResult::Kind::commit;
  result.etag = outcome->etag.value_or("");
  result.size = outcome->size;
  result.flush_time = outcome->flush_time;
  co_return result;
}
}  // namespace

awaitable<std::expected<HandleFlushOutcome, FsError>> async_flush_handle(FuseDispatcher d, std::uint64_t ino,
                                                                        std::uint64_t fh, FlushTarget stream,
                                                                        std::string_view label,
                                                                        std::optional<FileTime> fixed_start) {
  if (!d.inode_table->get_inode(ino)) co_return errno_error(err::enoent);
  const std::string_view watch = stream.index() == 0 ? "RandomWrite::async_flush" : "SeqWrite::async_flush";
  const FileTime started = fixed_start.value_or(base::filetime_from_system(base::system_now()));
  auto waited = co_await wait_backend_call(watch, ino, fh, spawn_awaited(d.bridge->runtime(), flush_stream(std::move(stream))));
  if (!waited) {
    QLOG(error, kFileTarget, "async flush task dropped", base::log::kv("ino", ino), base::log::kv("fh", fh),
         base::log::kv("label", label));
    co_return std::unexpected(waited.error());
  }
  if (!*waited) {
    // The caller sees why the service refused the data (a full quota, a refused permission, ...),
    // as the native client's error maps it.
    QLOG(warn, kFileTarget, "write flush failed", base::log::kv("ino", ino), base::log::kv("fh", fh),
         base::log::kv("label", label), base::log::kv("error", waited->error().message));
    co_return std::unexpected(waited->error().error);
  }
  co_return HandleFlushOutcome{(*waited)->etag, (*waited)->size, started};
}

void install_rename_flush_hook(const FuseDispatcher& d, RenameMaterializeHooks& hooks) {
  hooks.flush_handle = [d](std::uint64_t ino, std::uint64_t fh,
                           std::shared_ptr<bridge::RandomReadWriteStream> stream) -> awaitable<HandleFlushResult> {
    return flush_for_rename(d, ino, fh, std::move(stream));
  };
}

namespace {

// The map a random writer's stream would give the object with the inode's current POSIX keys, or
// none when the stream holds no complete metadata.
std::optional<UserMetaMap> stream_meta_with_posix(const Inode& inode, const bridge::RandomReadWriteStream& stream) {
  auto meta = session_stream_user_meta(inode, stream);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// Before a random writer's flush that stores new writes: the stream takes its metadata with the
// inode's POSIX keys (among them the modification and change times the writes stamped), so the
// commit carries them and the inode's pending metadata. Answers the map the stream now holds, or
// none when the stream holds no complete metadata or cannot take it (the metadata write after the
// flush then stays as it was).
awaitable<std::optional<UserMetaMap>> carry_meta_in_commit(const FuseDispatcher& d, std::uint64_t ino,
                                                           std::shared_ptr<bridge::RandomReadWriteStream> stream) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode || inode->marked()) co_return std::nullopt;
  auto guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
  auto meta = stream_meta_with_posix(*inode, *stream);
  if (!meta) co_return std::nullopt;
  auto updated = co_await stream->async_update_attr(true, *meta);
  if (!updated) co_return std::nullopt;
  co_return meta;
}

// After a commit that carried `carried`: when the stream, the inode's cached map and its POSIX keys
// all still give exactly that map, the object holds the inode's metadata and the cache is clean.
// The caller holds the inode's metadata mutex.
void settle_carried_meta(const FuseDispatcher& d, std::uint64_t ino, const bridge::RandomReadWriteStream& stream,
                         const UserMetaMap& carried, std::optional<std::string> etag) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode || inode->marked()) return;
  auto now = stream_meta_with_posix(*inode, stream);
  if (!now || *now != carried || object_user_meta_for(*inode) != carried) return;
  if (etag && etag->empty()) etag.reset();
  apply_meta_with_open_handle(d, inode, ino, std::move(*now), std::move(etag));
  QLOG(debug, kCoreSyncLog, "metadata carried by the commit", base::log::kv("ino", ino));
}

// A file whose name went away with no hidden copy standing for it (an unlink that ran beside its
// close, after its handle had left the table, deleted its object): what its close failed to store
// has nowhere to go, as flush discards it too, so the failure loses nothing.
bool name_gone_without_copy(const FuseDispatcher& d, std::uint64_t ino) {
  InodeRef inode = d.inode_table->find_inode(ino);
  return inode && inode->unlinked_without_copy();
}

// The inode's dirty user metadata to its object, when a persistence step is installed and the
// inode is still known.
awaitable<std::expected<void, FsError>> persist_meta(const FuseDispatcher& d, std::string_view label,
                                                     std::uint64_t ino) {
  if (!d.persist_dirty_meta || !d.inode_table->find_inode(ino)) co_return std::expected<void, FsError>{};
  auto persisting = d.persist_dirty_meta(d, label, ino);
  co_return co_await std::move(persisting);
}

}  // namespace

namespace {

// Stores a writer handle's writes: its stream is flushed (label `label`), the inode follows the
// object the flush left, and the inode's dirty metadata is written after it (label `meta_label`).
// `settle_failure`: a failed commit is recorded here (a release records it once it ended the
// handle's resource).
awaitable<std::expected<void, FsError>> flush_writer(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh,
                                                     HandleRecordRef record, std::string_view label,
                                                     std::string_view meta_label, bool settle_failure) {
  auto stream = writer_stream(*record);
  if (!stream) co_return errno_error(err::eio);
  const std::uint64_t generation = record->write_generation.load();
  const FileTime started = base::filetime_from_system(base::system_now());
  std::shared_ptr<bridge::RandomReadWriteStream> random;
  if (auto* held = std::get_if<0>(&*stream)) random = *held;
  std::optional<UserMetaMap> carried;
  // A flush that stores new writes carries the metadata with them.
  if (random && record->dirty.load()) carried = co_await carry_meta_in_commit(d, ino, random);
  auto outcome = co_await async_flush_handle(d, ino, fh, std::move(*stream), label, started);
  if (!outcome) {
    // A random-write stream that failed its commit keeps nothing: every later call on it fails.
    // What that failure left owed is recorded now, so that the file's other handles read its
    // stored object instead of the dead stream (the settling waits for the last close).
    if (random) {
      record->resource.session->entity()->commit_failed.store(true);
      if (settle_failure) co_await after_failed_commit(d, ino);
    }
    co_return std::unexpected(outcome.error());
  }
  mark_flushed(*record, generation);
  if (auto applied = apply_flush_to_inode(d, ino, fh, *outcome); !applied) co_return applied;
  if (carried) {
    auto guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
    settle_carried_meta(d, ino, *random, *carried, outcome->etag);
  }
  co_return co_await persist_meta(d, meta_label, ino);
}

}  // namespace

awaitable<std::expected<void, FsError>> async_flush(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh) {
  HandleRecordRef record = d.handle_table->lookup_handle(fh);
  if (!record || record->ino != ino) co_return errno_error(err::ebadf);
  if (!is_writer(record->resource.kind) || !has_unpersisted_writes(*record)) {
    co_return co_await persist_meta(d, "flush(metadata-only)", ino);
  }
  // A file whose name went away with no hidden copy standing for it (it was never stored, or a
  // rename gave its key to another file): its writes are discarded at its last close, and storing
  // them now would bring the name back or overwrite the file that holds it.
  if (name_gone_without_copy(d, ino)) {
    QLOG(debug, kCoreSyncLog, "flush: the file's name is gone, its writes are not stored", base::log::kv("ino", ino),
         base::log::kv("fh", fh));
    mark_flushed(*record, record->write_generation.load());
    co_return std::expected<void, FsError>{};
  }
  if (record->revoked.load()) {
    // The key belongs to another object now; persisting would overwrite it. The writes are
    // reported lost here and again at release.
    QLOG(warn, kCoreSyncLog, "flush: dirty revoked handle still owns visible backend key — rejecting",
         base::log::kv("ino", ino), base::log::kv("fh", fh));
    co_return errno_error(err::estale);
  }
  co_return co_await flush_writer(d, ino, fh, std::move(record), "flush", "flush(materialize-meta)", true);
}

namespace {
awaitable<std::expected<void, FsError>> end_handle_resource(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh,
                                                            HandleRecordRef record);

awaitable<std::expected<void, FsError>> release_handle(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh) {
  {
    HandleRecordRef found = d.handle_table->lookup_handle(fh);
    if (!found) {
      // Already released (a retried close): nothing left to end.
      QLOG(debug, kCoreSyncLog, "release: handle not registered", base::log::kv("ino", ino), base::log::kv("fh", fh));
      co_return std::expected<void, FsError>{};
    }
    if (found->ino != ino) co_return errno_error(err::ebadf);
  }
  // The whole release runs under the file's namespace lock (shared; exclusive once its object
  // moved to a hidden copy), taken before the handle leaves the table. An unlink or rename of the
  // file therefore either finished before (the handle was still open: it made the hidden copy
  // this close commits to) or starts after the close stored everything; it never meets a handle
  // that has left the table with its commit still on the way, where it would delete the object
  // under that commit and skip the hidden copy the file's other handles read from.
  auto namespace_hold = co_await d.locks->acquire_namespace_release(ino);
  HandleRecordRef record = d.handle_table->remove_handle(fh);
  if (!record) co_return std::expected<void, FsError>{};  // a concurrent release took it
  if (InodeRef inode = d.inode_table->get_inode(ino)) InodeTable::dec_open_count(*inode, ino, fh, "release");
  const HandleKind kind = record->resource.kind;
  // A random writer closed with writes no flush stored while other sessions keep the shared
  // stream open: the writes are stored now, whoever ends that stream later, so that this close
  // answers for them. The last session's close commits them itself (and a first commit that
  // fails there still retires a name that was never stored).
  std::optional<std::expected<void, FsError>> fallback;
  if (kind == HandleKind::RandomWrite && has_unpersisted_writes(*record) && record->resource.session &&
      !record->resource.session->entity()->commit_failed.load() &&
      record->resource.session->entity()->snapshot().sessions > 1) {
    if (record->revoked.load() || name_gone_without_copy(d, ino)) {
      QLOG(debug, kCoreSyncLog, "release: skipping fallback flush — handle revoked or inode unlinked",
           base::log::kv("ino", ino), base::log::kv("fh", fh));
    } else {
      fallback = co_await flush_writer(d, ino, fh, record, "release", "release(fallback-flush-meta)", false);
    }
  }
  auto ended = co_await end_handle_resource(d, ino, fh, std::move(record));
  // A failed fallback flush is the reason the release failed.
  if (fallback && !*fallback) ended = std::move(*fallback);
  // A session reader may be the last session of a write entity: its end commits too.
  if (!ended && (is_writer(kind) || kind == HandleKind::SessionReader)) co_await after_failed_commit(d, ino);
  // Metadata changed while the file was open reaches its object even when nothing was written.
  // Only a sequential commit that succeeded vouches for the object (the inode form marks the
  // inode fully observed); after a failed one the object is what it was before.
  if (kind != HandleKind::Directory) {
    const bool committed = kind == HandleKind::SeqWrite && ended.has_value();
    auto persisted = co_await persist_meta(d, committed ? "release(seq-close-meta)" : "release(metadata-only)", ino);
    if (ended && !persisted) ended = std::move(persisted);
  }
  if (d.handle_table->open_handle_count(ino) == 0) co_await settle_after_last_handle(d, ino);
  co_return ended;
}

awaitable<std::expected<void, FsError>> end_handle_resource(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh,
                                                            HandleRecordRef record) {

  const auto& resource = record->resource;
  const bool unpersisted = is_writer(resource.kind) && has_unpersisted_writes(*record);
  const bool revoked = record->revoked.load();
  auto lost_writes = [&](std::string_view why) {
    QLOG(error, kCoreSyncLog, "release: unpersisted writes discarded", base::log::kv("ino", ino), base::log::kv("fh", fh),
         base::log::kv("key", record->key()), base::log::kv("reason", why));
    return errno_error(err::eio);
  };

  switch (resource.kind) {
    case HandleKind::Reader:
    case HandleKind::ReaderSecondary:
      if (auto reader = record->read_stream()) {
        auto closed = co_await wait_backend_call("ReadStream::async_close", ino, fh,
                                                 base::spawn(d.bridge->runtime(), close_read_stream(std::move(reader))));
        if (!closed || !*closed) {
          QLOG(warn, kCoreSyncLog, "release: read stream close failed", base::log::kv("ino", ino), base::log::kv("fh", fh));
        }
      }
      co_return std::expected<void, FsError>{};
    case HandleKind::Directory:
      if (resource.directory) {
        auto hold = co_await resource.directory->mutex->lock();
        if (auto list = std::exchange(resource.directory->list_stream, nullptr)) co_await list->close();
      }
      co_return std::expected<void, FsError>{};
    case HandleKind::SeqWrite: {
      if (!resource.write_stream) co_return unpersisted ? lost_writes("no stream") : std::expected<void, FsError>{};
      if (revoked) {
        co_await wait_backend_call("SeqWrite::abort_on_release", ino, fh,
                                   base::spawn(d.bridge->runtime(), abort_write_stream(resource.write_stream)));
        if (unpersisted) co_return lost_writes("handle revoked");
        co_return std::expected<void, FsError>{};
      }
      const std::uint64_t generation = record->write_generation.load();
      auto closed = co_await wait_backend_call("SeqWrite::async_close", ino, fh,
                                               spawn_awaited(d.bridge->runtime(), close_write_stream(resource.write_stream)));
      if ((!closed || !*closed) && name_gone_without_copy(d, ino)) {
        QLOG(info, kCoreSyncLog, "release: commit failed after the file's name went away; nothing left to store",
             base::log::kv("ino", ino), base::log::kv("fh", fh), base::log::kv("key", record->key()));
        co_return std::expected<void, FsError>{};
      }
      if (!closed || !*closed) {
        QLOG(error, kCoreSyncLog, "release: write commit failed", base::log::kv("ino", ino), base::log::kv("fh", fh),
             base::log::kv("key", record->key()),
             base::log::kv("error", !closed ? closed.error().display() : closed->error()));
        co_return errno_error(err::eio);
      }
      mark_flushed(*record, generation);
      co_return std::expected<void, FsError>{};
    }
    case HandleKind::RandomWrite:
    case HandleKind::SessionReader: {
      // The stream on the stored object its reads went to after a failed commit, if any.
      if (auto reader = record->read_stream()) {
        auto closed = co_await wait_backend_call("ReadStream::async_close", ino, fh,
                                                 base::spawn(d.bridge->runtime(), close_read_stream(std::move(reader))));
        if (!closed || !*closed) {
          QLOG(warn, kCoreSyncLog, "release: read stream close failed", base::log::kv("ino", ino), base::log::kv("fh", fh));
        }
      }
      if (!resource.session) co_return unpersisted ? lost_writes("no session") : std::expected<void, FsError>{};
      // A revoked session asks for the abort of its entity: committing would overwrite the object
      // that took its key over. Under the inode's metadata mutex: a metadata write that borrows
      // this session, or takes its stream from the native client, never meets it half finished.
      auto meta_guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
      auto finished = co_await abort_random_write(*resource.session, revoked ? kReleaseAbort : kReleaseClose, std::nullopt);
      if (revoked && unpersisted) co_return lost_writes("handle revoked");
      if (finished && !*finished && name_gone_without_copy(d, ino)) {
        QLOG(info, kCoreSyncLog, "release: commit failed after the file's name went away; nothing left to store",
             base::log::kv("ino", ino), base::log::kv("fh", fh), base::log::kv("key", record->key()));
        co_return std::expected<void, FsError>{};
      }
      if (finished && !*finished) {
        QLOG(error, kCoreSyncLog, "release: write commit failed", base::log::kv("ino", ino), base::log::kv("fh", fh),
             base::log::kv("key", record->key()), base::log::kv("error", finished->error().display()));
        co_return errno_error(err::eio);
      }
      if (finished && !revoked) {
        if (const auto committed = resource.session->entity()->stream()) {
          co_return follow_committed_stream(d, ino, fh, *committed);
        }
      }
      co_return std::expected<void, FsError>{};
    }
  }
  co_return std::expected<void, FsError>{};
}
}  // namespace

std::expected<void, FsError> follow_committed_stream(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                                     const bridge::RandomReadWriteStream& stream) {
  // The close may have stored a version newer than the one the last flush reported (the close
  // commits again): the inode takes the object the stream left at its key, or a later unlink,
  // rename or conditional put would name a version that is gone.
  if (auto applied = follow_closed_stream(d, ino, fh, stream); !applied) return applied;
  // The object carries the stream's metadata now: when that is the inode's current metadata, the
  // write after the release has nothing to do.
  if (auto carried = stream.user_meta()) settle_carried_meta(d, ino, stream, *carried, std::nullopt);
  return {};
}

awaitable<std::expected<void, FsError>> async_release(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh) {
  // The last close of a file removed while open also deletes its hidden copy: release_handle's
  // deferred delete of the inode's current key (the hidden key, tombstoned for the inode).
  co_return co_await release_handle(d, ino, fh);
}

awaitable<std::expected<void, FsError>> persist_dirty_meta_of_handle(const FuseDispatcher& d, std::string_view label,
                                                                     std::uint64_t ino) {
  if (label == "flush(materialize-meta)" || label == "release(seq-close-meta)" ||
      label == "release(fallback-flush-meta)") {
    co_return co_await persist_inode_meta_if_dirty(d, std::string(label), ino);
  }
  co_return co_await persist_user_meta_if_dirty(d, std::string(label), ino);
}

std::expected<void, FsError> flush(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh) {
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, async_flush(d, ino, fh));
}

std::expected<void, FsError> release(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh) {
  const auto runtime = d.bridge->runtime();
  return drive_dispatcher_op(&runtime, async_release(d, ino, fh));
}

awaitable<void> settle_after_last_handle(FuseDispatcher d, std::uint64_t ino) {
  // What an earlier failed commit left owed is settled now.
  co_await settle_failed_commit(d, ino);
  // A file whose name went away while it was open: its object can go now.
  if (InodeRef inode = d.inode_table->find_inode(ino)) co_await deferred_conditional_delete(d, ino, std::move(inode));
}

}  // namespace qoz::fs
