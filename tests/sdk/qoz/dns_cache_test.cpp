#include "sdk/qoz/dns_cache.hpp"

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "sdk/qoz/rate_limiter.hpp"

namespace qoz::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Addr = asio::ip::address;

class FakeResolver final : public HostResolver {
 public:
  asio::awaitable<std::expected<std::vector<Addr>, std::string>> lookup(std::string host) override {
    ++calls;
    last_host = host;
    if (throws) throw std::runtime_error("resolver exploded");
    co_return answer;
  }
  std::expected<std::vector<Addr>, std::string> answer;
  int calls = 0;
  bool throws = false;
  std::string last_host;
};

std::vector<Addr> addrs(int n) {
  std::vector<Addr> out;
  for (int i = 1; i <= n; ++i) out.push_back(asio::ip::make_address("10.0.0." + std::to_string(i)));
  return out;
}

class DnsCacheTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
    // Run handlers until this coroutine is done; background sleepers may keep the context busy.
    ctx.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ctx.run_one();
    return f.get();
  }

  // The context outlives the clock: a sleeper still parked when the clock goes is failed onto the
  // context's executor, which must still exist then.
  asio::io_context ctx;
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<DnsCache> cache =
      std::make_shared<DnsCache>(15, 443, resolver, ctx.get_executor());
};

TEST_F(DnsCacheTest, MissHitExpiryAndShuffle) {
  resolver->answer = addrs(8);
  auto first = run(cache->resolve("h"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 8U);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((*first)[i].address(), resolver->answer->at(i));  // the miss keeps the resolver's order
    EXPECT_EQ((*first)[i].port(), 443);
  }
  auto e = cache->entry("h");
  const auto ttl = e->expire_at - e->resolved_at;
  EXPECT_TRUE(ttl == 15min || ttl == 16min || ttl == 17min || ttl == 18min || ttl == 19min);

  // Hits: no further lookups, shuffled copies of the same set.
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 20; ++i) {
    auto hit = run(cache->resolve("h"));
    std::vector<std::string> order;
    for (auto& ep : *hit) order.push_back(ep.address().to_string());
    orders.insert(order);
  }
  EXPECT_EQ(resolver->calls, 1);
  EXPECT_GT(orders.size(), 1U);

  // Served up to and including expire_at, resolved again one nanosecond later.
  vclock.advance(e->expire_at - vclock.system_now());
  ASSERT_TRUE(run(cache->resolve("h")));
  EXPECT_EQ(resolver->calls, 1);
  vclock.advance(1ns);
  resolver->answer = std::unexpected(std::string("no servers"));
  auto failed = run(cache->resolve("h"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "resolve from h is failed, no servers");
  EXPECT_EQ(resolver->calls, 2);
  resolver->answer = std::vector<Addr>{};
  EXPECT_EQ(run(cache->resolve("h")).error(), "resolve from h is empty");
}

TEST_F(DnsCacheTest, FailedRefreshKeepsServingTheLastAddresses) {
  resolver->answer = addrs(2);
  ASSERT_TRUE(run(cache->resolve("h")));
  vclock.advance(2s);
  resolver->answer = std::vector<Addr>{};
  run(cache->refresh_pass());
  auto e = cache->entry("h");
  EXPECT_TRUE(e->refresh_failed);
  EXPECT_EQ(e->addrs.size(), 2U);
  vclock.advance(1h);  // long past expiry
  EXPECT_TRUE(run(cache->resolve("h")));
  EXPECT_EQ(resolver->calls, 2);

  resolver->answer = addrs(3);
  run(cache->refresh_pass());
  e = cache->entry("h");
  EXPECT_FALSE(e->refresh_failed);
  EXPECT_EQ(e->addrs.size(), 3U);
  EXPECT_EQ(e->resolved_at, vclock.system_now());
}

