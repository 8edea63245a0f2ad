// The shared metadata-session hook: an optional component the bridge holds once it is installed,
// through which the core's metadata writers reach the random read-write stream that already
// writes an object (a file open for random writing), instead of opening a second stream or
// writing the object's metadata behind the writer's back.
//
// Contract. The slot is filled at most once (install answers false for a second hook). Every call
// into the hook runs under the slot's asynchronous mutex, so the hook sees one call at a time;
// calls wait for the mutex without a time limit. At bridge shutdown the hook is told to close
// only when the mutex is free at that moment, so a hook call stuck elsewhere cannot block the
// unmount. Without a hook, check answers none and release answers false; so does a hook that is
// not engaged, without taking the mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/atomic_shared_ptr.hpp"
#include "base/mutex.hpp"
#include "core/bridge/nc_location.hpp"
#include "core/bridge/streams.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs::bridge {

class SharedSessionHook {
 public:
  virtual ~SharedSessionHook() = default;
  // The stream that currently writes the location (a file open for random writing), or null.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> check(
      NcLocation location, std::uint64_t ino) = 0;
  // A metadata writer of inode `ino` is done with `stream` for the location: true when the hook
  // keeps the session (the stream stays with its writer and must not be finished by the caller).
  virtual boost::asio::awaitable<std::expected<bool, FsError>> release(
      NcLocation location, std::uint64_t ino, std::shared_ptr<RandomReadWriteStream> stream) = 0;
  // The bridge is closing (`shutdown` true at unmount).
  virtual boost::asio::awaitable<void> close(bool shutdown) = 0;
  // Whether the hook can hold any session yet. Until it can (the random-write context before its
  // first open), the slot answers for it at once, without waiting for the mutex.
  virtual bool engaged() const { return true; }
};

// The bridge's set-once slot for the hook and the mutex its calls run under.
class SharedSessionSlot {
 public:
  bool install(std::shared_ptr<SharedSessionHook> hook);
  bool installed() const;
  boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> check(
      NcLocation location, std::uint64_t ino);
  boost::asio::awaitable<std::expected<bool, FsError>> release(NcLocation location, std::uint64_t ino,
                                                              std::shared_ptr<RandomReadWriteStream> stream);
  // Tells the hook to close when the mutex is free now; blocks the calling (plain) thread on
  // `runtime` for the hook's answer. Does nothing without a hook.
  void close_at_shutdown(const boost::asio::any_io_executor& runtime, bool shutdown);

 private:
  std::shared_ptr<SharedSessionHook> get() const;
  base::AtomicSharedPtr<SharedSessionHook> hook_;
  std::shared_ptr<base::Mutex> mutex_ = std::make_shared<base::Mutex>();
};

}  // namespace qoz::fs::bridge
