#include "base/run_blocking.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qoz::base {
namespace {

// The thread a job ran on, for a coroutine driven on this thread's own loop. The loop must outlive
// the pool's threads: a pool thread that posted the result may still be waking the loop after
// run() returned here.
std::thread::id job_thread(boost::asio::io_context& loop, boost::asio::thread_pool& pool) {
  loop.restart();
  std::thread::id ran_on;
  auto body = [&]() -> boost::asio::awaitable<void> {
    ran_on = co_await run_blocking(pool.get_executor(), [] { return std::this_thread::get_id(); });
  };
  boost::asio::co_spawn(loop, body(), boost::asio::detached);
  loop.run();
  return ran_on;
}

TEST(RunBlocking, JobsRunOnThePoolUnlessTheThreadMayBlockInPlace) {
  boost::asio::io_context loop;
  boost::asio::thread_pool pool(1);
  EXPECT_NE(job_thread(loop, pool), std::this_thread::get_id());
  {
    BlockingInPlace mark;
    EXPECT_TRUE(blocking_in_place());
    EXPECT_EQ(job_thread(loop, pool), std::this_thread::get_id());
    {
      BlockingInPlace nested;
    }
    EXPECT_TRUE(blocking_in_place()) << "an inner mark leaves the outer one";
  }
  EXPECT_FALSE(blocking_in_place());
  EXPECT_NE(job_thread(loop, pool), std::this_thread::get_id());
  pool.join();
}

}  // namespace
}  // namespace qoz::base
