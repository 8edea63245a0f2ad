// The size-change paths of setattr: the sequential path, the key-stale path, and the truncate
// through a writer's random read-write stream or a temporary one.
#include "core/attrs/core_truncate.hpp"

#include <shared_mutex>

#include "base/log.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "core/open/core_handles.hpp"
#include "core/open/core_open.hpp"
#include "core/sync/core_sync.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using base::log::kv;

FileTime system_now() { return base::filetime_from_system(base::system_now()); }

// Runs one backend or stream step as a task of its own: nothing when a fault ended it.
template <class T>
awaitable<std::optional<T>> guarded(const FuseDispatcher& d, awaitable<T> step) {
  auto task = base::spawn(d.bridge->runtime(), std::move(step));
  auto joined = co_await task.join();
  if (!joined) co_return std::nullopt;
  co_return std::optional<T>(std::move(*joined));
}

// The truncate of one stream under the inode's metadata mutex.
awaitable<bridge::StreamValue<void>> stream_truncate_task(std::shared_ptr<base::Mutex> meta_mutex,
                                                          std::shared_ptr<bridge::RandomReadWriteStream> stream,
                                                          std::uint64_t size) {
  auto guard = co_await base::Mutex::lock_owned(std::move(meta_mutex));
  co_return co_await stream->async_truncate(size);
}

awaitable<std::expected<std::optional<std::string>, FsError>> touch_empty_object_task(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key, UserMetaMap meta) {
  co_return co_await bridge->put_empty_object(std::move(key), std::move(meta));
}

// The object check of a truncate through a temporary stream: one HEAD of the key (the metadata
// stat), plus a one-key listing only when the HEAD looks like a folder without a marker. A lookup
// of the key as a file would send one file-status call instead (a second one, of the folder form,
// when a hierarchical bucket does not know the key), and on the object service a one-key listing
// of the key that answered. The stream rewrites the whole object, and with a known version it
// sends no HEAD of its own: the object's headers (Content-Type, Cache-Control,
// Content-Disposition, Content-Encoding, Content-Language, Expires) must come from this check, and
// neither the status answer nor a listing entry carries them, so a rewrite based on the lookup
// would drop them. The HEAD answers what the lookup answers (size, etag, CRC-64, modification
// time, the epoch read before the request); an object that is not a file, or a folder-looking
// answer the listing does not find, counts as none, as a lookup of the key as a file finds none.
awaitable<std::expected<std::optional<bridge::MetaStat>, FsError>> head_object_task(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key) {
  auto stat = co_await bridge->stat_for_meta(std::move(key));
  if (!stat && is_errno(stat.error(), err::enoent)) co_return std::optional<bridge::MetaStat>();
  if (stat && *stat && !(*stat)->is_file) stat->reset();
  co_return stat;
}

// The inode takes the new size (and etag) with one time stamp for modification and change.
awaitable<void> apply_new_size(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode,
                               std::optional<std::string> etag, std::uint64_t size, FileTime now) {
  if (etag && etag->empty()) etag.reset();
  AttrUpdate update = update::LocalReplace{std::move(etag), size, now};
  co_await apply_setattr_update(inode, std::move(update));
  d.inode_table->set_inode_times(ino, std::nullopt, now);
  d.inode_table->set_inode_ctime(ino, now);
}

// An active handle without a random read-write stream: only the local size changes, under a
// local change of the inode; the times move even when the inode is gone (those calls then do
// nothing).
awaitable<bool> truncate_local_size_only(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t new_size) {
  InodeRef inode = d.inode_table->get_inode(ino);
  std::optional<LocalChangeGuard> change;
  if (inode) change.emplace(begin_local_change(inode));
  QLOG(debug, kOpsFileLog, "setattr: truncate — active handle has no RW stream, updating local size only",
       kv("ino", ino), kv("new_size", new_size));
  const FileTime now = system_now();
  if (inode) {
    co_await apply_new_size(d, ino, inode, std::nullopt, new_size, now);
  } else {
    d.inode_table->set_inode_times(ino, std::nullopt, now);
    d.inode_table->set_inode_ctime(ino, now);
  }
  co_return true;
}

