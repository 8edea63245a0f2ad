#include "nativeclient/services/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "nativeclient/services/staging.hpp"
#include "recording_metrics.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("nc-store-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  std::shared_ptr<Store> store(bool disk, std::uint64_t part_size = 8, const fs::path& folder = {}) {
    StoreOptions options;
    if (disk) options.temp_folder = (folder.empty() ? root : folder).string();
    options.part_size = part_size;
    options.write_quota = write_quota;
    options.metrics = metrics;
    options.blocking = runtime.blocking_executor();
    return runtime.block_on(Store::create(std::move(options))).value().value();
  }
  // A data part of `text`, its buffers taken from the pool.
  WritePart part(std::string_view text, std::uint64_t capacity = 8) {
    WritePart p;
    p.context.emplace();
    p.context->chain = BufferChain(pool);
    p.context->capacity = capacity;
    p.context->crc64.emplace();
    auto filled = runtime.block_on(p.context->fill(std::as_bytes(std::span(text.data(), text.size())), nullptr));
    EXPECT_TRUE(filled && *filled && **filled == text.size());
    return p;
  }
  bool push(Store& s, WritePart p, const Cancellation* cancel = nullptr) {
    return runtime.block_on(s.push_part(std::move(p), cancel, "b1", "dir/a.txt")).value();
  }
  StagedPart receive(Store& s) { return runtime.block_on(s.channel().recv()).value().value(); }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  fs::path root;
  base::Runtime runtime{{.worker_threads = 2, .name = "store"}};
  std::shared_ptr<QuotaLimiter> buffer_quota = QuotaLimiter::create(1024);
  std::shared_ptr<BufferPool> pool = *BufferPool::create(4, 8, buffer_quota);
  std::shared_ptr<QuotaLimiter> write_quota = QuotaLimiter::create(1000);
  std::shared_ptr<testing::RecordingMetrics> metrics = std::make_shared<testing::RecordingMetrics>();
};

TEST_F(StoreTest, MemoryStagingPassesBuffersAndPlacesParts) {
  auto s = store(false);
  EXPECT_EQ(s->channel().capacity(), 13107200u);  // ceil(100 MiB / 8)
  ASSERT_TRUE(push(*s, part("abcdefgh")));
  ASSERT_TRUE(push(*s, part("ijk")));
  auto first = receive(*s);
  auto second = receive(*s);
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(first.offset, 0);
  EXPECT_EQ(first.end, 8);
  EXPECT_EQ(second.sequence, 1u);
  EXPECT_EQ(second.offset, 8);
  EXPECT_EQ(second.end, 11);
  EXPECT_TRUE(first.crc64_present);
  EXPECT_EQ(first.crc64, base::crc64("abcdefgh"));
  EXPECT_EQ(buffer_quota->used(), 12u);  // three 4-byte buffers out with the parts
  runtime.block_on(remove_temp_file(first, runtime.blocking_executor()));
  runtime.block_on(remove_temp_file(second, runtime.blocking_executor()));
  EXPECT_EQ(buffer_quota->used(), 0u);
  EXPECT_EQ(s->byte_count(), 11u);
  EXPECT_EQ(s->part_count(), 2u);
  StoreOptions big;
  big.part_size = 128 * 1024 * 1024;
  EXPECT_EQ(Store(big, std::nullopt).channel().capacity(), 1u);
}

TEST_F(StoreTest, DiskStagingWritesAPrivateTempFileUnderTheWriteQuota) {
  auto s = store(true);
  ASSERT_TRUE(push(*s, part("abcdefgh")));
  auto staged = receive(*s);
  auto& file = std::get<TempFile>(staged.data);
  EXPECT_EQ(read(file.path()), "abcdefgh");
  EXPECT_EQ(fs::path(file.path()).parent_path().string(),
            staging_dir_path((root / "write_stream").string(), "b1", "dir/a.txt"));
  EXPECT_TRUE(std::regex_match(fs::path(file.path()).filename().string(), std::regex("0_0_[0-9a-f-]{36}\\.temp")));
  EXPECT_EQ(buffer_quota->used(), 0u);  // buffers went back once on disk
  EXPECT_EQ(pool->stats().cached, 2u);
  EXPECT_EQ(write_quota->used(), 8u);
  const std::string path = file.path();
  runtime.block_on(remove_temp_file(staged, runtime.blocking_executor()));
  runtime.block_on(remove_temp_file(staged, runtime.blocking_executor()));  // disposed of once
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(write_quota->used(), 0u);

  // A file that cannot be deleted (here a folder with something in it): the quota comes back all
  // the same, and the line names a file dropped while its part was written to it apart from a
  // staged one that nobody uploaded.
  base::log::LogCapture capture("error");
  const fs::path stuck = root / "stuck";
  fs::create_directories(stuck / "inside");
  for (const bool staged : {false, true}) {
    ASSERT_TRUE(write_quota->try_acquire(5));
    {
      TempFile file(stuck.string(), write_quota, 5);
      if (staged) file.mark_staged();
    }
    EXPECT_EQ(write_quota->used(), 0u);
    const std::string text = fmt::format("[store] failed to remove {} {}: ", staged ? "unconsumed staged file" : "staged file",
                                         stuck.string());
    EXPECT_EQ(capture.count(text), 1u) << text;
  }
}

