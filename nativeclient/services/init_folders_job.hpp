// How a set-up job of init_folders runs (see init_folders.hpp): on a thread of its own, whose
// result the awaiting task waits for through a one-item channel, or on the runtime's blocking
// pool. Internal to the folder set-up; the header exists so that tests can hand it jobs of their
// own.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/oneshot.hpp"
#include "base/thread_name.hpp"
#include "nativeclient/services/blocking.hpp"
#include "nativeclient/services/init_folders.hpp"

namespace qoz::nc {

// `job()` on a new thread. The thread owns the job and the channel's sending end, sends the result
// and ends; it is detached, not joined: a stat or mkdir hanging on a dead share must hold neither a
// worker nor the runtime's shutdown, and a task cancelled while it waits simply drops the
// receiving end (the thread's send then goes nowhere). A job that throws sends nothing and the
// channel closes empty. Errors: "spawn {what} thread: …" when the thread cannot start, "receive
// {what} result: …" when no result came.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_on_own_thread(std::string_view what,
                                                                                              F job) {
  using R = std::invoke_result_t<F&>;
  auto channel = base::make_oneshot<R>();
  std::string spawn_error;
  bool started = false;
  try {
    std::thread([job = std::move(job), sender = std::move(channel.first)]() mutable {
      // A name of its own: a thread inherits its creator's, and a worker's name is how tests
      // tell the runtime's threads.
      (void)base::set_current_thread_name("folder-setup");
      auto tx = std::move(sender);
      try {
        (void)tx.send(job());
      } catch (...) {
        // Nothing is sent; tx is dropped below and the receiver sees the channel closed.
      }
    }).detach();
    started = true;
  } catch (const std::exception& e) {
    spawn_error = e.what();
  }
  if (!started) {
    co_return std::unexpected(fmt::format("spawn {} thread: {}", what, spawn_error));
  }
  auto got = co_await channel.second.recv();
  if (!got) {
    // The receiving side's own words for a channel that closed without a value.
    const std::string_view why = got.error() == base::ChannelError::closed
                                     ? std::string_view("receiving from an empty and closed channel")
                                     : base::to_string(got.error());
    co_return std::unexpected(fmt::format("receive {} result: {}", what, why));
  }
  co_return std::move(*got);
}

// The job's result, or the text of why it gave none. USE_STD_FOR_INIT picks the way at each call.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_init_job(
    boost::asio::any_io_executor blocking, std::string_view what, F job) {
  if (init_uses_own_thread()) co_return co_await run_on_own_thread(what, std::move(job));
  auto done = co_await spawn_blocking(blocking, std::move(job)).join();
  if (!done) co_return std::unexpected(std::string("background task failed"));
  co_return std::move(*done);
}

}  // namespace qoz::nc
