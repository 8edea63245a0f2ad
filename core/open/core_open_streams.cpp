// The stream openers of open and create, and the discard of a handle that was never handed out.
#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "core/open/core_open.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/scheduler/sync_drive.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/open_inputs.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/inode_table/write_session.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

// How long an open waits for another handle's close of the same file to end its stream.
constexpr auto kFinishingCloseWait = std::chrono::seconds(30);

using boost::asio::awaitable;
using base::log::kv;
using ResourceResult = std::expected<HandleResource, FsError>;

const StreamOpeners* openers_of(const FuseDispatcher& d) { return d.stream_openers.get(); }

FsError no_openers() { return FsError::internal("stream openers are not installed"); }

template <class T>
awaitable<std::expected<std::shared_ptr<T>, FsError>> run_opening(StreamOpening<T> opening) {
  co_return co_await std::move(opening);
}

// One opening as its own task on the native-client runtime; an ended task is EIO.
template <class T, class Request>
awaitable<std::expected<std::shared_ptr<T>, FsError>> open_as_task(
    const FuseDispatcher& d, const std::function<StreamOpening<T>(Request)>& opener, Request request,
    std::string_view dropped_text) {
  auto opening = opener(std::move(request));
  auto joined = co_await spawn_awaited(d.bridge->runtime(), run_opening<T>(std::move(opening))).join();
  if (!joined) {
    QLOG(error, kOpsFileLog, dropped_text);
    co_return errno_error(err::eio);
  }
  co_return std::move(*joined);
}

// The inode shows the emptied file at once: size, written end and append position 0.
void truncate_locally(const InodeRef& inode) {
  apply_local_truncate(inode);
  (void)apply_kind_update(inode, update::SetBoth{0});  // needs no write mutex
}

awaitable<bridge::StreamValue<void>> truncate_task(std::shared_ptr<bridge::RandomReadWriteStream> stream) {
  co_return co_await stream->async_truncate(0);
}

awaitable<bridge::StreamResult> close_reader_task(std::shared_ptr<bridge::ReadStream> stream) {
  co_return co_await stream->async_close();
}

awaitable<bridge::StreamResult> abort_writer_task(std::shared_ptr<bridge::WriteStream> stream) {
  co_return co_await stream->abort_on_release("open discarded");
}

// Whether a reader may keep the session it joined: the session's stream must still be the one
// the native client keeps for the file (asked through the bridge's shared-session hook). A stream
// the client no longer keeps failed or was given up: reads through it fail, and nothing it stages
// can be committed any more. Such a session is rejected: its entity takes no further session and
// its last release aborts the stream, and this open lets its own hold go and reads the stored
// object instead. A check that cannot answer (the key does not map, the client is closing) leaves
// the session as the registry found it, as does a bridge without a hook: nobody can tell.
awaitable<bool> keep_shared_reader_session(const FuseDispatcher& d, const OpenAttrs& attrs,
                                           InodeWriteSession& session) {
  const auto& stream = session.entity()->stream();
  if (!stream || !d.bridge->has_shared_session_hook()) co_return true;
  auto shared = co_await d.bridge->check_shared_session(attrs.key, attrs.ino);
  if (!shared) {
    QLOG(warn, kOpsFileLog, "open: shared session validation failed", kv("ino", attrs.ino), kv("key", attrs.key),
         kv("error", shared.error().display()));
    co_return true;
  }
  if (*shared == stream) co_return true;
  // Not the stream reported for the file: its lease is given back. The hook may still keep it
  // (a stream an operation opened for itself is registered under a number of its own).
  auto kept = co_await d.bridge->release_shared_session(attrs.key, attrs.ino, stream);
  if (kept && *kept) co_return true;
  std::string error;
  std::optional<FinishResult> finished;
  if (kept) {
    release_open_guard(*session.entity());
    finished = co_await abort_random_write(session, kReleaseAbortOnce, std::nullopt);
  } else {
    // Unknown whether the stream is still live: only this open's hold goes.
    error = kept.error().display();
    finished = co_await abort_random_write(session, kReleaseClose, std::nullopt);
  }
  if (finished && !*finished) error += (error.empty() ? "" : "; ") + finished->error().display();
  if (!error.empty()) {
    QLOG(warn, kOpsFileLog, "open: rejected shared lease cleanup failed", kv("ino", attrs.ino), kv("key", attrs.key),
         kv("error", error));
  }
  co_return false;
}

