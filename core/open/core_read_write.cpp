#include "core/open/core_read_write.hpp"

#include <algorithm>
#include <shared_mutex>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/write_session.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using base::log::kv;
using ReadResult = std::expected<std::size_t, FsError>;
using StreamRead = bridge::StreamValue<std::size_t>;

// What a read of the handle goes to.
struct ReadTarget {
  enum class Kind : std::uint8_t { read_stream, random, not_readable, directory } kind = Kind::not_readable;
  std::shared_ptr<bridge::ReadStream> reader;
  std::shared_ptr<bridge::RandomReadWriteStream> random;
};

ReadTarget readable_stream_of(const HandleRecord& record) {
  ReadTarget target;
  switch (record.resource.kind) {
    case HandleKind::Reader:
    case HandleKind::ReaderSecondary:
      if ((target.reader = record.read_stream())) target.kind = ReadTarget::Kind::read_stream;
      break;
    case HandleKind::RandomWrite:
    case HandleKind::SessionReader:
      if (record.resource.session && record.resource.session->entity()->stream()) {
        target.kind = ReadTarget::Kind::random;
        target.random = record.resource.session->entity()->stream();
      }
      break;
    case HandleKind::Directory:
      target.kind = ReadTarget::Kind::directory;
      break;
    case HandleKind::SeqWrite:
      break;
  }
  return target;
}

// The task bodies: each holds its destination's owner until it ends, so the bytes it writes
// always land in memory that is still there.
awaitable<StreamRead> read_stream_task(std::shared_ptr<bridge::ReadStream> stream, std::uint64_t offset,
                                       ReadDestination into) {
  if (into.held) {
    auto held = co_await stream->async_read_held(offset, into.bytes.size());
    if (!held) co_return std::unexpected(held.error());
    if (held->size() > into.bytes.size()) co_return std::unexpected(bridge::StreamError::client("read answered more than asked"));
    const std::size_t n = held->size();
    *into.held = std::move(*held);
    co_return n;
  }
  auto n = co_await stream->async_read_into(offset, into.bytes);
  if (!n) co_return std::unexpected(n.error());
  co_return std::min<std::size_t>(*n, into.bytes.size());
}

awaitable<StreamRead> random_read_task(std::shared_ptr<bridge::RandomReadWriteStream> stream, std::uint64_t offset,
                                       ReadDestination into) {
  auto n = co_await stream->async_read_into(offset, into.bytes);
  if (!n) co_return std::unexpected(n.error());
  co_return std::min<std::size_t>(*n, into.bytes.size());
}

// The stream read run in the caller's own coroutine (ReadDestination::caller_completes); something
// escaping the stream is reported as a task that panicked would be.
awaitable<std::expected<StreamRead, base::TaskError>> read_in_caller(const ReadTarget& target, std::uint64_t offset,
                                                                     const ReadDestination& into) {
  try {
    if (target.kind == ReadTarget::Kind::read_stream) co_return co_await read_stream_task(target.reader, offset, into);
    co_return co_await random_read_task(target.random, offset, into);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: unwind as any wait does
  } catch (const std::exception&) {
    // reported by the caller, as a task that ended without a result
  }
  co_return std::unexpected(base::TaskError::panicked);
}

awaitable<StreamRead> spawn_read_task(const FuseDispatcher& d, const ReadTarget& target, std::uint64_t ino,
                                      std::uint64_t fh, std::uint64_t offset, const ReadDestination& into) {
  if (into.caller_completes &&
      (target.kind == ReadTarget::Kind::read_stream || target.kind == ReadTarget::Kind::random)) {
    auto done = co_await read_in_caller(target, offset, into);
    if (!done) {
      QLOG(error, kOpsFileLog, "read: async task dropped or panicked", kv("ino", ino), kv("fh", fh));
      co_return std::unexpected(bridge::StreamError::client("async read task dropped"));
    }
    co_return std::move(*done);
  }
  std::optional<base::JoinHandle<StreamRead>> task;
  switch (target.kind) {
    // The reader awaits the task at once: it starts on the reader's own worker, so that neither
    // its start nor its end has to wake another thread.
    case ReadTarget::Kind::read_stream:
      task.emplace(base::spawn_here(d.bridge->runtime(), read_stream_task(target.reader, offset, into)));
      break;
    case ReadTarget::Kind::random:
      task.emplace(base::spawn_here(d.bridge->runtime(), random_read_task(target.random, offset, into)));
      break;
    case ReadTarget::Kind::not_readable:
      co_return std::unexpected(bridge::StreamError::client("not readable"));
    case ReadTarget::Kind::directory:
      co_return std::unexpected(bridge::StreamError::client("is directory"));
  }
  auto joined = co_await task->join();
  if (!joined) {
    QLOG(error, kOpsFileLog, "read: async task dropped or panicked", kv("ino", ino), kv("fh", fh));
    co_return std::unexpected(bridge::StreamError::client("async read task dropped"));
  }
  co_return std::move(*joined);
}

awaitable<bridge::StreamResult> close_task(std::shared_ptr<bridge::ReadStream> stream) {
  co_return co_await stream->async_close();
}

