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