// The refresh task runs a pass every 30 seconds until the stop signal, which ends it cleanly. A
// pass reports resolver failures itself; an exception escaping one ends the task (its join reports
// it as panicked) with no warning of the task's own, and the cache goes on serving what it holds.
TEST_F(DnsCacheTest, RefreshTaskStopsOnTheSignalAndEndsOnAThrowingPass) {
  base::log::LogCapture capture("warn");
  resolver->answer = addrs(1);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<StopSignal>();
  auto settle = [&] {
    ctx.restart();
    ctx.poll();
  };
  auto stopped = new_dns_cache(15, true, 80, ctx.get_executor(), closed, stop, resolver);
  ASSERT_TRUE(stopped.task);
  ASSERT_TRUE(run(stopped.cache->resolve("h")));
  settle();
  vclock.advance(31s);  // one pass re-resolves the host
  settle();
  EXPECT_EQ(resolver->calls, 2);
  stop->stop();
  EXPECT_TRUE(run(stopped.task->join()));  // ended by the stop, not cancelled or panicked

  auto failing_stop = std::make_shared<StopSignal>();
  auto failing = new_dns_cache(15, true, 80, ctx.get_executor(), closed, failing_stop, resolver);
  ASSERT_TRUE(failing.task);
  ASSERT_TRUE(run(failing.cache->resolve("h")));
  settle();
  resolver->throws = true;
  vclock.advance(31s);
  settle();
  EXPECT_EQ(resolver->calls, 4);
  EXPECT_TRUE(failing.task->is_finished());
  resolver->throws = false;
  vclock.advance(31s);  // no further pass
  settle();
  EXPECT_EQ(resolver->calls, 4);
  EXPECT_EQ(vclock.sleepers(), 0U);
  auto joined = run(failing.task->join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), base::TaskError::panicked);
  for (const auto& event : capture.events()) {
    if (event.line.find("exploded") != std::string::npos) {
      EXPECT_EQ(event.target, "qoz::base::task") << event.line;
    }
  }
  EXPECT_EQ(capture.count("exploded"), 1U);  // the task layer's report, nothing of the loop
  EXPECT_TRUE(run(failing.cache->resolve("h")));
  EXPECT_EQ(resolver->calls, 4);
}

TEST(RateLimiter, WorkedExampleAndEdges) {
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  QozRateLimiter limiter(1'000'000, 100'000);
  auto refused = limiter.acquire(65'536);
  EXPECT_FALSE(refused.granted);
  EXPECT_EQ(refused.wait, std::chrono::milliseconds(656));
  vclock.advance(656ms);
  EXPECT_TRUE(limiter.acquire(65'536).granted);  // 1 + 65'600 + 1 available, 66 left
  EXPECT_TRUE(limiter.acquire(67).granted);        // 66 + 1
  EXPECT_FALSE(limiter.acquire(2).granted);

  EXPECT_TRUE(limiter.acquire(0).granted);
  EXPECT_TRUE(limiter.acquire(-5).granted);
  EXPECT_EQ(QozRateLimiter(10, 500).capacity(), 500);
  EXPECT_TRUE(QozRateLimiter(0, 0).acquire(1'000'000).granted);
  EXPECT_TRUE(QozRateLimiter(100, 0).acquire(1'000'000).granted);  // no refill rate: open

  QozRateLimiter small(1000, 1000);
  EXPECT_TRUE(small.acquire(1).granted);
  auto short_wait = small.acquire(5);
  EXPECT_EQ(short_wait.wait, std::chrono::milliseconds(10));  // computed 5 ms, raised to 10
  vclock.advance(24h);
  EXPECT_TRUE(small.acquire(1000).granted);  // capped at capacity after a long idle time
  EXPECT_FALSE(small.acquire(1000).granted);
  vclock.advance(24h);
  EXPECT_FALSE(small.acquire(1001).granted);  // above the capacity: refused, however long the pause

  // A wait too long for the arithmetic saturates instead of wrapping round to the shortest wait.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  QozRateLimiter slow(kMax, 1);
  EXPECT_EQ(slow.acquire(kMax).wait, std::chrono::milliseconds(kMax));
}

// A bucket's virtual host under "localhost" reaches a service on this machine without DNS; a name
// that merely ends in the same letters is still asked of the system resolver.
TEST(SystemResolverTest, NamesUnderLocalhostAreLoopback) {
  asio::io_context ctx;
  auto resolver = make_system_resolver(ctx.get_executor());
  auto ask = [&](std::string host) {
    auto f = asio::co_spawn(ctx, resolver->lookup(std::move(host)), asio::use_future);
    ctx.restart();
    ctx.run();
    return f.get();
  };
  const std::set<Addr> loopback{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  for (const char* host : {"localhost", "demo.localhost", "a.b.LocalHost", "demo.localhost."}) {
    auto got = ask(host);
    ASSERT_TRUE(got.has_value()) << host;
    EXPECT_EQ(std::set<Addr>(got->begin(), got->end()), loopback) << host;
  }
  auto other = ask("notlocalhost.invalid");
  EXPECT_FALSE(other.has_value());
}

}  // namespace
}  // namespace qoz::sdk
