// The folder work of client set-up: the two ways a job runs (a thread of its own, or the blocking
// pool, as USE_STD_FOR_INIT picks) and what each answers when the job gives no result.
#include "nativeclient/services/init_folders.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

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