TEST_F(StoreTest, UnconsumedStagedFileIsRemovedWhenDropped) {
  auto s = store(true);
  ASSERT_TRUE(push(*s, part("abc")));
  std::string path;
  {
    auto staged = receive(*s);
    path = std::get<TempFile>(staged.data).path();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(write_quota->used(), 0u);

  // The store hands its files over as staged: one that cannot be deleted on drop (here replaced by
  // a folder with something in it) is named an unconsumed staged file, and its quota comes back.
  base::log::LogCapture capture("error");
  ASSERT_TRUE(push(*s, part("defgh")));
  {
    auto staged = receive(*s);
    path = std::get<TempFile>(staged.data).path();
    EXPECT_EQ(write_quota->used(), 5u);
    fs::remove(path);
    fs::create_directories(fs::path(path) / "inside");
  }
  EXPECT_EQ(write_quota->used(), 0u);
  EXPECT_EQ(capture.count(fmt::format("[store] failed to remove unconsumed staged file {}: ", path)), 1u);
  EXPECT_EQ(capture.count(fmt::format("[store] failed to remove staged file {}: ", path)), 0u);
}

TEST_F(StoreTest, CopyRangeNeedsNoFileAndNoQuota) {
  auto s = store(true);
  WritePart range;
  range.copy_range = CopyRange{"src", 100, 199};
  EXPECT_EQ(range.size().value(), 100u);
  ASSERT_TRUE(push(*s, std::move(range)));
  auto staged = receive(*s);
  EXPECT_TRUE(std::holds_alternative<CopyRange>(staged.data));
  EXPECT_EQ(s->byte_count(), 100u);
  EXPECT_EQ(write_quota->used(), 0u);
}

// A copy range is full as it stands; a data part once it holds its capacity; a part with neither
// answers errors for both questions.
TEST_F(StoreTest, PartSizeAndFullness) {
  WritePart range;
  range.copy_range = CopyRange{"src", 100, 199};
  EXPECT_EQ(range.size().value(), 100u);
  EXPECT_TRUE(range.is_full().value());
  const WritePart partial = part("abc");
  EXPECT_EQ(partial.size().value(), 3u);
  EXPECT_FALSE(partial.is_full().value());
  const WritePart whole = part("abcdefgh");
  EXPECT_EQ(whole.size().value(), 8u);
  EXPECT_TRUE(whole.is_full().value());
  const WritePart empty;
  EXPECT_EQ(empty.size().error().message(), "size is not supported since upload_part_context is empty");
  EXPECT_EQ(empty.is_full().error().message(), "is_full is not supported since upload_part_context is empty");
}

TEST_F(StoreTest, FailedPushesGiveEverythingBack) {
  base::log::LogCapture capture("error");
  {
    // Driven step by step on one thread (file work included), so the wait is observed exactly.
    base::testing::Loop loop;
    StoreOptions options;
    options.temp_folder = root.string();
    options.part_size = 8;
    options.write_quota = write_quota;
    options.metrics = metrics;
    options.blocking = loop.executor();
    auto created = loop.spawn(Store::create(std::move(options)));
    auto s = loop.finish(created).value().value();
    ASSERT_TRUE(write_quota->try_acquire(1000));
    auto abort = std::make_shared<base::Notify>();
    bool errored = false;
    Cancellation cancel{{abort}, [&] { return errored; }};
    auto waiting = loop.spawn(s->push_part(part("abcdefgh"), &cancel, "b1", "k"));
    loop.settle();
    EXPECT_EQ(write_quota->wait_count(), 1u);
    abort->notify_all();
    EXPECT_FALSE(loop.finish(waiting).value());
    errored = true;  // a recorded stream error refuses before any wait
    auto refused = loop.spawn(s->push_part(part("abc"), &cancel, "b1", "k"));
    EXPECT_FALSE(loop.finish(refused).value());
    EXPECT_EQ(write_quota->wait_count(), 0u);
    write_quota->release(1000);
  }
  EXPECT_EQ(capture.count("[write_stream] push part to store failed, bucket b1, key k, message: allocate write quota is aborted"), 2u);
  auto s = store(true);
  // The staging directory cannot be made.
  fs::remove_all(root / "write_stream");
  std::ofstream(root / "write_stream") << "not a folder";
  EXPECT_FALSE(push(*s, part("abc")));
  // A closed store refuses quietly.
  const auto logged = capture.lines().size();
  s->close_channel();
  s->close_channel();
  EXPECT_FALSE(push(*s, part("abc")));
  EXPECT_EQ(capture.lines().size(), logged);
  EXPECT_EQ(buffer_quota->used(), 0u);
  EXPECT_EQ(write_quota->used(), 0u);
  EXPECT_EQ(s->part_count(), 0u);
}

// Regular files of this process grow no further than `bytes` while it lives: a write past that
// fails with "File too large" (the signal it also raises is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = SIG_DFL;
};

