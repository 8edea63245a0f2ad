// The local read cache on a real folder: hits and misses, damaged block files, eviction by bytes.
#include "nativeclient/read/block_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::nc {
namespace {

namespace asio = boost::asio;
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
  UniResult<CachedBlock> get(BlockCache& c, std::int64_t index) {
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
  ASSERT_EQ(hit->data.bytes.size(), block.bytes.size());
  EXPECT_TRUE(std::equal(hit->data.bytes.begin(), hit->data.bytes.end(), block.bytes.begin()));
  // The verified header comes with it, naming the block and the object it was looked up for.
  EXPECT_EQ(hit->header.index, 0u);
  EXPECT_EQ(hit->header.data_len, block.bytes.size());
  EXPECT_EQ(hit->header.bucket, id_.bucket);
  EXPECT_EQ(hit->header.key, id_.key);
  EXPECT_EQ(hit->header.etag, id_.etag);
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

  // A file where a folder of the root's path should be: the cache could never store a block.
  std::ofstream(folder_ + "/plain") << "x";
  auto through_file = runtime_.block_on(
      BlockCache::create({folder_ + "/plain", true, kBlockSize, 0, 0}, metrics_, runtime_.blocking_executor()));
  ASSERT_FALSE(*through_file);
  EXPECT_EQ(through_file->error().message(), std::make_error_code(std::errc::not_a_directory).message());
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


// Lookups and puts of one block at once on several worker threads, round after round: a lookup that
// meets a put waits for it and then serves that round's bytes or misses; nothing else comes back,
// and no temporary file is left behind.
TEST_F(BlockCacheTest, LookupsAndPutsOfOneBlockOnManyThreads) {
  base::Runtime runtime({.worker_threads = 4, .name = "cache-race"});
  auto created = runtime.block_on(BlockCache::create({folder_, true, kBlockSize, 0, 0}, metrics_,
                                                     runtime.blocking_executor()));
  ASSERT_TRUE(created && *created);
  std::shared_ptr<BlockCache> cache = **created;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    runtime.block_on(cache->remove_block(id_, 0));
    const std::string content = fmt::format("round {}", round);
    std::vector<base::JoinHandle<UniResult<std::optional<BlockHeader>>>> puts;
    std::vector<base::JoinHandle<UniResult<CachedBlock>>> gets;
    for (int i = 0; i < 4; ++i) {
      gets.push_back(runtime.spawn(cache->get_block(id_, 0, 0)));
      if (i % 2 == 0) puts.push_back(runtime.spawn(cache->put_block(id_, 0, 0, UniChunk::from_string(content))));
    }
    for (auto& put : puts) {
      auto done = runtime.block_on(put.join());
      ASSERT_TRUE(done && *done);
      auto& stored = **done;
      ASSERT_TRUE(stored) << stored.error().to_string();
    }
    for (auto& get : gets) {
      auto done = runtime.block_on(get.join());
      ASSERT_TRUE(done && *done);
      auto& got = **done;
      if (got) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data.bytes.data()), got->data.bytes.size()), content);
      } else {
        EXPECT_EQ(got.error().message(), "path not found");
      }
    }
    // A lookup whose open failed just before a put registered drops the entry the put then made.
    const std::int64_t total = cache->total_bytes();
    EXPECT_TRUE(total == 0 || total == static_cast<std::int64_t>(content.size())) << total;
  }
  for (const auto& e : fs::directory_iterator(cache->root())) EXPECT_NE(e.path().extension(), ".temp");
}


// The concurrent paths of one block, driven step by step on the test thread: the cache's tasks run
// on one context and its file jobs on another, and a file job runs only when the test runs it, so
// a put can be held at a known point while a lookup or a second put of the same block comes in.
class BlockCacheRaceTest : public BlockCacheTest {
 protected:
  void TearDown() override {
    run_all();
    BlockCacheTest::TearDown();
  }

