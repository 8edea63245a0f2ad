// Metadata sessions: finding, adopting or opening the random read-write stream through which a
// metadata write or read reaches an object, and giving it up afterwards.
#include "base/log.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/open_inputs.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
// A session handle, or null for no session.
using SessionAnswer = std::expected<std::shared_ptr<InodeWriteSession>, FsError>;

std::string finish_error_text(const FinishResult& result) { return result ? std::string() : result.error().display(); }

// Decides whether a session found in the registry, or adopted from the hook, may be used: only
// when the hook keeps it. Otherwise the handle is let go (its other holders keep the session).
// A bridge without a hook has nobody to ask whether the stream went stale: a session borrowed from
// the inode's own registry (the stream the file's writers use, live by the registry's test) is
// used as those writers use it. Refusing it would fail every metadata change and every flush of
// dirty metadata while a writer holds the file open.
awaitable<SessionAnswer> cleanup_stale_meta_session(std::shared_ptr<InodeWriteSession> handle, const FuseDispatcher& d,
                                                    std::uint64_t ino, const std::string& key, bool borrowed) {
  if (borrowed && !d.bridge->has_shared_session_hook() && handle->entity()->stream()) co_return handle;
  std::expected<bool, FsError> kept = false;
  if (auto stream = handle->entity()->stream()) {
    kept = co_await d.bridge->release_shared_session(key, ino, stream);
    if (kept && *kept) co_return handle;
  }
  auto finished = co_await abort_random_write(*handle, kReleaseAbortOnce, std::nullopt);
  if (finished && !*finished) {
    QLOG(warn, kCoreUserMetaLog, "metadata: stale session cleanup failed", base::log::kv("ino", ino), base::log::kv("key", key),
         base::log::kv("error", finish_error_text(*finished)));
  }
  handle.reset();
  if (!kept) co_return std::unexpected(kept.error());
  co_return errno_error(err::eio);
}

// The inputs of a stream opened for a metadata write, from the inode's cached attributes (a local
// write policy with a known etag) or from a metadata stat of the object.
awaitable<std::expected<bridge::RandomWriteOpenInputs, FsError>> stat_meta_session_attrs(const FuseDispatcher& d,
                                                                                        const InodeRef& inode,
                                                                                        const std::string& key) {
  const AttrSnapshot snapshot = snapshot_inode_attrs(*inode, false);
  if (d.options->write_policy != WritePolicy::remote && snapshot.etag && !snapshot.etag->empty()) {
    if (auto inputs = prepare_random_write_attrs(inode, *snapshot.etag)) co_return std::move(*inputs);
  }
  auto stat = co_await d.bridge->stat_for_meta(key);
  if (!stat) co_return std::unexpected(stat.error());
  if (!*stat) co_return errno_error(err::enoent);
  const bridge::MetaStat& found = **stat;
  // A file answer must name its version. A folder of the directory service carries no entity tag
  // at all: its session starts from no version (refusing it would fail every change of a folder's
  // mode, owner or times there).
  if (found.etag.empty() && found.is_file) co_return errno_error(err::eio);
  std::uint8_t object_kind = kind::directory;
  if (found.is_file) {
    object_kind = kind::file;
    if (auto mode = parse_posix_meta(found.user_meta).mode) {
      for (std::uint8_t k : {kind::fifo, kind::char_device, kind::block_device, kind::symlink, kind::socket}) {
        if ((*mode & 0170000) == kind_type_bits(k)) object_kind = k;
      }
    }
  }
  if (object_kind != inode->kind()) co_return errno_error(err::estale);
  bridge::RandomWriteOpenInputs inputs;
  inputs.user_meta = found.user_meta;
  inputs.base = found.base;
  inputs.etag = found.etag;
  inputs.size = found.size;
  inputs.crc64 = found.crc64;
  store_open_session_meta(inode, found.etag, inputs);
  co_return inputs;
}

