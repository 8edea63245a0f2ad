// How a caller tells a waiting service that it gave up: a list of shared notifications (any one of
// them firing cancels) and a test that answers whether the caller is already cancelled (for a write
// stream: it has recorded an error). Waits take one wake-up handle per notification *before* they
// evaluate the test, so a notification between the test and the wait is never missed.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"

namespace qoz::nc {

struct Cancellation {
  std::vector<std::shared_ptr<base::Notify>> signals;
  std::function<bool()> is_cancelled;

  bool test() const { return is_cancelled && is_cancelled(); }
};

// Completes when the first of the handles fires (each registered when it was taken); never
// completes when there are none. Must be awaited inside a task (it races the handles).
boost::asio::awaitable<void> first_of(std::vector<boost::asio::awaitable<void>> handles);

// One handle per signal of `cancel`, each registered now.
std::vector<boost::asio::awaitable<void>> take_handles(const Cancellation& cancel);

}  // namespace qoz::nc