// A part file that cannot be made, or made but not written: the push fails with the system's text,
// counts the failed step under the bucket, leaves no file behind and gives the write reservation
// and the part's buffers back. The failed file is always deleted; a deletion that fails for a
// reason other than a missing file is counted and logged too.
TEST_F(StoreTest, PartFileThatCannotBeMadeOrWrittenLeavesNothing) {
  // A temp folder so deep that the staging directory fits within the longest path but no part
  // file name inside it does (the staging directory adds 79 characters, a file name 46).
  fs::path deep = root;
  while (deep.native().size() + 79 + 41 <= PATH_MAX - 1) deep /= std::string(40, 'd');
  struct Case {
    std::string name;
    fs::path folder;
    std::optional<rlim_t> file_size_limit;
    std::string error;
    std::vector<std::string> counters;
    bool deletion_fails = false;  // the failed file's path cannot be deleted either
  };
  const Case cases[] = {
      {"name too long", deep, std::nullopt, "File name too long",
       {"qozclient.create.file.failed", "qozclient.delete.file.failed"}, true},
      {"second buffer past the file size limit", root, 4, "File too large", {"qozclient.write.file.failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics->clear();
    base::log::LogCapture capture("error");
    auto s = store(true, 8, c.folder);
    const std::string dir = staging_dir_path((c.folder / "write_stream").string(), "b1", "dir/a.txt");
    bool pushed = true;
    {
      std::optional<FileSizeLimit> limit;
      if (c.file_size_limit) limit.emplace(*c.file_size_limit);
      pushed = push(*s, part("abcdefgh"));
    }
    EXPECT_FALSE(pushed);
    std::vector<std::string> counted;
    for (const auto& call : metrics->calls()) {
      EXPECT_EQ(call.kind, "counter");
      EXPECT_EQ(call.value, "1");
      EXPECT_EQ(call.labels, (std::vector<std::pair<std::string, std::string>>{{"bucket", "b1"}}));
      counted.push_back(call.name);
    }
    EXPECT_EQ(counted, c.counters);
    EXPECT_EQ(capture.count("[write_stream] push part to store failed, bucket b1, key dir/a.txt, message: " + c.error), 1u);
    EXPECT_EQ(capture.count("[store] remove staged file failed, bucket b1, key dir/a.txt, error " + c.error),
              c.deletion_fails ? 1u : 0u);
    EXPECT_EQ(capture.events().size(), c.deletion_fails ? 2u : 1u);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(write_quota->used(), 0u);
    EXPECT_EQ(buffer_quota->used(), 0u);
    EXPECT_EQ(s->part_count(), 0u);
    EXPECT_EQ(s->byte_count(), 0u);
  }
}

TEST_F(StoreTest, ChannelClosedUnderTheSenderDisposesOfThePart) {
  base::log::LogCapture capture("error");
  auto s = store(false);
  ASSERT_TRUE(push(*s, part("abcd")));
  s->channel().close();  // closed by the receiving side, not through the store
  EXPECT_FALSE(push(*s, part("efgh")));
  EXPECT_EQ(capture.count("[write_stream] push part to store failed, bucket b1, key dir/a.txt, sending into a closed channel"), 1u);
  auto queued = receive(*s);  // what was queued is still received
  runtime.block_on(remove_temp_file(queued, runtime.blocking_executor()));
  EXPECT_EQ(buffer_quota->used(), 0u);
  EXPECT_EQ(s->part_count(), 1u);
}

}  // namespace
}  // namespace qoz::nc
