// Shared semaphores and owned permits: a permit keeps its semaphore alive and gives itself back
// when dropped, so it can move into another task.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/semaphore.hpp"

namespace qoz::nc {

using SharedSemaphore = std::shared_ptr<base::Semaphore>;
using OwnedPermit = base::SemaphorePermit;

inline SharedSemaphore new_shared_semaphore(std::size_t permits) {
  return std::make_shared<base::Semaphore>(permits);
}

// Waits for one permit; the closed error when the semaphore is closed.
boost::asio::awaitable<std::expected<OwnedPermit, base::SemaphoreError>> acquire_owned_permit(SharedSemaphore semaphore);

struct EitherPermit {
  std::size_t which = 0;  // 0: the first semaphore granted, 1: the second
  std::expected<OwnedPermit, base::SemaphoreError> permit;
};

// Asks both semaphores for one permit at once (polled in random order, so neither starves) and
// answers with the first grant; the other request is withdrawn and keeps no permit. Must be awaited
// inside a task.
boost::asio::awaitable<EitherPermit> acquire_either_permit(SharedSemaphore first, SharedSemaphore second);

}  // namespace qoz::nc
