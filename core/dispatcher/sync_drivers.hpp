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

#include "core/dispatcher/dispatcher_locks.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

std::expected<DataIoGuard, FsError> block_on_data_io_lock(DispatcherLocks& locks,
                                                          const boost::asio::any_io_executor* runtime,
                                                          std::uint64_t ino);
std::expected<std::optional<std::pair<std::string, NamespaceReadGuard>>, FsError> block_on_read_locked_inode(
    DispatcherLocks& locks, const boost::asio::any_io_executor* runtime, std::uint64_t ino);
std::expected<NamespaceReadGuard, FsError> block_on_namespace_read(DispatcherLocks& locks,
                                                                   const boost::asio::any_io_executor* runtime,
                                                                   std::uint64_t ino);

}  // namespace qoz::fs
