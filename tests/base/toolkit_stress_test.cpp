// Stress cases for the toolkit: races between completion, cancellation and wake-ups that only show
// under load (run these under ThreadSanitizer and AddressSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/notify.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

awaitable<int> finish_at_once(int value) { co_return value; }

// abort() from a foreign thread while the task is completing on its strand.
TEST(ToolkitStress, AbortRacingCompletionIsSafe) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "stress"});
  for (int round = 0; round < 5000; ++round) {
    auto handle = runtime.spawn(finish_at_once(round));
    for (int spin = 0; spin < round % 7; ++spin) std::this_thread::yield();
    handle.abort();
    auto joined = handle.join_blocking();
    if (joined) {
      ASSERT_EQ(*joined, round);
    } else {
      ASSERT_EQ(joined.error(), TaskError::cancelled);
    }
  }
}


awaitable<void> park(std::shared_ptr<Notify> never) { co_await never->notified(); }

// Tasks spawned while the runtime shuts down are either refused or cancelled; none slips past the
// cancellation and is left parked when shutdown returns.
TEST(ToolkitStress, SpawnRacingShutdownLeavesNoTaskBehind) {
  auto never = std::make_shared<Notify>();
  for (int round = 0; round < 200; ++round) {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "stress"});
    std::vector<JoinHandle<void>> handles;
    std::atomic<bool> go{false};
    std::thread spawner([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) handles.push_back(runtime.spawn(park(never)));
    });
    go = true;
    runtime.shutdown(std::chrono::minutes(5));
    spawner.join();
    for (auto& handle : handles) {
      ASSERT_TRUE(handle.is_finished()) << "round " << round;
      ASSERT_EQ(handle.join_blocking().error(), TaskError::cancelled);
    }
  }
}

}  // namespace
}  // namespace qoz::base
