// race_first: a race of two awaitables in which the first is looked at first. When the second
// ends before it, the decision waits for one turn of the executor (everything already queued there
// runs), and the first wins when it has ended by then. A result, grant or wake-up of the first side
// that came in the same instant as the second's is therefore taken, not handed back; the second's
// result is then dropped (a permit or lock it holds goes back). Otherwise it is race (race.hpp):
// the loser is cancelled and awaited until it has unwound. Use it where a value that is ready must
// beat a deadline or a fallback, and never with a second side whose result must not be lost.
//
//   auto which = co_await race_first(stream->async_close(), sleep_until(deadline));
//   if (which.index() == 1) ...  // the deadline passed first
#pragma once

#include "base/race.hpp"

namespace qoz::base {

namespace detail {
// As race_indices of two, the first side preferred (see race_first).
boost::asio::awaitable<std::size_t> race_indices_first(boost::asio::awaitable<void> first,
                                                       boost::asio::awaitable<void> second);
}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race_first(boost::asio::awaitable<A> first,
                                                                             boost::asio::awaitable<B> second) {
  std::optional<RaceValue<A>> first_result;
  std::optional<RaceValue<B>> second_result;
  const std::size_t winner = co_await detail::race_indices_first(
      detail::store_result(std::move(first), first_result),
      detail::store_result(std::move(second), second_result));
  using Result = std::variant<RaceValue<A>, RaceValue<B>>;
  if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*first_result));
  co_return Result(std::in_place_index<1>, std::move(*second_result));
}

}  // namespace qoz::base