bool is_writer(const HandleRecord& record) {
  return record.resource.kind == HandleKind::SeqWrite || record.resource.kind == HandleKind::RandomWrite;
}

// A truncate to 0 through a sequential writer that has written nothing: its commit writes the
// empty object.
awaitable<std::expected<void, FsError>> mark_seq_truncate(const FuseDispatcher& d, const SizeRequest& request,
                                                          std::uint64_t fh) {
  auto record = d.handle_table->lookup_handle(fh);
  if (!record) {
    QLOG(warn, kOpsFileLog, "setattr: truncate accepted stream disappeared before dirty mark", kv("ino", request.ino),
         kv("fh", fh));
    co_return errno_error(err::ebadf);
  }
  record->write_generation.fetch_add(1);
  record->dirty.store(true);
  co_await apply_new_size(d, request.ino, request.inode, std::nullopt, 0, request.now);
  QLOG(debug, kOpsFileLog, "setattr: truncate(0) accepted for unwritten SeqWrite handle", kv("ino", request.ino),
       kv("fh", fh));
  co_return std::expected<void, FsError>{};
}

awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> open_random_task(
    std::shared_ptr<const StreamOpeners> openers, RandomStreamOpen request) {
  co_return co_await openers->random(std::move(request));
}

// A random read-write stream of its own for the inode, opened as a task of its own and registered
// in the inode's write sessions: the session handle, or why there is none. A fault that ends the
// opening is "open: {label} task dropped" (EIO); a refused opening or registration is
// "open: {label} failed".
awaitable<std::expected<std::shared_ptr<InodeWriteSession>, FsError>> open_stream_task(
    std::string_view label, const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino, const std::string& key,
    bridge::RandomWriteOpenInputs inputs) {
  std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError> opened =
      std::unexpected(FsError::internal("stream openers are not installed"));
  if (can_open_own_stream(d)) {
    auto joined = co_await guarded(d, open_random_task(d.stream_openers, own_stream_request(key, std::move(inputs))));
    if (!joined) {
      QLOG(error, kOpsFileLog, fmt::format("open: {} task dropped", label), kv("ino", ino), kv("key", key));
      co_return errno_error(err::eio);
    }
    opened = std::move(*joined);
  }
  std::expected<std::shared_ptr<InodeWriteSession>, FsError> registered = errno_error(err::eio);
  if (opened) {
    registered =
        register_write_session(*inode, key, *opened, true, d.bridge->runtime(), d.write_cleanups, StreamRole::own);
    // Never registered: the stream is given up here, nobody else holds it.
    if (!registered && *opened) (void)co_await guarded(d, (*opened)->async_abort());
  } else {
    registered = std::unexpected(opened.error());
  }
  if (!registered) {
    QLOG(warn, kOpsFileLog, fmt::format("open: {} failed", label), kv("ino", ino), kv("key", key),
         kv("error", registered.error().display()));
  }
  co_return registered;
}

// The base a temporary stream starts from when the object could not be asked: the committed
// object when it is shorter than the cached size, else the cached attributes.
bridge::RandomWriteOpenInputs fallback_base(std::uint64_t ino, const Inode& inode, const AttrSnapshot& cached) {
  bridge::RandomWriteOpenInputs base;
  base.etag = cached.etag;
  base.size = cached.size;
  base.crc64 = cached.crc64;
  const auto committed = shared_write_record(inode);
  if (committed && committed->size < cached.size) {
    QLOG(debug, kOpsFileLog, "setattr: truncate Path 2 — backend object shorter than cached size, using backend size to avoid 416",
         kv("ino", ino), kv("cached_size", cached.size), kv("backend_size", committed->size));
    base.etag = committed->etag;
    base.size = committed->size;
    base.crc64.reset();
  }
  return base;
}

