#include "nativeclient/services/client_close.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "unoffered_uni_client.hpp"

namespace qoz::nc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CountingBackend final : public testing::UnofferedUniClient {
 public:
  boost::asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
  std::atomic<int> closes{0};
};

// A read cache whose background task ends only when released.
class StuckCache final : public BackgroundStop {
 public:
  boost::asio::awaitable<void> stop() override {
    auto released = release.notified();
    if (!stuck) co_return;
    co_await std::move(released);
  }
  bool stuck = true;
  base::Notify release;
};

class Cleanup final : public StagingCleanup {
 public:
  boost::asio::awaitable<void> clean_temp_file_folder() override {
    ++runs;
    co_return;
  }
  int runs = 0;
};

class ClientCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("nc-close-" + std::to_string(::getpid()));
    fs::create_directories(root / "cache" / "client-1" / "read_stream" / "ab");
    fs::create_directories(root / "temp" / "write_stream");
  }
  void TearDown() override { fs::remove_all(root); }

  ClosingParts parts(std::shared_ptr<BackgroundStop> cache = nullptr) {
    ClosingParts p;
    p.random_write_context = cleanup;
    p.backend = backend;
    p.read_cache = std::move(cache);
    p.cache_folder = cache_at((root / "cache" / "client-1" / "read_stream").string());
    p.temp_folder = (root / "temp").string();
    p.blocking = runtime.blocking_executor();
    return p;
  }

  std::shared_ptr<BlockCache> cache_at(std::string cache_root) {
    return std::make_shared<BlockCache>(std::move(cache_root), BlockCache::kMinBlockSize, 0, 0, nullptr,
                                        runtime.blocking_executor());
  }

  fs::path root;
  base::Runtime runtime{{.worker_threads = 2, .name = "close"}};
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  std::shared_ptr<Cleanup> cleanup = std::make_shared<Cleanup>();
  std::atomic<bool> closed{false};
};

TEST_F(ClientCloseTest, ClosesOnceAndRemovesTheFolders) {
  base::log::LogCapture capture("info");
  int takes = 0;
  auto take = [&] {
    ++takes;
    return parts();
  };
  ASSERT_TRUE(runtime.block_on(close_client(closed, take, 10, true)));
  ASSERT_TRUE(runtime.block_on(close_client(closed, take, 10, true)));  // returns at once
  EXPECT_EQ(takes, 1);
  EXPECT_EQ(backend->closes.load(), 1);
  EXPECT_EQ(cleanup->runs, 1);
  // The cache removes its root; the client's own folder above it stays, empty.
  EXPECT_FALSE(fs::exists(root / "cache" / "client-1" / "read_stream"));
  EXPECT_TRUE(fs::is_empty(root / "cache" / "client-1"));
  EXPECT_FALSE(fs::exists(root / "temp"));
  EXPECT_EQ(capture.count("close qoz client succeed"), 1u);
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST_F(ClientCloseTest, WithoutRemovalNoFolderIsTouched) {
  base::log::LogCapture capture("info");
  ASSERT_TRUE(runtime.block_on(close_client(closed, [&] { return parts(); }, std::nullopt, false)));
  EXPECT_TRUE(fs::exists(root / "cache" / "client-1" / "read_stream" / "ab"));
  EXPECT_TRUE(fs::exists(root / "temp" / "write_stream"));
  EXPECT_EQ(capture.count("close qoz client succeed"), 1u);
}

TEST_F(ClientCloseTest, EmptyFolderSettingsAreNeverTakenForTheCurrentFolder) {
  base::log::LogCapture capture("info");
  const auto cwd = fs::current_path();
  fs::current_path(root);
  ASSERT_TRUE(runtime.block_on(close_client(
      closed,
      [&] {
        auto p = parts();
        p.cache_folder = cache_at("");
        p.temp_folder = "";
        return p;
      },
      10, true)));
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(root / "cache" / "client-1" / "read_stream"));
  EXPECT_TRUE(fs::exists(root / "temp"));
  EXPECT_EQ(capture.count("clean cache file folder failed"), 0u);  // a cache with an empty root removes nothing
  EXPECT_EQ(capture.count("clean temp file folder failed: Invalid argument"), 1u);
  EXPECT_EQ(capture.count("close qoz client succeed"), 1u);
}

TEST_F(ClientCloseTest, StuckCleanUpTimesOutAndLeavesTheFolders) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  base::log::LogCapture capture("info");
  auto cache = std::make_shared<StuckCache>();
  auto closing = runtime.spawn(close_client(closed, [&] { return parts(cache); }, 10, true));
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  vclock.advance(9s);
  EXPECT_FALSE(closing.is_finished());
  vclock.advance(1s);
  ASSERT_TRUE(runtime.block_on(closing.join()));
  EXPECT_EQ(capture.count("close qoz client timeout after 10 seconds"), 1u);
  EXPECT_TRUE(fs::exists(root / "cache"));
  EXPECT_TRUE(fs::exists(root / "temp"));
}

TEST_F(ClientCloseTest, ReporterIsStoppedBeforeTheCleanUp) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto reporter = std::make_unique<GaugeReporter>(
      runtime.executor(), runtime.blocking_executor(),
      GaugeReporterInputs{std::nullopt, QuotaLimiter::create(0), QuotaLimiter::create(0), std::make_shared<NoopMetrics>(), nullptr});
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  ASSERT_TRUE(runtime.block_on(close_client(
      closed,
      [&] {
        auto p = parts();
        p.reporter = std::move(reporter);
        return p;
      },
      std::nullopt, false)));
  EXPECT_EQ(vclock.sleepers(), 0u);  // the reporter's tick wait is gone
}

}  // namespace
}  // namespace qoz::nc