awaitable<ResourceResult> open_read(const FuseDispatcher& d, const OpenAttrs& attrs, const InodeRef& inode) {
  // A file that left the table meanwhile gets no stream: nothing could pin it for the handle.
  if (!d.inode_table->find_inode(attrs.ino)) co_return errno_error(err::enoent);
  HandleResource resource;
  // A file with an active write entity is read through a session on it, so that writes not yet
  // flushed are seen.
  if (auto entity = find_active_write_entity(*inode, attrs.key)) {
    if (auto session = attach_write_session(entity, false)) {
      if (co_await keep_shared_reader_session(d, attrs, **session)) {
        resource.kind = HandleKind::SessionReader;
        resource.session = std::move(*session);
        co_return resource;
      }
    }
  }
  const auto* openers = openers_of(d);
  if (!openers || !openers->read) co_return std::unexpected(no_openers());
  ReadStreamOpen request{attrs.key, attrs.ino, attrs.snapshot.size, attrs.snapshot.etag, attrs.snapshot.crc64};
  auto stream = co_await open_as_task<bridge::ReadStream, ReadStreamOpen>(d, openers->read, std::move(request),
                                                                          "open: read_stream task dropped");
  if (!stream) {
    QLOG(warn, kOpsFileLog, "open: read_stream failed", kv("ino", attrs.ino), kv("key", attrs.key),
         kv("error", stream.error().display()));
    co_return std::unexpected(stream.error());
  }
  resource.kind = HandleKind::Reader;
  resource.key = std::make_shared<KeyCell>(attrs.key);
  resource.read_stream = std::move(*stream);
  resource.read_stream_key = attrs.key;
  co_return resource;
}

awaitable<ResourceResult> open_sequential(const FuseDispatcher& d, const OpenAttrs& attrs, const InodeRef& inode) {
  const auto* openers = openers_of(d);
  if (!openers || !openers->write) co_return std::unexpected(no_openers());
  WriteStreamOpen request{attrs.key, attrs.ino, object_user_meta_for(d, *inode), std::nullopt};
  if (attrs.append && !attrs.truncate && attrs.snapshot.size > 0) {
    // Appends continue the object, on the condition that it is still the version we know.
    std::optional<std::string> etag = attrs.snapshot.etag;
    std::uint64_t size = attrs.snapshot.size;
    if (!etag || etag->empty()) {
      QLOG(warn, kOpsFileLog, "open: append target has no etag for CAS", kv("ino", attrs.ino), kv("key", attrs.key));
      auto bridge = d.bridge;
      const std::uint64_t epoch = current_publish_epoch();
      auto status = co_await bridge->get_file_status(attrs.key);
      if (!status) {
        QLOG(warn, kOpsFileLog, "open: append metadata refresh failed", kv("ino", attrs.ino),
             kv("error", status.error().display()));
        co_return std::unexpected(status.error());
      }
      if (!*status || (*status)->is_dir) {
        QLOG(warn, kOpsFileLog, "open: append target disappeared during metadata refresh", kv("ino", attrs.ino));
        co_return errno_error(err::enoent);
      }
      const bridge::ObjectStatus& found = **status;
      etag = found.etag;
      size = found.size;
      if (!etag || etag->empty()) co_return errno_error(err::eio);  // no safe way to continue the object
      // The inode learns the version the appends continue, unless a local change overtook the query.
      const auto observed_size = static_cast<std::int64_t>(std::min<std::uint64_t>(
          size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
      observe_open_result_if_fresh(*inode, epoch, etag, observed_size, found.mtime, found.crc64);
    }
    request.continue_from = std::pair{*etag, size};
  }
  auto stream = co_await open_as_task<bridge::WriteStream, WriteStreamOpen>(d, openers->write, std::move(request),
                                                                            "open: write_stream task dropped");
  if (!stream) {
    QLOG(warn, kOpsFileLog, "open: write_stream failed", kv("ino", attrs.ino), kv("key", attrs.key),
         kv("error", stream.error().display()));
    co_return std::unexpected(stream.error());
  }
  if (attrs.truncate) truncate_locally(inode);
  HandleResource resource;
  resource.kind = HandleKind::SeqWrite;
  resource.key = std::make_shared<KeyCell>(attrs.key);
  resource.write_stream = std::move(*stream);
  co_return resource;
}

// The object version a random writer of a file whose etag is unknown starts from, read from the
// service and observed into the inode. None when no object stands under the key (nothing written
// yet: the stream starts from what the service holds when it opens).
awaitable<std::expected<std::optional<bridge::RandomWriteOpenInputs>, FsError>> resolve_random_write_base(
    const FuseDispatcher& d, const OpenAttrs& attrs, const InodeRef& inode) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const std::uint64_t epoch = current_publish_epoch();
    auto stat = co_await d.bridge->stat_for_meta(attrs.key);
    if (!stat) {
      QLOG(warn, kOpsFileLog, "open: random-write metadata refresh failed", kv("ino", attrs.ino), kv("key", attrs.key),
           kv("error", stat.error().display()));
      co_return std::unexpected(stat.error());
    }
    if (!*stat) co_return std::optional<bridge::RandomWriteOpenInputs>{};
    const bridge::MetaStat& found = **stat;
    OpenObservation object;
    object.key = attrs.key;
    object.is_file = found.is_file;
    object.etag = found.etag;
    object.size = found.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? -1
                      : static_cast<std::int64_t>(found.size);
    object.mtime = found.mtime;
    object.crc64 = found.crc64;
    object.user_meta = found.user_meta;
    object.attributes = found.base;
    auto observed = observe_open_meta_if_fresh(inode, epoch, object, false);
    if (observed) {
      if (!*observed) {
        QLOG(warn, kOpsFileLog, "open: random-write object refused", kv("ino", attrs.ino), kv("key", attrs.key),
             kv("error", observed->error().display()));
        co_return std::unexpected(observed->error());
      }
      co_return std::move(**observed);
    }
    // A local change of the inode ended while the object was read: read it again.
    if (attempt == kAttempts) co_return errno_error(err::eagain);
  }
}

