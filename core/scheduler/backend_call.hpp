// Backend calls made from runtime tasks (the bridge's attribute HEAD, the quota refresh, the
// deferred conditional delete) behave like requests of the scheduler: counted in flight, refused
// once it stops, run only while they hold a metadata-queue permit, or a lease borrowed from the
// request that encloses them, and carry a request context so that what they submit runs inline.
// A call made inside a running request of the same scheduler runs at once.
//
// Task-local values are explicit here: the caller passes what its work captured (the request
// context, and the lease its enclosing listing installed, if any).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/semaphore.hpp"
#include "core/scheduler/fs_scheduler.hpp"

namespace qoz::fs {

// A lease a listing request lends to the backend calls of its entries.
struct BackendLease {
  RequestContextPtr context;
  std::shared_ptr<base::Semaphore> permits;  // the listing creates it with 1
};

struct BackendCallScope {
  ContextCapture capture;               // the work's captured request context
  std::shared_ptr<BackendLease> lease;  // the lease in scope, if any
};

struct BackendCallContext {
  RequestContextPtr context;
  std::optional<base::SemaphorePermit> lease_permit;
  RequestContextPtr owned;  // released by the call when set
};

boost::asio::awaitable<std::expected<BackendCallContext, FsError>> acquire_backend_context(
    std::shared_ptr<FsScheduler> scheduler, std::shared_ptr<BackendLease> lease);

// `make_call` receives the context the call runs under and returns the call, whose output is a
// std::expected<T, FsError>; that output passes through unchanged.
template <class MakeCall>
auto run_backend_call(std::shared_ptr<FsScheduler> scheduler, std::string_view label,
                      BackendCallScope scope, MakeCall make_call)
    -> decltype(make_call(RequestContextPtr{})) {
  if (is_current_scheduler(*scheduler, scope.capture)) {
    // Nested in one of this scheduler's requests: the call is that request's own work. A context
    // that ended since the check makes it a request of its own, below.
    if (auto current = in_scheduler_context(scope.capture)) co_return co_await make_call(std::move(current));
  }
  auto request_scope = scheduler->enter_request_scope();
  if (!request_scope) co_return std::unexpected(request_scope.error());
  const auto start = std::chrono::steady_clock::now();
  auto acquired = co_await acquire_backend_context(scheduler, std::move(scope.lease));
  if (!acquired) co_return std::unexpected(acquired.error());
  scheduler->record_queue_wait(false, label, start);
  scheduler->report_queue_gauges();
  struct Release {
    BackendCallContext& ctx;
    ~Release() {
      ctx.context.reset();
      ctx.lease_permit.reset();
      if (ctx.owned) release_request_context(ctx.owned);
    }
  } release{*acquired};
  co_return co_await make_call(acquired->context);
}

}  // namespace qoz::fs
