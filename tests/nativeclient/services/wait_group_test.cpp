#include "nativeclient/services/wait_group.hpp"

#include <gtest/gtest.h>

#include "nativeclient/services/permits.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

using boost::asio::awaitable;

awaitable<void> wait_for(std::shared_ptr<WaitGroup> group) { co_await group->wait(); }

TEST(WaitGroup, WaitersWakeAfterTheLastDone) {
  base::testing::Loop loop;
  auto group = WaitGroup::create();
  auto idle = loop.spawn(wait_for(group));
  EXPECT_TRUE(loop.finish(idle).has_value());  // count 0: at once
  for (int i = 0; i < 3; ++i) group->add();
  auto a = loop.spawn(wait_for(group));
  auto b = loop.spawn(wait_for(group));
  loop.settle();
  group->done();
  group->done();
  loop.settle();
  EXPECT_FALSE(a.is_finished());
  { WaitGroup::DoneGuard last(group); }
  loop.settle();
  EXPECT_TRUE(a.is_finished());
  EXPECT_TRUE(b.is_finished());
  auto after = loop.spawn(wait_for(group));
  EXPECT_TRUE(loop.finish(after).has_value());
}

// The error line before the abort goes to the common target and names its module in a field.
TEST(WaitGroup, DoneBelowZeroEndsTheProcess) {
  EXPECT_DEATH(
      {
        WaitGroup group;
        group.done();
      },
      "ERROR common: WaitGroup: done n exceeds current count module=\"?qoznativeclient_core::common");
}

TEST(Permits, EitherPermitTakesExactlyOne) {
  base::testing::Loop loop;
  auto first = new_shared_semaphore(1);
  auto second = new_shared_semaphore(1);
  int from_first = 0;
  for (int i = 0; i < 200; ++i) {
    auto task = loop.spawn(acquire_either_permit(first, second));
    auto got = loop.finish(task).value();
    ASSERT_TRUE(got.permit);
    EXPECT_EQ(base::testing::free_permits(first) + base::testing::free_permits(second), 1u);
    from_first += got.which == 0;
  }
  EXPECT_GT(from_first, 40);  // neither side is favoured
  EXPECT_LT(from_first, 160);
  // Only the second has a permit: it wins, and the first's request is withdrawn.
  auto held = base::Semaphore::try_acquire_owned(first);
  ASSERT_TRUE(held);
  auto task = loop.spawn(acquire_either_permit(first, second));
  auto got = loop.finish(task).value();
  EXPECT_EQ(got.which, 1u);
  held->release();
  EXPECT_EQ(base::testing::free_permits(first), 1u);
}

}  // namespace
}  // namespace qoz::nc