// Path 2: a temporary random read-write stream on the object, truncated, flushed and closed.
awaitable<bool> truncate_through_temp_stream(const FuseDispatcher& d, std::uint64_t ino, const std::string& key,
                                             std::uint64_t new_size) {
  QLOG(debug, kOpsFileLog, "setattr: truncate — no active handle, opening temporary RW stream", kv("ino", ino),
       kv("new_size", new_size));
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) {
    QLOG(warn, kOpsFileLog, "setattr: truncate — inode entry not found", kv("ino", ino));
    co_return false;
  }
  const AttrSnapshot cached = snapshot_inode_attrs(*inode, false);
  const std::uint64_t epoch = current_publish_epoch();
  auto head = co_await guarded(d, head_object_task(d.bridge, key));
  std::optional<bridge::RandomWriteOpenInputs> base;
  if (!head) {
    QLOG(error, kOpsFileLog, "setattr: truncate Path 2 — HEAD task dropped", kv("ino", ino), kv("key", key));
  } else if (!*head) {
    QLOG(warn, kOpsFileLog, "setattr: truncate Path 2 — HEAD failed, falling back to cached attr", kv("ino", ino),
         kv("error", head->error().display()));
  } else if (!**head) {
    QLOG(debug, kOpsFileLog, "setattr: truncate Path 2 — HEAD says object does not exist, using deferred-create",
         kv("ino", ino));
  } else {
    const bridge::MetaStat& found = ***head;
    // A stored file whose answer names no version cannot be the stream's base: a stream opened
    // without one starts empty, and its commit would replace the object's bytes with zeros.
    if (found.etag.empty()) {
      QLOG(warn, kOpsFileLog, "setattr: truncate Path 2 — HEAD answered no ETag; the object's content cannot be kept",
           kv("ino", ino), kv("key", key));
      co_return false;
    }
    std::uint8_t state = content::unknown;
    inode->content_state.compare_exchange_strong(state, content::pending);
    if (state != content::settled) {
      QLOG(warn, kOpsFileLog, "setattr: truncate Path 2 — same-key backend object is not owned by provisional inode",
           kv("ino", ino), kv("key", key));
      co_return false;
    }
    const std::optional<std::string> etag = found.etag;
    observe_object_if_fresh(*inode, epoch, found.size, etag, found.mtime);
    QLOG(debug, kOpsFileLog, "setattr: truncate Path 2 — using HEAD-authoritative (size, etag) for OpenContext",
         kv("ino", ino), kv("head_size", found.size), kv("head_etag", found.etag), kv("cached_size", cached.size));
    base.emplace();
    base->etag = etag;
    base->size = found.size;
    base->crc64 = found.crc64;
    base->base = found.base;  // the headers the rewritten object keeps
  }
  if (!base) base = fallback_base(ino, *inode, cached);
  base->user_meta = object_user_meta_for(*inode);

  auto opened = co_await open_stream_task("truncate_setattr", d, inode, ino, key, std::move(*base));
  if (!opened) {
    QLOG(warn, kOpsFileLog, "setattr: truncate — failed to open temporary RW stream", kv("ino", ino),
         kv("new_size", new_size), kv("errno", opened.error().is_errno() ? opened.error().number() : err::eio));
    co_return false;
  }
  std::shared_ptr<InodeWriteSession> session = std::move(*opened);
  if (!session->entity()->stream()) {
    QLOG(warn, kOpsFileLog, "setattr: truncate — RW stream handle has no stream", kv("ino", ino));
    (void)co_await abort_random_write(*session, kReleaseAbortOnce, std::nullopt);
    co_return false;
  }
  auto stream = session->entity()->stream();
  auto change = begin_local_change(inode);

  auto truncated = co_await guarded(d, stream_truncate_task(d.locks->inode_meta_mutex(ino), stream, new_size));
  if (!truncated || !*truncated) {
    if (!truncated) {
      QLOG(error, kOpsFileLog, "setattr: truncate task dropped (temp stream)", kv("ino", ino));
    } else {
      QLOG(warn, kOpsFileLog, "setattr: NC truncate failed on temp stream", kv("ino", ino), kv("new_size", new_size),
           kv("error", truncated->error().message));
    }
    (void)co_await abort_random_write(*session, kReleaseAbortOnce, std::nullopt);
    co_return false;
  }
  QLOG(debug, kOpsFileLog, "setattr: NC truncate succeeded (temp stream)", kv("ino", ino), kv("new_size", new_size));

  FlushTarget target{stream};
  auto flushed = co_await async_flush_handle(d, ino, 0, std::move(target), "truncate(temp)");
  if (!flushed) {
    (void)co_await abort_random_write(*session, kReleaseAbort, std::nullopt);
    co_return false;
  }
  std::optional<FinishResult> closed;
  {
    auto guard = co_await base::Mutex::lock_owned(d.locks->inode_meta_mutex(ino));
    closed = co_await abort_random_write(*session, kReleaseClose, std::nullopt);
  }
  if (closed && !*closed) {
    QLOG(warn, kOpsFileLog, "setattr: truncate temp stream close failed", kv("ino", ino),
         kv("error", closed->error().display()));
    co_return false;
  }
  // Without the new version's etag the inode keeps what it knew; its next refresh finds the object.
  if (!flushed->etag) co_return false;
  QLOG(debug, kOpsFileLog, "setattr: truncate temp stream closed — backend updated", kv("ino", ino),
       kv("new_size", new_size), kv("etag", *flushed->etag), kv("backend_size", flushed->size));
  const FileTime now = system_now();
  if (InodeRef current = d.inode_table->get_inode(ino)) {
    std::optional<std::string> etag;
    if (!flushed->etag->empty()) etag = flushed->etag;
    co_await apply_new_size(d, ino, current, etag, new_size, now);
  } else {
    d.inode_table->touch_mtime_ctime(ino, now);
  }
  co_return true;
}

