// The streams of the native client as the core sees them through the bridge: only the calls the
// handle table, the data operations and the inode write sessions make. The bridge adapts the
// native client's streams to these interfaces; tests use fakes.
//
// Errors of the close of read and sequential write streams arrive as their display texts (for a
// sequential write stream, the object-storage error in its debug rendering). Every call of a random
// read-write stream, and the reads, writes and flushes of the others, answer a StreamError, which
// keeps what the callers decide on: whether the service answered, its HTTP status (412: the object
// changed under a read stream; 404: it is gone) and the error number the native client's error
// maps to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fs_error.hpp"

namespace qoz::fs::bridge {

using StreamResult = std::expected<void, std::string>;

// The object a flush left on the service.
struct FlushedObject {
  std::optional<std::string> etag;
  std::uint64_t size = 0;
};

// A failed read, write, truncate or metadata change of a stream.
struct StreamError {
  enum class Kind : std::uint8_t { client, server };
  Kind kind = Kind::client;
  std::int64_t status_code = 0;  // the service's HTTP status; 0 for a client error
  std::string message;           // the native client's error text, for logs
  FsError error = FsError::errno_value(err::eio);
  std::string debug;  // the error's record form with its fields; empty for an error raised on this side

  bool is_server() const noexcept { return kind == Kind::server; }
  bool is_status(std::int64_t status) const noexcept { return is_server() && status_code == status; }

  // An error raised on this side with only a message ("not readable", "is directory", ...), numbered
  // as the native client's client errors are: ENOSYS for a message containing "not supported" or
  // "unimplemented", else the internal error "NC client error: {message}".
  static StreamError client(std::string message);

  friend bool operator==(const StreamError&, const StreamError&) = default;
};

template <class T>
using StreamValue = std::expected<T, StreamError>;
using FlushResult = std::expected<FlushedObject, StreamError>;
using UserMeta = std::map<std::string, std::string>;

// What a random read-write stream last wrote to the service (its key is an internal key).
struct MaterializedObject {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

// The object a rebound stream's unchanged bytes now come from.
struct RebindBase {
  std::string key;   // internal key
  std::string etag;  // empty: keep the current one
};

// The random read-write stream that stages a file's changes (one per inode write entity).
class RandomReadWriteStream {
 public:
  virtual ~RandomReadWriteStream() = default;

  // Copies the bytes [offset, offset + dest.size()) cut at the stream's size into `dest`: every
  // write and truncate of the stream is seen, flushed or not. Answers the count copied; 0 at or
  // past the end.
  virtual boost::asio::awaitable<StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                           std::span<std::byte> dest) = 0;
  // Writes `data` at `offset` (a gap reads as zeros); answers the count written.
  virtual boost::asio::awaitable<StreamValue<std::uint64_t>> async_write(std::uint64_t offset,
                                                                         std::span<const std::byte> data) = 0;
  // Cuts or extends the content to `size` bytes (an extension reads as zeros).
  virtual boost::asio::awaitable<StreamValue<void>> async_truncate(std::uint64_t size) = 0;
  // The current size of the content, written and truncated bytes included.
  virtual std::uint64_t size() const = 0;

  // The object's user metadata: replaced whole, or merged into the current map; the object gets it
  // with its next flush.
  virtual boost::asio::awaitable<StreamValue<void>> async_update_attr(bool replace, UserMeta meta) = 0;
  // The user metadata the stream will give the object, when it holds any.
  virtual std::optional<UserMeta> user_meta() const = 0;
  // The object was unlinked while open: writes and reads go on, but nothing is committed any more.
  virtual boost::asio::awaitable<StreamValue<void>> async_mark_pending_delete() = 0;
  // The unlink failed and the file keeps its name: the mark is taken back and the stream commits
  // again. Refused by a failed stream (and by streams that cannot take a mark back).
  virtual boost::asio::awaitable<StreamValue<void>> async_clear_pending_delete() {
    co_return std::unexpected(StreamError::client("stream cannot take back a pending delete"));
  }

