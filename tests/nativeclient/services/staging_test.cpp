#include "nativeclient/services/staging.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/digest.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "recording_metrics.hpp"

namespace qoz::nc {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("nc-staging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    staging_root = (root / "read_write_stream").string();
  }
  void TearDown() override { fs::remove_all(root); }

  PartFileContext context() { return PartFileContext{"b1", "dir/a.txt", lru, metrics, runtime.blocking_executor()}; }
  // A part file in the object's folder below `staging_root`.
  UniResult<FileStorage> create(const PartFileContext& c, std::int64_t number, std::int64_t offset) {
    return runtime.block_on(create_part_file_in(c, staging_dir_path(staging_root, c.bucket, c.key), number, offset))
        .value();
  }

  fs::path root;
  std::string staging_root;  // "{root}/read_write_stream" unless a test moves it
  base::Runtime runtime{{.worker_threads = 2, .name = "staging"}};
  std::shared_ptr<FileSlotLru> lru = FileSlotLru::create(1024);
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
};

TEST_F(StagingTest, DirectoryIsNamedByTheDigestOfBucketAndKey) {
  const auto sum = base::sha256(std::string_view("b1dir/a.txt"));
  const std::string h = base::hex_lower(std::span<const std::uint8_t>(sum));
  EXPECT_EQ(staging_dir_path("/t", "b1", "dir/a.txt"), "/t/" + h.substr(0, 2) + "/" + h.substr(2));
  EXPECT_EQ(staging_dir_path("/t", "b", "k"), staging_dir_path("/t", "bk", ""));
  // Key text never reaches the file system, whatever it holds.
  EXPECT_EQ(staging_dir_path("/t", "b", "../../etc/passwd").find(".."), std::string::npos);
}

// create_part_file: memory for a part that fits one block while the buffer quota has room under
// half its limit, else a file in the object's folder below the staging root. A block goes back to
// the pool, with its quota, when its storage is dropped.
TEST_F(StagingTest, MemoryOrFileByPartSizeAndHalfTheBufferQuota) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::int64_t part_size;
    std::uint64_t limit, used;
    bool memory;
  };
  for (const auto& c : {Case{"part larger than a block", static_cast<std::int64_t>(8 * MiB), 0, 0, false},
                        Case{"block-sized part, unlimited", static_cast<std::int64_t>(4 * MiB), 0, 0, true},
                        Case{"half the quota used", static_cast<std::int64_t>(4 * MiB), 100 * MiB, 50 * MiB, false},
                        Case{"room under half", static_cast<std::int64_t>(4 * MiB), 100 * MiB, 46 * MiB, true}}) {
    SCOPED_TRACE(c.name);
    auto limiter = QuotaLimiter::create(c.limit);
    ASSERT_TRUE(limiter->try_acquire(c.used));
    auto pc = context();
    pc.staging_root = staging_root;
    pc.part_size = c.part_size;
    pc.pool = *BufferPool::create(4 * MiB, 0, limiter);
    {
      auto storage = runtime.block_on(create_part_file(pc, 2, c.part_size)).value();
      ASSERT_TRUE(storage) << storage.error().to_string();
      ASSERT_EQ(std::holds_alternative<MemoryStorage>(*storage), c.memory);
      EXPECT_EQ(limiter->used(), c.used + (c.memory && c.limit ? 4 * MiB : 0));
      if (c.memory) {
        const auto& block = std::get<MemoryStorage>(*storage).buffer;
        EXPECT_EQ(block.capacity(), 4 * MiB);
        EXPECT_EQ(block.size(), 0u);
      } else {
        const auto& file = std::get<FileStorage>(*storage);
        EXPECT_EQ(fs::path(file.path).parent_path().string(), staging_dir_path(staging_root, "b1", "dir/a.txt"));
        EXPECT_TRUE(fs::path(file.path).filename().string().starts_with(fmt::format("2_{}_", c.part_size)));
        EXPECT_TRUE(fs::exists(file.path));
      }
    }
    EXPECT_EQ(limiter->used(), c.used);
  }
  // Without a pool a part always gets a file; a staging root that cannot be made is the error.
  std::ofstream(root / "plain") << "x";
  auto pc = context();
  pc.staging_root = (root / "plain" / "below").string();
  auto failed = runtime.block_on(create_part_file(pc, 1, 0)).value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_TRUE(metrics->calls().empty());
}

TEST_F(StagingTest, PartFilesAreNewPrivateFilesInTheObjectsDirectory) {
  auto c = context();
  auto first = create(c, 3, 16777216);
  auto second = create(c, 3, 16777216);
  ASSERT_TRUE(first && second);
  const auto& a = *first;
  const auto& b = *second;
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(fs::path(a.path).parent_path(), fs::path(b.path).parent_path());
  EXPECT_EQ(fs::path(a.path).parent_path().string(), staging_dir_path(staging_root, "b1", "dir/a.txt"));
  EXPECT_TRUE(std::regex_match(fs::path(a.path).filename().string(),
                               std::regex("3_16777216_[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.temp")));
  EXPECT_EQ(fs::status(a.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(lru->size(), 2u);
}

TEST_F(StagingTest, FolderFailureCountsNothing) {
  std::ofstream(root / "plain") << "x";
  staging_root = (root / "plain" / "below").string();
  auto failed = create(context(), 1, 0);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message().empty());
  EXPECT_TRUE(metrics->calls().empty());
  // The object's folder itself taken by a file: the file is never made, and nothing is counted.
  const fs::path taken = root / "taken";
  std::ofstream(taken) << "x";
  auto refused = runtime.block_on(create_part_file_in(context(), taken.string(), 1, 0))
                     .value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::error_code(ENOTDIR, std::generic_category()).message());
  EXPECT_TRUE(metrics->calls().empty());
}

