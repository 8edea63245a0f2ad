#include "core/dispatcher/sync_drivers.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/notify.hpp"
#include "base/runtime.hpp"
#include "core/config/fuse_config.hpp"
#include "core/dispatcher/volume_url.hpp"
#include "core/inode_table/inode_table.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;

TEST(SyncDrivers, LockStepsFromAPlatformThread) {
  base::Runtime runtime({.worker_threads = 2, .name = "sd"});
  auto table = std::make_shared<InodeTable>(InodeTableOptions{"", "", 10});
  auto stats = std::make_shared<DispatcherStats>("v", "b", "qoz", false);
  DispatcherLocks locks(table, stats);
  const auto exec = runtime.executor();
  for (const boost::asio::any_io_executor* rt : {&exec, static_cast<const boost::asio::any_io_executor*>(nullptr)}) {
    auto guard = block_on_data_io_lock(locks, rt, 1);
    ASSERT_TRUE(guard);
    // A second driver waits until a runtime task releases the first hold.
    auto release = runtime.spawn([](DataIoGuard held) -> awaitable<void> {
      co_await base::sleep_for(std::chrono::milliseconds(20));
      held.hold.unlock();
    }(std::move(*guard)));
    auto second = block_on_data_io_lock(locks, rt, 1);
    EXPECT_TRUE(second);
    release.join_blocking();
  }
  auto unknown = block_on_read_locked_inode(locks, &exec, 99);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(locks.namespace_lock_entry(99)->readers(), 0u);
  auto on_worker = runtime.block_on([&]() -> awaitable<bool> {
    auto r = block_on_namespace_read(locks, &exec, 1);
    co_return !r && r.error().is_internal();
  }());
  EXPECT_TRUE(*on_worker);
}

// A step is driven on the calling thread itself; work it starts on the runtime goes on after the
// step returned, and a step entered again from inside another one (a blocking wait inside a step)
// is driven too instead of waiting on the outer step's loop.
TEST(SyncDrivers, AStepRunsHereAndLeavesItsBackgroundWorkToTheRuntime) {
  base::Runtime runtime({.worker_threads = 2, .name = "sd"});
  const auto exec = runtime.executor();
  auto gate = std::make_shared<base::Notify>();
  auto background_done = std::make_shared<std::atomic<bool>>(false);

  struct Ran {
    std::thread::id thread;
    base::JoinHandle<void> background;
    int inner = 0;
  };
  auto step = [](boost::asio::any_io_executor exec, std::shared_ptr<base::Notify> gate,
                 std::shared_ptr<std::atomic<bool>> done) -> awaitable<Ran> {
    Ran ran;
    ran.thread = std::this_thread::get_id();
    // Background work, as a lookup's refresh starts it: still waiting when the step ends.
    ran.background = base::spawn(exec, [](std::shared_ptr<base::Notify> gate,
                                          std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
      co_await gate->notified();
      done->store(true);
    }(gate, done));
    // A step that needs a runtime task's answer.
    auto answer = base::spawn(exec, []() -> awaitable<int> { co_return 7; }());
    auto joined = co_await answer.join();
    // A blocking entry called from inside this step: driven on a loop of its own.
    auto inner_step = [](boost::asio::any_io_executor exec) -> awaitable<int> {
      auto task = base::spawn(exec, []() -> awaitable<int> { co_return 5; }());
      auto inner_joined = co_await task.join();
      co_return inner_joined.value_or(-1);
    };
    auto inner = drive_dispatcher_step(&exec, inner_step(exec));
    ran.inner = (joined ? *joined : -1) + (inner ? *inner : -100);
    co_return ran;
  };

  auto ran = drive_dispatcher_step(&exec, step(exec, gate, background_done));
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->thread, std::this_thread::get_id());
  EXPECT_EQ(ran->inner, 12);
  EXPECT_FALSE(background_done->load());
  EXPECT_FALSE(ran->background.is_finished());
  gate->notify_one();
  EXPECT_TRUE(ran->background.join_blocking());
  EXPECT_TRUE(background_done->load());
  EXPECT_FALSE(driving_this_thread());
}

