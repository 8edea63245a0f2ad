#include "base/processors.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

namespace qoz::base {
namespace {

TEST(Processors, CountFollowsTheAffinityMask) {
  // A thread narrowed to one processor (the first one it may use) counts one; the narrowing ends
  // with the thread.
  std::uint64_t narrowed = 0;
  bool pinned = false;
  std::thread t([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
    if (first == CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
    narrowed = available_processors();
  });
  t.join();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(narrowed, 1u);

  const std::uint64_t here = available_processors();
  EXPECT_GE(here, 1u);
  if (std::thread::hardware_concurrency() != 0) {
    EXPECT_LE(here, std::thread::hardware_concurrency());
  }
}

TEST(Processors, FallsBackToOnlineProcessorsThenFour) {
  struct Case {
    std::uint64_t affinity, online, want;
  } cases[] = {{2, 8, 2}, {0, 8, 8}, {0, 0, 4}, {1, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(choose_processor_count(c.affinity, c.online), c.want);
}

}  // namespace
}  // namespace qoz::base