// Closes a read stream as its own task; the outcome only logged.
awaitable<void> close_read_stream(const FuseDispatcher& d, std::shared_ptr<bridge::ReadStream> stream,
                                  std::uint64_t ino, std::uint64_t fh) {
  auto joined = co_await base::spawn(d.bridge->runtime(), close_task(std::move(stream))).join();
  if (!joined) {
    QLOG(warn, kOpsFileLog,
         "release: ReadStream async_close bridge_call failed (close still proceeds in NC runtime; not a leak)",
         kv("ino", ino), kv("fh", fh), kv("errno", "TaskDropped"));
  }
}

awaitable<std::expected<std::shared_ptr<bridge::ReadStream>, FsError>> opening_task(StreamOpening<bridge::ReadStream> o) {
  co_return co_await std::move(o);
}

// A new read stream on `key` with what the inode knows of its object. A task that ended without
// an answer is EIO (`dropped` is set then, when given).
awaitable<std::expected<std::shared_ptr<bridge::ReadStream>, FsError>> open_reader(const FuseDispatcher& d,
                                                                                  ReadStreamOpen request,
                                                                                  bool* dropped = nullptr) {
  if (!d.stream_openers || !d.stream_openers->read) {
    co_return std::unexpected(FsError::internal("stream openers are not installed"));
  }
  auto opening = d.stream_openers->read(std::move(request));
  auto joined = co_await base::spawn(d.bridge->runtime(), opening_task(std::move(opening))).join();
  if (!joined) {
    if (dropped) *dropped = true;
    co_return errno_error(err::eio);
  }
  co_return std::move(*joined);
}

// The stream a read reopens after its object changed: a new read stream on `key` at the version a
// fresh status reported (its size, etag and CRC-64; an absent etag opens with the empty one), named
// by `stream_id` (the inode number) in the opener's line. It is idle: nothing is fetched until its
// first read. The opener's failure comes back unchanged, with no line of its own; `dropped` is set
// when the opening task ended without an answer (EIO then), which the caller reports.
awaitable<std::expected<std::shared_ptr<bridge::ReadStream>, FsError>> open_read_stream_for_read(
    const FuseDispatcher& d, std::optional<std::uint64_t> crc64, std::string key, std::optional<std::string> etag,
    std::uint64_t stream_id, std::uint64_t size, bool* dropped) {
  ReadStreamOpen request{std::move(key), stream_id, size, std::move(etag), crc64};
  co_return co_await open_reader(d, std::move(request), dropped);
}

ReadStreamOpen reader_request(const Inode& inode, std::string key, std::uint64_t ino) {
  const AttrSnapshot snapshot = snapshot_inode_attrs(inode, false);
  return ReadStreamOpen{std::move(key), ino, snapshot.size, snapshot.etag, snapshot.crc64};
}

// Where a read stream that ended at `end` stands against the file as the inode knows it now.
enum class ShortRead : std::uint8_t {
  at_end,         // the file ends there too (or nothing more is known of it)
  named_longer,   // the file still has its name and holds bytes past `end`
  copy_longer,    // the file lives on in its hidden copy and holds bytes past `end`
};

ShortRead short_read_kind(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t end) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode || snapshot_inode_attrs(*inode, false).size <= end) return ShortRead::at_end;
  if (!inode->marked()) return ShortRead::named_longer;
  // A file whose name went away while open: its other handles go on writing and storing it under
  // its hidden copy, which a stream opened before (on the old key, or on an older version) does not
  // see. A file without a copy has no stored bytes beyond what its stream knew.
  if (inode->unlinked() && inode->internal_copy.is_set()) return ShortRead::copy_longer;
  return ShortRead::at_end;
}

// The file is known to hold bytes past `end`.
bool known_size_past(const FuseDispatcher& d, std::uint64_t ino, std::uint64_t end) {
  InodeRef inode = d.inode_table->find_inode(ino);
  return inode && snapshot_inode_attrs(*inode, false).size > end;
}

// A reader whose slot holds no stream (its last refresh failed) gets a fresh one.
awaitable<std::expected<void, FsError>> reopen_reader(const FuseDispatcher& d, const HandleRecordRef& record,
                                                      std::uint64_t ino, std::uint64_t fh) {
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode) co_return errno_error(err::enoent);
  const std::string key = record->resource.key ? record->resource.key->get() : *inode->current_key();
  auto request = reader_request(*inode, key, ino);
  auto stream = co_await open_reader(d, std::move(request));
  if (!stream) co_return std::unexpected(stream.error());
  auto installed = record->install_read_stream(*stream, key);
  if (installed != *stream) co_await close_read_stream(d, std::move(*stream), ino, fh);  // another read was first
  co_return std::expected<void, FsError>{};
}

awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> stored_entry_task(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key) {
  co_return co_await bridge->get_file_status_entry(std::move(key));
}

