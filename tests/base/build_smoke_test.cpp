#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

TEST(BuildSmoke, CoroutineRunsOnIoContext) {
  asio::io_context io;
  int value = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { value = 42; co_return; }, asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
}
