// Spawned tasks and their join handles, block_on for foreign threads, and cooperative yield.
//
// A task is a coroutine started with `spawn` on an executor. Each task runs on its own strand of
// that executor, so it never runs on two threads at once and its cancellation is delivered safely.
// The JoinHandle awaits the result, aborts the task or detaches it (dropping the handle detaches:
// the task runs on). Abort cancels the task's current wait: the coroutine unwinds from that await
// (its RAII guards run) and the join reports TaskError::cancelled. An exception escaping the task
// is reported as TaskError::panicked at the join, never as a crash.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/wait_queue.hpp"

namespace qoz::base {

class WorkerSet;

enum class TaskError : std::uint8_t {
  cancelled,       // aborted, or its runtime shut down, before it finished
  panicked,        // an exception escaped the task
  no_task,         // the handle is empty: detached, already joined, or default-constructed
  runtime_worker,  // block_on was called on a runtime worker thread, where it would deadlock
};
std::string_view to_string(TaskError error) noexcept;

namespace detail {

// The non-template part of a task: completion, joiners, abort, registration with its runtime.
// Where a task goes on a Runtime: the least busy worker, the calling worker (when the caller is
// one of that runtime's), or the worker a key names.
struct TaskWhere {
  enum class Kind : std::uint8_t { least_busy, here, pinned } kind = Kind::least_busy;
  std::size_t key = 0;
};

class TaskCore : public WaitOwner, public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore() = default;
  ~TaskCore();

  // Requests cancellation of the task's current and future waits (on the task's strand).
  void abort();
  bool finished() const;
  // What escaped the task, if it panicked.
  std::string panic_message() const;

  // Waits (coroutine) until the task finished; returns its error, if any.
  boost::asio::awaitable<std::optional<TaskError>> wait_finished();
  // Parks the calling thread until the task finished.
  std::optional<TaskError> wait_finished_blocking();

  // Completion: records the outcome and wakes joiners. `error` is the escaped exception, if any.
  void finish(std::exception_ptr error) noexcept;
  void finish(TaskError error) noexcept;
  bool abort_requested_for_blocking() const noexcept;

  // Starts `body` on a new strand of `executor`, or finishes the task as cancelled if the
  // executor's runtime no longer accepts work.
  // `owner`, when given, is the executor whose context registers the task instead of the one it
  // runs on (see spawn_owned_by).
  static void start(std::shared_ptr<TaskCore> core, const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> body, TaskWhere where = TaskWhere{},
                    const boost::asio::any_io_executor* owner = nullptr);
  // Runs `job` on `pool` (the blocking pool) unless the task is aborted before it starts.
  static void start_blocking(std::shared_ptr<TaskCore> core,
                             const boost::asio::any_io_executor& pool, void (*job)(TaskCore&));

  // Registry links (owned by the runtime's task registry).
  TaskCore* registry_prev = nullptr;
  TaskCore* registry_next = nullptr;
  class TaskRegistry* registry = nullptr;

 private:
  std::optional<WaitResult> admit(WaitNode& node) override;
  void withdraw(WaitNode& node) noexcept override;
  void complete(std::optional<TaskError> error, std::string panic_message) noexcept;
  static void emit_abort(std::shared_ptr<TaskCore> core, const boost::asio::any_io_executor& strand);

  // The Runtime worker the task was placed on, counted there until the task completes.
  struct Placement {
    std::shared_ptr<WorkerSet> set;
    std::size_t index = 0;
  };

  boost::asio::cancellation_signal signal_;
  boost::asio::any_io_executor strand_;
  Placement placement_;
  bool finished_ = false;
  std::atomic<bool> abort_requested_{false};
  std::optional<TaskError> error_;
  std::string panic_message_;
  WaitList joiners_;
  std::condition_variable_any finished_cv_;
};

template <class T>
struct TaskState : TaskCore {
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskCore {};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

// True on a thread of any Runtime's worker pool.
bool on_runtime_worker() noexcept;
void set_runtime_worker(bool value) noexcept;

// Makes tasks spawned on `context` known to it, so that cancel_tasks reaches them.
void install_task_registry(boost::asio::execution_context& context);
// Refuses new tasks on `context` (they finish as cancelled) and aborts the running ones.
void cancel_tasks(boost::asio::execution_context& context);

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  // Dropping a handle detaches the task.
  ~JoinHandle() = default;

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_finished() const { return state_ && state_->finished(); }
  void abort() {
    if (state_) state_->abort();
  }
  void detach() noexcept { state_.reset(); }
  // The task's panic text, once it finished by panicking.
  std::string panic_message() const { return state_ ? state_->panic_message() : std::string(); }

