#include "core/scheduler/fs_scheduler.hpp"

#include <limits>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/processors.hpp"
#include "base/task.hpp"
#include "core/config/fuse_config.hpp"
#include "core/scheduler/sync_drive.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

std::atomic<std::uint64_t> g_next_scheduler_id{1};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::uint64_t clamp_permits(std::uint64_t n) { return std::min(std::max<std::uint64_t>(n, 1), kMaxPermits); }

// A request counted as waiting in its queue until end() or its destruction (also when the wait
// unwinds through an exception).
class WaitingCount {
 public:
  explicit WaitingCount(RequestQueue& queue) : queue_(&queue) { queue_->waiting.fetch_add(1); }
  WaitingCount(const WaitingCount&) = delete;
  WaitingCount& operator=(const WaitingCount&) = delete;
  ~WaitingCount() { end(); }
  void end() noexcept {
    if (RequestQueue* queue = std::exchange(queue_, nullptr)) queue->waiting.fetch_sub(1);
  }

 private:
  RequestQueue* queue_;
};

}  // namespace

SchedulerSettings scheduler_settings(const FuseConfig& config) {
  SchedulerSettings s;
  s.max_meta_threads = config.max_meta_threads;
  s.max_io_threads = config.max_io_threads;
  s.meta_queue_capacity = config.meta_queue_capacity;
  s.io_queue_capacity = config.io_queue_capacity;
  return s;
}

RequestQueue::RequestQueue(std::uint64_t concurrency_n, std::uint64_t capacity_n)
    : concurrency_sem(std::make_shared<base::Semaphore>(clamp_permits(concurrency_n))),
      capacity_sem(std::make_shared<base::Semaphore>(clamp_permits(capacity_n))),
      admission_sem(std::make_shared<base::Semaphore>(
          clamp_permits(std::min(concurrency_n, kMaxPermits) + std::min(capacity_n, kMaxPermits)))),
      concurrency(concurrency_n),
      capacity(capacity_n) {}

RequestScope& RequestScope::operator=(RequestScope&& other) noexcept {
  if (this != &other) {
    end();
    scheduler_ = std::move(other.scheduler_);
  }
  return *this;
}

void RequestScope::end() noexcept {
  if (auto scheduler = std::move(scheduler_)) scheduler->exit_request_scope();
}

std::shared_ptr<FsScheduler> FsScheduler::create(const SchedulerSettings& settings) {
  std::uint64_t parallelism = settings.parallelism;
  if (parallelism == 0) parallelism = base::available_processors();
  const std::uint64_t meta_concurrency =
      settings.max_meta_threads && *settings.max_meta_threads != 0 ? *settings.max_meta_threads
                                                                   : parallelism;
  const std::uint64_t meta_capacity = settings.meta_queue_capacity
                                          ? *settings.meta_queue_capacity
                                          : std::min<std::uint64_t>(saturating_mul(8, meta_concurrency), 128);
  std::uint64_t io_concurrency =
      settings.max_io_threads && *settings.max_io_threads != 0 ? *settings.max_io_threads : parallelism;
  io_concurrency = std::max<std::uint64_t>(io_concurrency, 1);
  const std::uint64_t io_capacity = settings.io_queue_capacity
                                        ? *settings.io_queue_capacity
                                        : std::min<std::uint64_t>(saturating_mul(8, io_concurrency), 128);
  const std::uint64_t id = g_next_scheduler_id.fetch_add(1);
  return std::shared_ptr<FsScheduler>(
      new FsScheduler(id, meta_concurrency, meta_capacity, io_concurrency, io_capacity));
}

FsScheduler::FsScheduler(std::uint64_t id, std::uint64_t meta_concurrency,
                         std::uint64_t meta_capacity, std::uint64_t io_concurrency,
                         std::uint64_t io_capacity)
    : meta_(meta_concurrency, meta_capacity), io_(io_concurrency, io_capacity), id_(id) {}

std::uint64_t FsScheduler::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool FsScheduler::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void FsScheduler::attach_metrics_context(bool enabled) {
  std::call_once(metrics_once_, [&] { metrics_enabled_.store(enabled); });
  QLOG(debug, kFsSchedulerLog, "filesystem scheduler uses the NC runtime",
       base::log::kv("meta_concurrency", meta_.concurrency),
       base::log::kv("io_concurrency", io_.concurrency),
       base::log::kv("meta_queue_capacity", meta_.capacity),
       base::log::kv("io_queue_capacity", io_.capacity));
}

