// The mark of a running scheduled request: which scheduler admitted it, the concurrency permit it
// holds and whether it still runs. A nested submit that finds an active context of its own
// scheduler runs inline instead of waiting for a second permit.
//
// Where the current context lives: synchronous requests put theirs in the calling thread's slot
// (install_sync_context / restore_sync_context, always paired around one body). Asynchronous work
// carries its captured value explicitly (ContextCapture, bound to the work by
// request_context_scope) instead of a hidden task-local: a capture holding an explicit empty value
// means "outside any request", whatever the polling thread's slot holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/semaphore.hpp"

namespace qoz::fs {

class FsScheduler;

class RequestContext {
 public:
  RequestContext(std::uint64_t scheduler_id, bool io_queue, base::SemaphorePermit permit)
      : scheduler_id_(scheduler_id), io_queue_(io_queue), permit_(std::move(permit)) {}

  std::uint64_t scheduler_id() const noexcept { return scheduler_id_; }
  bool io_queue() const noexcept { return io_queue_; }
  bool active() const noexcept { return active_.load(); }

  // Marks the context inactive and returns its permit. Idempotent.
  void release();

 private:
  const std::uint64_t scheduler_id_;
  const bool io_queue_;
  std::atomic<bool> active_{true};
  std::mutex mutex_;
  std::optional<base::SemaphorePermit> permit_;
};

using RequestContextPtr = std::shared_ptr<RequestContext>;

// What asynchronous work captured where it was created: nothing (not in a scope: consult the
// thread's slot), or a value that may be empty (explicitly outside any request).
using ContextCapture = std::optional<RequestContextPtr>;

std::shared_ptr<RequestContext> new_request_context(std::uint64_t scheduler_id, bool io_queue,
                                                    base::SemaphorePermit permit);
void release_request_context(const RequestContextPtr& context);
// The current active context: the capture's value when in a scope, else the thread's slot.
RequestContextPtr in_scheduler_context(const ContextCapture& capture = std::nullopt);
// Whether the current active context (looked up as above) was admitted by `scheduler`.
bool is_current_scheduler(const FsScheduler& scheduler, const ContextCapture& capture = std::nullopt);
// As is_current_scheduler, and the context's permit comes from the queue `io_queue` names.
bool current_scheduler_matches(const FsScheduler& scheduler, bool io_queue,
                               const ContextCapture& capture = std::nullopt);
// The capture asynchronous work created here should carry (an explicit, possibly empty value).
ContextCapture capture_request_context(const ContextCapture& capture = std::nullopt);

RequestContextPtr install_sync_context(RequestContextPtr context);
void restore_sync_context(RequestContextPtr previous);

namespace detail {

template <class T>
boost::asio::awaitable<T> run_in_request_scope([[maybe_unused]] ContextCapture captured, boost::asio::awaitable<T> work) {
  // `captured` lives in this frame until the work has completed and been dropped.
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    co_return co_await std::move(work);
  }
}

}  // namespace detail

// Work handed to the runtime on behalf of a request (spawned, or awaited somewhere else) with the
// request's context bound to it: `make_work` is called here, at once, with the capture taken here
// (`capture`'s value when given, else the thread's current request, else the explicit empty value)
// and takes it by value; the returned work consults that capture, never the slot of whichever
// thread polls it, and keeps the request's context alive until it completes. Its output passes
// through unchanged.
template <class MakeWork>
auto request_context_scope(const ContextCapture& capture, MakeWork&& make_work)
    -> decltype(std::invoke(std::forward<MakeWork>(make_work), ContextCapture{})) {
  using T = typename decltype(std::invoke(std::forward<MakeWork>(make_work), ContextCapture{}))::value_type;
  ContextCapture captured = capture_request_context(capture);
  auto work = std::invoke(std::forward<MakeWork>(make_work), captured);
  return detail::run_in_request_scope<T>(std::move(captured), std::move(work));
}

}  // namespace qoz::fs
