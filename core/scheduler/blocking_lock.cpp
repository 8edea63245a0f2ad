#include "core/scheduler/blocking_lock.hpp"


#include "base/task.hpp"
#include "core/scheduler/sync_drive.hpp"

namespace qoz::fs {

std::expected<base::MutexGuard, FsError> blocking_lock(const std::shared_ptr<base::Mutex>& mutex,
                                                       const boost::asio::any_io_executor* runtime) {
  if (auto guard = base::Mutex::try_lock_owned(mutex)) return std::move(*guard);
  if (base::detail::on_runtime_worker()) return std::unexpected(FsError::internal(kBlockingOnWorkerText));
  if (runtime) {
    auto result = base::block_on(*runtime, base::Mutex::lock_owned(mutex));
    if (result) return std::move(*result);
    return std::unexpected(FsError::internal(
        fmt::format("blocking_lock: lock task ended without the lock ({})",
                    base::to_string(result.error()))));
  }
  auto result = drive_on_this_thread(base::Mutex::lock_owned(mutex));
  if (result) return std::move(*result);
  return std::unexpected(FsError::internal(fmt::format(
      "blocking_lock: lock wait ended without the lock ({})", base::to_string(result.error()))));
}

}  // namespace qoz::fs
