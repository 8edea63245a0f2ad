#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "base/processors.hpp"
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

// The blocking pool: one shared io_context whose jobs are independent, so that any free thread
// may take the next. Its threads start as they are needed: one with the runtime, so that a job can
// always run, then another whenever a job is posted while every started thread has one (jobs
// posted and not finished outnumber the threads), up to the pool's size. A thread the system will
// not start then is no error: the job waits for a thread that is running. Once shutdown winds the
// pool down no thread is started; every one that was is joined.
//
// The jobs are counted by the pool's executor (PoolExecutor below), through which every post to
// the pool goes: Runtime::spawn_blocking and the services' jobs on blocking_executor() alike.
struct BlockingPool {
  BlockingPool(std::size_t size, std::string name, std::size_t first_index, std::optional<std::size_t> refuse)
      : size(size), name(std::move(name)), first_index(first_index), refuse(refuse), io(static_cast<int>(size)) {
    threads.reserve(size);
  }

  // Starts the next thread; throws as std::thread does when the system refuses it. Under `mutex`.
  void start_thread_locked() {
    const std::size_t i = threads.size();
    if (refuse == first_index + i) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    threads.emplace_back([this, name = name + "-b" + std::to_string(i)] {
      (void)set_current_thread_name(name);
      run_pool(io);
    });
    started.store(threads.size(), std::memory_order_release);
  }

  // A job was posted: a thread is started for it when every started one has a job of its own.
  void job_posted() {
    const std::size_t outstanding = jobs.fetch_add(1, std::memory_order_acq_rel) + 1;
    const std::size_t running = started.load(std::memory_order_acquire);
    if (outstanding <= running || running >= size) return;
    std::lock_guard lock(mutex);
    if (closed || threads.size() >= size || jobs.load(std::memory_order_acquire) <= threads.size()) return;
    try {
      start_thread_locked();
    } catch (const std::exception&) {
      // No room for another thread now: the job runs when a started thread is free.
    }
  }
  void job_done() noexcept { jobs.fetch_sub(1, std::memory_order_acq_rel); }

  bool owns_thread(std::thread::id id) {
    std::lock_guard lock(mutex);
    return std::ranges::any_of(threads, [&](const std::thread& t) { return t.get_id() == id; });
  }

  // No thread starts from now on; the ones started are left for joining.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }
  // After close(): the set of threads no longer changes.
  void join() {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  const std::size_t size;
  const std::string name;
  const std::size_t first_index;  // the pool's first thread in the refuse_thread_start numbering
  const std::optional<std::size_t> refuse;
  boost::asio::io_context io;
  std::atomic<std::size_t> jobs{0};     // posted through the executor and not finished
  std::atomic<std::size_t> started{0};  // threads.size(), readable without the mutex
  std::mutex mutex;                     // guards threads and closed
  std::vector<std::thread> threads;
  bool closed = false;
};

// The blocking pool's executor: the io_context's, counting the jobs it posts (see BlockingPool).
// A job run at once on the calling pool thread (a dispatch from inside a job) is not counted: the
// calling job's thread runs it.
template <class Inner>
class PoolExecutor {
 public:
  PoolExecutor(Inner inner, BlockingPool* pool) noexcept : inner_(std::move(inner)), pool_(pool) {}

  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  auto query(const Property& p) const noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value)
      -> typename boost::asio::query_result<const Inner&, Property>::type {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
    requires boost::asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const
      -> PoolExecutor<std::decay_t<typename boost::asio::require_result<const Inner&, Property>::type>> {
    return {boost::asio::require(inner_, p), pool_};
  }

  template <class Property>
    requires boost::asio::can_prefer<const Inner&, Property>::value
  auto prefer(const Property& p) const
      -> PoolExecutor<std::decay_t<typename boost::asio::prefer_result<const Inner&, Property>::type>> {
    return {boost::asio::prefer(inner_, p), pool_};
  }

  template <class F>
  void execute(F&& f) const {
    if (boost::asio::query(inner_, boost::asio::execution::blocking) != boost::asio::execution::blocking.never &&
        inner_.running_in_this_thread()) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    pool_->job_posted();
    inner_.execute(Counted<std::decay_t<F>>{std::forward<F>(f), pool_});
  }

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.inner_ == b.inner_;
  }

 private:
  template <class F>
  struct Counted {
    F f;
    BlockingPool* pool;
    void operator()() {
      struct Done {
        BlockingPool* pool;
        ~Done() { pool->job_done(); }
      } done{pool};
      std::move(f)();
    }
  };

  Inner inner_;
  BlockingPool* pool_;
};

// Scheduling: each worker thread runs an io_context of its own (see base/worker_set.hpp for why),
// created with a concurrency hint of one so that a post from a worker to its own context goes to
// that thread's private queue and wakes nobody. Posts from other threads still lock and wake.
// Tasks are spread over the workers when they are spawned; everything built on a worker's
// context stays on that worker's thread. The blocking pool is described above.
struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : workers(options.worker_threads != 0
                    ? options.worker_threads
                    : static_cast<std::size_t>(available_processors())),
        pool(options.blocking_threads != 0 ? options.blocking_threads : kDefaultBlockingThreads, options.name,
             workers, options.refuse_thread_start),
        blocking_guard(pool.io.get_executor()) {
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
      std::lock_guard lock(pool.mutex);
      pool.start_thread_locked();
    } catch (...) {
      // Joinable threads must not be destroyed: the started ones, which have nothing to run yet,
      // are stopped and joined before the failure goes on.
      io_guards.clear();
      blocking_guard.reset();
      for (auto& context : contexts) context->stop();
      for (auto& thread : threads) thread.join();
      throw;
    }
  }

  static void refuse_if_asked(const RuntimeOptions& options, std::size_t index) {
    if (options.refuse_thread_start == index) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
  }

  // Whether the calling thread is one of this runtime's workers or blocking threads.
  bool on_own_thread() {
    const auto self = std::this_thread::get_id();
    return std::ranges::any_of(threads, [&](const std::thread& t) { return t.get_id() == self; }) ||
           pool.owns_thread(self);
  }

  boost::asio::any_io_executor blocking_executor() {
    return PoolExecutor<boost::asio::io_context::executor_type>(pool.io.get_executor(), &pool);
  }

  const std::size_t workers;
  // Declared before the threads, destroyed after them.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::shared_ptr<WorkerSet> set;
  BlockingPool pool;
  std::vector<WorkGuard> io_guards;
  std::optional<WorkGuard> blocking_guard;
  std::vector<std::thread> threads;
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

boost::asio::any_io_executor Runtime::blocking_executor() const { return impl_->blocking_executor(); }

std::size_t Runtime::worker_threads() const noexcept { return impl_->workers; }

std::size_t Runtime::blocking_threads() const noexcept { return impl_->pool.size; }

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
      detail::TaskCore::start_blocking(std::move(core), impl_->blocking_executor(), job);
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
  impl.pool.close();
  impl.blocking_guard.reset();
  impl.pool.join();
}

}  // namespace qoz::base