  // A fresh cache in a folder of its own below the test's folder.
  void fresh_cache(std::string_view name) {
    run_all();
    metrics_->clear();
    cache_ = std::make_shared<BlockCache>(fmt::format("{}/{}/read_stream", folder_, name), kBlockSize, 0,
                                          std::numeric_limits<std::int64_t>::max(), metrics_,
                                          files_.get_executor());
  }
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> task, asio::io_context* on = nullptr) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(on ? *on : tasks_, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      *out = std::move(value);
    });
    return out;
  }
  // Runs the tasks until each waits for a file job or a wake-up.
  void settle() {
    while (tasks_.poll() > 0) {
    }
  }
  // Runs the oldest waiting file job; false when none waits.
  bool file_job() { return files_.poll_one() > 0; }
  void run_all() {
    while (tasks_.poll() + files_.poll() > 0) {
    }
  }
  UniResult<CachedBlock> get_now(std::int64_t index) {
    auto got = spawn(cache_->get_block(id_, index, index * kBlockSize));
    run_all();
    return std::move(got->value());
  }
  std::size_t counted(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& call : metrics_->calls()) n += call.name == name ? 1 : 0;
    return n;
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache_->root())) {
      if (e.path().extension() == ".temp") out.push_back(e.path().string());
    }
    return out;
  }
  std::string block_path(std::int64_t index) const { return block_file_path(cache_->root(), id_, index); }
  static std::string text(const UniChunk& c) {
    return std::string(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
  }
  static std::string text(const CachedBlock& b) { return text(b.data); }
  static std::string describe(const UniResult<std::optional<BlockHeader>>& r) {
    return r ? (*r ? "stored" : "nothing stored") : r.error().to_string();
  }

  // Declared before the contexts: a task still queued when a test stops early is destroyed with
  // its context while the cache it works on lives.
  std::shared_ptr<BlockCache> cache_;
  asio::io_context tasks_;
  asio::io_context files_;
  asio::executor_work_guard<asio::io_context::executor_type> tasks_work_ = asio::make_work_guard(tasks_);
  asio::executor_work_guard<asio::io_context::executor_type> files_work_ = asio::make_work_guard(files_);
};

// A lookup that finds no file while a put of the same block is writing waits for the put, then
// opens again: it serves the stored block, or misses when the put failed. Either way the put's
// registration is gone afterwards, so a later put of the block stores it.
TEST_F(BlockCacheRaceTest, LookupWaitsForAPutOfTheSameBlock) {
  for (const bool put_fails : {false, true}) {
    SCOPED_TRACE(put_fails ? "the put fails" : "the put stores the block");
    fresh_cache(put_fails ? "failing" : "storing");
    base::log::LogCapture capture("info");
    const UniChunk block = UniChunk::from_string("the block");
    auto put = spawn(cache_->put_block(id_, 0, 0, block));
    settle();
    ASSERT_TRUE(file_job());  // the put's probe makes the block's folders
    settle();                 // the put is registered; its temporary file is not created yet
    // A failing put: its rename finds no folder to put the block in.
    if (put_fails) fs::remove(fs::path(block_path(0)).parent_path());

    auto get = spawn(cache_->get_block(id_, 0, 0));
    settle();
    ASSERT_TRUE(file_job());  // the put creates its temporary file
    ASSERT_TRUE(file_job());  // the lookup's open finds no block file
    settle();
    ASSERT_TRUE(file_job());  // the put writes the block while the lookup waits
    settle();
    EXPECT_FALSE(get->has_value());
    EXPECT_FALSE(put->has_value());
    EXPECT_EQ(counted("qozclient.open.file.failed"), 1u);
    EXPECT_TRUE(results().empty());

    run_all();
    ASSERT_TRUE(put->has_value() && get->has_value());
    if (!put_fails) {
      ASSERT_TRUE(**put && ***put) << describe(**put);
      ASSERT_TRUE(**get) << (**get).error().to_string();
      EXPECT_EQ(text(***get), "the block");
      EXPECT_EQ(results(), (std::vector<std::string>{"hit"}));
      EXPECT_EQ(counted("qozclient.open.file.failed"), 1u);
      EXPECT_EQ(cache_->total_bytes(), 9);
      EXPECT_TRUE(capture.events().empty());
    } else {
      ASSERT_FALSE(**put);
      EXPECT_EQ((**put).error().message(), "No such file or directory");
      ASSERT_FALSE(**get);
      EXPECT_EQ((**get).error().message(), "path not found");
      EXPECT_EQ(results(), (std::vector<std::string>{"miss"}));
      EXPECT_EQ(counted("qozclient.open.file.failed"), 2u);  // each open that found nothing
      EXPECT_EQ(counted("qozclient.rename.file.failed"), 1u);
      EXPECT_EQ(cache_->total_bytes(), 0);
      EXPECT_FALSE(cache_->lru_contains(block_path(0)));
      ASSERT_EQ(capture.events().size(), 1u);
      EXPECT_TRUE(capture.events()[0].message.starts_with("[cache] try to rename temp_path "));
    }
    EXPECT_TRUE(temp_files().empty());

    auto again = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("later")));
    run_all();
    ASSERT_TRUE(again->has_value() && **again && ***again) << describe(**again);
    auto served = get_now(0);
    ASSERT_TRUE(served) << served.error().to_string();
    EXPECT_EQ(text(*served), "later");
    EXPECT_EQ(cache_->total_bytes(), 5);
  }
}

