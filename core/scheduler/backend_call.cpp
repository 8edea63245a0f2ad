#include "core/scheduler/backend_call.hpp"

#include "base/race_first.hpp"

namespace qoz::fs {
namespace {

BackendCallContext own_context(const FsScheduler& scheduler, base::SemaphorePermit permit) {
  auto context = new_request_context(scheduler.id(), false, std::move(permit));
  return BackendCallContext{context, std::nullopt, context};
}

}  // namespace

boost::asio::awaitable<std::expected<BackendCallContext, FsError>> acquire_backend_context(
    std::shared_ptr<FsScheduler> scheduler, std::shared_ptr<BackendLease> lease) {
  const bool lease_applies = lease && lease->context && lease->context->active() &&
                             lease->context->scheduler_id() == scheduler->id() && lease->permits;
  if (!lease_applies) {
    auto permit = co_await acquire_queue_permit(scheduler->meta_queue(), scheduler);
    if (!permit) co_return std::unexpected(permit.error());
    co_return own_context(*scheduler, std::move(*permit));
  }
  // The lease first, now and at every wake-up: when both are free at once, the call runs on the
  // lease and the metadata permit it was granted goes back.
  auto leased = base::Semaphore::try_acquire_owned(lease->permits);
  if (leased) co_return BackendCallContext{lease->context, std::move(*leased), nullptr};
  if (leased.error() == base::SemaphoreError::closed) co_return std::unexpected(FsError::errno_value(err::eintr));
  auto which = co_await base::race_first(base::Semaphore::acquire_owned(lease->permits),
                                         acquire_queue_permit(scheduler->meta_queue(), scheduler));
  if (which.index() == 0) {
    auto permit = std::move(std::get<0>(which));
    if (!permit) co_return std::unexpected(FsError::errno_value(err::eintr));
    co_return BackendCallContext{lease->context, std::move(*permit), nullptr};
  }
  auto permit = std::move(std::get<1>(which));
  if (!permit) co_return std::unexpected(permit.error());
  co_return own_context(*scheduler, std::move(*permit));
}

}  // namespace qoz::fs
