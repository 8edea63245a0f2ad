// The result of work that a watcher waits for in periods (30-second warnings and the like).
//
// The work runs as a task of its own and puts its outcome here; the watcher races only the
// notification against its timer, so a tick that coincides with the end of the work never loses
// the outcome: the watcher looks at the slot before every wait.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "base/task.hpp"

namespace qoz::fs {

template <class T>
class WatchedResult {
 public:
  void put(std::expected<T, base::TaskError> value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    ready_.notify_one();
  }
  std::optional<std::expected<T, base::TaskError>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }
  boost::asio::awaitable<void> notified() { return ready_.notified(); }

 private:
  std::mutex mutex_;
  std::optional<std::expected<T, base::TaskError>> value_;
  base::Notify ready_;
};

// Runs `work` and puts its outcome (a panic as TaskError::panicked) into `slot`.
template <class T>
boost::asio::awaitable<void> fill_watched_result(std::shared_ptr<WatchedResult<T>> slot,
                                                 boost::asio::awaitable<T> work) {
  struct PutOnUnwind {
    std::shared_ptr<WatchedResult<T>>& slot;
    bool done = false;
    ~PutOnUnwind() {
      if (!done) slot->put(std::unexpected(base::TaskError::cancelled));
    }
  } guard{slot};
  try {
    T value = co_await std::move(work);
    guard.done = true;
    slot->put(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: the guard reports it
    guard.done = true;
    slot->put(std::unexpected(base::TaskError::panicked));
  } catch (...) {
    guard.done = true;
    slot->put(std::unexpected(base::TaskError::panicked));
  }
}

// The outcome of a task, joined by a relay so that the watcher never joins it itself.
template <class T>
boost::asio::awaitable<void> relay_join(std::shared_ptr<WatchedResult<T>> slot, base::JoinHandle<T> task) {
  slot->put(co_await task.join());
}

}  // namespace qoz::fs
