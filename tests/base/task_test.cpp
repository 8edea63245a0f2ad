#include "base/task.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>

#include "base/log_capture.hpp"
#include "base/notify.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/worker_set.hpp"
#include "tests/support/threads.hpp"
#include "toolkit_test_support.hpp"

namespace qoz::base {
namespace {

using boost::asio::awaitable;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct Flag {
  std::atomic<bool>& set;
  ~Flag() { set = true; }
};

awaitable<int> answer() { co_return 42; }

awaitable<void> park_forever(std::shared_ptr<Notify> notify, std::atomic<bool>& unwound) {
  Flag flag{unwound};
  co_await notify->notified();
}

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2, .name = "rt-test"}};
};

TEST_F(RuntimeTest, SpawnAndJoin) {
  auto handle = runtime_.spawn(answer());
  auto joined = runtime_.block_on(handle.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->value(), 42);
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(runtime_.block_on(handle.join())->error(), TaskError::no_task);
}

TEST_F(RuntimeTest, EscapedExceptionIsAPanicAtTheJoin) {
  auto handle = runtime_.spawn([]() -> awaitable<int> {
    throw std::runtime_error("bad input");
    co_return 0;
  }());
  auto state = runtime_.block_on([](JoinHandle<int>& h) -> awaitable<std::expected<int, TaskError>> {
    co_return co_await h.join();
  }(handle));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->error(), TaskError::panicked);
  EXPECT_EQ(to_string(TaskError::panicked), "task panicked");
}

TEST_F(RuntimeTest, PanicIsKeptAndLogged) {
  log::LogCapture capture("error");
  auto handle = runtime_.spawn([]() -> awaitable<void> {
    throw std::runtime_error("bad input");
    co_return;
  }());
  while (!handle.is_finished()) std::this_thread::yield();
  EXPECT_EQ(handle.panic_message(), "bad input");
  EXPECT_EQ(handle.join_blocking().error(), TaskError::panicked);
  auto events = capture.with_target("qoz::base::task");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "task panicked");
  EXPECT_EQ(events[0].field("error"), "bad input");
}

TEST_F(RuntimeTest, AbortUnwindsTheTask) {
  auto notify = std::make_shared<Notify>();
  std::atomic<bool> unwound = false;
  auto handle = runtime_.spawn(park_forever(notify, unwound));
  handle.abort();
  EXPECT_EQ(handle.join_blocking().error(), TaskError::cancelled);
  EXPECT_TRUE(unwound);
}

TEST_F(RuntimeTest, DetachedTaskRunsOn) {
  auto [sender, receiver] = make_oneshot<int>();
  auto handle = runtime_.spawn([](OneshotSender<int> tx) -> awaitable<void> {
    co_await yield_now();
    tx.send(7);
  }(std::move(sender)));
  handle.detach();
  EXPECT_FALSE(handle.valid());
  auto value = runtime_.block_on(receiver.recv());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->value(), 7);
}

TEST_F(RuntimeTest, JoinerCancelledWhileWaitingLeavesTheTaskAlone) {
  auto notify = std::make_shared<Notify>();
  std::atomic<bool> unwound = false;
  auto worker = runtime_.spawn(park_forever(notify, unwound));
  auto joiner = runtime_.spawn([](JoinHandle<void>& h) -> awaitable<void> {
    co_await h.join();
  }(worker));
  joiner.abort();
  EXPECT_EQ(joiner.join_blocking().error(), TaskError::cancelled);
  EXPECT_TRUE(worker.valid());
  EXPECT_FALSE(worker.is_finished());
  notify->notify_one();
  EXPECT_TRUE(worker.join_blocking());
}

TEST_F(RuntimeTest, BlockOnRefusesOnAWorkerThread) {
  auto nested = runtime_.block_on([](Runtime& rt) -> awaitable<TaskError> {
    auto inner = rt.block_on(answer());
    co_return inner ? TaskError::no_task : inner.error();
  }(runtime_));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, TaskError::runtime_worker);
}