awaitable<ResourceResult> open_random_once(const FuseDispatcher& d, const OpenAttrs& attrs, const InodeRef& inode) {
  std::shared_ptr<InodeWriteSession> session;
  if (auto entity = find_active_write_entity(*inode, attrs.key)) {
    if (auto attached = attach_write_session(entity, true)) session = std::move(*attached);
  }
  if (!session) {
    const auto* openers = openers_of(d);
    if (!openers || !openers->random) co_return std::unexpected(no_openers());
    RandomStreamOpen request;
    std::optional<bridge::RandomWriteOpenInputs> opened_from;  // the object version read for the open
    request.key = attrs.key;
    request.ino = attrs.ino;
    request.metadata = object_user_meta_for(d, *inode);
    auto known = attrs.snapshot.etag && !attrs.snapshot.etag->empty() ? open_attr_for_random_write(inode)
                                                                       : std::nullopt;
    if (known && known->etag && !known->etag->empty()) {
      // The version the inode knows, with the headers its last session found on the object.
      request.metadata = std::move(known->user_meta);
      request.attributes = std::move(known->base);
      request.base = bridge::StreamBase{*known->etag, known->size, known->crc64};
    } else if (attrs.snapshot.etag && !attrs.snapshot.etag->empty()) {
      request.base = bridge::StreamBase{*attrs.snapshot.etag, attrs.snapshot.size, attrs.snapshot.crc64};
    } else if (attrs.created) {
      // A new file: nothing to ask the service, and its commit refuses to replace an object.
      request.fresh = true;
    } else if (attrs.snapshot.size == 0) {
      // An empty file whose version is unknown: only a version known now makes the open
      // conditional; without one the caller tries again (EAGAIN).
      auto base = open_attr_snapshot(*inode);
      if (!base) co_return std::unexpected(base.error());
      request.base = std::move(*base);
    } else {
      // Content of a version we do not know: the stream starts from the version the service
      // stores now, on the condition that it is still that one when the stream commits.
      auto resolved = co_await resolve_random_write_base(d, attrs, inode);
      if (!resolved) co_return std::unexpected(resolved.error());
      if (*resolved) {
        opened_from = *resolved;
        request.metadata = std::move((*resolved)->user_meta);
        request.attributes = std::move((*resolved)->base);
        request.base = bridge::StreamBase{*(*resolved)->etag, (*resolved)->size, (*resolved)->crc64};
      }
    }
    auto stream = co_await open_as_task<bridge::RandomReadWriteStream, RandomStreamOpen>(
        d, openers->random, std::move(request), "open: random_write_stream task dropped");
    if (!stream) {
      QLOG(warn, kOpsFileLog, "open: random_write_stream failed", kv("ino", attrs.ino), kv("key", attrs.key),
           kv("error", stream.error().display()));
      co_return std::unexpected(stream.error());
    }
    // Registered as every random read-write stream is: a stream the registry already holds (the
    // native client handed back the live stream of this file) is joined, and a new stream stops
    // the older sessions of the key, so that no metadata write borrows a stream it replaced.
    auto registered =
        register_write_session(*inode, attrs.key, std::move(*stream), true, d.bridge->runtime(), d.write_cleanups);
    if (!registered) co_return std::unexpected(registered.error());
    session = std::move(*registered);
    if (opened_from) store_open_session_meta(inode, *opened_from->etag, *opened_from);
  }
  QLOG(debug, kOpsFileLog, "open: RandomWriteStream", kv("ino", attrs.ino), kv("key", attrs.key),
       kv("file_size", attrs.snapshot.size));
  if (attrs.truncate) {
    if (attrs.snapshot.size >= 1) {
      auto joined = co_await base::spawn(d.bridge->runtime(), truncate_task(session->entity()->stream())).join();
      if (!joined || !*joined) {
        if (!joined) {
          QLOG(error, kOpsFileLog, "open: truncate task dropped", kv("ino", attrs.ino));
        } else {
          QLOG(warn, kOpsFileLog, "open: NC native truncate failed", kv("ino", attrs.ino), kv("error", (*joined).error().message));
        }
        (void)co_await abort_random_write(*session, kReleaseAbortOnce, std::nullopt);
        co_return std::unexpected(joined ? joined->error().error : FsError::errno_value(err::eio));
      }
      QLOG(debug, kOpsFileLog, "open: O_RDWR+O_TRUNC truncated via NC native truncate", kv("ino", attrs.ino));
      truncate_locally(inode);
    } else {
      set_inode_ctime_locked(inode, base::filetime_from_system(base::system_now()));
      QLOG(debug, kOpsFileLog, "open: O_RDWR+O_TRUNC on empty file bumped ctime", kv("ino", attrs.ino));
    }
  }
  HandleResource resource;
  resource.kind = HandleKind::RandomWrite;
  resource.session = std::move(session);
  co_return resource;
}