// The writer's random read-write stream carries the new size to the object with its other changes.
awaitable<bool> truncate_through_handle(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh,
                                        const WriteEntityRef& entity, std::uint64_t new_size) {
  auto stream = entity->stream();
  if (!stream) co_return co_await truncate_local_size_only(d, ino, new_size);
  InodeRef inode = d.inode_table->get_inode(ino);
  std::optional<LocalChangeGuard> change;
  if (inode) change.emplace(begin_local_change(inode));
  auto truncated = co_await guarded(d, stream_truncate_task(d.locks->inode_meta_mutex(ino), stream, new_size));
  if (!truncated) {
    QLOG(error, kOpsFileLog, "setattr: truncate task dropped", kv("ino", ino));
    co_return false;
  }
  if (!*truncated) {
    QLOG(warn, kOpsFileLog, "setattr: NC truncate failed — local size NOT updated", kv("ino", ino),
         kv("new_size", new_size), kv("error", truncated->error().message));
    co_return false;
  }
  QLOG(debug, kOpsFileLog, "setattr: NC truncate succeeded (active handle)", kv("ino", ino), kv("new_size", new_size));
  const FileTime now = system_now();
  if (InodeRef current = d.inode_table->get_inode(ino)) {
    co_await apply_new_size(d, ino, current, std::nullopt, new_size, now);
  }
  if (auto record = d.handle_table->lookup_handle(fh)) record->write_generation.fetch_add(1);
  co_return true;
}

// Only sequential writers hold the file: a truncate to 0 before anything was written rides on the
// writer's commit; any other size change flushes what the writers accepted so far and goes to
// the object through a temporary stream (their later commits then add nothing).
awaitable<bool> truncate_with_seq_writers(const FuseDispatcher& d, std::uint64_t ino, const std::string& key,
                                          std::uint64_t new_size, const std::vector<std::uint64_t>& writers) {
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return false;
  if (new_size == 0 && writers.size() == 1) {
    auto record = d.handle_table->lookup_handle(writers.front());
    if (record && record->write_generation.load() == 0 &&
        (!record->resource.write_stream || record->resource.write_stream->size() == 0)) {
      SizeRequest request{writers.front(), inode, ino, 0, system_now()};
      co_return (co_await mark_seq_truncate(d, request, writers.front())).has_value();
    }
  }
  for (std::uint64_t fh : writers) {
    auto record = d.handle_table->lookup_handle(fh);
    if (!record || !record->resource.write_stream) continue;
    FlushTarget target{record->resource.write_stream};
    auto flushed = co_await async_flush_handle(d, ino, fh, std::move(target), "truncate(seq)");
    if (!flushed) co_return false;
    record->flushed_generation.store(record->write_generation.load());
  }
  co_return co_await truncate_through_temp_stream(d, ino, key, new_size);
}

}  // namespace

