// Runs two (or three) awaitables at once and returns the result of the first to finish; the others
// are cancelled and awaited until they have unwound, so they leave nothing running. All run on the
// calling coroutine's executor: call it inside a task (see spawn), whose strand keeps the sides
// and their cancellation from overlapping. The sides are started in cyclic order from a uniformly
// drawn one, so none is favoured when several could finish at once. If the first to finish
// threw, `race` rethrows that exception. A void awaitable yields std::monostate.
//
// A race always hands the racer back through its executor's queue (never inline from a side), so
// a racing task gives the worker's other ready work its turn at every race.
//
// If several finish in the same instant, the losers' results are dropped. The toolkit's waits narrow
// that window: a lock, permit, wake-up or channel item granted to a waiter whose cancellation
// arrives before it resumes is handed back. A loser that had already resumed with a channel item
// loses it, so do not race a receive whose items must never be dropped.
//
// The loser is cancelled with an abandon request (abandon.hpp): if it sits in one of the toolkit's
// waits, it is dropped without an exception (its RAII guards run, its catch blocks do not);
// anywhere else it fails with operation_aborted as usual. Cancelling the racing coroutine cancels
// both sides the same way it was cancelled; `race` returns only after both have finished.
//
//   auto which = co_await race(channel.recv(), stop.notified());
//   if (which.index() == 1) co_return;  // stopped
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/abandon.hpp"

namespace qoz::base {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

inline constexpr std::size_t kMaxSides = 3;

// Index of the first side to finish, after the others were cancelled and finished.
boost::asio::awaitable<std::size_t> race_indices(boost::asio::awaitable<void> first,
                                                 boost::asio::awaitable<void> second);
boost::asio::awaitable<std::size_t> race_indices(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second,
                                                 boost::asio::awaitable<void> third);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> body,
                                          std::optional<RaceValue<T>>& out) {
  // Lets race's abandon request reach the waits of this side.
  co_await boost::asio::this_coro::reset_cancellation_state(AbandonFilter(), AbandonFilter());
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    out.emplace();
  } else {
    out.emplace(co_await std::move(body));
  }
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(boost::asio::awaitable<A> first,
                                                                       boost::asio::awaitable<B> second) {
  std::optional<RaceValue<A>> first_result;
  std::optional<RaceValue<B>> second_result;
  const std::size_t winner = co_await detail::race_indices(
      detail::store_result(std::move(first), first_result),
      detail::store_result(std::move(second), second_result));
  using Result = std::variant<RaceValue<A>, RaceValue<B>>;
  if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*first_result));
  co_return Result(std::in_place_index<1>, std::move(*second_result));
}

template <class A, class B, class C>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>, RaceValue<C>>> race(boost::asio::awaitable<A> first,
                                                                                     boost::asio::awaitable<B> second,
                                                                                     boost::asio::awaitable<C> third) {
  std::optional<RaceValue<A>> first_result;
  std::optional<RaceValue<B>> second_result;
  std::optional<RaceValue<C>> third_result;
  const std::size_t winner = co_await detail::race_indices(detail::store_result(std::move(first), first_result),
                                                           detail::store_result(std::move(second), second_result),
                                                           detail::store_result(std::move(third), third_result));
  using Result = std::variant<RaceValue<A>, RaceValue<B>, RaceValue<C>>;
  if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*first_result));
  if (winner == 1) co_return Result(std::in_place_index<1>, std::move(*second_result));
  co_return Result(std::in_place_index<2>, std::move(*third_result));
}

}  // namespace qoz::base
