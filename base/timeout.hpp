// Bounds an awaitable by a duration or a deadline on the current clock (virtual in tests). When
// the time runs out first, the awaitable is cancelled and awaited until it has unwound, and the
// result is TimeoutError::elapsed.
//
//   auto reply = co_await timeout(channel.recv(), std::chrono::seconds(30));
//   if (!reply) ... // timed out
#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/race.hpp"

namespace qoz::base {

enum class TimeoutError : std::uint8_t { elapsed };
inline std::string_view to_string(TimeoutError) noexcept { return "deadline elapsed"; }

template <class T>
boost::asio::awaitable<std::expected<T, TimeoutError>> timeout_at(boost::asio::awaitable<T> body,
                                                                  SteadyTime deadline) {
  auto outcome = co_await race(std::move(body), sleep_until(deadline));
  if (outcome.index() == 1) co_return std::unexpected(TimeoutError::elapsed);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimeoutError>{};
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}

// The limit counts from this call.
template <class T>
boost::asio::awaitable<std::expected<T, TimeoutError>> timeout(boost::asio::awaitable<T> body, Duration limit) {
  return timeout_at(std::move(body), steady_now() + limit);
}

}  // namespace qoz::base
