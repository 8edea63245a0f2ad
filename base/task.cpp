#include "base/task.hpp"

#include "base/log.hpp"
#include "base/worker_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qoz::base {

std::string_view to_string(TaskError error) noexcept {
  switch (error) {
    case TaskError::cancelled:
      return "task cancelled";
    case TaskError::panicked:
      return "task panicked";
    case TaskError::no_task:
      return "no task";
    case TaskError::runtime_worker:
      return "block_on called on a runtime worker thread";
  }
  return "unknown task error";
}

namespace detail {

// Every live task of one execution context, so that shutting the runtime down can cancel them.
class TaskRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  inline static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  ~TaskRegistry() override { detach_all(); }

  bool add(TaskCore& core) {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    core.registry = this;
    core.registry_prev = nullptr;
    core.registry_next = head_;
    if (head_ != nullptr) head_->registry_prev = &core;
    head_ = &core;
    return true;
  }

  void remove(TaskCore& core) noexcept {
    std::lock_guard lock(mutex_);
    unlink(core);
  }

  void cancel_all() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    for (TaskCore* core = head_; core != nullptr; core = core->registry_next) {
      // A task whose last owner is letting go right now is finishing anyway.
      if (auto alive = core->weak_from_this().lock()) alive->abort();
    }
  }

 private:
  void shutdown() override { detach_all(); }

  void detach_all() noexcept {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    while (head_ != nullptr) unlink(*head_);
  }

  void unlink(TaskCore& core) noexcept {
    if (core.registry != this) return;
    if (core.registry_prev != nullptr) {
      core.registry_prev->registry_next = core.registry_next;
    } else {
      head_ = core.registry_next;
    }
    if (core.registry_next != nullptr) core.registry_next->registry_prev = core.registry_prev;
    core.registry = nullptr;
    core.registry_prev = core.registry_next = nullptr;
  }

  std::mutex mutex_;
  TaskCore* head_ = nullptr;
  bool accepting_ = true;
};

void install_task_registry(boost::asio::execution_context& context) {
  boost::asio::use_service<TaskRegistry>(context);
}

void cancel_tasks(boost::asio::execution_context& context) {
  if (boost::asio::has_service<TaskRegistry>(context)) {
    boost::asio::use_service<TaskRegistry>(context).cancel_all();
  }
}

namespace {

// The completion of a task's coroutine; finishes the task as cancelled if the executor discards
// the coroutine without completing it.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (core_) core_->finish(TaskError::cancelled);
  }
  void operator()(std::exception_ptr error) { std::exchange(core_, nullptr)->finish(std::move(error)); }

 private:
  std::shared_ptr<TaskCore> core_;
};

// Starts a task's coroutine from a handler of its own strand, so that spawn never runs the new
// task on the spawning thread (where the caller may hold locks, or spawn again, nesting ever
// deeper). Discarded unrun, it finishes the task as cancelled.
class TaskLaunch {
 public:
  TaskLaunch(std::shared_ptr<TaskCore> core, boost::asio::cancellation_slot slot,
             boost::asio::any_io_executor strand, boost::asio::awaitable<void> body)
      : completion_(std::move(core)), slot_(slot), strand_(std::move(strand)), body_(std::move(body)) {}
  TaskLaunch(TaskLaunch&&) noexcept = default;
  TaskLaunch& operator=(TaskLaunch&&) = delete;
  void operator()() {
    boost::asio::co_spawn(strand_, std::move(body_),
                          boost::asio::bind_cancellation_slot(slot_, std::move(completion_)));
  }

 private:
  TaskCompletion completion_;
  boost::asio::cancellation_slot slot_;
  boost::asio::any_io_executor strand_;
  boost::asio::awaitable<void> body_;
};

class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<TaskCore> core, void (*job)(TaskCore&)) : core_(std::move(core)), job_(job) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (core_) core_->finish(TaskError::cancelled);
  }
  void operator()();

 private:
  std::shared_ptr<TaskCore> core_;
  void (*job_)(TaskCore&);
};

}  // namespace

void BlockingJob::operator()() {
  auto core = std::exchange(core_, nullptr);
  if (core->abort_requested_for_blocking()) {
    core->finish(TaskError::cancelled);
    return;
  }
  try {
    job_(*core);
    core->finish(std::exception_ptr());
  } catch (...) {
    core->finish(std::current_exception());
  }
}

TaskCore::~TaskCore() {
  if (registry != nullptr) registry->remove(*this);
  std::lock_guard lock(mutex_);
  abort_all(joiners_);
}

void TaskCore::abort() {
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    abort_requested_.store(true, std::memory_order_release);
    // No strand: a blocking job (skipped if it has not started), or a task whose start has not
    // finished yet (start sees the request and delivers it).
    if (!strand_) return;
    // A copy taken under the lock: completion clears strand_ on the task's strand meanwhile.
    strand = strand_;
  }
  emit_abort(shared_from_this(), strand);
}

