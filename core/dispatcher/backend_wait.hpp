// The backend-wait watchdog: makes long waits for backend calls (stream flushes and closes)
// observable without ever cutting them short.
//
// While the call is pending it is listed in a process-wide registry of in-flight calls, WARN
// "backend call still waiting" is logged every 30 seconds, and a call that ends after 30 seconds
// or more, or whose task was dropped, gets one INFO "backend wait finished" line. A dropped task
// reaches the caller as EIO; the call's own result passes through untouched. The call runs as a
// task of its own (the caller's JoinHandle); a tick only interrupts the join, never the call.
// Abandoning the wait removes the registry entry and logs nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/race.hpp"
#include "base/task.hpp"
#include "core/fs_error.hpp"
#include "core/scheduler/watched_result.hpp"

#include <boost/asio/this_coro.hpp>

namespace qoz::fs {

struct InflightCall {
  std::string thread_name;  // "<unnamed>" when the thread has none
  base::SteadyTime started;
  std::string_view label;
  std::uint64_t ino = 0;
  std::uint64_t fh = 0;
};

std::uint64_t register_inflight_call(std::string_view label, std::uint64_t ino, std::uint64_t fh);
void unregister_inflight_call(std::uint64_t call);
// Test seam: a copy of the entry.
std::optional<InflightCall> inflight_call(std::uint64_t call);
// Test seam: the number of registered calls.
std::size_t inflight_call_count();

namespace detail {
void log_backend_still_waiting(std::string_view label, std::uint64_t ino, std::uint64_t fh,
                               base::SteadyTime started);
void log_backend_wait_finished(std::string_view label, base::SteadyTime started, bool dropped);

struct InflightRegistration {
  std::uint64_t call;
  ~InflightRegistration() { unregister_inflight_call(call); }
};
}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, FsError>> wait_backend_call(std::string_view label,
                                                                    std::uint64_t ino, std::uint64_t fh,
                                                                    base::JoinHandle<T> call) {
  detail::InflightRegistration registration{register_inflight_call(label, ino, fh)};
  const auto started = base::steady_now();
  auto slot = std::make_shared<WatchedResult<T>>();
  auto relay = base::spawn_here(co_await boost::asio::this_coro::executor, relay_join(slot, std::move(call)));
  struct AbortRelay {
    base::JoinHandle<void>& relay;
    ~AbortRelay() { relay.abort(); }
  } abort_relay{relay};
  for (auto next = started + std::chrono::seconds(30);;) {
    if (auto result = slot->take()) {
      const bool dropped = !result->has_value();
      if (dropped || base::steady_now() - started >= std::chrono::seconds(30)) {
        detail::log_backend_wait_finished(label, started, dropped);
      }
      if (dropped) co_return std::unexpected(FsError::errno_value(err::eio));
      co_return std::move(**result);
    }
    auto which = co_await base::race(slot->notified(), base::sleep_until(next));
    if (which.index() == 0) continue;
    detail::log_backend_still_waiting(label, ino, fh, started);
    next += std::chrono::seconds(30);
  }
}

}  // namespace qoz::fs