std::expected<std::optional<std::uint64_t>, FsError> check_fd_truncate(const FuseDispatcher& d, std::uint64_t ino,
                                                                        std::uint64_t fh) {
  auto record = d.handle_table->lookup_handle(fh);
  if (!record) {
    QLOG(warn, kOpsFileLog, "setattr: fd truncate rejected because file handle is missing", kv("ino", ino), kv("fh", fh));
    return errno_error(err::ebadf);
  }
  if (record->ino != ino) {
    QLOG(warn, kOpsFileLog, "setattr: fd truncate inode mismatch", kv("ino", ino), kv("fh", fh),
         kv("handle_ino", record->ino));
    return errno_error(err::ebadf);
  }
  if (record->resource.kind != HandleKind::SeqWrite) {
    QLOG(warn, kOpsFileLog, "setattr: truncate rejected because handle is not SeqWrite", kv("ino", ino), kv("fh", fh));
    return errno_error(err::eopnotsupp);
  }
  std::optional<std::uint64_t> offset;
  if (record->resource.write_stream) offset = record->resource.write_stream->size();
  // A stream at a non-zero offset with no change through the handle continues the stored object
  // (an append): the caller replaces it with a fresh stream rather than cut it.
  if (record->write_generation.load() != 0) {
    QLOG(warn, kOpsFileLog, "setattr: truncate(0) rejected after sequential writes started", kv("ino", ino), kv("fh", fh),
         kv("stream_offset", offset ? fmt::format("{}", *offset) : std::string("none")));
    return errno_error(err::eopnotsupp);
  }
  return offset;
}

awaitable<std::expected<HandleRecordRef, FsError>> install_reopened_seq_stream(
    const FuseDispatcher& d, std::uint64_t ino, std::uint64_t fh, std::shared_ptr<bridge::WriteStream> fresh) {
  // The fresh stream, as a record of its own, for its abort when it is not installed.
  const auto drop_fresh = [&]() -> awaitable<void> {
    auto orphan = std::make_shared<HandleRecord>();
    orphan->resource.kind = HandleKind::SeqWrite;
    orphan->resource.write_stream = fresh;
    orphan->ino = ino;
    co_await abort_handle(std::move(orphan));
  };
  HandleRecordRef record = d.handle_table->lookup_handle(fh);
  for (;;) {
    if (!record) {
      co_await drop_fresh();
      QLOG(warn, kOpsFileLog, "setattr: truncate reopen failed because file handle disappeared", kv("ino", ino),
           kv("fh", fh));
      co_return errno_error(err::ebadf);
    }
    const bool changed = record->write_generation.load() != 0;
    if (record->ino != ino || changed) {
      co_await drop_fresh();
      QLOG(warn, kOpsFileLog, "setattr: truncate reopen rejected after revalidation", kv("ino", ino), kv("fh", fh),
           kv("handle_ino", record->ino), kv("has_content_change", changed));
      co_return errno_error(err::eopnotsupp);
    }
    if (record->resource.kind != HandleKind::SeqWrite) {
      co_await drop_fresh();
      QLOG(warn, kOpsFileLog, "setattr: truncate reopen rejected because binding changed", kv("ino", ino), kv("fh", fh));
      co_return errno_error(err::eopnotsupp);
    }
    HandleResource resource = record->resource;
    resource.write_stream = fresh;
    // Swapped only while the handle is still the record tested above and still unwritten;
    // otherwise it is looked at again.
    const HandleRecord* tested = record.get();
    auto replaced = d.handle_table->exchange_record(
        fh, clone_record_with(*record, std::move(resource)),
        [tested](const HandleRecord& current) { return &current == tested && current.write_generation.load() == 0; });
    if (replaced) co_return replaced;
    record = d.handle_table->lookup_handle(fh);
  }
}

