#include "sdk/qoz/background.hpp"

#include <exception>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "sdk/qoz/logging.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModule = "qv_qoz_sdk::asynchronous::qoz";

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown exception";
  }
}

asio::awaitable<void> run_loop(BackgroundLoop loop) {
  for (;;) {
    if (loop.closed->load()) co_return;
    if (co_await wait_timer_or_stop(loop.interval, *loop.stop) == WaitOutcome::stopped) co_return;
    std::exception_ptr failure;
    try {
      co_await loop.pass();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    QLOG(warn, sdk_log_target(), fmt::format("{} failed, {}", loop.name, describe(failure)),
         base::log::kv("module", kModule));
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
