#include "core/dispatcher/sync_drivers.hpp"

#include "base/task.hpp"
#include "core/scheduler/blocking_lock.hpp"
#include "core/scheduler/sync_drive.hpp"

namespace qoz::fs {
namespace {

template <class T>
std::expected<T, FsError> drive(const boost::asio::any_io_executor* runtime, boost::asio::awaitable<T> step) {
  if (base::detail::on_runtime_worker()) return std::unexpected(FsError::internal(kBlockingOnWorkerText));
  auto result = runtime ? base::block_on(*runtime, std::move(step)) : drive_on_this_thread(std::move(step));
  if (!result) {
    return std::unexpected(FsError::internal(
        fmt::format("dispatcher step ended without a result ({})", base::to_string(result.error()))));
  }
  return std::move(*result);
}

}  // namespace

std::expected<DataIoGuard, FsError> block_on_data_io_lock(DispatcherLocks& locks,
                                                          const boost::asio::any_io_executor* runtime,
                                                          std::uint64_t ino) {
  return drive(runtime, locks.acquire_data_io("data_io", ino, locks.data_io_lock_entry(ino)));
}

std::expected<std::optional<std::pair<std::string, NamespaceReadGuard>>, FsError> block_on_read_locked_inode(
    DispatcherLocks& locks, const boost::asio::any_io_executor* runtime, std::uint64_t ino) {
  return drive(runtime, locks.read_locked_inode(ino));
}

std::expected<NamespaceReadGuard, FsError> block_on_namespace_read(DispatcherLocks& locks,
                                                                   const boost::asio::any_io_executor* runtime,
                                                                   std::uint64_t ino) {
  return drive(runtime, locks.acquire_namespace_read(ino));
}

}  // namespace qoz::fs
