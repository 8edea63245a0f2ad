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

// Where a read stream's fetcher gets its permit: one it already holds, else one of `semaphore`,
// else none is needed.
struct PermitSource {
  std::optional<OwnedPermit> held;
  SharedSemaphore semaphore;
};
// The fetch permit raced against a cancel: the permit (none when the source asks for none, or its
// semaphore was closed), or nullopt when the cancel came first (a pending acquisition gives up its
// place and keeps no permit). `cancelled` is a waiter the caller registered on its cancel
// notification; the Notify& form registers one when the race is set up.
boost::asio::awaitable<std::optional<std::optional<OwnedPermit>>> wait_task_or_cancel(
    std::optional<PermitSource> source, boost::asio::awaitable<void> cancelled);
boost::asio::awaitable<std::optional<std::optional<OwnedPermit>>> wait_task_or_cancel(std::optional<PermitSource> source,
                                                                                     base::Notify& cancel);

}  // namespace qoz::nc