TEST_F(RuntimeTest, ThreadsAreNamed) {
  auto worker_name = runtime_.block_on([]() -> awaitable<std::string> { co_return thread_name(); }());
  EXPECT_EQ(worker_name.value().rfind("rt-test-w", 0), 0u) << *worker_name;
  auto blocking_name = runtime_.spawn_blocking([] { return thread_name(); }).join_blocking();
  EXPECT_EQ(blocking_name.value().rfind("rt-test-b", 0), 0u) << *blocking_name;
  EXPECT_EQ(runtime_.worker_threads(), 2u);
}

TEST_F(RuntimeTest, SpawnBlockingReturnsValuesAndPanics) {
  auto sum = runtime_.spawn_blocking([] { return 2 + 3; });
  EXPECT_EQ(runtime_.block_on(sum.join())->value(), 5);
  auto failing = runtime_.spawn_blocking([]() -> int { throw std::logic_error("disk gone"); });
  EXPECT_EQ(failing.join_blocking().error(), TaskError::panicked);
}

TEST(Runtime, AbortedBlockingJobThatHasNotStartedIsSkipped) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "blk-test"});
  std::atomic<bool> release = false;
  std::atomic<bool> second_ran = false;
  auto first = runtime.spawn_blocking([&] {
    while (!release) std::this_thread::yield();
  });
  auto second = runtime.spawn_blocking([&] { second_ran = true; });
  second.abort();
  release = true;
  EXPECT_TRUE(first.join_blocking());
  EXPECT_EQ(second.join_blocking().error(), TaskError::cancelled);
  EXPECT_FALSE(second_ran);
}

// The blocking pool starts one thread with the runtime and another whenever a job finds every
// started thread busy, up to its size; a job beyond that waits for a thread to come free. Half the
// jobs come through the pool's executor, as the services post theirs.
TEST(Runtime, BlockingPoolStartsThreadsAsJobsNeedThem) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 4, .name = "grow"});
  EXPECT_EQ(runtime.spawn_blocking([] { return 1; }).join_blocking().value(), 1);
  EXPECT_EQ(test_support::live_threads_named("grow-b"), 1u);

  std::latch all_running(4);
  std::latch posted_done(2);
  std::counting_semaphore<4> release(0);
  std::atomic<int> released = 0;
  auto job = [&] {
    all_running.arrive_and_wait();
    release.acquire();
  };
  std::vector<JoinHandle<void>> spawned;
  for (int i = 0; i < 2; ++i) {
    spawned.push_back(runtime.spawn_blocking(job));
    boost::asio::post(runtime.blocking_executor(), [&] {
      job();
      posted_done.count_down();
    });
  }
  all_running.wait();  // four jobs at once: four threads
  EXPECT_EQ(test_support::live_threads_named("grow-b"), 4u);

  auto fifth = runtime.spawn_blocking([&] { return released.load(); });
  released = 1;
  release.release();
  EXPECT_EQ(fifth.join_blocking().value(), 1);  // it ran once a thread was free, not before
  release.release(3);
  for (auto& handle : spawned) EXPECT_TRUE(handle.join_blocking());
  posted_done.wait();
  EXPECT_EQ(test_support::live_threads_named("grow-b"), 4u);
}