awaitable<std::expected<void, FsError>> truncate_sequential_to_empty(const FuseDispatcher& d,
                                                                     const SizeRequest& request) {
  if (d.options->compatible_mode) co_return errno_error(err::eopnotsupp);
  if (request.new_size != 0) co_return errno_error(err::eopnotsupp);
  std::optional<std::uint64_t> fh = request.fh;
  if (!fh) {
    for (std::uint64_t candidate : d.handle_table->handles_for_inode(request.ino)) {
      auto record = d.handle_table->lookup_handle(candidate);
      if (record && is_writer(*record)) {
        fh = candidate;
        break;
      }
    }
  }
  if (fh) {
    auto checked = check_fd_truncate(d, request.ino, *fh);
    if (!checked) co_return std::unexpected(checked.error());
    if (checked->value_or(0) != 0) {
      // The handle's stream continues the stored object: the object is written anew from size 0
      // by a fresh stream, and the old one is given up.
      const std::string key = *request.inode->current_key();
      const StreamOpeners* openers = d.stream_openers.get();
      if (!openers || !openers->write) co_return std::unexpected(FsError::internal("stream openers are not installed"));
      WriteStreamOpen open{key, request.ino, object_user_meta_for(d, *request.inode), std::nullopt};
      auto reopened = co_await guarded(d, openers->write(std::move(open)));
      if (!reopened) {
        QLOG(error, kOpsFileLog, "setattr: sequential truncate reopen task dropped", kv("ino", request.ino), kv("key", key));
        co_return errno_error(err::eio);
      }
      if (!*reopened) {
        QLOG(warn, kOpsFileLog, "setattr: sequential truncate reopen failed", kv("ino", request.ino), kv("key", key),
             kv("error", reopened->error().display()));
        co_return std::unexpected(reopened->error());
      }
      auto previous = co_await install_reopened_seq_stream(d, request.ino, *fh, std::move(**reopened));
      if (!previous) co_return std::unexpected(previous.error());
      co_await abort_handle(std::move(*previous));
    }
    co_return co_await mark_seq_truncate(d, request, *fh);
  }
  // No writer: write the empty object with the file's metadata.
  const Inode& inode = *request.inode;
  if (inode.marked()) co_return errno_error(err::enoent);
  if (inode.content_state.load() != content::settled) co_return errno_error(err::estale);
  const std::string key = *inode.current_key();
  UserMetaMap meta = object_user_meta_for(inode);
  auto put = co_await guarded(d, touch_empty_object_task(d.bridge, key, meta));
  if (!put) {
    QLOG(error, kOpsFileLog, "setattr: sequential path truncate(0) touch task dropped", kv("ino", request.ino),
         kv("key", key));
    co_return errno_error(err::eio);
  }
  if (!*put) {
    QLOG(warn, kOpsFileLog, "setattr: sequential path truncate(0) touch failed", kv("ino", request.ino), kv("key", key),
         kv("error", put->error().display()));
    co_return std::unexpected(put->error());
  }
  set_cached_user_meta(request.inode, std::move(meta), false);
  co_await apply_new_size(d, request.ino, request.inode, **put, 0, request.now);
  QLOG(debug, kOpsFileLog, "setattr: sequential path truncate(0) persisted as empty object", kv("ino", request.ino),
       kv("key", key));
  co_return std::expected<void, FsError>{};
}