// Opens a stream of its own for one metadata operation and registers it (a writer handle).
awaitable<SessionAnswer> open_meta_session_stream(const FuseDispatcher& d, const InodeRef& inode,
                                                  const std::string& key, bool local_inputs) {
  bridge::RandomWriteOpenInputs inputs;
  if (!local_inputs && user_meta_complete(*inode)) {
    auto stat = co_await stat_meta_session_attrs(d, inode, key);
    if (!stat) co_return std::unexpected(stat.error());
    inputs = std::move(*stat);
  } else {
    inputs.user_meta = object_user_meta_for(*inode);
    if (inode->is_dir()) inputs.base = bridge::new_meta_session();
  }
  auto stream = co_await open_own_stream(d, key, std::move(inputs));
  if (!stream) co_return std::unexpected(stream.error());
  auto handle = register_write_session(*inode, key, std::move(*stream), true, d.bridge->runtime(), d.write_cleanups,
                                       StreamRole::own);
  if (!handle) co_return std::unexpected(FsError::internal("inode write entity stopped"));
  co_return std::move(*handle);
}

// Registers the stream the shared-session hook gives for the key (a new stream of its own under
// the remote write policy when the cached metadata is complete).
awaitable<SessionAnswer> adopt_shared_session(const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino,
                                              const std::string& key) {
  auto shared = co_await d.bridge->check_shared_session(key, ino);
  if (!shared) co_return std::unexpected(shared.error());
  if (!*shared) co_return std::shared_ptr<InodeWriteSession>();
  std::shared_ptr<bridge::RandomReadWriteStream> stream = std::move(*shared);
  StreamRole role = StreamRole::file;
  if (user_meta_complete(*inode) && d.options->write_policy == WritePolicy::remote && can_open_own_stream(d)) {
    auto inputs = co_await stat_meta_session_attrs(d, inode, key);
    if (!inputs) co_return std::unexpected(inputs.error());
    auto opened = co_await open_own_stream(d, key, std::move(*inputs));
    if (!opened) co_return std::unexpected(opened.error());
    stream = std::move(*opened);
    role = StreamRole::own;
  }
  auto handle =
      register_write_session(*inode, key, std::move(stream), false, d.bridge->runtime(), d.write_cleanups, role);
  if (!handle) co_return errno_error(err::eio);
  co_return co_await cleanup_stale_meta_session(std::move(*handle), d, ino, key, false);
}

// The session that already writes the key (borrowed, then adopted from the hook), or none.
awaitable<SessionAnswer> open_meta_session(const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino,
                                           const std::string& key) {
  if (auto handle = borrow_live_write_session(*inode, key)) {
    co_return co_await cleanup_stale_meta_session(std::move(handle), d, ino, key, true);
  }
  if (meta_detached(*inode)) co_return std::shared_ptr<InodeWriteSession>();
  if (!d.options->compatible_mode && !inode->is_dir()) co_return std::shared_ptr<InodeWriteSession>();
  co_return co_await adopt_shared_session(d, inode, ino, key);
}

}  // namespace

bool can_open_own_stream(const FuseDispatcher& d) { return d.stream_openers && d.stream_openers->random; }

awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> open_own_stream(
    const FuseDispatcher& d, std::string key, bridge::RandomWriteOpenInputs inputs) {
  if (!can_open_own_stream(d)) co_return std::unexpected(FsError::internal("stream openers are not installed"));
  auto opener = d.stream_openers->random;
  co_return co_await opener(own_stream_request(std::move(key), std::move(inputs)));
}

std::expected<UserMetaMap, FsError> session_stream_user_meta(const Inode& inode,
                                                              const bridge::RandomReadWriteStream& stream) {
  auto meta = stream.user_meta();
  if (!meta) return std::unexpected(FsError::internal("RWS has no complete user metadata"));
  encode_posix_meta(posix_attr_snapshot(inode), *meta);
  return std::move(*meta);
}

