#include "base/thread_slice.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace qoz::base {
namespace {

// The slice the kernel reports for the calling thread, in ns (absent on kernels that do not say).
std::optional<long long> reported_slice() {
  std::ifstream in("/proc/thread-self/sched");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return std::stoll(line.substr(colon + 1));
  }
  return std::nullopt;
}

// The hint changes the slice only: a thread's class and nice value stay what they were.
TEST(ThreadSlice, KeepsTheClassAndNiceValue) {
  bool granted = false;
  int policy = -1;
  int nice = 0;
  std::optional<long long> slice;
  std::thread t([&] {
    const auto self = static_cast<id_t>(::syscall(SYS_gettid));
    const sched_param none{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_BATCH, &none), 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, self, 3), 0);
    granted = request_thread_slice(std::chrono::microseconds(200));
    policy = ::sched_getscheduler(0);
    nice = ::getpriority(PRIO_PROCESS, self);
    slice = reported_slice();
  });
  t.join();
  if (!granted) GTEST_SKIP() << "this kernel keeps no per-thread slice";
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(nice, 3);
  if (slice) {
    EXPECT_EQ(*slice, 200'000);
  }
}

}  // namespace
}  // namespace qoz::base
