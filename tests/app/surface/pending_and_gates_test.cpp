#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/surface/inode_gates.hpp"
#include "app/surface/pending_counter.hpp"

namespace qoz::app::surface {
namespace {

TEST(PendingCounter, WaitersWakeWhenTheLastCountIsReleased) {
  auto counter = PendingCounter::create();
  counter->wait_idle();  // zero: returns at once
  auto first = counter->try_add();
  auto second = counter->try_add();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(counter->count(), 2u);

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      counter->wait_idle();
      woken.fetch_add(1);
    });
  }
  first->release();
  first->release();  // a second release of the same count changes nothing
  EXPECT_EQ(counter->count(), 1u);
  EXPECT_EQ(woken.load(), 0);
  second.reset();  // destroying the count releases it
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(counter->count(), 0u);
}

TEST(PendingCounter, MovedCountReleasesOnce) {
  auto counter = PendingCounter::create();
  auto count = counter->try_add();
  PendingCount moved = std::move(*count);
  count.reset();
  EXPECT_EQ(counter->count(), 1u);
  moved = PendingCount();
  EXPECT_EQ(counter->count(), 0u);
}

TEST(InodeGates, SameInodeSharesOneGateWhileHeld) {
  InodeGates gates;
  auto a = gates.gate(7);
  auto b = gates.gate(7);
  EXPECT_EQ(a, b);
  auto held = base::Semaphore::try_acquire_owned(a);
  ASSERT_TRUE(held);
  EXPECT_FALSE(base::Semaphore::try_acquire_owned(b)) << "a second holder must wait";
  EXPECT_NE(gates.gate(8), a);
}

TEST(InodeGates, SweepRunsEveryPeriodAboveTheThreshold) {
  InodeGates gates;
  for (std::uint64_t ino = 1; ino <= kGateSweepThreshold; ++ino) gates.gate(ino);  // released at once
  EXPECT_EQ(gates.entry_count(), kGateSweepThreshold) << "1024 calls: nothing swept";
  auto last = gates.gate(kGateSweepThreshold + 1);  // call 1025: 1025 entries, 1024 dead
  EXPECT_EQ(gates.entry_count(), 1u);
  EXPECT_EQ(gates.gate(kGateSweepThreshold + 1), last);
}

}  // namespace
}  // namespace qoz::app::surface
