#include "base/abandon.hpp"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qoz::base::detail {
namespace {

// The initiation of an operation that never completes: the handler, which owns the coroutine's
// stack, is dropped at once.
struct DropHandler {
  template <class Handler>
  void operator()(Handler&& handler) const {
    [[maybe_unused]] auto dropped = std::forward<Handler>(handler);
  }
};

}  // namespace

boost::asio::awaitable<void> abandon() {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      DropHandler{}, boost::asio::use_awaitable);
}

}  // namespace qoz::base::detail
