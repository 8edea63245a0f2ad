// Persisting an inode's object metadata after an attribute change: the direct road (one metadata
// replacement) or the session road (through a random read-write stream), and the cleanup of the
// session afterwards.
#include "base/log.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kPersistTarget = "qoz_fuse_lite::fuse_dispatcher::core_user_meta";

using boost::asio::awaitable;

// Keeps a written map in the inode's cache (flagged while a sequential writer will commit the
// object), with the object's etag when one is known.
void store_written_meta(const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino, UserMetaMap meta,
                        std::optional<std::string> etag) {
  if (etag && etag->empty()) etag.reset();
  apply_meta_with_open_handle(d, inode, ino, std::move(meta), std::move(etag));
}

// The map goes to the session's stream, and to the object when `flush` asks for it. Failures are
// answered, not logged: the caller's cleanup is the one that reports.
awaitable<std::expected<void, FsError>> write_meta_through_session(const FuseDispatcher& d, const InodeRef& inode,
                                                                   std::uint64_t ino,
                                                                   bridge::RandomReadWriteStream& stream,
                                                                   const UserMetaMap& meta, bool flush, bool publish) {
  auto replaced = co_await stream.async_update_attr(true, meta);
  if (!replaced) co_return std::unexpected(replaced.error().error);
  if (!flush) {
    set_cached_user_meta(inode, meta, true);
    co_return std::expected<void, FsError>{};
  }
  auto flushed = co_await stream.async_flush();
  if (!flushed) {
    const bridge::StreamError& error = flushed.error();
    // A publishing write that the service refuses because the object changed meanwhile (or a
    // concurrent write holds it) answers that the inode's view is stale.
    if (publish && (error.is_status(412) || error.is_status(409))) co_return errno_error(err::estale);
    co_return std::unexpected(error.error);
  }
  std::optional<std::string> etag = flushed->etag;
  if (etag && publish) {
    const AttrSnapshot snapshot = snapshot_inode_attrs(*inode, false);
    publish_attr_record(inode, snapshot.size, etag, snapshot.mtime);
    commit_backend_attrs(inode, etag, snapshot.size, std::nullopt);
  }
  store_written_meta(d, inode, ino, meta, std::move(etag));
  co_return std::expected<void, FsError>{};
}

// Lets the session go (closed after a good write, aborted after a failed one when this was its
// last holder) and settles the result. A failed release fails a good write with EIO, also when a
// flush already put the metadata on the object (that stays: the release cannot take it back) —
// the caller cannot tell what the stream still held. A release that closed the stream stores the
// written map with the etag of the object the close left.
awaitable<std::expected<UserMetaMap, FsError>> cleanup_meta_session(const FuseDispatcher& d,
                                                                    std::expected<UserMetaMap, FsError> pending,
                                                                    std::shared_ptr<InodeWriteSession> handle,
                                                                    const InodeRef& inode, std::uint64_t ino,
                                                                    const std::string& key) {
  auto finished = co_await abort_random_write(*handle, pending ? kReleaseClose : kReleaseAbortOnce, std::nullopt);
  if (finished && !*finished) {
    QLOG(warn, kPersistTarget, "metadata: session cleanup failed", base::log::kv("ino", ino), base::log::kv("key", key),
         base::log::kv("error", finished->error().display()));
    if (pending) pending = errno_error(err::eio);
    co_return pending;
  }
  if (finished && pending) {
    const auto& stream = handle->entity()->stream();
    if (auto object = stream ? stream->materialized() : std::nullopt;
        object && object->key == key && !object->etag.empty()) {
      store_written_meta(d, inode, ino, *pending, object->etag);
    }
  }
  co_return pending;
}

// The map the session road starts from: the stream's complete metadata with the inode's POSIX
// keys. A stream opened without metadata (its object carried none when the writer opened it)
// holds none; failing the change for that would lose it, so the base is what the inode caches
// when that is the object's complete metadata, else what the service stores (nothing yet for an
// object the writer has not created).
awaitable<std::expected<UserMetaMap, FsError>> session_base_meta(const FuseDispatcher& d, const InodeRef& inode,
                                                                 const std::string& key,
                                                                 const bridge::RandomReadWriteStream& stream) {
  auto held = session_stream_user_meta(*inode, stream);
  if (held) co_return std::move(*held);
  if (user_meta_complete(*inode)) co_return object_user_meta_for(*inode);
  auto stat = co_await d.bridge->stat_for_meta(key);
  if (!stat) co_return std::unexpected(stat.error());
  if (!*stat) co_return object_user_meta_for(*inode);
  UserMetaMap meta = std::move((*stat)->user_meta);
  encode_posix_meta(posix_attr_snapshot(*inode), meta);
  co_return meta;
}

