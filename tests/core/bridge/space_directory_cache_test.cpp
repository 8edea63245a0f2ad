// The space snapshot of an instance mount: freshness by age, the one refresh at a time, the
// back-off after a failed or dropped refresh, and the generation of each stored snapshot.
#include "core/bridge/space_directory_cache.hpp"

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"

namespace qoz::fs::bridge {
namespace {

using namespace std::chrono_literals;
using State = SpaceDirectoryCache::State;

TEST(SpaceDirectoryCache, BackoffIsTheLifetimeClampedToOneToThirtySeconds) {
  const std::pair<base::Duration, base::Duration> cases[] = {
      {600s, 30s}, {500ms, 1s}, {30s, 30s}, {10s, 10s}, {1s, 1s}};
  for (auto [ttl, backoff] : cases) EXPECT_EQ(SpaceDirectoryCache(ttl).backoff(), backoff);
}

TEST(SpaceDirectoryCache, FreshThenStaleAndOneRefreshAtATime) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto cache = std::make_shared<SpaceDirectoryCache>(300s);
  EXPECT_EQ(cache->snapshot().first, State::miss);
  auto first = cache->store({ListedEntry{}});
  EXPECT_EQ(first->generation, 1u);
  vclock.advance(299s);
  EXPECT_EQ(cache->snapshot().first, State::hit);
  vclock.advance(1s);
  EXPECT_EQ(cache->snapshot().first, State::stale);

  ASSERT_TRUE(cache->try_begin_refresh());
  EXPECT_FALSE(cache->try_begin_refresh());  // one in flight
  {
    SpaceRefreshGuard dropped(cache);  // a refresh that ends without finishing: the failure form
  }
  EXPECT_FALSE(cache->refresh_in_flight());
  vclock.advance(29s);
  EXPECT_FALSE(cache->try_begin_refresh());  // backing off
  vclock.advance(1s);
  ASSERT_TRUE(cache->try_begin_refresh());
  SpaceRefreshGuard guard(cache);
  auto second = cache->store({});
  guard.finish(true);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_TRUE(second->entries.empty());  // an empty list replaces the old entries
  EXPECT_EQ(first->entries.size(), 1u);  // a reader's snapshot is unchanged
  EXPECT_EQ(cache->snapshot().first, State::hit);
  EXPECT_TRUE(cache->try_begin_refresh());
}

}  // namespace
}  // namespace qoz::fs::bridge
