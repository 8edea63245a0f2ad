// The streams of the native client as the core sees them through the bridge: only the calls the
// handle table and the inode write sessions make. The bridge adapts the native client's streams
// to these interfaces; tests use fakes. Errors arrive as their display texts (for a sequential
// write stream, the object-storage error in its debug rendering).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace qoz::fs::bridge {

using StreamResult = std::expected<void, std::string>;

// The object a flush left on the service.
struct FlushedObject {
  std::optional<std::string> etag;
  std::uint64_t size = 0;
};
using FlushResult = std::expected<FlushedObject, std::string>;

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
  // Persists the staged changes as the object; the stream stays open for further changes.
  virtual boost::asio::awaitable<FlushResult> async_flush() = 0;
  // Commits the staged changes.
  virtual boost::asio::awaitable<StreamResult> async_close() = 0;
  // Discards them.
  virtual boost::asio::awaitable<StreamResult> async_abort() = 0;

  // Rename and unlink calls. A stream that cannot follow its object refuses, and the caller
  // stops the file's writers instead.
  //
  // The object the stream last wrote, or nothing when it has written none.
  virtual std::optional<MaterializedObject> materialized() const { return std::nullopt; }
  // Moves the stream to `new_key` (an internal key); an open multipart upload under the old key
  // is abandoned; with `base` the unchanged bytes come from that object from now on. Refused for
  // an empty key, a pending writeback close, or a failed or detached stream.
  virtual boost::asio::awaitable<StreamResult> async_rebind_key(std::string new_key, std::optional<RebindBase> base) {
    (void)new_key;
    (void)base;
    co_return std::unexpected(std::string("stream cannot be rebound to a new key"));
  }
  // The stream's object was removed while the file is open: reads and writes go on, the close
  // discards instead of committing. Refused ("invalid write stream status") for a failed or
  // detached stream.
  virtual boost::asio::awaitable<StreamResult> async_mark_pending_delete() {
    co_return std::unexpected(std::string("invalid write stream status"));
  }
};

class ReadStream {
 public:
  virtual ~ReadStream() = default;
  virtual boost::asio::awaitable<StreamResult> async_close() = 0;
};

// A sequential write stream: close commits the object, abort_on_release discards it.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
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