// A read through a handle of the file's write session after a flush of the session's own stream
// failed: the stream holds nothing any more (its writes are lost, every call on it fails), so the
// file reads as the object the service stores under its key, through a read stream kept on the
// handle for its later reads; no object there reads as empty. Nothing when the read does not
// qualify (not a session read, or its stream never failed a flush). What the inode still owes
// from an earlier failed commit does not qualify a read: a stream opened since is sound, holds
// writes the service has not seen, and its failed read is answered as the error it is.
awaitable<std::optional<ReadResult>> read_stored_after_failed_commit(const FuseDispatcher& d,
                                                                     const ReadTarget& target,
                                                                     const HandleRecordRef& record,
                                                                     std::uint64_t ino, std::uint64_t fh,
                                                                     std::uint64_t offset, const ReadDestination& into) {
  if (target.kind != ReadTarget::Kind::random || !record->resource.session ||
      !record->resource.session->entity()->commit_failed.load()) {
    co_return std::nullopt;
  }
  InodeRef inode = d.inode_table->find_inode(ino);
  if (!inode) co_return std::nullopt;
  auto stream = record->read_stream();
  if (!stream) {
    const std::string key = *inode->current_key();
    auto joined = co_await base::spawn(d.bridge->runtime(), stored_entry_task(d.bridge, key)).join();
    if (!joined) co_return ReadResult(errno_error(err::eio));
    if (!*joined) co_return ReadResult(std::unexpected(joined->error()));
    if (!**joined || (**joined)->kind != bridge::StatKind::file) co_return ReadResult(std::size_t{0});
    const bridge::StatEntry& stored = ***joined;
    std::optional<std::string> etag;
    if (!stored.etag.empty()) etag = stored.etag;
    // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
    ReadStreamOpen request{key, ino, stored.size, etag, stored.crc64};
    auto opened = co_await open_reader(d, std::move(request));
    if (!opened) co_return ReadResult(std::unexpected(opened.error()));
    stream = record->install_read_stream(*opened, key);
    if (stream != *opened) co_await close_read_stream(d, std::move(*opened), ino, fh);  // another read was first
    QLOG(info, kOpsFileLog, "read: the file's write stream failed its commit, reading its stored object", kv("ino", ino),
         kv("fh", fh), kv("key", key), kv("size", stored.size));
  }
  ReadTarget stored_target{ReadTarget::Kind::read_stream, std::move(stream), nullptr};
  auto result = co_await spawn_read_task(d, stored_target, ino, fh, offset, into);
  if (!result) co_return ReadResult(std::unexpected(result.error().error));
  co_return ReadResult(*result);
}

// A read stream on the hidden copy of a file unlinked while open, opened by the recovery below on
// the copy's recorded version (or on the copy as it stands): the key it was opened on goes with
// it, so that a read that fails on it is told from one that failed on another stream, and a handle
// already moved to the copy is reused rather than opened again. A stream that other paths opened
// on the copy's key (a reader reopened after its key moved to the copy, an open of the unlinked
// file) is not one: it carries the version the inode knows, which after the unlink is still the
// file's old object's, not the copy's, so the copy refuses it and the recovery opens this one.
class CopyReader final : public bridge::ReadStream {
 public:
  CopyReader(std::shared_ptr<bridge::ReadStream> stream, std::string key)
      : stream_(std::move(stream)), key_(std::move(key)) {}
  awaitable<bridge::StreamValue<std::size_t>> async_read_into(std::uint64_t offset, std::span<std::byte> dest) override {
    return stream_->async_read_into(offset, dest);
  }
  awaitable<bridge::StreamValue<bridge::HeldBytes>> async_read_held(std::uint64_t offset, std::size_t size) override {
    return stream_->async_read_held(offset, size);
  }
  awaitable<bridge::StreamResult> async_close() override { return stream_->async_close(); }
  const std::string& key() const noexcept { return key_; }

 private:
  const std::shared_ptr<bridge::ReadStream> stream_;
  const std::string key_;
};

bool reads_copy(const std::shared_ptr<bridge::ReadStream>& stream, const std::string& key) {
  const auto* copy = dynamic_cast<const CopyReader*>(stream.get());
  return copy && copy->key() == key;
}

// Why a read goes to the hidden copy: the handle's stream failed with 404 or 412, or it ended
// before the size the file has now (the file's own handles rewrote the copy since it was opened).
enum class CopyRead : std::uint8_t { failed, short_read };

// Opens `request` on the hidden copy and stores it in handle `fh` in place of its stream, under the
// inode's metadata mutex held by the caller. The replaced stream is only let go, not closed: other
// reads of the handle may be reading it still (they answer from what it holds, or fail with the
// object's 404 or 412 and come here for the new one); it stops when its last holder drops it.
// EBADF when the handle went away while the stream was opened (the fresh stream is dropped unread).
awaitable<std::expected<std::shared_ptr<bridge::ReadStream>, FsError>> install_copy_reader(const FuseDispatcher& d,
                                                                                          ReadStreamOpen request,
                                                                                          std::uint64_t fh) {
  std::string key = request.key;
  auto opened = co_await open_reader(d, std::move(request));
  if (!opened) co_return std::unexpected(opened.error());
  HandleRecordRef held = d.handle_table->lookup_handle(fh);
  if (!held) co_return errno_error(err::ebadf);
  std::shared_ptr<bridge::ReadStream> stream = std::make_shared<CopyReader>(std::move(*opened), key);
  (void)held->exchange_read_stream(stream, std::move(key));
  co_return stream;
}

