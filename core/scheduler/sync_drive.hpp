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

// Marks the calling thread as driving a loop while it lives (one level deeper than before).
class DrivingThisThread {
 public:
  DrivingThisThread() noexcept;
  ~DrivingThisThread();
  DrivingThisThread(const DrivingThisThread&) = delete;
  DrivingThisThread& operator=(const DrivingThisThread&) = delete;

 private:
  std::size_t outer_;
};

// True while the calling thread is inside drive_on_this_thread.
bool driving_this_thread() noexcept;

// The loop of the calling thread's innermost drive (each depth of drive has its own). It lives
// as long as the thread: a primitive that hands a grant to a waiter of this loop may still hold
// the loop's executor for a moment after the wait ended.
boost::asio::io_context& this_thread_loop();

// Runs `body` on the calling thread's loop and returns its result (a panic or a cancellation as
// the task error). The thread sleeps while the body waits. Entered again from inside a body (a
// blocking wait inside a step), it runs the inner body on a loop of the next depth; the outer
// body's loop waits meanwhile.
//
// With `owner` (a runtime's executor), the body counts as a task of that runtime: the runtime's
// shutdown aborts it, and a runtime that takes no more tasks refuses it (cancelled at once), so a
// thread driving a step for the runtime never outlives it waiting. The loop runs until nothing is
// left on it: whatever the body starts must run on the runtime (spawn with the runtime's
// executor), never on the body's own executor, or it holds this thread after the body ended.
template <class T>
std::expected<T, base::TaskError> drive_on_this_thread(boost::asio::awaitable<T> body,
                                                       const boost::asio::any_io_executor* owner = nullptr) {
  DrivingThisThread mark;
  boost::asio::io_context& loop = this_thread_loop();
  loop.restart();
  auto work = boost::asio::make_work_guard(loop);
  auto wrapped = detail::run_then_release(std::move(body), work);
  auto handle = owner != nullptr ? base::spawn_owned_by(loop.get_executor(), *owner, std::move(wrapped))
                                 : base::spawn(loop.get_executor(), std::move(wrapped));
  // Refused without starting (its runtime is shutting down): nothing will release the loop.
  if (handle.is_finished()) work.reset();
  loop.run();
  return handle.join_blocking();
}

// Starts a task that the calling step awaits at once (a service call of the step). On a runtime
// worker it starts on that worker (base::spawn_here). In a step driven on the calling thread it
// starts on that thread's loop, registered as a task of `runtime` (whose shutdown aborts it like
// the step): the step's thread then hands the call's requests to the HTTP engine and gets the
// answers back itself, instead of handing the whole call to a runtime worker and waiting for it
// there. The step must join the task before it ends: the loop runs until nothing is left on it.
template <class T>
base::JoinHandle<T> spawn_awaited(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<T> body) {
  if (driving_this_thread()) return base::spawn_owned_by(this_thread_loop().get_executor(), runtime, std::move(body));
  return base::spawn_here(runtime, std::move(body));
}

}  // namespace qoz::fs
