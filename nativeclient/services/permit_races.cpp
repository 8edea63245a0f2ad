#include "nativeclient/services/permit_races.hpp"

#include "base/race.hpp"

namespace qoz::nc {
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

}  // namespace qoz::nc