// The read of a file unlinked while open, through its hidden copy: a stream on the copy that the
// handle already holds, else a fresh one on the copy's recorded version, stored in the handle
// before the read (so later reads of the handle go straight to it, whatever this read answers).
// The inode's metadata mutex makes the check and the replacement one step among concurrent reads
// of the handle: the second waits, then reuses the stream the first stored. Nothing when it does
// not apply (the inode is gone or has no copy, or the target is no read stream); ESTALE when the
// stream that failed already reads the copy; EBADF when the handle went away while the stream was
// opened.
//
// The copy is the file's own object from then on: the file's other handles commit to it, so its
// recorded version can be outdated. A stream of the recorded version refused (412) while the copy
// is still the file's key is replaced once by one on the copy as it stands.
awaitable<std::optional<ReadResult>> read_unlinked_via_stream(const FuseDispatcher& d, const ReadTarget& target,
                                                              std::uint64_t ino, std::uint64_t fh,
                                                              std::uint64_t offset, const ReadDestination& into,
                                                              CopyRead why = CopyRead::failed) {
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return std::nullopt;
  const auto copy = inode->internal_copy.get();
  if (!copy || target.kind != ReadTarget::Kind::read_stream) co_return std::nullopt;
  if (why == CopyRead::failed && reads_copy(target.reader, copy->key)) co_return ReadResult(errno_error(err::estale));
  const auto meta_mutex = d.locks->inode_meta_mutex(ino);

  std::shared_ptr<bridge::ReadStream> stream;
  {
    auto guard = co_await base::Mutex::lock_owned(meta_mutex);
    if (HandleRecordRef held = d.handle_table->lookup_handle(fh)) {
      auto current = held->read_stream();
      if (current != target.reader && reads_copy(current, copy->key)) stream = std::move(current);
    }
    if (!stream) {
      ReadStreamOpen request{copy->key, ino, static_cast<std::uint64_t>(std::max<std::int64_t>(copy->size, 0)),
                             std::nullopt, copy->crc64};
      if (!copy->etag.empty()) request.etag = copy->etag;
      auto installed = co_await install_copy_reader(d, std::move(request), fh);
      if (!installed) co_return ReadResult(std::unexpected(installed.error()));
      stream = std::move(*installed);
    }
  }
  ReadTarget fresh{ReadTarget::Kind::read_stream, stream, nullptr};
  auto result = co_await spawn_read_task(d, fresh, ino, fh, offset, into);
  if (!result && result.error().is_status(412) && *inode->current_key() == copy->key) {
    {
      auto guard = co_await base::Mutex::lock_owned(meta_mutex);
      HandleRecordRef held = d.handle_table->lookup_handle(fh);
      auto current = held ? held->read_stream() : nullptr;
      if (current == stream) {
        const AttrSnapshot known = snapshot_inode_attrs(*inode, false);
        // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
        ReadStreamOpen as_it_stands{copy->key, ino, known.size, std::nullopt, std::nullopt};
        auto installed = co_await install_copy_reader(d, std::move(as_it_stands), fh);
        if (!installed) co_return ReadResult(std::unexpected(installed.error()));
        stream = std::move(*installed);
      } else if (reads_copy(current, copy->key)) {
        stream = std::move(current);  // another read replaced it already
      }
    }
    ReadTarget again{ReadTarget::Kind::read_stream, stream, nullptr};
    result = co_await spawn_read_task(d, again, ino, fh, offset, into);
  }
  if (!result) co_return ReadResult(std::unexpected(result.error().error));
  co_return ReadResult(std::move(*result));
}

// The writers of the handle's file were stopped under it: the handle is revoked (its key went to
// another file, or a move of its object ended with the outcome unknown), or, for a handle reading
// a write session, the session's entity was stopped. Its stream is no longer the file's content
// then: an aborted stream gave up its staged writes and reads what its base object and its own
// size leave, which may end inside the file or show bytes the file no longer holds.
bool writers_stopped(const HandleRecord& record) {
  if (record.revoked.load()) return true;
  const auto& session = record.resource.session;
  if (record.resource.kind != HandleKind::SessionReader || !session) return false;
  auto& entity = *session->entity();
  std::lock_guard lock(entity.mutex);
  return entity.counters.not_writable && entity.counters.abort;
}

bool is_status(const StreamRead& result, std::int64_t status) { return !result && result.error().is_status(status); }

