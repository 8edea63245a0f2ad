// Parts staged in memory: bounded by the stream's cap and by half the pool's quota, moved to files
// once committed, at the stream's next write; never lost when a commit fails.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

class RwMemoryPartsTest : public RwStreamTest {
 public:
  // Two blocks a part; `quota_blocks` blocks of quota, of which half may hold memory parts.
  ContextSettings memory_settings(std::uint64_t quota_blocks, std::size_t max_parts) {
    auto s = context_settings(kSmallPart);
    quota_ = QuotaLimiter::create(quota_blocks * (kSmallPart / 2));
    auto pool = BufferPool::create(kSmallPart / 2, 0, quota_);
    EXPECT_TRUE(pool);
    s.memory_pool = *pool;
    s.max_memory_parts = max_parts;
    return s;
  }
  std::size_t memory_parts(const RandomReadWriteStreamRef& s) const { return s->write_context()->memory_parts.load(); }

  std::shared_ptr<QuotaLimiter> quota_;
};

// Which parts go to memory: the first ones, up to the stream's cap or half the quota, whichever is
// smaller; the rest are files. Committed memory parts stay in memory until the next write moves
// them to files: reads still see every byte and a later partial write is completed from them, not
// from the object.
TEST_F(RwMemoryPartsTest, CapAndHalfQuotaBoundMemoryParts) {
  struct Case {
    std::uint64_t quota_blocks;
    std::size_t max_parts;
    std::size_t in_memory;
  };
  for (const auto& c : {Case{16, 2, 2}, Case{4, 4, 1}, Case{16, 0, 0}}) {
    SCOPED_TRACE(fmt::format("quota {} blocks, cap {}", c.quota_blocks, c.max_parts));
    RandomWriteStreamContext ctx(memory_settings(c.quota_blocks, c.max_parts));
    auto s = open(ctx, "m");
    const std::string model = letters(4 * kSmallPart);
    ASSERT_TRUE(write(s, 0, model));
    EXPECT_EQ(memory_parts(s), c.in_memory);
    EXPECT_EQ(staged_files(), 4 - c.in_memory);
    EXPECT_TRUE(read(s, 0, 4 * kSmallPart) == model);
    ASSERT_TRUE(run(s->async_flush()));
    EXPECT_TRUE(stored("m") == model);
    EXPECT_EQ(memory_parts(s), c.in_memory);
    EXPECT_EQ(staged_files(), 4 - c.in_memory);
    emu_->clear_requests();
    EXPECT_TRUE(read(s, 0, 4 * kSmallPart) == model);
    std::string changed = model;
    changed.replace(10, 3, "XYZ");
    ASSERT_TRUE(write(s, 10, "XYZ"));
    EXPECT_EQ(memory_parts(s), 0u);
    EXPECT_EQ(quota_->used(), 0u);
    EXPECT_EQ(staged_files(), 4u);
    EXPECT_TRUE(read(s, 0, 4 * kSmallPart) == changed);
    ASSERT_TRUE(run(s->async_flush()));
    EXPECT_TRUE(stored("m") == changed);
    EXPECT_EQ(count("GetObject"), 0u);
    ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
  }
}

// A small file written, flushed and closed never reaches the disk: its part stays in memory from
// the write to the close (reads after the commit are served from it), and the close gives the
// memory back. Flushed twice, the second flush sends nothing.
TEST_F(RwMemoryPartsTest, FlushedAndClosedSmallFileNeverMakesAFile) {
  auto settings = memory_settings(16, 4);
  const auto folder = fs::path(staging_dir_path(settings.staging_root, "bkt", "small"));
  RandomWriteStreamContext ctx(std::move(settings));
  auto s = open(ctx, "small");
  const std::string model = "file 1\n";
  ASSERT_TRUE(write(s, 0, model));
  ASSERT_TRUE(run(s->async_flush()));
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(stored("small") == model);
  EXPECT_EQ(count("PutObject"), 1u);
  EXPECT_EQ(memory_parts(s), 1u);
  emu_->clear_requests();
  EXPECT_TRUE(read(s, 0, static_cast<std::int64_t>(model.size())) == model);
  EXPECT_EQ(count("GetObject"), 0u);
  ASSERT_TRUE(run(s->async_close_and_invalid()));
  EXPECT_EQ(memory_parts(s), 0u);
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
}