void FsScheduler::record_queue_wait(bool, std::string_view, std::chrono::steady_clock::time_point) {}
void FsScheduler::report_queue_gauges() {}

std::expected<RequestScope, FsError> FsScheduler::enter_request_scope() {
  std::lock_guard lock(mutex_);
  if (stopped_) return std::unexpected(FsError::errno_value(err::eintr));
  ++in_flight_;
  return RequestScope(shared_from_this());
}

void FsScheduler::exit_request_scope() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
    if (in_flight_ == 0) drained_.notify_all();
  }
  report_queue_gauges();
}

void FsScheduler::stop_scheduler() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  meta_.admission_sem->close();
  meta_.capacity_sem->close();
  io_.admission_sem->close();
  io_.capacity_sem->close();
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return in_flight_ == 0; });
}

// --- Permits ---------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<base::SemaphorePermit, FsError>> acquire_queue_permit(
    RequestQueue& queue, std::shared_ptr<FsScheduler> scheduler) {
  if (auto permit = base::Semaphore::try_acquire_owned(queue.concurrency_sem)) {
    co_return std::move(*permit);
  }
  auto capacity = co_await base::Semaphore::acquire_owned(queue.capacity_sem);
  if (!capacity) co_return std::unexpected(FsError::errno_value(err::eintr));
  struct QueuedMarker {
    RequestQueue& queue;
    explicit QueuedMarker(RequestQueue& q) : queue(q) { queue.queued.fetch_add(1); }
    ~QueuedMarker() { queue.queued.fetch_sub(1); }
  };
  auto marker = std::make_unique<QueuedMarker>(queue);
  if (scheduler) scheduler->report_queue_gauges();
  auto permit = co_await base::Semaphore::acquire_owned(queue.concurrency_sem);
  capacity->release();
  marker.reset();
  if (!permit) co_return std::unexpected(FsError::errno_value(err::eintr));
  if (scheduler) scheduler->report_queue_gauges();
  co_return std::move(*permit);
}

std::optional<base::SemaphorePermit> acquire_permit_blocking(
    const std::shared_ptr<base::Semaphore>& semaphore) {
  auto now = base::Semaphore::try_acquire_owned(semaphore);
  if (now) return std::move(*now);
  if (now.error() == base::SemaphoreError::closed) return std::nullopt;
  auto result = drive_on_this_thread(base::Semaphore::acquire_owned(semaphore));
  if (!result || !*result) return std::nullopt;
  return std::move(**result);
}

// --- Synchronous requests --------------------------------------------------------------------

std::expected<SyncRequest, FsError> SyncRequest::begin(const std::shared_ptr<FsScheduler>& scheduler,
                                                       FsOp op) {
  SyncRequest request;
  if (is_current_scheduler(*scheduler)) return request;  // nested: inline
  auto scope = scheduler->enter_request_scope();
  if (!scope) return std::unexpected(scope.error());
  const bool io = queue_for_op(op);
  RequestQueue& queue = scheduler->queue(io);
  const auto since = base::steady_now();
  WaitingCount waiting(queue);
  scheduler->report_queue_gauges();
  auto permit = acquire_permit_blocking(queue.concurrency_sem);
  waiting.end();
  if (!permit) return std::unexpected(FsError::errno_value(err::eintr));
  scheduler->report_queue_gauges();
  scheduler->record_queue_wait(io, "sync", since);
  request.scope_ = std::move(*scope);
  request.context_ = new_request_context(scheduler->id(), io, std::move(*permit));
  request.previous_ = install_sync_context(request.context_);
  return request;
}

std::optional<SyncRequest> SyncRequest::try_begin(const std::shared_ptr<FsScheduler>& scheduler, FsOp op) {
  SyncRequest request;
  if (is_current_scheduler(*scheduler)) return request;  // nested: inline
  auto scope = scheduler->enter_request_scope();
  if (!scope) return std::nullopt;
  const bool io = queue_for_op(op);
  auto permit = base::Semaphore::try_acquire_owned(scheduler->queue(io).concurrency_sem);
  if (!permit) return std::nullopt;
  scheduler->report_queue_gauges();
  request.scope_ = std::move(*scope);
  request.context_ = new_request_context(scheduler->id(), io, std::move(*permit));
  request.previous_ = install_sync_context(request.context_);
  return request;
}

SyncRequest::~SyncRequest() {
  if (!context_) return;
  restore_sync_context(std::move(previous_));
  release_request_context(context_);
  context_.reset();
  scope_.end();
}

// --- Asynchronous requests -------------------------------------------------------------------