// The refresh after a 412 of a read stream (see the header).
awaitable<ReadResult> refresh_and_retry(const FuseDispatcher& d, const ReadTarget& target, HandleRecordRef record,
                                        std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                        const ReadDestination& into) {
  const std::size_t size = into.bytes.size();
  if (target.kind != ReadTarget::Kind::read_stream) {
    QLOG(warn, kOpsFileLog, "read: 412 on non-ReadStream — cannot retry", kv("ino", ino), kv("fh", fh));
    d.stats->record("read", "non_read_stream");
    co_return errno_error(err::estale);
  }
  if (InodeRef inode = d.inode_table->get_inode(ino); inode && inode->unlinked()) {
    QLOG(warn, kOpsFileLog, "read: 412 on unlinked inode — returning ESTALE to preserve orphan isolation", kv("ino", ino),
         kv("fh", fh));
    d.stats->record("read", "orphan_estale");
    co_return errno_error(err::estale);
  }
  {
    auto joined = co_await base::spawn(d.bridge->runtime(), close_task(target.reader)).join();
    (void)joined;  // the outcome of closing a stream of an old version does not matter
  }
  // The closed stream never stays bound: if this refresh fails, the next read opens a new one.
  record->replace_read_stream_if(target.reader, nullptr, {});

  auto locked = co_await d.locks->read_locked_inode(ino);
  if (!locked) {
    d.stats->record("read", "local_gone");
    co_return errno_error(err::enoent);
  }
  const std::string key = locked->first;
  if (InodeRef inode = d.inode_table->get_inode(ino); inode && inode->unlinked()) {
    auto fallback = co_await read_unlinked_via_stream(d, target, ino, fh, offset, into);
    if (fallback) co_return std::move(*fallback);
    co_return errno_error(err::estale);
  }

  const std::uint64_t epoch = current_publish_epoch();
  auto bridge = d.bridge;
  std::optional<std::expected<std::optional<bridge::ObjectStatus>, FsError>> head;
  try {
    head = co_await bridge->get_file_status(key);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: unwind as any wait does
  } catch (...) {
  }
  if (!head) {
    QLOG(error, kOpsFileLog, "read: retry HEAD task dropped", kv("ino", ino));
    d.stats->record("read", "head_failed");
    co_return errno_error(err::eio);
  }
  if (!*head) {
    QLOG(warn, kOpsFileLog, "read: retry HEAD failed", kv("ino", ino), kv("key", key), kv("error", head->error().display()));
    d.stats->record("read", "head_failed");
    co_return std::unexpected(head->error());
  }
  if (!**head || (**head)->is_dir || (**head)->key != key) {
    QLOG(warn, kOpsFileLog, "read: object gone on retry HEAD", kv("ino", ino), kv("key", key));
    d.stats->record("read", "object_gone");
    co_return errno_error(err::enoent);
  }
  const auto& found = ***head;
  std::optional<std::string> new_etag = found.etag && !found.etag->empty() ? found.etag : std::nullopt;
  QLOG(debug, kOpsFileLog, "read: refreshed metadata from HEAD", kv("ino", ino), kv("fh", fh),
       kv("new_etag", new_etag), kv("new_size", found.size), kv("new_crc64", found.crc64));
  if (InodeRef inode = d.inode_table->get_inode(ino)) {
    // The version's own modification time, not the moment it was looked up.
    const std::optional<FileTime> mtime =
        found.mtime != base::kFileTimeUnixEpoch ? std::optional<FileTime>(found.mtime) : std::nullopt;
    observe_read_result_if_fresh(*inode, epoch, new_etag, found.size, found.crc64, mtime);
  }

  bool dropped = false;
  auto stream = co_await open_read_stream_for_read(d, found.crc64, key, new_etag, ino, found.size, &dropped);
  if (!stream) {
    if (dropped) {
      QLOG(error, kOpsFileLog, "read: retry open_read_stream task dropped", kv("ino", ino));
    } else {
      QLOG(warn, kOpsFileLog, "read: retry open_read_stream failed", kv("ino", ino), kv("key", key),
           kv("error", stream.error().display()));
    }
    d.stats->record("read", "open_failed");
    co_return std::unexpected(stream.error());
  }
  HandleRecordRef current = d.handle_table->lookup_handle(fh);
  if (!current) {
    QLOG(warn, kOpsFileLog, "read: fh gone during retry", kv("ino", ino), kv("fh", fh));
    d.stats->record("read", "read");
    co_await close_read_stream(d, std::move(*stream), ino, fh);
    d.stats->record("read", "fh_gone");
    co_return errno_error(err::ebadf);
  }
  // What the slot held is only let go: it is the stream of a concurrent reopen or refresh, which
  // that read may still be reading; it stops when its last holder drops it.
  (void)current->exchange_read_stream(*stream, key);
  ReadTarget fresh{ReadTarget::Kind::read_stream, *stream, nullptr};
  auto retried = co_await spawn_read_task(d, fresh, ino, fh, offset, into);
  if (!retried) {
    QLOG(warn, kOpsFileLog, "read: retry also failed", kv("ino", ino), kv("fh", fh), kv("offset", offset), kv("size", size),
         kv("error", retried.error().message));
    d.stats->record("read", "failed");
    // A second refusal of the version is not refreshed again.
    if (retried.error().is_status(412)) co_return errno_error(err::estale);
    co_return std::unexpected(retried.error().error);
  }
  co_return std::move(*retried);
}

}  // namespace