// A second put of a block that is being stored returns at once with nothing stored and writes
// nothing; the first one stores its block. A third put after both stores again: it replaces the
// file and the total moves by the difference of the two lengths.
TEST_F(BlockCacheRaceTest, SecondPutOfABlockBeingStoredStoresNothing) {
  fresh_cache("two-puts");
  auto first = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("first put")));
  settle();
  ASSERT_TRUE(file_job());  // the first put's probe
  settle();                 // registered; its temporary file waits to be created
  auto second = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("second put, longer")));
  settle();
  ASSERT_TRUE(file_job());  // the first put creates its temporary file
  ASSERT_TRUE(file_job());  // the second put's probe
  settle();
  ASSERT_TRUE(second->has_value());
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(**second) << describe(**second);
  EXPECT_FALSE(***second);  // nothing stored
  // The second put wrote nothing: the only file is the first put's temporary one.
  EXPECT_EQ(temp_files().size(), 1u);
  EXPECT_FALSE(fs::exists(block_path(0)));
  EXPECT_TRUE(metrics_->calls().empty());

  run_all();
  ASSERT_TRUE(first->has_value() && **first && ***first) << describe(**first);
  EXPECT_EQ((***first)->data_len, 9u);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(cache_->total_bytes(), 9);
  auto served = get_now(0);
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(text(*served), "first put");

  auto third = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("third")));
  run_all();
  ASSERT_TRUE(third->has_value() && **third && ***third) << describe(**third);
  served = get_now(0);
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(text(*served), "third");
  EXPECT_EQ(cache_->total_bytes(), 5);
  EXPECT_TRUE(cache_->lru_contains(block_path(0)));
  EXPECT_TRUE(temp_files().empty());
}

// A put dropped while it writes (its task's context goes away) unregisters the block: the lookup
// waiting on it wakes and misses, and the next put of the block stores it.
TEST_F(BlockCacheRaceTest, AbandonedPutWakesItsWaitersAndLeavesTheBlockFree) {
  fresh_cache("abandoned");
  std::optional<asio::io_context> doomed(std::in_place);
  auto doomed_work = asio::make_work_guard(*doomed);
  auto put = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("never stored")), &*doomed);
  doomed->poll();
  ASSERT_TRUE(file_job());  // probe
  doomed->poll();           // registered
  auto get = spawn(cache_->get_block(id_, 0, 0));
  settle();
  ASSERT_TRUE(file_job());  // the put creates its temporary file
  ASSERT_TRUE(file_job());  // the lookup's open finds nothing
  settle();
  doomed->poll();
  ASSERT_TRUE(file_job());  // the put writes; its task never resumes
  settle();
  EXPECT_FALSE(get->has_value());

  doomed_work.reset();
  doomed.reset();
  EXPECT_FALSE(put->has_value());
  run_all();
  ASSERT_TRUE(get->has_value());
  ASSERT_FALSE(**get);
  EXPECT_EQ((**get).error().message(), "path not found");
  EXPECT_FALSE(fs::exists(block_path(0)));
  EXPECT_EQ(cache_->total_bytes(), 0);

  auto again = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("stored")));
  run_all();
  ASSERT_TRUE(again->has_value() && **again && ***again) << describe(**again);
  auto served = get_now(0);
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(text(*served), "stored");
}

// A lookup that found a put of its block in progress, when that put ends and another put of the
// block registers just before the lookup looks again, waits for the second put and serves its
// block: the first put's wake-up has gone, so a wait bound to it would never end.
TEST_F(BlockCacheRaceTest, LookupFollowsAPutThatRegisteredAfterTheFirstEnded) {
  fresh_cache("two-writers");
  std::optional<asio::io_context> first_ctx(std::in_place);
  auto first_work = asio::make_work_guard(*first_ctx);
  asio::io_context lookup_ctx;
  auto lookup_work = asio::make_work_guard(lookup_ctx);
  auto first = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("never stored")), &*first_ctx);
  first_ctx->poll();
  ASSERT_TRUE(file_job());  // the first put's probe
  first_ctx->poll();        // registered
  auto get = spawn(cache_->get_block(id_, 0, 0), &lookup_ctx);
  lookup_ctx.poll();
  ASSERT_TRUE(file_job());  // the first put creates its temporary file; its task never resumes
  ASSERT_TRUE(file_job());  // the lookup's open finds nothing
  auto second = spawn(cache_->put_block(id_, 0, 0, UniChunk::from_string("second put")));
  settle();  // the second put's probe waits

  int looks = 0;
  cache_->between_pending_looks = [&] {
    if (++looks > 1) return;
    first_work.reset();
    first_ctx.reset();        // the first put ends: unregistered, its waiters woken
    ASSERT_TRUE(file_job());  // the second put's probe
    settle();                 // the second put registers
  };
  lookup_ctx.poll();  // the lookup finds the first put registered and looks again
  EXPECT_EQ(looks, 2);
  EXPECT_FALSE(get->has_value());
  while (tasks_.poll() + files_.poll() + lookup_ctx.poll() > 0) {
  }
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(second->has_value() && **second && ***second) << describe(**second);
  ASSERT_TRUE(get->has_value()) << "the lookup still waits for the first put";
  ASSERT_TRUE(**get) << (**get).error().to_string();
  EXPECT_EQ(text(***get), "second put");
  EXPECT_EQ(results(), (std::vector<std::string>{"hit"}));
  cache_->between_pending_looks = nullptr;
}

}  // namespace
}  // namespace qoz::nc