awaitable<std::expected<void, FsError>> truncate_key_stale(const FuseDispatcher& d, const SizeRequest& request) {
  if (!request.fh) {
    QLOG(warn, kOpsMetaLog, "setattr: key-stale truncate missing file handle", kv("ino", request.ino),
         kv("new_size", request.new_size));
    co_return errno_error(err::ebadf);
  }
  if (request.new_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return errno_error(err::efbig);
  }
  InodeRef inode = d.inode_table->get_inode(request.ino);
  if (!inode) co_return errno_error(err::enoent);
  if (!inode->unlinked() || !inode->detached()) co_return errno_error(err::estale);
  auto record = d.handle_table->lookup_handle(*request.fh);
  if (!record || record->ino != request.ino) co_return errno_error(err::ebadf);
  const std::int32_t access = record->open_flags & open_flags::access_mode;
  if (access != open_flags::wronly && access != open_flags::rdwr) co_return errno_error(err::ebadf);
  if (record->resource.kind != HandleKind::RandomWrite || !record->resource.session ||
      !record->resource.session->entity()->stream()) {
    co_return errno_error(err::eio);
  }
  auto stream = record->resource.session->entity()->stream();
  auto truncated =
      co_await guarded(d, stream_truncate_task(d.locks->inode_meta_mutex(request.ino), stream, request.new_size));
  if (!truncated) {
    QLOG(error, kOpsFileLog, "setattr: orphan stream truncate task dropped", kv("ino", request.ino),
         kv("fh", *request.fh), kv("new_size", request.new_size));
    co_return errno_error(err::eio);
  }
  if (!*truncated) {
    QLOG(warn, kOpsFileLog, "setattr: orphan stream truncate failed", kv("ino", request.ino), kv("fh", *request.fh),
         kv("new_size", request.new_size), kv("error", truncated->error().message));
    co_return errno_error(err::eio);
  }
  co_await apply_new_size(d, request.ino, inode, std::nullopt, request.new_size, request.now);
  if (auto again = d.handle_table->lookup_handle(*request.fh)) again->write_generation.fetch_add(1);
  co_return std::expected<void, FsError>{};
}

awaitable<bool> truncate_inode(const FuseDispatcher& d, std::uint64_t ino, std::string key, std::uint64_t new_size,
                               std::optional<std::uint64_t> through) {
  InodeRef inode = d.inode_table->get_inode(ino);
  WriteEntityRef live;
  if (inode) {
    live = find_live_write_session(*inode, key);
    if (live && live->snapshot().writers == 0) live = nullptr;  // only metadata readers hold it
  }
  const auto writes_live = [&](const HandleRecord& record) {
    return record.resource.kind == HandleKind::RandomWrite && !record.revoked.load() && record.resource.session &&
           record.resource.session->entity() == live;
  };
  std::vector<std::uint64_t> writers;
  std::optional<std::uint64_t> picked;
  // The handle the cut came through carries it when it can: the cut is its change, which its own
  // close must store (a file overwritten by an open, or cut by an ftruncate, while other writers
  // stay open).
  if (live && through) {
    if (auto record = d.handle_table->lookup_handle(*through); record && record->ino == ino && writes_live(*record)) {
      picked = *through;
    }
  }
  for (std::uint64_t fh : d.handle_table->handles_for_inode(ino)) {
    auto record = d.handle_table->lookup_handle(fh);
    if (!record || !is_writer(*record)) continue;
    writers.push_back(fh);
    if (picked) continue;
    if (live) {
      if (writes_live(*record)) picked = fh;
    } else {
      picked = fh;
    }
  }
  if (live) {
    if (!picked) co_return false;
    co_return co_await truncate_through_handle(d, ino, *picked, live, new_size);
  }
  if (picked) {
    // The writers together decide, in whatever order the table yields them: a random writer whose
    // session is not the live one for the key but holds a stream (it writes elsewhere) means the
    // change cannot be carried; open sequential writers are flushed and the object is cut (a cut
    // of the local size only would be undone by their later commit); random writers without a
    // stream leave the local size to change alone.
    std::vector<std::uint64_t> seq;
    bool any_writer = false;
    for (std::uint64_t fh : writers) {
      auto record = d.handle_table->lookup_handle(fh);
      if (!record) continue;
      any_writer = true;
      if (record->resource.kind == HandleKind::SeqWrite) {
        seq.push_back(fh);
      } else if (record->resource.session && record->resource.session->entity()->stream()) {
        co_return false;
      }
    }
    if (!any_writer) co_return false;
    if (seq.empty()) co_return co_await truncate_local_size_only(d, ino, new_size);
    co_return co_await truncate_with_seq_writers(d, ino, key, new_size, seq);
  }
  co_return co_await truncate_through_temp_stream(d, ino, key, new_size);
}

}  // namespace qoz::fs
