// The file-system scheduler: bounds how many requests of the core run at once.
//
// What it owns: two request queues (metadata and I/O), each with a concurrency semaphore (a
// request runs only while it holds one of its permits), a capacity semaphore (asynchronous
// requests that could not start at once wait holding one) and an admission semaphore
// (concurrency + capacity permits; every asynchronous request holds one from admission to its
// end); the stopped flag and the in-flight count under one small mutex; a process-unique id.
// It owns no threads: a synchronous request runs on the thread that submitted it, an
// asynchronous one as a task on the runtime.
//
// Nesting: a body that submits again to the same scheduler finds its request context and runs
// inline under the outer permit, so a request holding the last permit cannot deadlock on itself.
//
// Stop: stop_scheduler refuses new requests (EINTR, or "scheduler stopped" for spawns), closes the
// admission and capacity semaphores (their waiters fail at once) and waits until every counted
// request has ended. The concurrency semaphores stay open, so admitted requests finish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/semaphore.hpp"
#include "core/fs_error.hpp"
#include "core/scheduler/fs_op.hpp"
#include "core/scheduler/request_context.hpp"

namespace qoz::fs {

struct FuseConfig;

struct SchedulerSettings {
  std::optional<std::uint64_t> max_meta_threads;
  std::optional<std::uint64_t> max_io_threads;
  std::optional<std::uint64_t> meta_queue_capacity;
  std::optional<std::uint64_t> io_queue_capacity;
  // Logical processors; 0: ask the platform (4 when it cannot tell).
  std::uint64_t parallelism = 0;
};
SchedulerSettings scheduler_settings(const FuseConfig& config);

struct RequestQueue {
  RequestQueue(std::uint64_t concurrency, std::uint64_t capacity);

  std::shared_ptr<base::Semaphore> concurrency_sem;
  std::shared_ptr<base::Semaphore> capacity_sem;
  std::shared_ptr<base::Semaphore> admission_sem;
  std::uint64_t concurrency;
  std::uint64_t capacity;
  std::atomic<std::int64_t> queued{0};
  std::atomic<std::int64_t> waiting{0};
};

class FsScheduler;

// Proof that one request is counted in flight; ends it when destroyed.
class RequestScope {
 public:
  RequestScope() = default;
  explicit RequestScope(std::shared_ptr<FsScheduler> scheduler) : scheduler_(std::move(scheduler)) {}
  RequestScope(RequestScope&&) noexcept = default;
  RequestScope& operator=(RequestScope&& other) noexcept;
  ~RequestScope() { end(); }
  void end() noexcept;

 private:
  std::shared_ptr<FsScheduler> scheduler_;
};

class FsScheduler : public std::enable_shared_from_this<FsScheduler> {
 public:
  static std::shared_ptr<FsScheduler> create(const SchedulerSettings& settings);

  std::uint64_t id() const noexcept { return id_; }
  RequestQueue& meta_queue() noexcept { return meta_; }
  RequestQueue& io_queue() noexcept { return io_; }
  RequestQueue& queue(bool io) noexcept { return io ? io_ : meta_; }
  // Test seam: request scopes entered and not yet ended.
  std::uint64_t in_flight() const;
  // Test seam: whether stop_scheduler() was called.
  bool stopped() const;

  // Logs the queue sizes once a statistics record is attached; a second record is dropped.
  void attach_metrics_context(bool enabled);
  // Metric hooks; the metrics sink of this system records nothing.
  void record_queue_wait(bool io, std::string_view label, std::chrono::steady_clock::time_point since);
  void report_queue_gauges();

  std::expected<RequestScope, FsError> enter_request_scope();
  // Refuses new requests and blocks until every counted request has ended.
  void stop_scheduler();

 private:
  friend class RequestScope;
  FsScheduler(std::uint64_t id, std::uint64_t meta_concurrency, std::uint64_t meta_capacity,
              std::uint64_t io_concurrency, std::uint64_t io_capacity);
  void exit_request_scope() noexcept;

  RequestQueue meta_;
  RequestQueue io_;
  const std::uint64_t id_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::uint64_t in_flight_ = 0;
  std::condition_variable drained_;
  std::once_flag metrics_once_;
  std::atomic<bool> metrics_enabled_{false};
};

// Asynchronous wait for one concurrency permit (EINTR when the scheduler stops while it waits for
// capacity). Dropping it while it waits withdraws it and gives back what it holds.
boost::asio::awaitable<std::expected<base::SemaphorePermit, FsError>> acquire_queue_permit(
    RequestQueue& queue, std::shared_ptr<FsScheduler> scheduler);

// Blocks the calling thread until one permit is granted; nothing when the semaphore is closed.
std::optional<base::SemaphorePermit> acquire_permit_blocking(
    const std::shared_ptr<base::Semaphore>& semaphore);

// One synchronous request: counted, holding a permit of its queue and installed as the thread's
// context while it lives (or nothing at all for a nested request of the same scheduler).
class SyncRequest {
 public:
  static std::expected<SyncRequest, FsError> begin(const std::shared_ptr<FsScheduler>& scheduler,
                                                   FsOp op);
  // As begin, but only when the request can start at once: nothing (and nothing held) when the
  // scheduler is stopped or the queue of `op` has no free permit.
  static std::optional<SyncRequest> try_begin(const std::shared_ptr<FsScheduler>& scheduler, FsOp op);
  SyncRequest(SyncRequest&&) noexcept = default;
  SyncRequest& operator=(SyncRequest&&) = delete;
  ~SyncRequest();
  bool nested() const noexcept { return !context_; }
  // The request's context (empty for a nested request).
  const RequestContextPtr& context() const noexcept { return context_; }

 private:
  SyncRequest() = default;
  RequestScope scope_;
  RequestContextPtr context_;
  RequestContextPtr previous_;
};

// Runs `body` (returning std::expected<T, FsError>) as a synchronous request of `op`.
template <class F>
auto submit_request(const std::shared_ptr<FsScheduler>& scheduler, FsOp op, F&& body)
    -> decltype(body()) {
  auto request = SyncRequest::begin(scheduler, op);
  if (!request) return std::unexpected(request.error());
  return body();
}

inline constexpr std::string_view kSchedulerStopped = "scheduler stopped";

// The body of an asynchronous request; it receives its request context, which it passes on to
// the work it creates (nested submits find it there).
using RequestBody = std::function<boost::asio::awaitable<void>(RequestContextPtr)>;

struct SpawnRejection {
  std::string_view label;
  std::string_view message;  // "scheduler stopped"
  RequestBody body;          // handed back unstarted
};

// Admits an asynchronous request on the calling thread (blocking while admission or capacity is
// exhausted) and runs its body as a detached task on `runtime`. A request that cannot start at
// once takes its place among the waiters for a concurrency permit on the calling thread, before
// its task runs, so requests reach their permits in the order they were admitted, synchronous
// ones included. A failure escaping the body is contained there: logged at ERROR with the label,
// every permit and count given back. With `pin` the task runs on the runtime worker the pin
// names, so requests spawned with one pin from one thread also start in the order they were
// admitted.
std::expected<void, SpawnRejection> spawn_request(const std::shared_ptr<FsScheduler>& scheduler,
                                                  const boost::asio::any_io_executor& runtime,
                                                  bool io, std::string_view label,
                                                  RequestBody body,
                                                  std::optional<std::size_t> pin = std::nullopt);

}  // namespace qoz::fs