// A thread that cannot start with the runtime: the ones started before it (the workers, then the
// first blocking thread) end and are joined, and the failure is the answer; nothing is left
// running. A blocking thread the pool cannot add later is no failure: its job waits for the
// thread that runs.
TEST(Runtime, ThreadThatCannotStartStopsTheOnesStartedBeforeIt) {
  const std::string refusal = std::generic_category().message(EAGAIN);
  for (std::size_t refused : {0u, 2u, 3u}) {
    SCOPED_TRACE(refused);
    auto started =
        Runtime::start({.worker_threads = 3, .blocking_threads = 2, .name = "refused", .refuse_thread_start = refused});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), refusal);
    EXPECT_EQ(test_support::live_threads_named("refused-"), 0u);
  }
  // The constructor's callers get the failure as it was thrown.
  EXPECT_THROW(Runtime({.worker_threads = 2, .name = "refused", .refuse_thread_start = 1}), std::system_error);
  EXPECT_EQ(test_support::live_threads_named("refused-"), 0u);

  {
    auto one_blocking =
        Runtime::start({.worker_threads = 3, .blocking_threads = 2, .name = "refused", .refuse_thread_start = 4});
    ASSERT_TRUE(one_blocking) << one_blocking.error();
    std::binary_semaphore gate(0);
    std::atomic<bool> first_done = false;
    auto first = (*one_blocking)->spawn_blocking([&] {
      gate.acquire();
      first_done = true;
    });
    auto second = (*one_blocking)->spawn_blocking([&] { return first_done.load(); });  // no thread added for it
    gate.release();
    EXPECT_TRUE(first.join_blocking());
    EXPECT_TRUE(second.join_blocking().value());
    EXPECT_EQ(test_support::live_threads_named("refused-b"), 1u);
  }
  EXPECT_EQ(test_support::live_threads_named("refused-"), 0u);

  auto whole = Runtime::start({.worker_threads = 3, .blocking_threads = 2, .name = "refused"});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)->block_on(answer()).value(), 42);
  EXPECT_EQ((*whole)->spawn_blocking([] { return 5; }).join_blocking().value(), 5);
}

// The same with a real refusal, in a process whose address space has room for two more thread
// stacks: a runtime of eight workers cannot start; one of a worker and up to eight blocking
// threads starts with two threads and runs its blocking jobs on the one it has. Exits 0 after
// writing the refusal, or with the step that failed.
[[noreturn]] void start_without_room_for_stacks() {
  if (!test_support::leave_room_for_stacks(2)) {
    std::fputs("cannot limit the address space\n", stderr);
    std::_Exit(2);
  }
  auto started = Runtime::start({.worker_threads = 8, .blocking_threads = 8, .name = "no-room"});
  if (started) {
    std::fputs("the runtime started\n", stderr);
    std::_Exit(3);
  }
  if (test_support::live_threads_named("no-room-") != 0) {
    std::fputs("threads left running\n", stderr);
    std::_Exit(4);
  }
  {
    auto small = Runtime::start({.worker_threads = 1, .blocking_threads = 8, .name = "no-room"});
    if (!small) {
      std::fprintf(stderr, "a runtime of two threads did not start: %s\n", small.error().c_str());
      std::_Exit(5);
    }
    std::binary_semaphore gate(0);
    auto first = (*small)->spawn_blocking([&] { gate.acquire(); });
    auto second = (*small)->spawn_blocking([] { return 7; });  // no room for a thread of its own
    gate.release();
    if (!first.join_blocking() || second.join_blocking().value_or(0) != 7) {
      std::fputs("the blocking jobs did not run\n", stderr);
      std::_Exit(6);
    }
  }
  std::fprintf(stderr, "refused: %s\n", started.error().c_str());
  std::_Exit(0);
}

// The child is the test program started afresh for the one test (gtest's threadsafe death-test
// style), not a fork of this process with its other threads.
TEST(Runtime, ThreadWithoutRoomForItsStackIsAnErrorNotAnAbort) {
  if (test_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtime dies when the address space runs out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_without_room_for_stacks(), ::testing::ExitedWithCode(0),
              "refused: " + std::generic_category().message(EAGAIN));
}

TEST(Runtime, ShutdownCancelsRunningTasksAndRefusesNewOnes) {
  auto notify = std::make_shared<Notify>();
  std::atomic<bool> unwound = false;
  JoinHandle<void> parked;
  JoinHandle<int> late;
  {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "down-test"});
    parked = runtime.spawn(park_forever(notify, unwound));
    runtime.shutdown();
    late = runtime.spawn(answer());
  }
  EXPECT_TRUE(unwound);
  EXPECT_EQ(parked.join_blocking().error(), TaskError::cancelled);
  EXPECT_EQ(late.join_blocking().error(), TaskError::cancelled);
}

