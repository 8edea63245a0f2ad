// Running one piece of asynchronous work on the runtime from a synchronous thread and waiting for
// its value (blocking_call).
//
// The work runs as a task of its own on the runtime, under the request context captured where the
// call was made. The calling thread parks until the task ends; every 30 seconds without a value a
// ticker task logs WARN "blocking_call: still waiting for async task". With a hard time limit the
// work is cancelled when the limit (counted from the task's start) passes, ERROR "blocking_call:
// async task exceeded hard timeout — dropping result (caller will see EIO)" is logged and the
// caller gets `dropped`, as it does when the work panics or the runtime drops the task. Work that
// ends in the same instant as the limit passes still delivers its value; a limit beyond the
// clock's range is no limit.
//
// A runtime worker thread never waits here: the call is refused with `runtime_worker` instead of
// risking a deadlock of the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race_first.hpp"
#include "base/task.hpp"
#include "core/fs_error.hpp"
#include "core/scheduler/request_context.hpp"

namespace qoz::fs {

enum class BlockingCallError : std::uint8_t {
  dropped,         // the task ended without a value (time limit, panic, runtime gone)
  runtime_worker,  // called on a runtime worker thread
};

inline constexpr std::string_view kBlockingCallTarget = "qoz_fuse_lite::blocking_call";

// The instant `limit` after now; none when that lies beyond the clock's range (no deadline).
inline std::optional<base::SteadyTime> deadline_after(base::Duration limit) {
  const base::SteadyTime now = base::steady_now();
  if (limit > base::SteadyTime::max() - now) return std::nullopt;
  return now + limit;
}

// Runs `work` against `deadline` and answers its value, or nothing when the deadline passed first
// (the work is then cancelled and has unwound). The work is looked at first: work that ends in the
// same instant as the deadline passes still delivers its value.
template <class T>
boost::asio::awaitable<std::optional<T>> work_before_deadline(boost::asio::awaitable<T> work,
                                                              base::SteadyTime deadline) {
  auto which = co_await base::race_first(std::move(work), base::sleep_until(deadline));
  if (which.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(which)));
}

namespace detail {

std::uint64_t blocking_elapsed_ms(base::SteadyTime start);
void log_blocking_still_waiting(std::string_view label, base::SteadyTime start);
void log_blocking_hard_timeout(std::string_view label, base::Duration limit);

template <class T>
boost::asio::awaitable<std::optional<T>> blocking_call_task(
    std::string_view label, std::optional<base::Duration> hard_timeout,
    boost::asio::awaitable<T> work) {
  const auto deadline = hard_timeout ? deadline_after(*hard_timeout) : std::nullopt;
  if (!deadline) co_return std::optional<T>(co_await std::move(work));
  auto value = co_await work_before_deadline(std::move(work), *deadline);
  if (!value) log_blocking_hard_timeout(label, *hard_timeout);
  co_return value;
}

// Logs the "still waiting" line every 30 seconds from `start` until aborted.
boost::asio::awaitable<void> blocking_call_ticker(std::string_view label, base::SteadyTime start);

}  // namespace detail

// `make_work` receives the captured request context and returns the work.
template <class MakeWork>
auto blocking_call(const boost::asio::any_io_executor& runtime, std::string_view label,
                   std::optional<base::Duration> hard_timeout, MakeWork&& make_work,
                   const ContextCapture& capture = std::nullopt)
    -> std::expected<typename decltype(make_work(ContextCapture{}))::value_type, BlockingCallError> {
  using T = typename decltype(make_work(ContextCapture{}))::value_type;
  if (base::detail::on_runtime_worker()) {
    QLOG(error, kBlockingCallTarget, "blocking_call refused on a runtime worker thread",
         base::log::kv("label", label));
    return std::unexpected(BlockingCallError::runtime_worker);
  }
  const auto start = base::steady_now();
  auto task = base::spawn(runtime, detail::blocking_call_task<T>(
                                       label, hard_timeout,
                                       request_context_scope(capture, std::forward<MakeWork>(make_work))));
  // The calling thread parks on the task itself; the 30-second lines come from a ticker task.
  auto ticker = base::spawn(runtime, detail::blocking_call_ticker(label, start));
  auto joined = task.join_blocking();
  ticker.abort();
  (void)ticker.join_blocking();
  if (!joined || !*joined) return std::unexpected(BlockingCallError::dropped);
  return std::move(**joined);
}

inline FsError blocking_call_fs_error(BlockingCallError error) {
  if (error == BlockingCallError::runtime_worker) {
    return FsError::internal("blocking wait refused on a runtime worker thread");
  }
  return FsError::errno_value(err::eio);
}

}  // namespace qoz::fs
