#include "core/scheduler/blocking_lock.hpp"

#include <chrono>
#include <thread>

#include "base/task.hpp"

namespace qoz::fs {

std::expected<base::MutexGuard, FsError> blocking_lock(const std::shared_ptr<base::Mutex>& mutex,
                                                       const boost::asio::any_io_executor* runtime) {
  if (auto guard = mutex->try_lock()) return std::move(*guard);
  if (base::detail::on_runtime_worker()) return std::unexpected(FsError::internal(kBlockingOnWorkerText));
  if (runtime) {
    auto result = base::block_on(*runtime, base::Mutex::lock_owned(mutex));
    if (result) return std::move(*result);
    return std::unexpected(FsError::internal(
        fmt::format("blocking_lock: lock task ended without the lock ({})",
                    base::to_string(result.error()))));
  }
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto guard = mutex->try_lock()) return std::move(*guard);
  }
}

}  // namespace qoz::fs
