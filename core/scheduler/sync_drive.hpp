// Driving one awaitable to completion on the calling (synchronous) thread: the thread runs a
// private event loop that parks it until the awaitable's completion is posted to it. Used where a
// platform thread must wait for an asynchronous lock or permit that runtime tasks release.
#pragma once

#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task.hpp"

namespace qoz::fs {

namespace detail {
template <class T>
boost::asio::awaitable<T> run_then_release(
    boost::asio::awaitable<T> body,
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>& work) {
  struct Release {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>& work;
    ~Release() { work.reset(); }
  } release{work};
  co_return co_await std::move(body);
}
}  // namespace detail

// Marks the calling thread as driving its loop while it lives.
class DrivingThisThread {
 public:
  DrivingThisThread() noexcept;
  ~DrivingThisThread();
  DrivingThisThread(const DrivingThisThread&) = delete;
  DrivingThisThread& operator=(const DrivingThisThread&) = delete;

 private:
  bool outer_;
};

// True while the calling thread is inside drive_on_this_thread (which must not be entered again).
bool driving_this_thread() noexcept;

// The calling thread's loop. It lives as long as the thread: a primitive that hands a grant to a
// waiter of this loop may still hold the loop's executor for a moment after the wait ended.
boost::asio::io_context& this_thread_loop();

// Runs `body` on the calling thread's loop and returns its result (a panic or a cancellation as
// the task error). The thread sleeps while the body waits. Not reentrant.
template <class T>
std::expected<T, base::TaskError> drive_on_this_thread(boost::asio::awaitable<T> body) {
  DrivingThisThread mark;
  boost::asio::io_context& loop = this_thread_loop();
  loop.restart();
  auto work = boost::asio::make_work_guard(loop);
  auto handle = base::spawn(loop.get_executor(), detail::run_then_release(std::move(body), work));
  loop.run();
  return handle.join_blocking();
}

}  // namespace qoz::fs