// The runtime shutting down while a thread drives a step for it ends the step with an error; a
// step asked for afterwards is refused at once. Neither leaves the thread waiting.
TEST(SyncDrivers, ARuntimeShuttingDownEndsADrivenStep) {
  base::Runtime runtime({.worker_threads = 2, .name = "sd"});
  const auto exec = runtime.executor();
  base::Notify never;
  std::promise<void> waiting;
  auto step = [](base::Notify& never, std::promise<void>& waiting) -> awaitable<int> {
    auto woken = never.notified();
    waiting.set_value();
    co_await std::move(woken);
    co_return 1;
  };
  std::thread stopper([&] {
    waiting.get_future().wait();
    runtime.shutdown();
  });
  auto ended = drive_dispatcher_step(&exec, step(never, waiting));
  stopper.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is_internal());

  auto later = drive_dispatcher_step(&exec, []() -> awaitable<int> { co_return 2; }());
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is_internal());
}

// A call a step awaits at once runs on the step's own thread (no hand-over to a worker), on the
// calling worker from a runtime task, and it belongs to the runtime: its shutdown ends the call and
// the step waiting for it, and neither holds the thread.
TEST(SyncDrivers, AwaitedCallsRunWhereTheStepRuns) {
  base::Runtime runtime({.worker_threads = 2, .name = "sd"});
  const auto exec = runtime.executor();
  auto where = [](boost::asio::any_io_executor exec) -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto call = spawn_awaited(exec, []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto joined = co_await call.join();
    co_return std::pair{std::this_thread::get_id(), joined.value_or(std::thread::id{})};
  };
  auto driven = drive_dispatcher_step(&exec, where(exec));
  ASSERT_TRUE(driven);
  EXPECT_EQ(driven->first, std::this_thread::get_id());
  EXPECT_EQ(driven->second, std::this_thread::get_id());
  auto on_worker = runtime.block_on(where(exec));
  ASSERT_TRUE(on_worker);
  EXPECT_EQ(on_worker->first, on_worker->second);
  EXPECT_NE(on_worker->first, std::this_thread::get_id());

  base::Notify never;
  std::promise<void> waiting;
  auto step = [](boost::asio::any_io_executor exec, base::Notify& never, std::promise<void>& waiting) -> awaitable<int> {
    auto call = spawn_awaited(exec, [](base::Notify& never, std::promise<void>& waiting) -> awaitable<int> {
      auto woken = never.notified();
      waiting.set_value();
      co_await std::move(woken);
      co_return 1;
    }(never, waiting));
    auto joined = co_await call.join();
    co_return joined ? *joined : -1;
  };
  std::thread stopper([&] {
    waiting.get_future().wait();
    runtime.shutdown();
  });
  auto ended = drive_dispatcher_step(&exec, step(exec, never, waiting));
  stopper.join();
  EXPECT_TRUE(!ended || *ended == -1);
}

TEST(VolumeUrl, Forms) {
  struct Case {
    StorageType type;
    std::optional<std::string> prefix;
    std::string want;
  } cases[] = {
      {StorageType::qoz, "x", "http://b/qoz/x/"},
      {StorageType::qoz, "x/", "http://b/qoz/x/"},
      {StorageType::jov, std::nullopt, "http://b/jov/"},
  };
  for (const auto& c : cases) {
    FuseConfig config;
    config.bucket = "b";
    config.storage_type = c.type;
    config.prefix = c.prefix;
    EXPECT_EQ(build_volume_url(config)->volume(), c.want);
  }
  FuseConfig none;
  none.metrics_sdk = MetricsSdk::none;
  EXPECT_FALSE(build_volume_url(none)->enabled());
}

}  // namespace
}  // namespace qoz::fs
