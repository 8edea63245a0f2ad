// Helpers for the toolkit's tests: a single-thread executor the test drives step by step, so the
// order of events is deterministic.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "base/semaphore.hpp"
#include "base/task.hpp"

namespace qoz::base::testing {

class Loop {
 public:
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs every handler that is ready, including those they make ready, then returns.
  void settle() {
    io_.restart();
    io_.poll();
  }

  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
    return base::spawn(executor(), std::move(body));
  }

  // Settles and takes the result of a task that must have finished.
  template <class T>
  std::expected<T, TaskError> finish(JoinHandle<T>& handle) {
    settle();
    if (!handle.is_finished()) return std::unexpected(TaskError::no_task);
    return handle.join_blocking();
  }

 private:
  boost::asio::io_context io_;
};

// The permits of `semaphore` free right now, found the way the program takes them: the largest
// count try_acquire_owned grants (each trial gives its permits straight back). 0 while others wait
// in its queue, since nobody may take permits past them.
inline std::size_t free_permits(const std::shared_ptr<Semaphore>& semaphore) {
  auto grants = [&](std::size_t count) { return Semaphore::try_acquire_owned(semaphore, count).has_value(); };
  std::size_t low = 0;  // grants(low) holds
  std::size_t high = 1;
  while (grants(high)) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {  // grants(low), not grants(high)
    const std::size_t mid = low + (high - low) / 2;
    (grants(mid) ? low : high) = mid;
  }
  return low;
}

}  // namespace qoz::base::testing
