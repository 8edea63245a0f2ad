// The multi-thread runtime: a pool of named worker threads running tasks, and a separate pool of
// named threads for blocking work (file I/O, DNS, anything that would stall a worker).
//
//   Runtime runtime({.worker_threads = 4, .name = "nc"});
//   auto handle = runtime.spawn(do_work());
//   auto result = runtime.block_on(handle.join());   // from a thread outside the runtime
//
// A runtime whose workers or first blocking thread cannot start (no room for a stack, a limit) is
// no runtime: the threads started are stopped and joined, and Runtime::start answers why.
//
// Shutdown is orderly: new tasks are refused, running tasks are cancelled and given a grace period
// to unwind, then every thread is joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/clock.hpp"
#include "base/task.hpp"

namespace qoz::base {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: one per processor
  std::size_t blocking_threads = 0;  // most started, as needed; 0: 16
  std::string name = "qoz-rt";       // thread names: "<name>-w<i>" and "<name>-b<i>"
  // Test seam: the start of thread number k (workers first, then blocking threads as they start)
  // is refused as the system refuses a thread it has no room for.
  std::optional<std::size_t> refuse_thread_start = std::nullopt;
};

namespace detail {
template <class R, class F>
struct BlockingState : TaskState<R> {
  explicit BlockingState(F f) : fn(std::move(f)) {}
  static void run(TaskCore& core) {
    auto& self = static_cast<BlockingState&>(core);
    if constexpr (std::is_void_v<R>) {
      (*self.fn)();
    } else {
      self.value.emplace((*self.fn)());
    }
    self.fn.reset();
  }
  std::optional<F> fn;
};
}  // namespace detail

class Runtime {
 public:
  // The runtime with its workers and one blocking thread running, or why one could not start
  // (the threads that did were joined). More blocking threads start as jobs need them.
  static std::expected<std::shared_ptr<Runtime>, std::string> start(RuntimeOptions options = {});
  // As start, for callers to whom a runtime that cannot start is fatal (tests, benchmarks, tools):
  // the failure is thrown (std::system_error, std::bad_alloc) once the started threads are joined.
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down with the default grace period if not done yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::any_io_executor blocking_executor() const;
  // Test seams: the thread counts the options resolved to.
  std::size_t worker_threads() const noexcept;
  std::size_t blocking_threads() const noexcept;

  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
    return base::spawn(executor(), std::move(body));
  }

  // Runs `f()` on the blocking pool. Aborting the handle skips the job if it has not started; a
  // started job runs to its end. An exception escaping `f` is a panic at the join. Once the
  // blocking pool has been wound down by shutdown, the job is refused (TaskError::cancelled).
  template <class F>
  JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::BlockingState<R, F>>(std::move(f));
    start_blocking(state, &detail::BlockingState<R, F>::run);
    return JoinHandle<R>(std::move(state));
  }

  // See base::block_on: runs `body` as a task and parks the calling thread until it finishes.
  template <class T>
  std::expected<T, TaskError> block_on(boost::asio::awaitable<T> body) {
    return base::block_on(executor(), std::move(body));
  }

  // Refuses new tasks, cancels the running ones, waits up to `grace` (real time) for them to
  // unwind, then stops whatever is left and joins all threads. Idempotent. Called on one of the
  // runtime's own workers it only refuses and cancels; the destructor then does the joining.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  void join_threads();
  struct Impl;
  static void join_threads_of(Impl& impl);
  void start_blocking(std::shared_ptr<detail::TaskCore> core, void (*job)(detail::TaskCore&));

  std::unique_ptr<Impl> impl_;
};

}  // namespace qoz::base
