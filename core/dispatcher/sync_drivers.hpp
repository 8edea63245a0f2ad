// Synchronous drivers: run one dispatcher step to completion on a platform (WinFsp-style) thread,
// which belongs to no runtime. The step runs on the native-client runtime when its executor is
// given, else on a loop of the calling thread; the thread sleeps until the step completes. Called
// on a runtime worker thread they refuse with an internal error instead of parking the worker.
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

// Runs one step to completion: on `runtime` when given, else on the calling thread's loop. A step
// that ends without a result (cancelled, panicked) is an internal error.
template <class T>
std::expected<T, FsError> drive_dispatcher_step(const boost::asio::any_io_executor* runtime,
                                                boost::asio::awaitable<T> step) {
  if (base::detail::on_runtime_worker()) return std::unexpected(FsError::internal(kBlockingOnWorkerText));
  auto result = runtime ? base::block_on(*runtime, std::move(step)) : drive_on_this_thread(std::move(step));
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
