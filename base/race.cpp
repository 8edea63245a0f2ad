#include "base/race.hpp"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qoz::base::detail {
namespace {

bool coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

}  // namespace

boost::asio::awaitable<std::size_t> race_indices(boost::asio::awaitable<void> first,
                                                 boost::asio::awaitable<void> second) {
  auto executor = co_await boost::asio::this_coro::executor;
  const bool swapped = coin_flip();
  auto a = boost::asio::co_spawn(executor, std::move(swapped ? second : first), boost::asio::deferred);
  auto b = boost::asio::co_spawn(executor, std::move(swapped ? first : second), boost::asio::deferred);
  auto [order, a_error, b_error] =
      co_await boost::asio::experimental::make_parallel_group(std::move(a), std::move(b))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  const std::size_t winner_in_group = order[0];
  if (winner_in_group == 0 && a_error) std::rethrow_exception(a_error);
  if (winner_in_group == 1 && b_error) std::rethrow_exception(b_error);
  co_return swapped ? 1 - winner_in_group : winner_in_group;
}

}  // namespace qoz::base::detail
