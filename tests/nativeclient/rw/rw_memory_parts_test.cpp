// Parts staged in memory: one pool block a part, only when the part fits into a block and the
// block is reserved without waiting while the pool's quota stays at most half used; otherwise a
// file. A memory part stays in memory until its local data is released, which returns the block
// and its quota; only unsaved bytes of a stream given up after a failed commit go to files.
#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

class RwMemoryPartsTest : public RwStreamTest {
 public:
  // A pool of `block`-byte blocks under a quota of `quota_blocks` blocks (0: unlimited).
  ContextSettings memory_settings(std::int64_t block, std::uint64_t quota_blocks) {
    auto s = context_settings(kSmallPart);
    quota_ = QuotaLimiter::create(quota_blocks * static_cast<std::uint64_t>(block));
    auto pool = BufferPool::create(block, 0, quota_);
    EXPECT_TRUE(pool);
    if (pool) pool_ = *pool;
    s.memory_pool = pool_;
    return s;
  }

  std::shared_ptr<QuotaLimiter> quota_;
  std::shared_ptr<BufferPool> pool_;
};

// Which parts go to memory. Every row writes its parts, reads and commits them, and the close
// gives every block and its quota back.
TEST_F(RwMemoryPartsTest, MemoryOnlyForAPartThatFitsABlockWhileTheQuotaIsAtMostHalfUsed) {
  struct Case {
    const char* name;
    std::int64_t block;
    std::uint64_t quota_blocks;     // 0: unlimited
    std::uint64_t reserved_blocks;  // held by others before the writes
    std::size_t parts;
    std::size_t in_memory;
  };
  const Case cases[] = {
      {"part as large as a block", kSmallPart, 4, 0, 1, 1},
      {"part smaller than a block", 2 * kSmallPart, 0, 0, 2, 2},
      {"part larger than a block, unlimited quota", kSmallPart / 2, 0, 0, 2, 0},
      {"one block reaches half the quota", kSmallPart, 4, 1, 1, 1},
      {"quota half used already", kSmallPart, 4, 2, 1, 0},
      {"half the quota bounds the memory parts, no other cap", kSmallPart, 8, 0, 6, 4},
      {"unlimited quota", kSmallPart, 0, 0, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.name;
    RandomWriteStreamContext ctx(memory_settings(c.block, c.quota_blocks));
    const std::uint64_t block = static_cast<std::uint64_t>(c.block);
    ASSERT_TRUE(c.reserved_blocks == 0 || quota_->try_acquire(c.reserved_blocks * block));
    auto s = open(ctx, key);
    const std::string model = letters(c.parts * kSmallPart);
    ASSERT_TRUE(write(s, 0, model));
    EXPECT_EQ(staged_files(), c.parts - c.in_memory);
    if (c.quota_blocks != 0) {
      EXPECT_EQ(quota_->used(), (c.reserved_blocks + c.in_memory) * block);
    }
    EXPECT_TRUE(read(s, 0, static_cast<std::int64_t>(model.size())) == model);
    ASSERT_TRUE(run(s->async_flush()));
    EXPECT_TRUE(stored(key) == model);
    ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
    EXPECT_EQ(quota_->used(), c.reserved_blocks * block);
    EXPECT_EQ(staged_files(), 0u);
  }
}

// A memory part keeps its memory through its upload and the commit, through later writes into it
// and into other parts, and its reads and partial rewrites are served from it (no file is made and
// nothing is read back from the object). Letting the closed stream go gives the blocks and their
// quota back to the pool.
TEST_F(RwMemoryPartsTest, MemoryPartStaysInMemoryAfterItsCommitUntilReleased) {
  auto settings = memory_settings(kSmallPart, 8);
  const auto folder = fs::path(staging_dir_path(settings.staging_root, "bkt", "k"));
  RandomWriteStreamContext ctx(std::move(settings));
  const std::size_t cached = pool_->stats().cached;
  auto s = open(ctx, "k");
  std::string model = letters(kSmallPart + 10);
  ASSERT_TRUE(write(s, 0, model));
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_TRUE(stored("k") == model);
  EXPECT_EQ(count("UploadPart"), 2u);
  EXPECT_EQ(quota_->used(), 2u * kSmallPart);
  emu_->clear_requests();
  EXPECT_TRUE(read(s, 0, static_cast<std::int64_t>(model.size())) == model);
  model.replace(10, 3, "XYZ");
  ASSERT_TRUE(write(s, 10, "XYZ"));
  model.resize(2 * kSmallPart, '\0');
  model += "tail";
  ASSERT_TRUE(write(s, 2 * kSmallPart, "tail"));
  EXPECT_EQ(quota_->used(), 3u * kSmallPart);
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("k") == model);
  EXPECT_EQ(count("GetObject"), 0u);
  EXPECT_EQ(quota_->used(), 3u * kSmallPart);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(runtime_.block_on(s->release_closed()));
  EXPECT_EQ(quota_->used(), 0u);
  EXPECT_EQ(pool_->stats().cached, cached);
  EXPECT_TRUE(read(s, 0, static_cast<std::int64_t>(model.size())) == model);
  ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
}

// A stream given up with bytes the service does not keep: the unsaved memory part's bytes go to a
// file, whether the commit failed before the upload, at its completion (then every part sent into
// the upload nobody completed is kept, the one copied from the object too), or with no temp-file
// room for the move. A part that only holds the object's bytes stays out of it otherwise.
TEST_F(RwMemoryPartsTest, FailedCommitKeepsUnsavedMemoryDataOnDisk) {
  struct Case {
    const char* name;
    const char* refused;        // answered 500 from the close on
    bool no_temp_room = false;  // the temp-file quota has no room for the move
    bool base_kept = false;     // the part read from the object is kept too
  };
  const Case cases[] = {
      {"create refused", "CreateMultipartUpload"},
      {"completion refused", "CompleteMultipartUpload", false, true},
      {"no temp room", "CreateMultipartUpload", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("k-{}", c.name);
    const std::string base = letters(kSmallPart);
    ASSERT_TRUE(emu_->put_object("bkt", key, base));
    auto settings = memory_settings(kSmallPart, 8);
    if (c.no_temp_room) settings.temp_file_quota = 1;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    EXPECT_TRUE(read(s, 0, kSmallPart) == base);
    const std::string unsaved = letters(36, 'A');
    ASSERT_TRUE(write(s, kSmallPart, unsaved));
    ASSERT_EQ(quota_->used(), 2u * kSmallPart);
    ASSERT_EQ(staged_files(), 0u);
    refuse_all(c.refused, 500);
    EXPECT_FALSE(run(ctx.close(/*remove_stream_folder=*/true)));
    // The block of the part read from the object, unless it moved to a file.
    EXPECT_EQ(quota_->used(), c.base_kept ? 0u : 1u * kSmallPart);
    s.reset();
    EXPECT_EQ(quota_->used(), 0u);
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(temp_)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      on_disk.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      fs::remove(entry.path());
    }
    std::vector<std::string> expected{unsaved};
    if (c.base_kept) expected.push_back(base);
    std::ranges::sort(on_disk);
    std::ranges::sort(expected);
    EXPECT_EQ(on_disk, expected);
    EXPECT_TRUE(stored(key) == base);
    emu_->faults().clear();
  }
}

}  // namespace
}  // namespace qoz::nc::rw::testing