awaitable<ReadResult> async_read_into(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                      ReadDestination into) {
  const std::size_t size = into.bytes.size();
  QLOG(debug, kOpsFileLog, "read", kv("ino", ino), kv("fh", fh), kv("offset", offset), kv("size", size));
  if (offset > kMaxFileOffset) {
    QLOG(warn, kOpsFileLog, "read: offset exceeds i64::MAX (EFBIG)", kv("ino", ino), kv("fh", fh), kv("offset", offset));
    co_return errno_error(err::efbig);
  }
  if (!d.handle_table->handle_belongs_to(fh, ino)) co_return errno_error(err::ebadf);

  ReadTarget target;
  HandleRecordRef record;
  StreamRead first;
  bool stopped = false;
  {
    auto guard = co_await d.locks->acquire_namespace_read(ino);
    record = d.handle_table->lookup_handle(fh);
    if (!record) {
      QLOG(warn, kOpsFileLog, "read: invalid file handle", kv("ino", ino), kv("fh", fh));
      d.stats->record("read", "read");
      co_return errno_error(err::ebadf);
    }
    if (record->ino != ino) {
      QLOG(warn, kOpsFileLog, "read: inode mismatch", kv("ino", ino), kv("fh", fh), kv("expected_ino", record->ino));
      co_return errno_error(err::ebadf);
    }
    // As its writes, the reads of a stopped handle fail while the file keeps its name: what the
    // stream answers is not the file. A file that lost its name is only this handle's own (its
    // writes go on locally): its stream is read, but a short count inside the size the file is
    // known to have fails the read below.
    stopped = writers_stopped(*record);
    if (stopped) {
      InodeRef inode = d.inode_table->find_inode(ino);
      if (!inode || !inode->marked()) {
        QLOG(warn, kOpsFileLog, "read: handle revoked and its stream no longer holds the file", kv("ino", ino),
             kv("fh", fh), kv("offset", offset));
        co_return errno_error(err::eio);
      }
    }
    const bool reader = record->resource.kind == HandleKind::Reader || record->resource.kind == HandleKind::ReaderSecondary;
    if (reader && !record->read_stream()) {
      if (auto reopened = co_await reopen_reader(d, record, ino, fh); !reopened) {
        QLOG(warn, kOpsFileLog, "read: reopening the read stream failed", kv("ino", ino), kv("fh", fh),
             kv("error", reopened.error().display()));
        co_return std::unexpected(reopened.error());
      }
    }
    target = readable_stream_of(*record);
    first = co_await spawn_read_task(d, target, ino, fh, offset, into);
    if (!first) {
      auto stored = co_await read_stored_after_failed_commit(d, target, record, ino, fh, offset, into);
      if (stored) co_return std::move(*stored);
    }
    const ShortRead short_read = first && *first < into.bytes.size() && target.kind == ReadTarget::Kind::read_stream
                                     ? short_read_kind(d, ino, offset + *first)
                                     : ShortRead::at_end;
    if (short_read == ShortRead::copy_longer) {
      // The handle's stream knows a shorter version than the file's copy holds now: a fresh stream
      // on the copy repeats the read and, when it succeeds, replaces the handle's. Its failure is
      // the read's: the old stream's short count would tell the caller the file ends here.
      QLOG(debug, kOpsFileLog, "read: stream of an unlinked file ended before its size, reading its copy", kv("ino", ino),
           kv("fh", fh), kv("offset", offset), kv("read", *first));
      auto fresh = co_await read_unlinked_via_stream(d, target, ino, fh, offset, into, CopyRead::short_read);
      if (fresh) {
        if (!*fresh) {
          QLOG(warn, kOpsFileLog, "read: reading the copy of an unlinked file failed", kv("ino", ino), kv("fh", fh),
               kv("offset", offset), kv("error", fresh->error().display()));
        }
        co_return std::move(*fresh);
      }
    }
    if (short_read == ShortRead::named_longer) {
      // The stream ended where the file does not: it was opened on a shorter version than the one
      // another handle has stored since. A stream on the current version repeats the read. When
      // that stream cannot be opened, the read fails: the old stream's short count would tell the
      // caller the file ends here. The handle's slot stays empty, so its next read tries again.
      QLOG(debug, kOpsFileLog, "read: stream ended before the file's size, reopening", kv("ino", ino), kv("fh", fh),
           kv("offset", offset), kv("read", *first));
      if (record->replace_read_stream_if(target.reader, nullptr, {})) co_await close_read_stream(d, target.reader, ino, fh);
      auto reopened = co_await reopen_reader(d, record, ino, fh);
      if (!reopened) {
        QLOG(warn, kOpsFileLog, "read: reopening the read stream on the file's current version failed", kv("ino", ino),
             kv("fh", fh), kv("offset", offset), kv("error", reopened.error().display()));
        co_return std::unexpected(reopened.error());
      }
      target = readable_stream_of(*record);
      first = co_await spawn_read_task(d, target, ino, fh, offset, into);
    }
    if (stopped && first && *first < into.bytes.size() && target.kind == ReadTarget::Kind::random &&
        known_size_past(d, ino, offset + *first)) {
      QLOG(warn, kOpsFileLog, "read: stream of a stopped writer ended before the file's size", kv("ino", ino),
           kv("fh", fh), kv("offset", offset), kv("read", *first));
      co_return errno_error(err::eio);
    }
    if (is_status(first, 404) || is_status(first, 412)) {
      auto fallback = co_await read_unlinked_via_stream(d, target, ino, fh, offset, into);
      if (fallback) co_return std::move(*fallback);
    }
  }
  if (first) co_return std::move(*first);
  if (is_status(first, 412)) {
    QLOG(warn, kOpsFileLog, "read: etag mismatch (412) — refreshing stream with latest version", kv("ino", ino),
         kv("fh", fh), kv("offset", offset), kv("size", size));
    co_return co_await refresh_and_retry(d, target, record, ino, fh, offset, into);
  }
  QLOG(warn, kOpsFileLog, "read: stream error", kv("ino", ino), kv("fh", fh), kv("offset", offset), kv("size", size),
       kv("error", first.error().message));
  co_return std::unexpected(first.error().error);
}

