// Helpers for the toolkit's tests: a single-thread executor the test drives step by step, so the
// order of events is deterministic.
#pragma once

#include <boost/asio/io_context.hpp>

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

}  // namespace qoz::base::testing
