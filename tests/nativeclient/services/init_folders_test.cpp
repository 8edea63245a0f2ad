// The folder work of client set-up: the two ways a job runs (a thread of its own, or the blocking
// pool, as USE_STD_FOR_INIT picks) and what each answers when the job gives no result.
#include "nativeclient/services/init_folders.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "nativeclient/services/init_folders_job.hpp"
#include "tests/support/threads.hpp"

namespace qoz::nc {
namespace {

class InitFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("nc-init-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    ::unsetenv("USE_STD_FOR_INIT");
    std::filesystem::remove_all(root_);
  }

  base::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1, .name = "nc-init"}};
  std::filesystem::path root_;
};

// Thread mode leaves the blocking pool alone: with a pool that never runs anything, the probes and
// the folder creation still answer.
TEST_F(InitFolders, OwnThreadModeNeedsNoBlockingPool) {
  ::unsetenv("USE_STD_FOR_INIT");
  boost::asio::io_context idle_pool;
  const auto folder = (root_ / "a" / "b").string();
  auto missing = runtime_.block_on(probe_local_path(idle_pool.get_executor(), folder));
  ASSERT_TRUE(missing && *missing) << missing->error().to_string();
  EXPECT_FALSE(**missing);
  auto created = runtime_.block_on(create_local_folder(idle_pool.get_executor(), folder));
  ASSERT_TRUE(created && *created) << created->error().to_string();
  auto found = runtime_.block_on(probe_local_path(idle_pool.get_executor(), folder));
  ASSERT_TRUE(found && *found) << found->error().to_string();
  EXPECT_TRUE(**found);
}

// What the probe answers for each kind of entry, in both modes: a link is followed (one pointing
// nowhere is nothing there); only a missing entry is nothing there, and any other failure to look,
// a path through a file included, is the error with the system's text.
TEST_F(InitFolders, ProbeTellsWhatIsThere) {
  std::filesystem::create_directories(root_ / "folder");
  std::ofstream(root_ / "file") << "x";
  std::filesystem::create_symlink(root_ / "nowhere", root_ / "link");
  std::filesystem::create_directory_symlink(root_ / "folder", root_ / "folder-link");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::optional<bool> found;  // none: the probe fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"missing", root_ / "a" / "b", false, ""},
      {"folder", root_ / "folder", true, ""},
      {"file", root_ / "file", true, ""},
      {"dangling link", root_ / "link", false, ""},
      {"link to a folder", root_ / "folder-link", true, ""},
      {"below a file", root_ / "file" / "sub", std::nullopt,
       std::make_error_code(std::errc::not_a_directory).message()},
      {"name too long", root_ / std::string(300, 'x'), std::nullopt,
       std::make_error_code(std::errc::filename_too_long).message()},
  };
  for (const char* mode : {"true", "pool"}) {
    ::setenv("USE_STD_FOR_INIT", mode, 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} / {}", mode, c.name));
      auto got = runtime_.block_on(probe_local_path(runtime_.blocking_executor(), c.path.string()));
      ASSERT_TRUE(got);
      if (c.found) {
        ASSERT_TRUE(*got) << got->error().to_string();
        EXPECT_EQ(**got, *c.found);
      } else {
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().message(), c.error);
      }
    }
    SCOPED_TRACE(mode);
    auto created = runtime_.block_on(create_local_folder(runtime_.blocking_executor(), (root_ / "file" / "sub").string()));
    ASSERT_TRUE(created);
    ASSERT_FALSE(*created);
    EXPECT_EQ(created->error().message(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "file"));
  }
}

// A job on its own thread holds neither the task awaiting it nor the runtime: with the job still
// blocked, the task is aborted and its runtime shut down and destroyed; only then does the job go
// on, and its result goes nowhere.
TEST_F(InitFolders, BlockedJobHoldsNeitherItsTaskNorTheShutdown) {
  ::unsetenv("USE_STD_FOR_INIT");
  // All the job's thread shares with the test. Its end is the thread's last touch of it, after the
  // send: the job is dropped once the thread has sent.
  struct JobSide {
    std::promise<void> entered;
    std::shared_future<void> gate;
    std::promise<void> dropped;
    ~JobSide() { dropped.set_value(); }
  };
  std::promise<void> gate;
  auto side = std::make_shared<JobSide>();
  side->gate = gate.get_future().share();
  auto entered = side->entered.get_future();
  auto dropped = side->dropped.get_future();
  auto job = [side = std::move(side)]() -> std::expected<bool, std::string> {
    side->entered.set_value();
    side->gate.wait();
    return true;
  };

  auto runtime = std::make_unique<base::Runtime>(
      base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "nc-init-gate"});
  auto task = runtime->spawn(run_on_own_thread("metadata", std::move(job)));
  entered.wait();
  // Abort, join and shutdown on a thread of their own, so that one waiting for the job fails the
  // test rather than hanging it; the bound only ever runs out on that fault.
  auto stopped = std::async(std::launch::async, [&] {
    task.abort();
    auto joined = task.join_blocking();
    runtime->shutdown();
    runtime.reset();
    return joined;
  });
  const bool stopped_while_gate_closed = stopped.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  gate.set_value();
  ASSERT_TRUE(stopped_while_gate_closed) << "the abort or the shutdown waited for the job's thread";
  const auto joined = stopped.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), base::TaskError::cancelled);
  dropped.wait();
}

// A job that throws gives no result: on its own thread the channel closes empty (the process goes
// on), on the pool the blocking task fails.
TEST_F(InitFolders, JobThatThrowsGivesNoResult) {
  const std::pair<const char*, std::string> cases[] = {
      {"true", "receive metadata result: receiving from an empty and closed channel"},
      {"pool", "background task failed"},
  };
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(mode);
    ::setenv("USE_STD_FOR_INIT", mode, 1);
    auto done = runtime_.block_on(run_init_job(runtime_.blocking_executor(), "metadata",
                                               []() -> std::expected<bool, std::string> { throw std::bad_alloc(); }));
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), want);
  }
}

// With no room for another thread stack the job's thread cannot start: the spawn error, and the
// process goes on. Exits 0, or with the answer it got on stderr.
[[noreturn]] void probe_without_room_for_a_thread(base::Runtime& runtime, std::string path) {
  ::unsetenv("USE_STD_FOR_INIT");
  if (!test_support::leave_room_for_stacks(0)) {
    std::fputs("cannot limit the address space\n", stderr);
    std::_Exit(2);
  }
  auto done = runtime.block_on(probe_local_path(runtime.blocking_executor(), std::move(path)));
  const std::string want = "spawn metadata thread: " + std::generic_category().message(EAGAIN);
  if (!done || *done || done->error().message() != want) {
    std::fprintf(stderr, "got: %s\n", done && !*done ? done->error().message().c_str() : "no error");
    std::_Exit(1);
  }
  std::_Exit(0);
}

TEST_F(InitFolders, ThreadThatCannotStartIsTheSpawnError) {
  if (test_support::kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtime dies when the address space runs out";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(probe_without_room_for_a_thread(runtime_, root_.string()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qoz::nc