namespace {

// A spawned request that could not start at once: its place in the queue of concurrency permits
// (taken at admission), the capacity permit it holds meanwhile and its share of the queued count.
struct PendingPermit {
  base::PendingAcquire acquisition;
  base::SemaphorePermit capacity;
  RequestQueue* queue = nullptr;
  PendingPermit(base::PendingAcquire acq, base::SemaphorePermit cap, RequestQueue& q)
      : acquisition(std::move(acq)), capacity(std::move(cap)), queue(&q) {
    queue->queued.fetch_add(1);
  }
  PendingPermit(PendingPermit&& other) noexcept
      : acquisition(std::move(other.acquisition)),
        capacity(std::move(other.capacity)),
        queue(std::exchange(other.queue, nullptr)) {}
  ~PendingPermit() {
    if (queue) queue->queued.fetch_sub(1);
  }
};

boost::asio::awaitable<void> run_request_task(std::shared_ptr<FsScheduler> scheduler,
                                              RequestScope scope, base::SemaphorePermit admission,
                                              std::optional<base::SemaphorePermit> ready,
                                              std::optional<PendingPermit> pending, bool io,
                                              std::string_view label, RequestBody body,
                                              base::SteadyTime since) {
  // Released in this order at the end: the context (its permit), the admission permit, the scope.
  RequestScope own_scope = std::move(scope);
  base::SemaphorePermit own_admission = std::move(admission);
  base::SemaphorePermit permit;
  if (ready) {
    permit = std::move(*ready);
  } else {
    auto granted = co_await base::PendingAcquire::wait(std::move(pending->acquisition));
    pending.reset();
    if (!granted) co_return;
    permit = std::move(*granted);
  }
  scheduler->record_queue_wait(io, label, since);
  scheduler->report_queue_gauges();
  auto context = new_request_context(scheduler->id(), io, std::move(permit));
  struct ReleaseContext {
    RequestContextPtr& context;
    ~ReleaseContext() { release_request_context(context); }
  } release{context};
  try {
    co_await body(context);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the runtime is shutting down
    QLOG(error, kFsSchedulerLog, "filesystem request panicked; owned reply and leases were released",
         base::log::kv("op", label));
  } catch (...) {
    QLOG(error, kFsSchedulerLog, "filesystem request panicked; owned reply and leases were released",
         base::log::kv("op", label));
  }
}

}  // namespace

std::expected<void, SpawnRejection> spawn_request(const std::shared_ptr<FsScheduler>& scheduler,
                                                  const boost::asio::any_io_executor& runtime,
                                                  bool io, std::string_view label,
                                                  RequestBody body, std::optional<std::size_t> pin) {
  const auto since = base::steady_now();
  auto scope = scheduler->enter_request_scope();
  if (!scope) return std::unexpected(SpawnRejection{label, kSchedulerStopped, std::move(body)});
  RequestQueue& queue = scheduler->queue(io);
  WaitingCount waiting(queue);
  scheduler->report_queue_gauges();
  auto admission = acquire_permit_blocking(queue.admission_sem);
  if (!admission) return std::unexpected(SpawnRejection{label, kSchedulerStopped, std::move(body)});
  std::optional<base::SemaphorePermit> ready;
  std::optional<PendingPermit> pending;
  if (auto now = base::Semaphore::try_acquire_owned(queue.concurrency_sem)) {
    ready = std::move(*now);
  } else {
    auto capacity = acquire_permit_blocking(queue.capacity_sem);
    if (!capacity) return std::unexpected(SpawnRejection{label, kSchedulerStopped, std::move(body)});
    // The request takes its place among the permit's waiters here, on the admitting thread, so a
    // request admitted later (spawned or synchronous) cannot overtake it while its task has not
    // started; the task continues this acquisition.
    auto acquisition = base::Semaphore::start_acquire_owned(queue.concurrency_sem);
    if (!acquisition) return std::unexpected(SpawnRejection{label, kSchedulerStopped, std::move(body)});
    if (auto granted = acquisition->try_take()) {
      ready = std::move(*granted);  // freed meanwhile: the capacity permit goes back at once
      capacity->release();
    } else {
      pending.emplace(std::move(*acquisition), std::move(*capacity), queue);
    }
  }
  waiting.end();
  scheduler->report_queue_gauges();
  auto task = run_request_task(scheduler, std::move(*scope), std::move(*admission), std::move(ready),
                               std::move(pending), io, label, std::move(body), since);
  (pin ? base::spawn_pinned(runtime, *pin, std::move(task)) : base::spawn(runtime, std::move(task))).detach();
  return {};
}

}  // namespace qoz::fs
