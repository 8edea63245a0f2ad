// Runs a blocking job (file I/O, a system call that may stall) on a blocking executor and resumes
// the awaiting coroutine on its own executor with the job's result. The job must not throw.
//
// A thread that may block anyway — a host thread driving one request on its own loop, which sleeps
// until the job is done whichever thread runs it — marks itself with BlockingInPlace: while the
// mark lives, the jobs of the coroutines it drives run in place, without the two hand-overs
// between threads. Runtime workers never carry the mark.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qoz::base {

// Marks the calling thread, while it lives, as one whose blocking jobs run in place.
class BlockingInPlace {
 public:
  BlockingInPlace() noexcept;
  ~BlockingInPlace();
  BlockingInPlace(const BlockingInPlace&) = delete;
  BlockingInPlace& operator=(const BlockingInPlace&) = delete;

 private:
  bool outer_;
};

bool blocking_in_place() noexcept;

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor blocking, F job) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  if (blocking_in_place()) co_return job();
  auto caller = co_await asio::this_coro::executor;
  // Named, not a temporary: GCC 12 mishandles temporaries with destructors across a co_await.
  auto initiation = [blocking, caller, job = std::move(job)](auto handler) mutable {
    asio::post(blocking, [caller, job = std::move(job), handler = std::move(handler)]() mutable {
      R result = job();
      asio::post(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  R result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiation),
                                                                                  asio::use_awaitable);
  co_return result;
}

}  // namespace qoz::base