  // Persists the staged changes as the object; the stream stays open for further changes.
  virtual boost::asio::awaitable<FlushResult> async_flush() = 0;
  // Commits the staged changes.
  virtual boost::asio::awaitable<StreamValue<void>> async_close() = 0;
  // Discards them.
  virtual boost::asio::awaitable<StreamValue<void>> async_abort() = 0;

  // Rename and unlink calls. A stream that cannot follow its object refuses, and the caller
  // stops the file's writers instead.
  //
  // Holds the stream while its object moves: until release_rebind_hold(), nothing of the stream
  // reaches the service except what the mover does through the stream's own rebind, pending-delete
  // mark and abort, and the stream's other exclusive operations (flush, close, truncate) wait.
  // Holding a held stream again changes nothing. A stream with nothing to hold succeeds at once.
  virtual boost::asio::awaitable<StreamValue<void>> async_hold_for_rebind() { co_return StreamValue<void>{}; }
  virtual void release_rebind_hold() {}
  // The object the stream last wrote (its etag empty when the service answered none), or nothing
  // when it has written none.
  virtual std::optional<MaterializedObject> materialized() const { return std::nullopt; }
  // Moves the stream to `new_key` (an internal key); an open multipart upload under the old key
  // is abandoned; with `base` the unchanged bytes come from that object from now on. Refused for
  // an empty key, a pending writeback close, or a failed or detached stream.
  virtual boost::asio::awaitable<StreamValue<void>> async_rebind_key(std::string new_key,
                                                                     std::optional<RebindBase> base) {
    (void)new_key;
    (void)base;
    co_return std::unexpected(StreamError::client("stream cannot be rebound to a new key"));
  }
};

// Bytes of a read left where they are: `pieces` in order, kept alive by `owner`.
struct HeldBytes {
  std::shared_ptr<const void> owner;
  std::vector<std::span<const std::byte>> pieces;
  std::size_t size() const noexcept;
};

// A read stream on one version of one object (size and etag fixed at open).
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Copies the object's bytes [offset, offset + dest.size()) cut at its end into `dest`; answers
  // the count copied, 0 at or past the end. A service 412 means the object is no longer the
  // version the stream was opened on, 404 that it is gone.
  virtual boost::asio::awaitable<StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                           std::span<std::byte> dest) = 0;
  // The same bytes as async_read_into with a `size`-byte destination, handed over in the buffers
  // the stream fetched them into (no copy); no pieces at or past the end. A stream that keeps no
  // such buffers reads into one of the answer's own (this default).
  virtual boost::asio::awaitable<StreamValue<HeldBytes>> async_read_held(std::uint64_t offset, std::size_t size);
  virtual boost::asio::awaitable<StreamResult> async_close() = 0;
};

// A sequential write stream: writes continue where the previous one ended, close commits the
// object, abort_on_release discards it.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Appends `data`; `offset` must equal size() (anything else is refused and writes nothing).
  // Answers the count taken.
  virtual boost::asio::awaitable<StreamValue<std::uint64_t>> async_write(std::uint64_t offset,
                                                                         std::span<const std::byte> data) = 0;
  // The count of bytes accepted so far: the offset the next write must start at.
  virtual std::uint64_t size() const = 0;
  // Completes the upload of every byte accepted so far as the object. Afterwards further writes
  // fail and close succeeds without doing anything.
  virtual boost::asio::awaitable<FlushResult> async_flush() = 0;
  virtual boost::asio::awaitable<StreamResult> async_close() = 0;
  virtual boost::asio::awaitable<StreamResult> abort_on_release(std::string_view reason) = 0;
};

// A directory listing stream owned by an opendir state.
class ListStream {
 public:
  virtual ~ListStream() = default;
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace qoz::fs::bridge
