// Permit waits raced against a stream's cancel notification (a waiter taken when the race starts):
// nullopt when the notification fired first (the request is withdrawn and keeps no permit).
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "nativeclient/services/permits.hpp"

namespace qoz::nc {

boost::asio::awaitable<std::optional<std::expected<OwnedPermit, base::SemaphoreError>>> acquire_permit_unless_cancelled(
    SharedSemaphore semaphore, base::Notify& cancel);
boost::asio::awaitable<std::optional<EitherPermit>> acquire_either_permit_unless_cancelled(SharedSemaphore first,
                                                                                           SharedSemaphore second,
                                                                                           base::Notify& cancel);

}  // namespace qoz::nc