  // Waits for the task and takes its result; the handle is empty afterwards. Cancelling the
  // joining coroutine leaves the task and the handle as they were.
  boost::asio::awaitable<std::expected<T, TaskError>> join() {
    if (!state_) co_return std::unexpected(TaskError::no_task);
    auto error = co_await state_->wait_finished();
    auto state = std::move(state_);
    if (error) co_return std::unexpected(*error);
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, TaskError>{};
    } else {
      co_return std::move(*state->value);
    }
  }

  // Parks the calling (non-runtime) thread until the task finished and takes its result.
  std::expected<T, TaskError> join_blocking() {
    if (!state_) return std::unexpected(TaskError::no_task);
    auto error = state_->wait_finished_blocking();
    auto state = std::move(state_);
    if (error) return std::unexpected(*error);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*state->value);
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task on `executor` (on a strand of its own; if `executor` is itself a strand,
// on a new strand of the executor beneath it). The task never starts on the calling thread inside
// this call, even when that thread is one of the executor's.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::TaskCore::start(state, executor, detail::run_task<T>(state, std::move(body)));
  return JoinHandle<T>(std::move(state));
}

// spawn, but on the calling thread's own worker context when the caller runs on a worker of
// `executor`'s runtime (elsewhere exactly like spawn). For a short task that its spawner awaits
// at once: its start and its join then stay on one thread, with no wake of another worker. It
// still never starts inside this call.
template <class T>
JoinHandle<T> spawn_here(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::TaskCore::start(state, executor, detail::run_task<T>(state, std::move(body)),
                          {detail::TaskWhere::Kind::here, 0});
  return JoinHandle<T>(std::move(state));
}

// spawn, but on the worker of `executor`'s runtime that `key` names (key modulo the worker
// count); elsewhere exactly like spawn. Tasks spawned with one key from one thread start in the
// order they were spawned, so work that must keep its order (the requests of one open file) can
// take its place in a queue as it starts.
template <class T>
JoinHandle<T> spawn_pinned(const boost::asio::any_io_executor& executor, std::size_t key,
                           boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::TaskCore::start(state, executor, detail::run_task<T>(state, std::move(body)),
                          {detail::TaskWhere::Kind::pinned, key});
  return JoinHandle<T>(std::move(state));
}

// spawn on `executor`, but registered as a task of `owner`'s runtime: shutting that runtime down
// aborts it like the runtime's own tasks, and a runtime that takes no more tasks refuses it (it
// ends as cancelled). For work that runs on a loop of a thread outside the runtime (a foreign
// thread driving a step itself) while it belongs to the runtime. `owner` must outlive the task.
template <class T>
JoinHandle<T> spawn_owned_by(const boost::asio::any_io_executor& executor, const boost::asio::any_io_executor& owner,
                             boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::TaskCore::start(state, executor, detail::run_task<T>(state, std::move(body)), {}, &owner);
  return JoinHandle<T>(std::move(state));
}

// Runs `body` to completion on `executor` and parks the calling thread meanwhile. Refuses with
// TaskError::runtime_worker on a runtime worker thread, where parking could deadlock the runtime.
template <class T>
std::expected<T, TaskError> block_on(const boost::asio::any_io_executor& executor,
                                     boost::asio::awaitable<T> body) {
  if (detail::on_runtime_worker()) return std::unexpected(TaskError::runtime_worker);
  return spawn(executor, std::move(body)).join_blocking();
}

// Lets other work queued on the executor run before the calling coroutine continues.
boost::asio::awaitable<void> yield_now();

}  // namespace qoz::base
