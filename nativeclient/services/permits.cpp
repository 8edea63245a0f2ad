#include "nativeclient/services/permits.hpp"

#include "base/race.hpp"

namespace qoz::nc {

boost::asio::awaitable<std::expected<OwnedPermit, base::SemaphoreError>> acquire_owned_permit(SharedSemaphore semaphore) {
  co_return co_await base::Semaphore::acquire_owned(std::move(semaphore));
}

boost::asio::awaitable<EitherPermit> acquire_either_permit(SharedSemaphore first, SharedSemaphore second) {
  auto outcome = co_await base::race(base::Semaphore::acquire_owned(first), base::Semaphore::acquire_owned(second));
  if (outcome.index() == 0) co_return EitherPermit{0, std::move(std::get<0>(outcome))};
  co_return EitherPermit{1, std::move(std::get<1>(outcome))};
}

}  // namespace qoz::nc
