#include "nativeclient/services/permit_races.hpp"

#include "base/race.hpp"

namespace qoz::nc {
namespace {

boost::asio::awaitable<std::optional<OwnedPermit>> obtain(std::optional<PermitSource> source) {
  if (!source) co_return std::nullopt;
  if (source->held) co_return std::move(source->held);
  if (!source->semaphore) co_return std::nullopt;
  auto permit = co_await acquire_owned_permit(std::move(source->semaphore));
  if (!permit) co_return std::nullopt;  // a closed semaphore gives no permit
  co_return std::move(*permit);
}

}  // namespace

boost::asio::awaitable<std::optional<std::expected<OwnedPermit, base::SemaphoreError>>> acquire_permit_unless_cancelled(
    SharedSemaphore semaphore, base::Notify& cancel) {
  auto outcome = co_await base::race(acquire_owned_permit(std::move(semaphore)), cancel.notified());
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

boost::asio::awaitable<std::optional<EitherPermit>> acquire_either_permit_unless_cancelled(SharedSemaphore first,
                                                                                           SharedSemaphore second,
                                                                                           base::Notify& cancel) {
  // One flat race of the three: of several ready at once, each is equally likely to win.
  auto outcome = co_await base::race(acquire_owned_permit(std::move(first)), acquire_owned_permit(std::move(second)),
                                     cancel.notified());
  switch (outcome.index()) {
    case 0:
      co_return EitherPermit{0, std::move(std::get<0>(outcome))};
    case 1:
      co_return EitherPermit{1, std::move(std::get<1>(outcome))};
    default:
      co_return std::nullopt;
  }
}

boost::asio::awaitable<std::optional<std::optional<OwnedPermit>>> wait_task_or_cancel(
    std::optional<PermitSource> source, boost::asio::awaitable<void> cancelled) {
  auto outcome = co_await base::race(obtain(std::move(source)), std::move(cancelled));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

boost::asio::awaitable<std::optional<std::optional<OwnedPermit>>> wait_task_or_cancel(std::optional<PermitSource> source,
                                                                                     base::Notify& cancel) {
  co_return co_await wait_task_or_cancel(std::move(source), cancel.notified());
}

}  // namespace qoz::nc