awaitable<std::expected<MetaAcquisition, FsError>> acquire_meta_session(const FuseDispatcher& d, const InodeRef& inode,
                                                                        std::uint64_t ino, const std::string& key,
                                                                        std::uint8_t load_state) {
  if (load_state == 2) {
    // A directory whose marker metadata the caller does not hold: a stream that shares it gives
    // its metadata back to the marker first.
    if (!inode->is_dir() || key.empty()) co_return errno_error(err::estale);
    if (find_live_write_session(*inode, key)) co_return errno_error(err::ebusy);
    auto shared = co_await d.bridge->check_shared_session(key, ino);
    if (!shared) co_return std::unexpected(shared.error());
    if (*shared) {
      auto meta = (*shared)->user_meta();
      if (!meta) co_return errno_error(err::eio);
      auto replaced = co_await (*shared)->async_update_attr(true, std::move(*meta));
      if (!replaced) co_return std::unexpected(replaced.error().error);
      auto aborted = co_await (*shared)->async_abort();
      if (!aborted) co_return std::unexpected(aborted.error().error);
    }
  }
  const bool live = find_live_write_session(*inode, key) != nullptr;
  auto opened = co_await open_meta_session(d, inode, ino, key);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<InodeWriteSession> handle = std::move(*opened);
  const bool detached = meta_detached(*inode);
  const bool complete = user_meta_complete(*inode);
  bool new_stream = false;
  if (!handle) {
    if (detached || (!complete && !inode->is_dir())) co_return MetaAcquisition{};
    if (!can_open_own_stream(d)) co_return MetaAcquisition{std::nullopt, true};
    auto fresh = co_await open_meta_session_stream(d, inode, key, load_state == 2);
    if (!fresh) co_return std::unexpected(fresh.error());
    handle = std::move(*fresh);
    new_stream = true;
  }
  MetaSession session;
  session.handle = std::move(handle);
  // A file whose writer has not committed its object yet (a deferred create, content never
  // settled) is not flushed for a metadata change: the stream keeps the change and the writer's
  // first commit carries it, so nothing reaches the service before that commit.
  const bool uncommitted_file = !inode->is_dir() && !complete && !new_stream;
  session.flush = !detached && !uncommitted_file && (new_stream || load_state != 0 || !live || inode->is_dir());
  session.publish = inode->is_dir() && (!complete || load_state == 2);
  co_return MetaAcquisition{std::move(session), false};
}

awaitable<std::expected<LeaseRead, FsError>> read_meta_through_lease(const FuseDispatcher& d, const InodeRef& inode,
                                                                     std::uint64_t ino, const std::string& key,
                                                                     bool open_allowed) {
  auto opened = co_await open_meta_session(d, inode, ino, key);
  if (!opened) co_return std::unexpected(opened.error());
  std::shared_ptr<InodeWriteSession> handle = std::move(*opened);
  if (!handle) {
    const bool may_open =
        open_allowed && user_meta_complete(*inode) && (d.options->compatible_mode || inode->is_dir());
    if (!may_open) co_return LeaseRead{};
    if (!can_open_own_stream(d)) co_return LeaseRead{std::nullopt, true};
    auto fresh = co_await open_meta_session_stream(d, inode, key, false);
    if (!fresh) co_return std::unexpected(fresh.error());
    handle = std::move(*fresh);
  }
  std::expected<LeaseRead, FsError> read = std::unexpected(FsError::errno_value(err::eio));
  if (const auto& stream = handle->entity()->stream()) {
    // A stream opened without metadata (its object carried none) has none of its own to tell:
    // the answer says so, and the caller goes on with what the inode or the object knows.
    auto meta = session_stream_user_meta(*inode, *stream);
    read = meta ? LeaseRead{std::move(*meta)} : LeaseRead{std::nullopt, true};
  }
  auto finished = co_await abort_random_write(*handle, kReleaseClose, std::nullopt);
  if (finished && !*finished) {
    QLOG(warn, kCoreUserMetaLog, "metadata: read lease close failed", base::log::kv("ino", ino), base::log::kv("key", key),
         base::log::kv("error", finish_error_text(*finished)));
    co_return errno_error(err::eio);
  }
  co_return read;
}

}  // namespace qoz::fs
