// The worker threads of a Runtime, each running an io_context of its own, and where new work goes.
//
// Why one context per worker: when several threads share one io_context, Asio wakes an idle
// thread whenever a thread takes a handler while more are queued, and that thread goes on to wait
// for the next socket event. A transfer's socket events, its protocol work and the task consuming
// its bytes then move from thread to thread, one futex wake and one cold cache per event. With a
// context per worker, whatever is created on a worker's context (a task's strand, a socket, a
// timer, an HTTP engine) stays on that worker's thread, and a post from that thread to its own
// context never wakes another thread.
//
// Placement: a new task goes to the worker with the fewest live tasks (the turn breaks ties, and
// the spawning worker's own is skipped when there is another), so independent tasks run in
// parallel and a task that keeps its thread busy (a writer copying, a decoder) does not get the
// next task beside it while other workers idle. Code that wants its I/O next to
// the caller (the HTTP client keeps one engine per worker) asks for the calling worker's index.
//
// A WorkerSet is created by its Runtime and shared with each worker context (as a service), so
// worker_set_of() finds it from any executor or strand of those contexts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace qoz::base {

class WorkerSet : public std::enable_shared_from_this<WorkerSet> {
 public:
  // `contexts` outlive the set's use: the Runtime destroys them after its threads are joined.
  explicit WorkerSet(std::vector<boost::asio::io_context*> contexts);
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  std::size_t size() const noexcept { return contexts_.size(); }
  boost::asio::any_io_executor executor_at(std::size_t index) const;
  // The calling thread's index if it is one of this set's workers.
  std::optional<std::size_t> current_index() const noexcept;
  // Where a new task goes (see above); the task counts on that worker until task_finished.
  std::size_t place() noexcept;
  // The calling worker itself when it is one of this set's (a task that should share its
  // spawner's thread), else place(); counted the same way.
  std::size_t place_here() noexcept;
  // Worker `key` modulo the worker count, whoever calls; counted the same way.
  std::size_t place_at(std::size_t key) noexcept;
  void task_finished(std::size_t index) noexcept;
  // The calling worker's own executor, or the next in turn from a foreign thread.
  boost::asio::any_io_executor local_or_next();

  // Marks the calling thread as worker `index` of this set (called by the Runtime's threads).
  void enter_worker(std::size_t index) const noexcept;

 private:
  std::size_t next_index(std::atomic<std::size_t>& counter) noexcept;

  std::vector<boost::asio::io_context*> contexts_;
  std::unique_ptr<std::atomic<std::int64_t>[]> live_tasks_;
  // Separate turns for tasks and for executors handed out, so that neither skews the other.
  std::atomic<std::size_t> next_task_{0};
  std::atomic<std::size_t> next_home_{0};
};

// The set whose worker context `executor` (or the executor beneath a strand) belongs to, with
// that worker's index; null when it is not a Runtime worker's context.
struct WorkerOf {
  std::shared_ptr<WorkerSet> set;
  std::size_t index = 0;
};
WorkerOf worker_set_of(const boost::asio::any_io_executor& executor);

namespace detail {
// Registers `set` with every one of its contexts (so that worker_set_of finds it).
void attach_worker_set(const std::shared_ptr<WorkerSet>& set,
                       const std::vector<boost::asio::io_context*>& contexts);
// The executor beneath a strand, or `executor` itself.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);
}  // namespace detail

}  // namespace qoz::base
