// The pieces the client's background tasks share: the stop channel (closing it is the stop
// signal), awaitable task handles, and the wait that ends on a timer or on the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace qoz::sdk {

// Nothing is ever sent; closing wakes every waiter, and every later wait sees it closed.
class StopChannel {
 public:
  explicit StopChannel(boost::asio::any_io_executor executor);
  void close();
  bool closed() const noexcept { return closed_.load(); }
  // Completes when the channel is closed.
  boost::asio::awaitable<void> wait_closed();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::atomic<bool> closed_{false};
};

// Handle of a spawned background task; join() completes once the task has ended (finished or
// failed), at once if it already has. Dropping the handle leaves the task running.
class TaskHandle {
 public:
  static TaskHandle spawn(boost::asio::any_io_executor executor,
                          boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

enum class WaitOutcome { timer, stopped };

// Sleeps `d` on the process clock unless the stop channel closes first.
boost::asio::awaitable<WaitOutcome> wait_timer_or_stop(std::chrono::nanoseconds d,
                                                       std::shared_ptr<StopChannel> stop);

}  // namespace qoz::sdk
