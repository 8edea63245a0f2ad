#include <gtest/gtest.h>

#include <limits>

#include "base/token_bucket.hpp"
#include "base/virtual_clock.hpp"

namespace qoz::base {
namespace {

using namespace std::chrono_literals;

class TokenBucketTest : public ::testing::Test {
 protected:
  VirtualClock clock_;
  ScopedClock use_{clock_};
};

TEST_F(TokenBucketTest, StartsEmptyAndGainsOneTokenPerCall) {
  TokenBucket bucket(1000, 1000);
  EXPECT_EQ(bucket.take(100), 99u);  // one token from the call itself, nothing taken
  EXPECT_EQ(bucket.tokens(), 1u);
  EXPECT_EQ(bucket.take(2), 0u);  // 1 kept + 1 from this call
  EXPECT_EQ(bucket.tokens(), 0u);
}

TEST_F(TokenBucketTest, RefillsByWholeMillisecondsAndCapsAtCapacity) {
  TokenBucket bucket(1000, 100'000);
  clock_.advance(1500us);  // one whole millisecond: 100 tokens, plus one
  EXPECT_EQ(bucket.take(101), 0u);
  clock_.advance(1h);
  EXPECT_EQ(bucket.take(1001), 1u);  // capped at the capacity however long the pause
  EXPECT_EQ(bucket.tokens(), 1000u);
  EXPECT_EQ(bucket.take(1000), 0u);  // no time passed: 1000 kept + 1 capped to 1000
}

TEST_F(TokenBucketTest, ArithmeticSaturates) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  TokenBucket bucket(max, max);
  clock_.advance(24h);
  const std::uint64_t per_pause = max / 1000 + 1;  // the product saturates before the division
  EXPECT_EQ(bucket.take(per_pause - 1), 0u);
  clock_.advance(24h);
  EXPECT_EQ(bucket.take(max), max - (1 + per_pause));
}

}  // namespace
}  // namespace qoz::base
