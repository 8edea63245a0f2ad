#include "nativeclient/services/cancellation.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/race.hpp"

namespace qoz::nc {
namespace {

boost::asio::awaitable<void> first_from(std::vector<boost::asio::awaitable<void>>& handles, std::size_t i) {
  if (i + 1 == handles.size()) {
    co_await std::move(handles[i]);
    co_return;
  }
  co_await base::race(std::move(handles[i]), first_from(handles, i + 1));
}

// Waits until cancelled from outside (the awaiting coroutine's cancellation unwinds it).
boost::asio::awaitable<void> forever() {
  base::Notify never;
  co_await never.notified();
}

}  // namespace

std::vector<boost::asio::awaitable<void>> take_handles(const Cancellation& cancel) {
  std::vector<boost::asio::awaitable<void>> handles;
  handles.reserve(cancel.signals.size());
  for (const auto& signal : cancel.signals) {
    if (signal) handles.push_back(signal->notified());
  }
  return handles;
}

boost::asio::awaitable<void> first_of(std::vector<boost::asio::awaitable<void>> handles) {
  if (handles.empty()) {
    co_await forever();
    co_return;
  }
  co_await first_from(handles, 0);
}

}  // namespace qoz::nc