// A task running on a loop outside the runtime but owned by it: the runtime's shutdown aborts it
// on its own loop, and one spawned afterwards is refused without running.
TEST(Runtime, ShutdownReachesTasksItOwnsOnAForeignLoop) {
  auto notify = std::make_shared<Notify>();
  std::atomic<bool> unwound = false;
  boost::asio::io_context loop(1);
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "own-test"});
  const auto owner = runtime.executor();
  auto parked = spawn_owned_by(loop.get_executor(), owner, park_forever(notify, unwound));
  loop.poll();  // the task starts and parks
  EXPECT_FALSE(parked.is_finished());
  runtime.shutdown();
  loop.run();  // the abort comes through the loop, then nothing is left on it
  EXPECT_TRUE(unwound);
  EXPECT_EQ(parked.join_blocking().error(), TaskError::cancelled);
  auto late = spawn_owned_by(loop.get_executor(), owner, answer());
  EXPECT_TRUE(late.is_finished());
  EXPECT_EQ(late.join_blocking().error(), TaskError::cancelled);
}

TEST(Runtime, BlockingJobAfterShutdownIsRefusedNotLeftWaiting) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "blk-down"});
  runtime.shutdown();
  std::atomic<bool> ran = false;
  auto late = runtime.spawn_blocking([&] { ran = true; });
  EXPECT_EQ(late.join_blocking().error(), TaskError::cancelled);
  EXPECT_FALSE(ran);
}

TEST(Runtime, ShutdownFromItsOwnWorkerDoesNotDeadlock) {
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "self-test"});
  auto notify = std::make_shared<Notify>();
  std::atomic<bool> unwound = false;
  auto parked = runtime->spawn(park_forever(notify, unwound));
  auto stopper = runtime->spawn([](Runtime& rt) -> awaitable<void> {
    rt.shutdown();
    co_return;
  }(*runtime));
  EXPECT_TRUE(stopper.join_blocking());
  EXPECT_EQ(parked.join_blocking().error(), TaskError::cancelled);
  runtime.reset();  // joins the threads
  EXPECT_TRUE(unwound);
}

// Each worker runs a context of its own: new tasks go to the workers in turn, and a task, with the
// timers and waits it creates, stays on the thread it was placed on.
TEST(Runtime, DroppedByItsOwnThreadsFinishesWithoutJoiningThem) {
  // The last owner lets go inside a task, then inside a blocking job: the runtime must not try
  // to join the thread it is destroyed on.
  for (bool blocking : {false, true}) {
    auto runtime = std::make_shared<Runtime>(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .name = "drop-test"});
    auto test_released = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    auto released = std::make_shared<std::promise<void>>();
    auto gone = released->get_future();
    auto owner = std::make_shared<std::shared_ptr<Runtime>>(runtime);
    auto last = [owner, released] {
      owner->reset();
      released->set_value();
    };
    if (blocking) {
      runtime->spawn_blocking([opened, last] {
        opened.wait();
        last();
      }).detach();
    } else {
      base::spawn(runtime->executor(), [](std::shared_ptr<std::atomic<bool>> flag, auto last) -> awaitable<void> {
        while (!flag->load()) co_await base::yield_now();
        last();
      }(test_released, last)).detach();
    }
    runtime.reset();
    test_released->store(true);
    gate->set_value();
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "blocking=" << blocking;
  }
}

