#include "sdk/qoz/background.hpp"

#include "base/clock.hpp"
#include "base/race.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

// A pass reports its failures itself (a failed credential load, a host that did not resolve) and
// the loop goes on. An exception escaping a pass is a broken contract: it ends the task, whose join
// reports it as panicked (the task layer logs it); cancellation ends the task as cancelled.
// (A while loop on purpose: the same steps as a for (;;) with co_return, whose body ended in the
// pass's co_await, came out of GCC 12 broken and crashed at the task's first wait.)
asio::awaitable<void> run_loop(BackgroundLoop loop) {
  while (!loop.closed->load()) {
    const WaitOutcome outcome = co_await wait_timer_or_stop(loop.interval, *loop.stop);
    if (outcome == WaitOutcome::stopped) break;
    co_await loop.pass();
  }
}

}  // namespace

void StopSignal::stop() {
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) notify_.notify_all();
}

asio::awaitable<void> StopSignal::wait() {
  // Register before reading the flag: a stop() in between still wakes this wait.
  auto woken = notify_.notified();
  if (stopped()) co_return;
  co_await std::move(woken);
}

asio::awaitable<WaitOutcome> wait_timer_or_stop(std::chrono::nanoseconds d, StopSignal& stop) {
  if (stop.stopped()) co_return WaitOutcome::stopped;
  auto outcome = co_await base::race(base::sleep_for(d), stop.wait());
  co_return outcome.index() == 0 ? WaitOutcome::timer : WaitOutcome::stopped;
}

base::JoinHandle<void> spawn_background_loop(const asio::any_io_executor& executor, BackgroundLoop loop) {
  return base::spawn(executor, run_loop(std::move(loop)));
}

}  // namespace qoz::sdk
