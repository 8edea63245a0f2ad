// The streams of the native client as the core sees them through the bridge: only the calls the
// handle table and the inode write sessions make. The bridge adapts the native client's streams
// to these interfaces; tests use fakes. Errors arrive as their display texts (for a sequential
// write stream, the object-storage error in its debug rendering).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace qoz::fs::bridge {

using StreamResult = std::expected<void, std::string>;

// The random read-write stream that stages a file's changes (one per inode write entity).
class RandomReadWriteStream {
 public:
  virtual ~RandomReadWriteStream() = default;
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