// A blocking pool that drops the folder or file job unrun (it stops) answers "background task
// failed" rather than leaving the caller waiting.
TEST_F(StagingTest, JobDroppedByTheBlockingPoolIsBackgroundTaskFailed) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "create_part_file_in" : "create_staging_dir");
    boost::asio::io_context caller;
    auto pool = std::make_unique<boost::asio::io_context>();  // never run
    auto pc = context();
    pc.blocking = pool->get_executor();
    std::optional<UniError> error;
    auto record = [&](std::exception_ptr thrown, auto result) {
      ASSERT_FALSE(thrown);
      ASSERT_FALSE(result);
      error = std::move(result.error());
    };
    if (file) {
      boost::asio::co_spawn(caller, create_part_file_in(pc, (root / "dir").string(), 1, 0), record);
    } else {
      boost::asio::co_spawn(caller, create_staging_dir(pc.blocking, staging_root, "b1", "k"), record);
    }
    caller.poll();  // the job is handed to the pool
    ASSERT_FALSE(error);
    pool.reset();  // the pool goes with the job unrun
    caller.poll();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "background task failed");
  }
  EXPECT_FALSE(fs::exists(root / "dir"));
  EXPECT_TRUE(metrics->calls().empty());
}

TEST_F(StagingTest, WriterAndReadersShareTheFileAndBadRangesAreRefused) {
  base::log::LogCapture capture("error");
  auto storage = create(context(), 1, 0);
  ASSERT_TRUE(storage);
  auto& file = *storage;
  ASSERT_TRUE(runtime.block_on(file.writer->write_at(runtime.blocking_executor(), 0, bytes("hello world"))).value());
  std::string out(11, '.');
  auto dest = std::as_writable_bytes(std::span(out.data(), out.size()));
  auto read = [&](std::int64_t start, std::int64_t end, std::size_t a, std::size_t b) {
    return runtime
        .block_on(file.readers->read_local_range(runtime.blocking_executor(), *metrics, "b1", "dir/a.txt", start, end,
                                                 dest, a, b))
        .value();
  };
  ASSERT_TRUE(read(6, 11, 0, 5));
  EXPECT_EQ(out.substr(0, 5), "world");
  EXPECT_TRUE(read(3, 3, 2, 2));  // zero length
  auto refused = read(10, 20, 0, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid local read: source=[10, 20), destination=0..5, output_len=11");
  EXPECT_EQ(file.readers->created(), 1u);
  auto beyond = read(8, 16, 0, 8);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(file.readers->created(), 0u);  // the failed reader is discarded
  EXPECT_EQ(metrics->names(), (std::vector<std::string>{"qozclient.read.file.failed"}));
  EXPECT_EQ(capture.count("[local_file] read failed, path=" + file.path + ", bucket=b1, key=dir/a.txt, range=[8, 16)"), 1u);
  ASSERT_TRUE(read(0, 5, 0, 5));
  EXPECT_EQ(file.readers->idle(), 1u);
  file.readers->clear();
  EXPECT_EQ(file.readers->created(), 0u);
  EXPECT_EQ(file.readers->idle(), 0u);
}

TEST_F(StagingTest, LeastRecentlyUsedIdleFileIsClosedAndReopenedOnUse) {
  auto small = FileSlotLru::create(2);
  std::vector<std::shared_ptr<FileSlot>> slots;
  for (int i = 0; i < 3; ++i) {
    const auto path = (root / ("f" + std::to_string(i))).string();
    std::ofstream(path) << "data" << i;
    auto fd = open_local_file(path, FileSlotKind::reader);
    ASSERT_TRUE(fd);
    slots.push_back(FileSlot::create(FileSlotKind::reader, path, small, std::move(*fd)));
    small->touch(slots.back());
  }
  EXPECT_FALSE(slots[0]->is_open());
  EXPECT_TRUE(slots[1]->is_open());
  EXPECT_TRUE(slots[2]->is_open());
  EXPECT_GT(slots[1]->id(), slots[0]->id());
  std::string out(5, '.');
  ASSERT_TRUE(runtime
                  .block_on(slots[0]->read_at(runtime.blocking_executor(), 0,
                                              std::as_writable_bytes(std::span(out.data(), out.size()))))
                  .value());
  EXPECT_EQ(out, "data0");
  EXPECT_TRUE(slots[0]->is_open());
  EXPECT_FALSE(slots[1]->is_open());  // now the least recently used
  small->touch(slots[2]);             // already listed: closes nothing
  EXPECT_TRUE(slots[0]->is_open());
  auto unbounded = FileSlotLru::create(0);
  for (auto& slot : slots) unbounded->touch(slot);
  EXPECT_EQ(unbounded->size(), 3u);
}

}  // namespace
}  // namespace qoz::nc