void TaskCore::emit_abort(std::shared_ptr<TaskCore> core, const boost::asio::any_io_executor& strand) {
  boost::asio::post(strand, [core = std::move(core)] {
    bool finished;
    {
      std::lock_guard lock(core->mutex_);
      finished = core->finished_;
    }
    if (!finished) core->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskCore::abort_requested_for_blocking() const noexcept {
  return abort_requested_.load(std::memory_order_acquire);
}

bool TaskCore::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::string TaskCore::panic_message() const {
  std::lock_guard lock(mutex_);
  return panic_message_;
}

boost::asio::awaitable<std::optional<TaskError>> TaskCore::wait_finished() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) co_return error_;
  }
  WaitNode node;
  co_await wait(*this, node);
  std::lock_guard lock(mutex_);
  co_return error_;
}

std::optional<TaskError> TaskCore::wait_finished_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return finished_; });
  return error_;
}

void TaskCore::finish(std::exception_ptr error) noexcept {
  if (!error) {
    complete(std::nullopt, std::string());
    return;
  }
  TaskError kind = TaskError::panicked;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == boost::asio::error::operation_aborted) {
      kind = TaskError::cancelled;
    } else {
      message = failure.what();
    }
  } catch (const std::exception& failure) {
    message = failure.what();
  } catch (...) {
    message = "unknown exception";
  }
  if (kind == TaskError::panicked) {
    // Detached tasks have nobody to join them: the log is where their failure shows.
    QLOG(error, "qoz::base::task", "task panicked", log::kv("error", message));
  }
  complete(kind, std::move(message));
}

void TaskCore::finish(TaskError error) noexcept { complete(error, std::string()); }

void TaskCore::complete(std::optional<TaskError> error, std::string panic_message) noexcept {
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = error;
    panic_message_ = std::move(panic_message);
    strand = std::move(strand_);
    while (WaitNode* joiner = joiners_.pop_front()) grant(*joiner, WaitResult::granted, false);
  }
  // Nothing bound to the executor may outlive the task: the handle can outlive the runtime.
  // (Completion runs on the task's strand, as does abort's emit, so the two cannot overlap.)
  signal_.slot().clear();
  strand = boost::asio::any_io_executor();
  if (placement_.set) std::exchange(placement_.set, nullptr)->task_finished(placement_.index);
  if (registry != nullptr) registry->remove(*this);
  finished_cv_.notify_all();
}

std::optional<WaitResult> TaskCore::admit(WaitNode& node) {
  if (finished_) return WaitResult::granted;
  joiners_.push_back(node);
  return std::nullopt;
}

void TaskCore::withdraw(WaitNode& node) noexcept { joiners_.remove(node); }

void TaskCore::start(std::shared_ptr<TaskCore> core, const boost::asio::any_io_executor& executor,
                     boost::asio::awaitable<void> body, TaskWhere where,
                     const boost::asio::any_io_executor* owner) {
  // On a Runtime, the task goes to the least busy worker (or the caller's own); elsewhere, to
  // the given executor.
  boost::asio::any_io_executor inner = base_executor(executor);
  if (auto worker = worker_set_of(inner); worker.set) {
    std::size_t index = 0;
    switch (where.kind) {
      case TaskWhere::Kind::least_busy: index = worker.set->place(); break;
      case TaskWhere::Kind::here: index = worker.set->place_here(); break;
      case TaskWhere::Kind::pinned: index = worker.set->place_at(where.key); break;
    }
    inner = worker.set->executor_at(index);
    core->placement_ = Placement{std::move(worker.set), index};
  }
  auto& context = owner != nullptr ? boost::asio::query(base_executor(*owner), boost::asio::execution::context)
                                   : boost::asio::query(inner, boost::asio::execution::context);
  // Counted as work from before the registry accepts the task until its launch is queued: a
  // runtime shutting down meanwhile cannot let its workers go with this task still unscheduled.
  const boost::asio::any_io_executor pending_work =
      boost::asio::prefer(inner, boost::asio::execution::outstanding_work.tracked);
  if (!boost::asio::use_service<TaskRegistry>(context).add(*core)) {
    core->finish(TaskError::cancelled);
    return;
  }
  boost::asio::any_io_executor strand = boost::asio::make_strand(inner);
  boost::asio::post(strand, TaskLaunch(core, core->signal_.slot(), strand, std::move(body)));
  // Only now may abort() post to the strand: behind the launch, its cancellation always finds the
  // coroutine's handler installed. An abort that came earlier (e.g. a runtime shutting down
  // between the registration and now) is delivered here. A task that finished already keeps no
  // executor.
  bool abort_now;
  {
    std::lock_guard lock(core->mutex_);
    if (core->finished_) return;
    core->strand_ = strand;
    abort_now = core->abort_requested_.load(std::memory_order_acquire);
  }
  if (abort_now) emit_abort(std::move(core), strand);
}

void TaskCore::start_blocking(std::shared_ptr<TaskCore> core, const boost::asio::any_io_executor& pool,
                              void (*job)(TaskCore&)) {
  boost::asio::post(pool, BlockingJob(std::move(core), job));
}

}  // namespace detail

boost::asio::awaitable<void> yield_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace qoz::base
