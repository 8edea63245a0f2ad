#include "core/dispatcher/sync_drivers.hpp"

namespace qoz::fs {

std::expected<DataIoGuard, FsError> block_on_data_io_lock(DispatcherLocks& locks,
                                                          const boost::asio::any_io_executor* runtime,
                                                          std::uint64_t ino) {
  return drive_dispatcher_step(runtime, locks.acquire_data_io("data_io", ino, locks.data_io_lock_entry(ino)));
}

std::expected<std::optional<std::pair<std::string, NamespaceReadGuard>>, FsError> block_on_read_locked_inode(
    DispatcherLocks& locks, const boost::asio::any_io_executor* runtime, std::uint64_t ino) {
  return drive_dispatcher_step(runtime, locks.read_locked_inode(ino));
}

std::expected<NamespaceReadGuard, FsError> block_on_namespace_read(DispatcherLocks& locks,
                                                                   const boost::asio::any_io_executor* runtime,
                                                                   std::uint64_t ino) {
  return drive_dispatcher_step(runtime, locks.acquire_namespace_read(ino));
}

}  // namespace qoz::fs
