#include "base/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/thread_name.hpp"
#include "base/worker_set.hpp"

namespace qoz::base {
namespace detail {
namespace {
thread_local bool t_runtime_worker = false;
}  // namespace

bool on_runtime_worker() noexcept { return t_runtime_worker; }
void set_runtime_worker(bool value) noexcept { t_runtime_worker = value; }
}  // namespace detail

namespace {

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

constexpr std::size_t kDefaultBlockingThreads = 16;


// Runs `io` until it has no more work or is stopped. Handlers of ours do not throw; anything that
// does is dropped so that one bad handler cannot take the pool down.
void run_pool(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

// Scheduling: each worker thread runs an io_context of its own (see base/worker_set.hpp for why),
// created with a concurrency hint of one so that a post from a worker to its own context goes to
// that thread's private queue and wakes nobody. Posts from other threads still lock and wake.
// Tasks are spread over the workers when they are spawned; everything built on a worker's
// context stays on that worker's thread. The blocking pool is one shared io_context: its jobs are
// independent and any free thread may take the next.
struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : workers(options.worker_threads != 0
                    ? options.worker_threads
                    : std::max<std::size_t>(1, std::thread::hardware_concurrency())),
        blocking(options.blocking_threads != 0 ? options.blocking_threads : kDefaultBlockingThreads),
        blocking_io(static_cast<int>(blocking)),
        blocking_guard(blocking_io.get_executor()) {
    std::vector<boost::asio::io_context*> raw;
    for (std::size_t i = 0; i < workers; ++i) {
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
      raw.push_back(contexts.back().get());
      io_guards.emplace_back(contexts.back()->get_executor());
      detail::install_task_registry(*contexts.back());
    }
    set = std::make_shared<WorkerSet>(raw);
    detail::attach_worker_set(set, raw);
    threads.reserve(workers);
    blocking_threads.reserve(blocking);
    try {
      for (std::size_t i = 0; i < workers; ++i) {
        refuse_if_asked(options, i);
        threads.emplace_back([this, i, name = options.name + "-w" + std::to_string(i)] {
          (void)set_current_thread_name(name);
          detail::set_runtime_worker(true);
          set->enter_worker(i);
          run_pool(*contexts[i]);
          std::lock_guard lock(mutex);
          ++workers_done;
          workers_done_cv.notify_all();
        });
      }
      for (std::size_t i = 0; i < blocking; ++i) {
        refuse_if_asked(options, workers + i);
        blocking_threads.emplace_back([this, name = options.name + "-b" + std::to_string(i)] {
          (void)set_current_thread_name(name);
          run_pool(blocking_io);
        });
      }
    } catch (...) {
      // Joinable threads must not be destroyed: the started ones, which have nothing to run yet,
      // are stopped and joined before the failure goes on.
      io_guards.clear();
      blocking_guard.reset();
      for (auto& context : contexts) context->stop();
      blocking_io.stop();
      for (auto& thread : threads) thread.join();
      for (auto& thread : blocking_threads) thread.join();
      throw;
    }
  }

  static void refuse_if_asked(const RuntimeOptions& options, std::size_t index) {
    if (options.refuse_thread_start == index) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }

  // Whether the calling thread is one of this runtime's workers or blocking threads.
  bool on_own_thread() const {
    const auto self = std::this_thread::get_id();
    auto is_self = [&](const std::thread& t) { return t.get_id() == self; };
    return std::ranges::any_of(threads, is_self) || std::ranges::any_of(blocking_threads, is_self);
  }

  const std::size_t workers;
  const std::size_t blocking;
  // Declared before the threads, destroyed after them.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::shared_ptr<WorkerSet> set;
  boost::asio::io_context blocking_io;
  std::vector<WorkGuard> io_guards;
  std::optional<WorkGuard> blocking_guard;
  std::vector<std::thread> threads;
  std::vector<std::thread> blocking_threads;
  std::mutex mutex;
  std::condition_variable workers_done_cv;
  std::size_t workers_done = 0;
  bool shut_down = false;
  bool blocking_closed = false;  // the blocking pool takes no more jobs
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

std::expected<std::shared_ptr<Runtime>, std::string> Runtime::start(RuntimeOptions options) {
  try {
    return std::make_shared<Runtime>(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Runtime::~Runtime() {
  shutdown();
  // Dropped from one of its own threads (the last owner let go inside a task or a blocking job),
  // the runtime cannot join that thread: a reaper thread takes the pools, joins every thread once
  // this one has left its handler, and frees them.
  if (impl_->on_own_thread()) {
    try {
      std::thread([impl = std::move(impl_)]() mutable {
        join_threads_of(*impl);
        impl.reset();
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: the pools stay allocated rather than being freed under this thread.
      (void)impl_.release();
      return;
    }
  }
  join_threads();
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->set->local_or_next(); }

boost::asio::any_io_executor Runtime::blocking_executor() const {
  return impl_->blocking_io.get_executor();
}

std::size_t Runtime::worker_threads() const noexcept { return impl_->workers; }

std::size_t Runtime::blocking_threads() const noexcept { return impl_->blocking; }

void Runtime::shutdown(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.shut_down) return;
    impl.shut_down = true;
  }
  for (auto& context : impl.contexts) detail::cancel_tasks(*context);
  impl.io_guards.clear();
  // A worker or blocking thread cannot wait for itself: the waiting and joining are left to the
  // destructor.
  if (impl.on_own_thread()) return;
  {
    std::unique_lock lock(impl.mutex);
    if (!impl.workers_done_cv.wait_for(lock, grace, [&] { return impl.workers_done == impl.workers; })) {
      // Tasks that ignore cancellation are dropped with the executor; their frames are destroyed.
      for (auto& context : impl.contexts) context->stop();
    }
  }
  join_threads();
}

void Runtime::start_blocking(std::shared_ptr<detail::TaskCore> core, void (*job)(detail::TaskCore&)) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->blocking_closed) {
      detail::TaskCore::start_blocking(std::move(core), impl_->blocking_io.get_executor(), job);
      return;
    }
  }
  core->finish(TaskError::cancelled);
}

void Runtime::join_threads() { join_threads_of(*impl_); }

void Runtime::join_threads_of(Impl& impl) {
  for (auto& thread : impl.threads) {
    if (thread.joinable()) thread.join();
  }
  // Blocking jobs already queued still run; a running job cannot be interrupted. Later ones are
  // refused: with no thread left to run them, their joiners would wait forever.
  {
    std::lock_guard lock(impl.mutex);
    impl.blocking_closed = true;
  }
  impl.blocking_guard.reset();
  for (auto& thread : impl.blocking_threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace qoz::base