TEST(Runtime, TasksAreSpreadOverTheWorkersAndStayOnTheirThread) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "place-test"});
  auto task = [](Semaphore& go) -> awaitable<std::string> {
    const std::string first = thread_name();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    for (int i = 0; i < 20; ++i) {
      if (thread_name() != first) co_return "moved";
      co_await yield_now();
      if (i == 10) co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto permit = co_await go.acquire();  // granted from a foreign thread: resumes on its own worker
    if (!permit) co_return "no permit";
    if (thread_name() != first) co_return "moved";
    co_return first;
  };
  auto go = std::make_shared<Semaphore>(8);
  auto closed_gate = Semaphore::try_acquire_owned(go, 8);  // held until every task is placed
  std::vector<JoinHandle<std::string>> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(runtime.spawn(task(*go)));
  closed_gate->release();
  std::set<std::string> threads;
  for (auto& handle : handles) {
    auto name = handle.join_blocking();
    ASSERT_TRUE(name);
    EXPECT_NE(*name, "moved");
    threads.insert(*name);
  }
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_FALSE(worker_set_of(boost::asio::system_executor()).set);
  auto worker = worker_set_of(runtime.executor());
  ASSERT_TRUE(worker.set);
  EXPECT_EQ(worker.set->size(), 4u);
  EXPECT_FALSE(worker.set->current_index());
}

// spawn_here from a worker keeps the child on the spawner's thread (whatever the load elsewhere);
// from a foreign thread it places the task like spawn.
TEST(Runtime, SpawnHereStaysOnTheCallingWorker) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "here-test"});
  auto result = runtime.block_on([](boost::asio::any_io_executor rt) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> mismatches;
    const std::string parent = thread_name();
    for (int i = 0; i < 16; ++i) {
      auto child = spawn_here(rt, []() -> awaitable<std::string> { co_return thread_name(); }());
      auto name = co_await child.join();
      if (!name || *name != parent) mismatches.push_back(name ? *name : "failed");
      if (thread_name() != parent) mismatches.push_back("parent moved");
    }
    co_return mismatches;
  }(runtime.executor()));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty()) << (result->empty() ? "" : result->front());
  auto foreign = spawn_here(runtime.executor(), []() -> awaitable<std::string> { co_return thread_name(); }());
  auto name = foreign.join_blocking();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("here-test-w", 0), 0u) << *name;
}

// Tasks pinned to one key, spawned from a foreign thread, run on one worker in spawn order;
// different keys spread over the workers.
TEST(Runtime, PinnedTasksStartInSpawnOrderOnOneWorker) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1, .name = "pin-test"});
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::string> threads;
  auto task = [&](int i) -> awaitable<void> {
    std::lock_guard lock(mutex);
    order.push_back(i);
    threads.insert(thread_name());
    co_return;
  };
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 200; ++i) handles.push_back(spawn_pinned(runtime.executor(), 7, task(i)));
  for (auto& h : handles) ASSERT_TRUE(h.join_blocking());
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads.size(), 1u);

  std::set<std::string> spread;
  auto name = []() -> awaitable<std::string> { co_return thread_name(); };
  for (std::size_t key = 0; key < 4; ++key) {
    auto got = spawn_pinned(runtime.executor(), key, name()).join_blocking();
    ASSERT_TRUE(got);
    spread.insert(*got);
  }
  EXPECT_EQ(spread.size(), 4u);
}

TEST(Task, YieldLetsOtherTasksRun) {
  testing::Loop loop;
  std::string trace;
  auto a = loop.spawn([](std::string& out) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      out += 'a';
      co_await yield_now();
    }
  }(trace));
  auto b = loop.spawn([](std::string& out) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      out += 'b';
      co_await yield_now();
    }
  }(trace));
  loop.settle();
  EXPECT_EQ(trace, "ababab");
}

TEST(Task, ChildSpawnedFromATaskRunsInParallelWithIt) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "child-test"});
  // The parent blocks its thread until the child has run: possible only if the child is not
  // serialised behind the parent's strand.
  auto result = runtime.block_on([]() -> awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::atomic<bool> child_ran = false;
    auto child = spawn(executor, [](std::atomic<bool>& flag) -> awaitable<void> {
      flag = true;
      co_return;
    }(child_ran));
    while (!child_ran) std::this_thread::yield();
    co_await child.join();
    co_return true;
  }());
  EXPECT_TRUE(result.value());
}

}  // namespace
}  // namespace qoz::base