// The base is the cached map (the object's complete metadata on this road); without one, what the
// object carries.
awaitable<std::expected<UserMetaMap, FsError>> persist_direct(const FuseDispatcher& d, const InodeRef& inode,
                                                              std::uint64_t ino, const std::string& key,
                                                              const MetaChange& change) {
  std::optional<UserMetaMap> base = cached_user_meta(*inode);
  if (!base) {
    auto stat = co_await d.bridge->stat_for_meta(key);
    if (!stat) co_return std::unexpected(stat.error());
    if (!*stat) co_return errno_error(err::enoent);
    base = std::move((*stat)->user_meta);
  }
  UserMetaMap meta = std::move(*base);
  encode_posix_meta(posix_attr_snapshot(*inode), meta);
  if (change) change(meta);
  auto set = co_await d.bridge->set_object_meta(key, meta);
  if (!set) co_return std::unexpected(set.error());
  store_written_meta(d, inode, ino, meta, std::nullopt);
  co_return meta;
}

}  // namespace

MetaChange posix_change(PosixMeta record) {
  return [record = std::move(record)](UserMetaMap& meta) { encode_posix_meta(record, meta); };
}

MetaChange windows_change(WindowsMetaUpdate update, FileTime change_anchor, InodeRef inode,
                          std::optional<FileTime> atime, std::optional<FileTime> mtime, FileTime ctime) {
  return [=](UserMetaMap& meta) {
    encode_windows_meta(meta, update, change_anchor);
    PosixMeta record = posix_attr_snapshot(*inode);
    if (atime) record.atime = atime;
    if (mtime) record.mtime = mtime;
    record.ctime = ctime;
    encode_posix_meta(record, meta);
  };
}

awaitable<std::expected<UserMetaMap, FsError>> persist_object_meta(const FuseDispatcher& d, const InodeRef& inode,
                                                                   std::uint64_t ino, const std::string& key,
                                                                   MetaChange change, std::uint8_t load_state) {
  // Only the cache: for a file whose object does not exist yet, the writer that creates it
  // carries the metadata (the dirty entry is written at its flush).
  auto keep_local = [&] {
    UserMetaMap meta = object_user_meta_for(*inode);
    if (change) change(meta);
    set_cached_user_meta(inode, meta, true);
    return meta;
  };
  // The direct road; a missing object that was never known to be this file's keeps the change.
  auto direct = [&]() -> awaitable<std::expected<UserMetaMap, FsError>> {
    auto written = co_await persist_direct(d, inode, ino, key, change);
    if (!written && written.error() == FsError::errno_value(err::enoent) &&
        inode->content_state.load() != content::settled) {
      co_return keep_local();
    }
    co_return written;
  };
  if (!d.options->compatible_mode && !meta_detached(*inode) && !inode->is_dir() && user_meta_complete(*inode) &&
      !find_live_write_session(*inode, key)) {
    co_return co_await direct();
  }
  auto acquired = co_await acquire_meta_session(d, inode, ino, key, load_state);
  if (!acquired) co_return std::unexpected(acquired.error());
  if (acquired->direct) co_return co_await direct();
  if (!acquired->session) {
    // No stream writes the object, and this inode never committed it (or is detached from it):
    // an object found under the key now is another client's, and writing to it would report a
    // change as done that this file does not carry. The change stays in the cache, dirty; the
    // file's own commit writes it (persist_inode_meta_if_dirty after the commit).
    co_return keep_local();
  }
  MetaSession session = std::move(*acquired->session);
  std::expected<UserMetaMap, FsError> pending = errno_error(err::eio);
  if (const auto stream = session.handle->entity()->stream()) {
    pending = co_await session_base_meta(d, inode, key, *stream);
    if (pending) {
      if (change) change(*pending);
      auto written = co_await write_meta_through_session(d, inode, ino, *stream, *pending, session.flush,
                                                         session.publish);
      if (!written) pending = std::unexpected(written.error());
    }
  }
  co_return co_await cleanup_meta_session(d, std::move(pending), std::move(session.handle), inode, ino, key);
}

}  // namespace qoz::fs
