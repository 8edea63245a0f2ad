#include "sdk/qoz/background.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

StopChannel::StopChannel(asio::any_io_executor executor) : channel_(std::move(executor), 0) {}

void StopChannel::close() {
  if (!closed_.exchange(true)) channel_.close();
}

asio::awaitable<void> StopChannel::wait_closed() {
  if (closed_.load()) co_return;
  boost::system::error_code ec;
  // Nothing is sent, so the receive ends only with the close (or a cancellation).
  co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : done(std::move(ex), 0) {}
  Channel done;
};

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(executor);
  asio::co_spawn(executor, std::move(task), [state = handle.state_](std::exception_ptr) {
    state->done.close();
  });
  return handle;
}

asio::awaitable<void> TaskHandle::join() {
  if (!state_) co_return;
  auto state = state_;
  boost::system::error_code ec;
  co_await state->done.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<WaitOutcome> wait_timer_or_stop(std::chrono::nanoseconds d,
                                                std::shared_ptr<StopChannel> stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop->closed()) co_return WaitOutcome::stopped;
  // Each awaitable is a named local: GCC 12 mishandles temporaries spanning a co_await.
  auto sleep = base::sleep_for(d);
  auto closed = stop->wait_closed();
  auto either = std::move(sleep) || std::move(closed);
  auto result = co_await std::move(either);
  co_return result.index() == 0 ? WaitOutcome::timer : WaitOutcome::stopped;
}

}  // namespace qoz::sdk