// A stream closed in the background (writeback close) has no owner to release it at once: its
// committed memory part moves to its file, leaving the memory to streams still written.
TEST_F(RwMemoryPartsTest, WritebackClosedStreamLeavesMemory) {
  auto settings = memory_settings(16, 4);
  settings.writeback_close = true;
  settings.flush_interval = std::chrono::hours(1);
  auto ctx = RandomWriteStreamContext::create(std::move(settings));
  ASSERT_TRUE(ctx);
  auto s = open(**ctx, "wb");
  ASSERT_TRUE(write(s, 0, "deferred"));
  ASSERT_TRUE(run(s->async_close()));
  auto done = run(s->background_writeback_close());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(stored("wb") == "deferred");
  EXPECT_EQ(memory_parts(s), 0u);
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_EQ(staged_files(), 1u);
  emu_->clear_requests();
  EXPECT_TRUE(read(s, 0, 8) == "deferred");
  EXPECT_EQ(count("GetObject"), 0u);
  ASSERT_TRUE(run((*ctx)->close()));
}

// A committed memory part that cannot get its file when the next write comes (the object's
// staging folder cannot be made): the commit stands, the memory goes back to its pool, nothing is
// left on disk, and the bytes are read back from the object.
TEST_F(RwMemoryPartsTest, CommittedPartWithoutRoomForItsFileIsReadFromTheObject) {
  auto settings = memory_settings(16, 4);
  const auto folder = fs::path(staging_dir_path(settings.staging_root, "bkt", "small"));
  fs::create_directories(folder.parent_path().parent_path());
  std::ofstream(folder.parent_path()) << "not a folder";
  RandomWriteStreamContext ctx(std::move(settings));
  auto s = open(ctx, "small");
  const std::string model = "file 1\n";
  ASSERT_TRUE(write(s, 0, model));
  EXPECT_EQ(memory_parts(s), 1u);
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_TRUE(stored("small") == model);
  // A write into the next part moves the committed one out of memory first.
  ASSERT_TRUE(write(s, kSmallPart, "x"));
  EXPECT_EQ(memory_parts(s), 1u);  // the new part's
  EXPECT_EQ(quota_->used(), 2u * (kSmallPart / 2));
  EXPECT_EQ(staged_files(), 1u);  // only the stand-in for the folder
  emu_->clear_requests();
  EXPECT_TRUE(read(s, 0, static_cast<std::int64_t>(model.size())) == model);
  EXPECT_EQ(count("GetObject"), 1u);
  ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
}

// A commit that fails at close-and-invalidate moves the memory parts' data to files, where it
// stays like any other unflushed data.
TEST_F(RwMemoryPartsTest, FailedCommitKeepsMemoryDataOnDisk) {
  RandomWriteStreamContext ctx(memory_settings(16, 4));
  auto s = open(ctx, "k");
  const std::string model = letters(kSmallPart + 36);
  ASSERT_TRUE(write(s, 0, model));
  ASSERT_EQ(staged_files(), 0u);
  emulator::FaultRule r;
  r.operation = "UploadPart";
  r.status = 500;
  r.count = -1;
  emu_->faults().add(r);
  EXPECT_FALSE(run(ctx.close(/*remove_stream_folder=*/true)));
  EXPECT_EQ(staged_files(), 2u);
  EXPECT_EQ(memory_parts(s), 0u);
  EXPECT_EQ(quota_->used(), 0u);
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(temp_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    on_disk.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ranges::sort(on_disk);
  std::vector<std::string> expect{model.substr(0, kSmallPart), model.substr(kSmallPart)};
  std::ranges::sort(expect);
  EXPECT_EQ(on_disk, expect);  // each part's bytes in its own file
}

}  // namespace
}  // namespace qoz::nc::rw::testing
