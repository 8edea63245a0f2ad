// The local read cache on a real folder: hits and misses, damaged block files, eviction by bytes.
#include "nativeclient/read/block_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::nc {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kBlockSize = 1024 * 1024;

UniChunk random_block(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return UniChunk::from_vector(std::move(v));
}

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qoz-read-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::shared_ptr<BlockCache> make(std::int64_t limit, bool per_instance = true) {
    auto c = runtime_.block_on(BlockCache::create({folder_, per_instance, kBlockSize, 0, limit}, metrics_,
                                                  runtime_.blocking_executor()));
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : nullptr;
  }
  UniResult<UniChunk> get(BlockCache& c, std::int64_t index) {
    return *runtime_.block_on(c.get_block(id_, index, index * c.block_size()));
  }
  UniResult<std::optional<BlockHeader>> put(BlockCache& c, std::int64_t index, UniChunk data) {
    return *runtime_.block_on(c.put_block(id_, index, index * c.block_size(), std::move(data)));
  }
  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const auto& call : metrics_->calls()) {
      if (call.name == "qozclient.cache.request.count") out.push_back(call.labels.at(1).second);
    }
    return out;
  }

  base::Runtime runtime_{{.worker_threads = 2, .name = "cache-test"}};
  std::shared_ptr<testing::RecordingMetrics> metrics_ = std::make_shared<testing::RecordingMetrics>();
  std::string folder_;
  CachedObjectId id_{"bkt", "dir/object.bin", "etag-1", std::nullopt};
};

TEST_F(BlockCacheTest, StoresAndServesBlocksInPrivateFolders) {
  auto cache = make(0);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size_limit(), std::numeric_limits<std::int64_t>::max());
  auto miss = get(*cache, 0);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "path not found");

  const auto block = random_block(kBlockSize, 1);
  auto stored = put(*cache, 0, block);
  ASSERT_TRUE(stored && *stored) << (stored ? "nothing stored" : stored.error().to_string());
  auto hit = get(*cache, 0);
  ASSERT_TRUE(hit) << hit.error().to_string();
  ASSERT_EQ(hit->bytes.size(), block.bytes.size());
  EXPECT_TRUE(std::equal(hit->bytes.begin(), hit->bytes.end(), block.bytes.begin()));
  EXPECT_EQ(cache->total_bytes(), kBlockSize);
  // An empty block (the end of an object) is a file of 68 bytes.
  ASSERT_TRUE(put(*cache, 1, UniChunk::from_string("")));
  EXPECT_EQ(fs::file_size(block_file_path(cache->root(), id_, 1)), 68u);
  EXPECT_EQ(results(), (std::vector<std::string>{"miss", "hit"}));

  // Every folder of ours is owner-only, and nothing on disk carries the key text.
  for (fs::path p = block_file_path(cache->root(), id_, 0); p.parent_path() != folder_; p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p.parent_path();
  }
  for (const auto& e : fs::recursive_directory_iterator(folder_)) {
    EXPECT_EQ(e.path().string().find("object"), std::string::npos) << e.path();
  }
  ASSERT_TRUE(runtime_.block_on(cache->clean_cache_folder()));
  EXPECT_FALSE(fs::exists(cache->root()));
}

TEST_F(BlockCacheTest, RefusesBadArgumentsAndAnExistingRoot) {
  auto cache = make(0);
  auto bad_start = *runtime_.block_on(cache->put_block(id_, 1, 5, random_block(10, 2)));
  EXPECT_EQ(bad_start.error().message(), "invalid block start");
  EXPECT_EQ(put(*cache, 0, random_block(kBlockSize + 1, 3)).error().message(), "invalid block content");
  EXPECT_EQ(runtime_.block_on(cache->get_block(id_, 2, 7))->error().message(), "invalid block start");

  fs::create_directories(folder_ + "/read_stream");
  auto taken =
      runtime_.block_on(BlockCache::create({folder_, false, kBlockSize, 0, 0}, metrics_, runtime_.blocking_executor()));
  ASSERT_FALSE(*taken);
  EXPECT_EQ(taken->error().message(), "cache file folder:" + folder_ + "/read_stream already exists");
}

// Each damaged file is a miss for the caller, is deleted and leaves the LRU; nothing of its claimed
// lengths is ever allocated.
TEST_F(BlockCacheTest, DamagedBlockFilesAreRejectedAndRemoved) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* error;
  };
  const auto patch = [](const std::string& path, off_t at, std::vector<unsigned char> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const Case cases[] = {
      {"ends inside the prefix", [](const std::string& p) { fs::resize_file(p, 5); }, "early eof"},
      {"ends inside the header", [](const std::string& p) { fs::resize_file(p, 30); }, "early eof"},
      {"header length of a terabyte",
       [&](const std::string& p) { patch(p, 0, {0, 0, 1, 0, 0, 0, 0, 0}); }, "invalid input"},
      {"header shorter than 60", [&](const std::string& p) { patch(p, 0, {0, 0, 0, 0, 0, 0, 0, 12}); },
       "invalid input"},
      {"data length of an exabyte", [&](const std::string& p) { patch(p, 8 + 44, {0x10, 0, 0, 0, 0, 0, 0, 0}); },
       "data len mismatch"},
      {"ends inside the data", [](const std::string& p) { fs::resize_file(p, 68 + 100); }, "data len mismatch"},
      {"flipped data byte", [&](const std::string& p) { patch(p, 68 + 100, {0xff}); }, "checksum mismatch"},
      {"bytes after the data",
       [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "x"; }, "data len mismatch"},
  };
  auto cache = make(0);
  for (const auto& c : cases) {
    const auto block = random_block(4096, 7);
    ASSERT_TRUE(put(*cache, 0, block)) << c.name;
    const std::string path = block_file_path(cache->root(), id_, 0);
    c.damage(path);
    auto r = get(*cache, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
    EXPECT_FALSE(cache->lru_contains(path)) << c.name;
    EXPECT_EQ(cache->total_bytes(), 0) << c.name;
    EXPECT_EQ(get(*cache, 0).error().message(), "path not found") << c.name;
  }
}

TEST_F(BlockCacheTest, EvictsLeastRecentlyUsedByBytes) {
  auto cache = make(2 * kBlockSize + kBlockSize / 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(put(*cache, i, random_block(kBlockSize, 10 + i)));
  EXPECT_EQ(cache->total_bytes(), 3 * kBlockSize);  // eviction runs before a block is counted
  ASSERT_TRUE(get(*cache, 0));                // block 0 is now the most recently used
  ASSERT_TRUE(put(*cache, 3, random_block(kBlockSize, 13)));
  EXPECT_EQ(cache->total_bytes(), 3 * kBlockSize);
  EXPECT_FALSE(fs::exists(block_file_path(cache->root(), id_, 1)));
  EXPECT_TRUE(fs::exists(block_file_path(cache->root(), id_, 0)));

  // A victim whose file is already gone counts as deleted: the store goes on.
  fs::remove(block_file_path(cache->root(), id_, 2));
  auto stored = put(*cache, 4, random_block(kBlockSize, 14));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_FALSE(cache->lru_contains(block_file_path(cache->root(), id_, 2)));
  EXPECT_EQ(cache->total_bytes(), 3 * kBlockSize);
}

}  // namespace
}  // namespace qoz::nc
