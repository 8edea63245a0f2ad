// The client's background tasks (DNS cache refresh, credential refresh) and what they share.
//
// Each task is a base::spawn task (so a runtime's shutdown cancels it) whose join handle the
// client keeps in start order. A task is a loop of passes separated by a wait; it ends when:
//   - the stop signal fires (the client's close or destruction): seen at the top of the loop or
//     while it waits between passes; a pass under way is finished first;
//   - the task is aborted (runtime shutdown, client destruction): the current wait or pass unwinds.
// A pass reports its own failures and the loop goes on to the next one; an exception that escapes
// a pass ends the task, and its join reports it as panicked (close awaits it and ignores that).
//
// The stop signal is a flag plus a Notify; `wait_timer_or_stop` registers with the Notify before it
// reads the flag, so a stop between the two is never lost. It races the sleep against the stop
// with base::race and must therefore run inside a task (on the task's strand).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "base/task.hpp"

namespace qoz::sdk {

class StopSignal {
 public:
  // Sets the flag and wakes every waiter; later waits complete at once. Idempotent.
  void stop();
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  // Completes once stop() has been called (at once if it already was).
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> stopped_{false};
  base::Notify notify_;
};

enum class WaitOutcome { timer, stopped };

// Sleeps `d` on the process clock unless the stop signal fires first. Call it inside a task.
boost::asio::awaitable<WaitOutcome> wait_timer_or_stop(std::chrono::nanoseconds d, StopSignal& stop);

// One background loop: wait `interval` (or the stop), run `pass`, repeat while neither the closed
// flag nor the stop signal is set.
struct BackgroundLoop {
  std::chrono::nanoseconds interval;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<StopSignal> stop;
  std::function<boost::asio::awaitable<void>()> pass;
};

// Starts the loop as a task on `executor`; the caller keeps the handle.
base::JoinHandle<void> spawn_background_loop(const boost::asio::any_io_executor& executor,
                                             BackgroundLoop loop);

}  // namespace qoz::sdk