namespace {

using WriteResult = std::expected<std::uint32_t, FsError>;

awaitable<bridge::StreamValue<std::uint64_t>> random_write_task(std::shared_ptr<bridge::RandomReadWriteStream> stream,
                                                               std::uint64_t offset, WriteData data) {
  co_return co_await stream->async_write(offset, data.bytes);
}

// The sequential stream's write at `offset`, which the caller has just found equal to the stream's
// size under the inode's data_io lock: the same call and answer as the native client's
// run_seq_write, which also gives back a byte reservation of its caller. This write reserves
// nothing, so there is nothing to give back.
awaitable<bridge::StreamValue<std::uint64_t>> seq_write_task(std::shared_ptr<bridge::WriteStream> stream,
                                                            std::uint64_t offset, WriteData data) {
  co_return co_await stream->async_write(offset, data.bytes);
}

// The stream write run in the caller's own coroutine (WriteData::caller_completes); something
// escaping the stream is reported as a task that panicked would be.
awaitable<std::expected<bridge::StreamValue<std::uint64_t>, base::TaskError>> write_in_caller(
    std::shared_ptr<bridge::WriteStream> sequential, std::shared_ptr<bridge::RandomReadWriteStream> random,
    std::uint64_t offset, WriteData data) {
  try {
    if (sequential) co_return co_await seq_write_task(std::move(sequential), offset, std::move(data));
    co_return co_await random_write_task(std::move(random), offset, std::move(data));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: unwind as any wait does
  } catch (const std::exception&) {
    // reported by the caller, as a task that ended without a result
  }
  co_return std::unexpected(base::TaskError::panicked);
}

// Size, etag, modification and change times, refresh instant and hold of an inode that took a
// local write. The write is the file's modification: its time is what a stat shows from now on,
// through flush, fsync, attribute changes and close, and what the object's metadata stores.
AttrUpdate local_write_update(std::uint64_t end) {
  const FileTime now = base::filetime_from_system(base::system_now());
  return update::Mutate{[end, now](InodeState& s) {
    s.size = std::max(s.size, end);
    s.etag.reset();
    s.crc64.reset();
    s.posix_mtime = now;
  }};
}

}  // namespace

