// Synchronous drivers: run one dispatcher step to completion on a platform (WinFsp-style) thread,
// which belongs to no runtime. The step runs on a loop of the calling thread, which sleeps while
// the step waits: a step that finds everything it needs in memory never changes threads, and one
// that sends a request wakes only this thread when the answer comes (one hand-over instead of
// two per wait on a runtime worker). Given the native-client runtime's executor, the step counts
// as one of the runtime's tasks (its shutdown aborts it). The step runs inside the request the
// calling thread entered: it sees that thread's request context, so the backend calls it makes
// run under the request's permit rather than waiting for one of their own. Called on a runtime
// worker thread they refuse with an internal error instead of parking the worker.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "base/task.hpp"
#include "core/dispatcher/dispatcher_locks.hpp"
#include "core/fs_error.hpp"
#include "core/scheduler/blocking_lock.hpp"
#include "core/scheduler/sync_drive.hpp"

namespace qoz::fs {

// Runs one step to completion on the calling thread's loop, as a task of `runtime` when given. A
// step that ends without a result (cancelled, panicked, refused by a runtime shutting down) is an
// internal error.
template <class T>
std::expected<T, FsError> drive_dispatcher_step(const boost::asio::any_io_executor* runtime,
                                                boost::asio::awaitable<T> step) {
  if (base::detail::on_runtime_worker()) return std::unexpected(FsError::internal(kBlockingOnWorkerText));
  auto result = drive_on_this_thread(std::move(step), runtime);
  if (!result) {
    return std::unexpected(FsError::internal(
        fmt::format("dispatcher step ended without a result ({})", base::to_string(result.error()))));
  }
  return std::move(*result);
}

// The same for a step that answers an expected value itself: its error and a driver's error come
// back through one channel.
template <class T>
std::expected<T, FsError> drive_dispatcher_op(const boost::asio::any_io_executor* runtime,
                                              boost::asio::awaitable<std::expected<T, FsError>> step) {
  auto outcome = drive_dispatcher_step(runtime, std::move(step));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

std::expected<DataIoGuard, FsError> block_on_data_io_lock(DispatcherLocks& locks,
                                                          const boost::asio::any_io_executor* runtime,
                                                          std::uint64_t ino);
std::expected<std::optional<std::pair<std::string, NamespaceReadGuard>>, FsError> block_on_read_locked_inode(
    DispatcherLocks& locks, const boost::asio::any_io_executor* runtime, std::uint64_t ino);
std::expected<NamespaceReadGuard, FsError> block_on_namespace_read(DispatcherLocks& locks,
                                                                   const boost::asio::any_io_executor* runtime,
                                                                   std::uint64_t ino);

}  // namespace qoz::fs
