// Waiting on asynchronous locks from synchronous threads (the platform's dispatcher threads).
//
// A synchronous wait parks the calling thread until the runtime grants the lock. On one of the
// runtime's own worker threads such a wait could starve the very task that is to release the
// lock, so it is refused there with an internal error instead of risking a deadlock.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/mutex.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

inline constexpr const char* kBlockingOnWorkerText =
    "blocking wait refused on a runtime worker thread";

// Acquires `mutex` from a synchronous thread. A free lock is taken at once anywhere; otherwise
// the thread parks until it is granted (the wait runs on `runtime` when given, else on a loop of
// the calling thread). Refused on a runtime worker thread. No time-out.
std::expected<base::MutexGuard, FsError> blocking_lock(
    const std::shared_ptr<base::Mutex>& mutex, const boost::asio::any_io_executor* runtime = nullptr);

}  // namespace qoz::fs