// A handle of the file whose close is still ending its stream holds a stream the native client
// hands to the next opener too, and a finishing stream takes no new holder: the open waits for
// that close (bounded), and tries once more when a close began between its wait and its own
// stream's registration.
awaitable<ResourceResult> open_random(const FuseDispatcher& d, const OpenAttrs& attrs, const InodeRef& inode) {
  for (int attempt = 0;; ++attempt) {
    if (!co_await wait_finishing_write_entities(*inode, attrs.key, kFinishingCloseWait)) {
      QLOG(warn, kOpsFileLog, "open: another handle's close of the file is still finishing", kv("ino", attrs.ino),
           kv("key", attrs.key));
    }
    auto opened = co_await open_random_once(d, attrs, inode);
    // Refused by a stream a close began to finish meanwhile: wait for that close and open again.
    if (opened || attempt == 1 || !is_entity_stopped(opened.error())) co_return opened;
  }
}

}  // namespace

UserMetaMap object_user_meta_for(const FuseDispatcher& d, const Inode& inode) {
  (void)d;
  return object_user_meta_for(inode);
}

std::uint32_t caller_permission_bits(const FuseDispatcher& d, const Inode& inode, CallerIdentity caller) {
  std::uint32_t owner = 0, group = 0, mode = 0;
  {
    std::shared_lock lock(inode.state_lock);
    owner = inode.state.uid.value_or(d.default_ownership->uid);
    group = inode.state.gid.value_or(d.default_ownership->gid);
    mode = inode.state.mode.value_or(inode.is_dir() ? d.default_ownership->dir_mode : d.default_ownership->file_mode);
  }
  return permission_triplet(mode, owner, group, caller.uid, caller.gid);
}

awaitable<std::expected<HandleResource, FsError>> open_handle_stream(const FuseDispatcher& d, const OpenAttrs& attrs,
                                                                    InodeRef inode, StreamChoice choice) {
  switch (choice) {
    case StreamChoice::read:
      co_return co_await open_read(d, attrs, inode);
    case StreamChoice::sequential:
      co_return co_await open_sequential(d, attrs, inode);
    case StreamChoice::random:
      co_return co_await open_random(d, attrs, inode);
  }
  co_return errno_error(err::einval);
}

awaitable<void> discard_open_resources(FuseDispatcher d, HandleRecordRef record, std::uint64_t ino, std::uint64_t fh) {
  const HandleKind kind = record->resource.kind;
  std::string error;
  if (kind == HandleKind::Reader || kind == HandleKind::ReaderSecondary) {
    if (auto stream = record->read_stream()) {
      auto joined = co_await base::spawn(d.bridge->runtime(), close_reader_task(std::move(stream))).join();
      if (!joined) error = "close task dropped";
      else if (!*joined) error = joined->error();
    }
  } else if (kind == HandleKind::SeqWrite) {
    if (auto stream = record->resource.write_stream) {
      auto joined = co_await base::spawn(d.bridge->runtime(), abort_writer_task(std::move(stream))).join();
      if (!joined) error = "abort task dropped";
      else if (!*joined) error = joined->error();
    }
  } else if (kind == HandleKind::RandomWrite || kind == HandleKind::SessionReader) {
    if (auto session = record->resource.session) {
      if (auto finished = co_await abort_random_write(*session, kReleaseAbortOnce, std::nullopt); finished && !*finished) {
        error = finished->error().display();
      }
    }
  }
  if (!error.empty()) {
    QLOG(warn, kOpsFileLog, "discard: resource cleanup failed", kv("ino", ino), kv("fh", fh), kv("error", error));
  }
}

}  // namespace qoz::fs
