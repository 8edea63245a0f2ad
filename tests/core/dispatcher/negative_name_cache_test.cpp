#include "core/dispatcher/negative_name_cache.hpp"

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;

struct NegativeNameFixture : ::testing::Test {
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  NegativeNameCache cache{10s};
};

TEST_F(NegativeNameFixture, AnswersOnlyAtTheSameGenerationWithinTheTtl) {
  EXPECT_FALSE(cache.remember(5, "a", 7, 8));  // the directory changed during the query
  EXPECT_EQ(cache.hit(5, "a", 7), NegativeNameAnswer::Miss);

  ASSERT_TRUE(cache.remember(5, "a", 7, 7));
  EXPECT_EQ(cache.hit(5, "a", 7), NegativeNameAnswer::Hit);
  EXPECT_EQ(cache.hit(5, "A", 7), NegativeNameAnswer::Miss);  // names are bytes
  vclock.advance(10s - 1ns);
  EXPECT_EQ(cache.hit(5, "a", 7), NegativeNameAnswer::Hit);
  vclock.advance(1ns);
  EXPECT_EQ(cache.hit(5, "a", 7), NegativeNameAnswer::Expired);
  EXPECT_EQ(cache.hit(5, "a", 7), NegativeNameAnswer::Miss);  // dropped by the previous answer
  EXPECT_FALSE(cache.has_directory(5));

  ASSERT_TRUE(cache.remember(5, "a", 7, 7));
  EXPECT_EQ(cache.hit(5, "a", 8), NegativeNameAnswer::StaleGeneration);
  EXPECT_EQ(cache.hit(5, "a", 7), NegativeNameAnswer::Miss);

  NegativeNameCache off{0s};
  ASSERT_TRUE(off.remember(5, "a", 7, 7));
  EXPECT_EQ(off.hit(5, "a", 7), NegativeNameAnswer::Expired);
  EXPECT_FALSE(off.has_directory(5));
}

TEST_F(NegativeNameFixture, ForgetRemovesOnlyItsName) {
  ASSERT_TRUE(cache.remember(5, "a", 1, 1));
  ASSERT_TRUE(cache.remember(5, "b", 1, 1));
  ASSERT_TRUE(cache.remember(21, "a", 1, 1));  // same shard as 5
  cache.forget(5, "never");
  cache.forget(5, "a");
  EXPECT_EQ(cache.hit(5, "a", 1), NegativeNameAnswer::Miss);
  EXPECT_EQ(cache.hit(5, "b", 1), NegativeNameAnswer::Hit);
  cache.forget(5, "b");
  EXPECT_FALSE(cache.has_directory(5));
  EXPECT_EQ(cache.hit(21, "a", 1), NegativeNameAnswer::Hit);
}

}  // namespace
}  // namespace qoz::fs