awaitable<WriteResult> async_write(FuseDispatcher d, std::uint64_t ino, std::uint64_t fh, std::uint64_t offset,
                                   WriteData data, bool apply_append, std::uint32_t caller_uid) {
  const std::uint64_t size = data.bytes.size();
  QLOG(debug, kOpsFileLog, "write", kv("ino", ino), kv("fh", fh), kv("offset", offset), kv("size", size));
  if (d.options->ro) co_return errno_error(err::erofs);
  if (size > kMaxWriteSize) {
    QLOG(warn, kOpsFileLog, "write: exceeds MAX_WRITE_SIZE", kv("ino", ino), kv("fh", fh), kv("size", size));
    co_return errno_error(err::einval);
  }
  if (offset > kMaxFileOffset) {
    QLOG(warn, kOpsFileLog, "write: offset exceeds i64::MAX (EFBIG)", kv("ino", ino), kv("fh", fh), kv("offset", offset));
    co_return errno_error(err::efbig);
  }

  auto ns_guard = co_await d.locks->acquire_namespace_read(ino);
  auto entry = d.locks->data_io_lock_entry(ino);
  auto data_io = co_await d.locks->acquire_data_io("data_io", ino, std::move(entry));
  LocalChangeGuard write_change;
  if (InodeRef inode = d.inode_table->get_inode(ino)) write_change = begin_local_change(inode);

  HandleRecordRef record = d.handle_table->lookup_handle(fh);
  if (!record) {
    QLOG(warn, kOpsFileLog, "write: invalid file handle", kv("ino", ino), kv("fh", fh));
    d.stats->record("write", "write");
    co_return errno_error(err::ebadf);
  }
  if (auto retired = reject_retired_inode(d, ino); !retired) co_return std::unexpected(retired.error());
  if (record->revoked.load()) {
    InodeRef inode = d.inode_table->find_inode(ino);
    if (inode && inode->marked()) {
      QLOG(debug, kOpsFileLog, "write: revoked orphan handle — accepting local write, release will abort", kv("ino", ino),
           kv("fh", fh));
    } else {
      QLOG(warn, kOpsFileLog, "write: handle revoked and still owns a visible backend key", kv("ino", ino), kv("fh", fh));
      co_return errno_error(err::eio);
    }
  }
  if (record->ino != ino) {
    QLOG(warn, kOpsFileLog, "write: inode mismatch", kv("ino", ino), kv("fh", fh), kv("expected_ino", record->ino));
    co_return errno_error(err::ebadf);
  }
  const std::int32_t mode = record->open_flags & 3;
  if (mode != 1 && mode != 2) {
    QLOG(warn, kOpsFileLog, "write: file handle is read-only", kv("ino", ino), kv("fh", fh));
    co_return errno_error(err::ebadf);
  }

  const bool is_append = apply_append && (record->open_flags & 0x8) != 0;
  std::uint64_t effective = offset;
  // An O_APPEND write holds the inode's write_mutex from reading the append position to storing
  // the new one.
  WriteAttrGuard append;
  if (is_append) {
    if (InodeRef inode = d.inode_table->get_inode(ino)) {
      auto change = begin_local_change(inode);
      auto held = co_await base::Mutex::lock_owned(inode->write_mutex);
      append = WriteAttrGuard(std::move(change), std::move(held));
      {
        std::shared_lock lock(inode->state_lock);
        // The append position, never behind the end of what the file is known to hold: the
        // inode can learn a longer size than its append position (a read that met a newer
        // object), and an append at the older position would overwrite that object's tail.
        effective = std::max(append.start_write_size(), effective_attr_snapshot(inode->state).size);
      }
      QLOG(debug, kOpsFileLog, "write: O_APPEND → serialized offset from append_state", kv("ino", ino), kv("fh", fh),
           kv("original_offset", offset), kv("append_offset", effective));
    }
  }

  const auto& resource = record->resource;
  std::shared_ptr<bridge::WriteStream> sequential;
  std::shared_ptr<bridge::RandomReadWriteStream> random;
  if (resource.kind == HandleKind::SeqWrite && resource.write_stream) {
    const std::uint64_t stream_offset = resource.write_stream->size();
    if (stream_offset != effective) {
      drop_local_change_guard(std::move(append));
      QLOG(warn, kOpsFileLog, "write: sequential stream offset mismatch", kv("ino", ino), kv("fh", fh),
           kv("requested_offset", effective), kv("stream_offset", stream_offset), kv("is_append", is_append));
      co_return errno_error(err::eopnotsupp);
    }
    sequential = resource.write_stream;
  } else if (resource.kind == HandleKind::RandomWrite && resource.session && resource.session->entity()->stream()) {
    random = resource.session->entity()->stream();
  } else if (resource.kind == HandleKind::Directory) {
    co_return errno_error(err::eisdir);
  } else {
    co_return errno_error(err::ebadf);
  }

  std::expected<bridge::StreamValue<std::uint64_t>, base::TaskError> joined;
  if (data.caller_completes) {
    joined = co_await write_in_caller(std::move(sequential), std::move(random), effective, data);
  } else {
    // Awaited at once, like a read's stream task: it starts on the writer's own worker.
    auto task = sequential
                    ? base::spawn_here(d.bridge->runtime(), seq_write_task(std::move(sequential), effective, data))
                    : base::spawn_here(d.bridge->runtime(), random_write_task(std::move(random), effective, data));
    joined = co_await task.join();
  }
  if (!joined) {
    drop_local_change_guard(std::move(append));
    QLOG(error, kOpsFileLog, "write: async task dropped or panicked", kv("ino", ino), kv("fh", fh));
    co_return errno_error(err::eio);
  }
  if (!*joined) {
    drop_local_change_guard(std::move(append));
    QLOG(warn, kOpsFileLog, "write: stream error", kv("ino", ino), kv("fh", fh), kv("offset", offset), kv("size", size),
         kv("error", joined->error().message));
    co_return std::unexpected(joined->error().error);
  }
  const std::uint64_t n = **joined;
  if (n > size) {
    drop_local_change_guard(std::move(append));
    QLOG(error, kOpsFileLog, "write: NC returned invalid byte count", kv("ino", ino), kv("fh", fh), kv("written", n),
         kv("data_len", size));
    co_return errno_error(err::eio);
  }
  const std::uint64_t end = effective + n;

  if (append.inode()) {
    append.set_write_size(end);  // the write began at the append position: end is past it
    commit_and_end_local_change(std::move(append));  // the write mutex goes, then the local change ends
    if (InodeRef inode = d.inode_table->get_inode(ino)) {
      AttrUpdate floor = update::GrowFloor{end};
      co_await apply_setattr_update(inode, std::move(floor));
      AttrUpdate written = local_write_update(end);
      co_await apply_setattr_update(inode, std::move(written));
    }
  } else if (InodeRef inode = d.inode_table->get_inode(ino)) {
    AttrUpdate written = local_write_update(end);
    co_await apply_setattr_update(inode, std::move(written));
    AttrUpdate both = update::GrowBoth{end};
    co_await apply_setattr_update(inode, std::move(both));
  }
  if (caller_uid != 0) {
    if (InodeRef inode = d.inode_table->get_inode(ino)) {
      auto change = begin_attr_change(inode);
      if (auto& m = change.state().mode; m && (*m & 06000)) *m &= ~06000u;
    }
  }
  if (HandleRecordRef again = d.handle_table->lookup_handle(fh)) {
    again->write_generation.fetch_add(1);
    again->dirty.store(true);
  }
  QLOG(debug, kOpsFileLog, "write: ok", kv("ino", ino), kv("fh", fh), kv("offset", effective), kv("written", n));
  co_return static_cast<std::uint32_t>(n);
}

}  // namespace qoz::fs
