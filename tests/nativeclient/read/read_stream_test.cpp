// The read stream against qoz-emulator over real HTTP: a reference check of random read sequences
// (with and without the local cache), and reads under the service's faults.
#include "nativeclient/read/read_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <random>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "emulator/emulator.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "nativeclient/read/fetch_parts.hpp"
#include "nativeclient/read/read_stream_impl.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"
#include "tests/base/toolkit_test_support.hpp"
#include "tests/support/qoz_emulator_backend.hpp"
#include "tests/support/qoz_emulator_client.hpp"

namespace qoz::nc {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1024 * 1024;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

struct StreamOptions {
  bool cache = false;
  bool known = true;
  bool keep_history = false;
  bool check_crc = false;
  bool crc_known = true;  // with `known`: the opener knows the CRC-64 too
  std::uint64_t retries = 0;
  bool full_first_window = false;
  std::uint64_t quota = 0;  // 0: the fixture's 48 MiB
  std::int64_t chunk_size = 0;  // 0: the stream's default
};

class ReadStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = test_support::start_qoz_emulator({"bkt"});
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    // No retries: faults reach the stream as they are.
    auto client = test_support::new_qoz_emulator_backend(*emu_, runtime_.executor(), 0);
    ASSERT_TRUE(client) << client.error().to_string();
    backend_ = *client;
    auto core = std::make_shared<ClientCore>();
    core->backend = backend_;
    core->metrics = metrics_;
    core->executor = runtime_.executor();
    core->blocking = runtime_.blocking_executor();
    core_ = core;
    char tmpl[] = "/tmp/qoz-read-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    if (backend_) (void)runtime_.block_on(backend_->close());
    // A dropped stream's cache write-back may still be writing a block file on the blocking
    // pool: let every blocking thread finish what it holds before the folder goes, and do not
    // fail the test over a file that write-back adds or removes meanwhile.
    std::latch all_idle(static_cast<std::ptrdiff_t>(runtime_.blocking_threads()));
    std::vector<base::JoinHandle<void>> barrier;
    for (std::size_t i = 0; i < runtime_.blocking_threads(); ++i) {
      barrier.push_back(runtime_.spawn_blocking([&all_idle] { all_idle.arrive_and_wait(); }));
    }
    for (auto& job : barrier) (void)job.join_blocking();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::string put(const std::string& key, std::size_t size, unsigned seed) {
    std::string data = random_bytes(size, seed);
    EXPECT_TRUE(emu_->put_object("bkt", key, data));
    return data;
  }

  std::shared_ptr<BlockCache> cache(std::int64_t limit = 0) {
    if (!cache_) {
      auto c = runtime_.block_on(BlockCache::create({folder_, true, kMiB, 0, limit}, metrics_, runtime_.blocking_executor()));
      EXPECT_TRUE(c && *c);
      cache_ = **c;
    }
    return cache_;
  }

  std::shared_ptr<ReadStream> open(const std::string& key, StreamOptions o = {}) {
    return ReadStream::create(config_for(key, o), core_, pool_);
  }
  ReadStreamConfig config_for(const std::string& key, const StreamOptions& o) {
    ReadStreamConfig c;
    c.bucket = "bkt";
    c.key = key;
    if (o.known) {
      auto head = runtime_.block_on(backend_->head_object("bkt", key, std::nullopt, std::nullopt));
      EXPECT_TRUE(head && *head);
      c.object_info_known = true;
      c.etag = (*head)->object.etag;
      c.object_size = static_cast<std::uint64_t>((*head)->object.content_length);
      if (o.crc_known) c.object_crc64 = (*head)->object.hash_crc64ecma;
    }
    if (o.cache) c.block_cache = cache();
    c.buffer_quota = o.quota ? QuotaLimiter::create(o.quota) : quota_;
    c.read_retries = o.retries;
    c.keep_history = o.keep_history;
    c.check_crc = o.check_crc;
    c.full_first_window = o.full_first_window;
    c.chunk_size = o.chunk_size;
    return c;
  }

  UniResult<std::optional<UniChunk>> read(ReadStream& s, std::int64_t offset, std::int64_t size) {
    auto r = runtime_.block_on(s.read(offset, size));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  UniResult<std::size_t> read_into(ReadStream& s, std::int64_t offset, std::span<std::byte> dest) {
    auto r = runtime_.block_on(s.read_into(offset, dest));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // Reads and compares with the object's bytes at that offset. `into`: through read_into, into a
  // buffer of `size` bytes whose part past the answer must stay untouched.
  void expect_read(ReadStream& s, const std::string& data, std::int64_t offset, std::int64_t size,
                   bool into = false) {
    if (into) {
      ASSERT_NO_FATAL_FAILURE(expect_read_into(s, data, offset, size));
      return;
    }
    auto r = read(s, offset, size);
    ASSERT_TRUE(r) << "offset " << offset << " size " << size << ": " << r.error().to_string();
    const auto object = static_cast<std::int64_t>(data.size());
    const std::int64_t want = offset >= object ? 0 : std::min(size, object - offset);
    if (want == 0) {
      EXPECT_FALSE(*r || (*r && !(*r)->bytes.empty())) << "offset " << offset;
      return;
    }
    ASSERT_TRUE(*r) << "offset " << offset;
    ASSERT_EQ(static_cast<std::int64_t>((*r)->bytes.size()), want) << "offset " << offset << " size " << size;
    ASSERT_TRUE((*r)->as_string_view() == std::string_view(data).substr(static_cast<std::size_t>(offset), want))
        << "bytes differ at offset " << offset << " size " << size;
  }
  void expect_read_into(ReadStream& s, const std::string& data, std::int64_t offset, std::int64_t size) {
    std::string buffer(static_cast<std::size_t>(size), '\x5a');
    auto r = read_into(s, offset, std::as_writable_bytes(std::span(buffer)));
    ASSERT_TRUE(r) << "offset " << offset << " size " << size << ": " << r.error().to_string();
    const auto object = static_cast<std::int64_t>(data.size());
    const std::int64_t want = offset >= object ? 0 : std::min(size, object - offset);
    ASSERT_EQ(static_cast<std::int64_t>(*r), want) << "offset " << offset << " size " << size;
    ASSERT_TRUE(std::string_view(buffer).substr(0, *r) == std::string_view(data).substr(static_cast<std::size_t>(std::min(offset, object)), *r))
        << "bytes differ at offset " << offset << " size " << size;
    ASSERT_EQ(std::string_view(buffer).substr(*r).find_first_not_of('\x5a'), std::string_view::npos)
        << "written past the answer at offset " << offset;
  }
  // Through read_chunks: the chunks, in order, hold exactly the object's bytes at that offset.
  void expect_read_chunks(ReadStream& s, const std::string& data, std::int64_t offset, std::int64_t size) {
    auto r = runtime_.block_on(s.read_chunks(offset, size));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << "offset " << offset << " size " << size << ": " << r->error().to_string();
    std::string joined;
    for (const auto& chunk : **r) {
      ASSERT_FALSE(chunk.bytes.empty()) << "an empty chunk at offset " << offset;
      joined += chunk.as_string_view();
    }
    const auto object = static_cast<std::int64_t>(data.size());
    const std::int64_t want = offset >= object ? 0 : std::min(size, object - offset);
    ASSERT_EQ(static_cast<std::int64_t>(joined.size()), want) << "offset " << offset << " size " << size;
    ASSERT_TRUE(joined == std::string_view(data).substr(static_cast<std::size_t>(std::min(offset, object)), joined.size()))
        << "bytes differ at offset " << offset << " size " << size;
  }
  // Through the stream's read step, every chunk of the read taken: the chunks hold exactly
  // the object's `size` bytes at `offset`.
  void expect_step_read(ReadStream::Impl& s, const std::string& data, std::int64_t offset, std::int64_t size) {
    auto run = runtime_.block_on(s.read_chunks(offset, size, false));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(*run) << run->error().to_string();
    std::string joined;
    for (const auto& chunk : (*run)->chunks) joined += chunk.data()->as_string_view();
    ASSERT_TRUE(joined == std::string_view(data).substr(static_cast<std::size_t>(offset), size))
        << "bytes differ at " << offset;
  }
  void close(ReadStream& s) { (void)runtime_.block_on(s.close()); }
  std::size_t gets() const {
    std::size_t n = 0;
    for (const auto& r : emu_->requests()) n += r.operation == "GetObject";
    return n;
  }
  static emulator::FaultRule get_fault() {
    emulator::FaultRule r;
    r.operation = "GetObject";
    return r;
  }

  base::Runtime runtime_{{.worker_threads = 4, .name = "read-test"}};
  std::unique_ptr<emulator::Emulator> emu_;
  std::shared_ptr<QozUniClient> backend_;
  std::shared_ptr<testing::RecordingMetrics> metrics_ = std::make_shared<testing::RecordingMetrics>();
  ClientCoreRef core_;
  std::shared_ptr<QuotaLimiter> quota_ = QuotaLimiter::create(48 * kMiB);
  std::shared_ptr<PrefetchPool> pool_ = new_prefetch_pool(8);
  std::shared_ptr<BlockCache> cache_;
  std::string folder_;
};

// Every byte read equals the object's byte at that offset, for seeded random mixes of sequential
// reads, short and long jumps both ways, reads across the end; with and without the cache and the
// history. All buffer charges are given back once the stream is closed.
TEST_F(ReadStreamTest, RandomReadsMatchTheObject) {
  const std::string data = put("ref.bin", 21 * kMiB + 12345, 1);
  const auto object = static_cast<std::int64_t>(data.size());
  const unsigned seed = std::random_device{}();
  std::printf("reference seed %u\n", seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  // The 2 MiB quota is far below what read-ahead wants: fetchers wait for room or go on uncharged.
  const StreamOptions variants[] = {{},
                                    {.keep_history = true},
                                    {.cache = true, .keep_history = true},
                                    {.known = false, .full_first_window = true},
                                    {.keep_history = true, .quota = 2 * kMiB}};
  for (const auto& v : variants) {
    SCOPED_TRACE(fmt::format("cache {} known {} history {}", v.cache, v.known, v.keep_history));
    auto s = open("ref.bin", v);
    std::int64_t pos = 0;
    for (int op = 0; op < 60; ++op) {
      const std::int64_t size = std::uniform_int_distribution<std::int64_t>(1, 1536 * 1024)(rng);
      const int kind = std::uniform_int_distribution<int>(0, 99)(rng);
      if (kind < 55) {
        // sequential
      } else if (kind < 70) {
        pos = std::max<std::int64_t>(0, pos - std::uniform_int_distribution<std::int64_t>(1, 1200 * 1024)(rng));
      } else if (kind < 85) {
        pos += std::uniform_int_distribution<std::int64_t>(1, 20 * kMiB)(rng);
      } else {
        pos = std::uniform_int_distribution<std::int64_t>(0, object + 100)(rng);
      }
      // Reads take turns: an answer of their own, a copy straight into a caller's buffer, the
      // fetched chunks themselves.
      if (op % 3 == 2) {
        ASSERT_NO_FATAL_FAILURE(expect_read_chunks(*s, data, pos, size)) << "op " << op;
      } else {
        ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, pos, size, op % 3 == 1)) << "op " << op;
      }
      pos = std::min(pos + size, object);
      if (pos == object) pos = std::uniform_int_distribution<std::int64_t>(0, object - 1)(rng);
    }
    close(*s);
    EXPECT_EQ(quota_->used(), 0u);
  }
}

TEST_F(ReadStreamTest, EdgesOfTheObjectAndOfTheStream) {
  const std::string data = put("small.bin", 300000, 2);
  put("empty.bin", 0, 3);
  auto s = open("small.bin");
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 299990, 4096));  // cut at the end
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 300000, 10));    // at the end: nothing
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 400000, 10));    // past it: nothing
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 299000, 4096, true));  // into a buffer, cut at the end
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 300000, 10, true));
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 5, 0, true));  // an empty buffer: nothing
  ASSERT_NO_FATAL_FAILURE(expect_read_chunks(*s, data, 299000, 4096));  // as chunks, cut at the end
  ASSERT_NO_FATAL_FAILURE(expect_read_chunks(*s, data, 300000, 10));
  EXPECT_EQ(read(*s, -1, 10).error().message(), "invalid input");
  std::byte one[1];
  EXPECT_EQ(read_into(*s, -1, one).error().message(), "invalid input");
  close(*s);
  EXPECT_EQ(read(*s, 0, 10).error().message(), "read on closed object fetcher");
  EXPECT_EQ(read_into(*s, 0, one).error().message(), "read on closed object fetcher");
  close(*s);  // a second close is harmless

  auto e = open("empty.bin", {.known = false});
  auto r = read(*e, 0, 100);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r);
  close(*e);
  EXPECT_EQ(quota_->used(), 0u);
}

// A stream left with no fetcher at its read position while its planned windows already reach the
// object's end (as when the windows past the position were dropped) still answers the whole read
// inside the object, from a fetch started again at the position.
TEST_F(ReadStreamTest, NoFetcherInsideTheObjectFetchesAgain) {
  const std::string data = put("gap.bin", 3 * kMiB + 777, 9);
  const auto object = static_cast<std::int64_t>(data.size());
  for (const std::int64_t at : {std::int64_t{0}, kMiB + 5}) {
    SCOPED_TRACE(fmt::format("read position {}", at));
    auto impl = ReadStream::Impl::make(config_for("gap.bin", {.keep_history = true, .check_crc = true}), core_, pool_);
    impl->state.read_offset = at;
    impl->state.next_offset = object;
    auto run = runtime_.block_on(impl->read_chunks(at, object, false));
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(*run) << run->error().to_string();
    std::string joined;
    for (const auto& chunk : (*run)->chunks) joined += chunk.data()->as_string_view();
    EXPECT_EQ(joined.size(), static_cast<std::size_t>(object - at));
    EXPECT_TRUE(joined == std::string_view(data).substr(static_cast<std::size_t>(at))) << "bytes differ";
    (void)runtime_.block_on(impl->stop_fetcher(0));
  }
}

// Read-ahead beyond the stream's own depth borrows from the client-wide pool: a fetcher takes a
// slot only once `prefetch_depth` fetchers are queued, one stream holds at most 20 slots however
// large the pool, another stream gets what the pool has left, and a restart gives the slots back.
TEST_F(ReadStreamTest, ReadAheadBorrowsFromThePoolOnceItsOwnDepthIsFull) {
  const std::string data = put("ahead.bin", 40 * kMiB, 13);
  auto pool = new_prefetch_pool(ReadStream::kMaxSharedFetchers + 4);
  // Windows of 1 MiB read 64 KiB at a time: from the third read on, every read starts one ahead.
  const auto open_impl = [&] {
    return ReadStream::Impl::make(config_for("ahead.bin", {.chunk_size = kMiB}), core_, pool);
  };
  constexpr std::int64_t kRead = 64 * 1024;
  const auto read_at = [&](ReadStream::Impl& s, std::int64_t offset) { expect_step_read(s, data, offset, kRead); };
  const auto borrowed = [](const ReadStream::Impl& s) { return s.state.shared_fetchers->load(); };

  auto a = open_impl();
  std::int64_t pos = 0;
  // While the first window still has bytes for the reader nothing is promoted: the stream's own
  // fetchers queue first, the borrowed ones behind them.
  for (; pos < kMiB - kRead; pos += kRead) {
    ASSERT_NO_FATAL_FAILURE(read_at(*a, pos));
    const auto& queued = a->state.queued;
    for (std::size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(queued[i]->shared_slot, static_cast<std::int64_t>(i) >= a->prefetch_depth)
          << "fetcher " << i << " after the read at " << pos;
    }
    EXPECT_EQ(borrowed(*a), std::max<std::int64_t>(0, static_cast<std::int64_t>(queued.size()) - a->prefetch_depth));
  }
  EXPECT_GT(borrowed(*a), 0) << "the own depth was full within the first window";
  std::int64_t most = 0;
  for (; pos < 4 * kMiB; pos += kRead) {
    ASSERT_NO_FATAL_FAILURE(read_at(*a, pos));
    ASSERT_LE(borrowed(*a), ReadStream::kMaxSharedFetchers) << "after the read at " << pos;
    most = std::max(most, borrowed(*a));
  }
  EXPECT_EQ(most, ReadStream::kMaxSharedFetchers);
  EXPECT_EQ(pool->used.load(), borrowed(*a));

  auto b = open_impl();
  for (std::int64_t at = 0; at < kMiB; at += kRead) ASSERT_NO_FATAL_FAILURE(read_at(*b, at));
  EXPECT_EQ(borrowed(*b), pool->limit - borrowed(*a));
  EXPECT_EQ(pool->used.load(), pool->limit);

  // A restarts at 0: its slots go back, and B's read-ahead takes them up.
  ASSERT_NO_FATAL_FAILURE(read_at(*a, 0));
  EXPECT_EQ(borrowed(*a), 0);
  EXPECT_EQ(pool->used.load(), borrowed(*b));
  const std::int64_t before = borrowed(*b);
  for (std::int64_t at = kMiB; at < kMiB + 4 * kRead; at += kRead) ASSERT_NO_FATAL_FAILURE(read_at(*b, at));
  EXPECT_GT(borrowed(*b), before);

  for (auto* s : {a.get(), b.get()}) (void)runtime_.block_on(s->stop_fetcher(0));
  EXPECT_EQ(pool->used.load(), 0);
  EXPECT_EQ(quota_->used(), 0u);
}

// A stream whose own depth is full reaches for the pool while its windows already reach the
// object's end: no fetcher is started, and the slot it took goes straight back.
TEST_F(ReadStreamTest, ReadAheadPastTheLastWindowGivesTheBorrowedSlotBack) {
  constexpr std::int64_t kDepth = 3;
  const std::int64_t object = (1 + kDepth) * kMiB;
  const std::string data = put("last.bin", static_cast<std::size_t>(object), 14);
  auto config = config_for("last.bin", {.chunk_size = kMiB});
  config.prefetch_depth = kDepth;
  auto s = ReadStream::Impl::make(std::move(config), core_, pool_);
  constexpr std::int64_t kRead = 64 * 1024;
  for (std::int64_t at = 0; at < kMiB - kRead; at += kRead) {
    ASSERT_NO_FATAL_FAILURE(expect_step_read(*s, data, at, kRead));
    EXPECT_EQ(pool_->used.load(), 0) << "after the read at " << at;
    EXPECT_EQ(s->state.shared_fetchers->load(), 0) << "after the read at " << at;
  }
  // Every window is started and the stream's own depth is full: the reads above borrowed and
  // found nothing to start.
  EXPECT_EQ(s->state.next_offset, object);
  EXPECT_EQ(static_cast<std::int64_t>(s->state.queued.size()), kDepth);
  (void)runtime_.block_on(s->stop_fetcher(0));
  EXPECT_EQ(pool_->used.load(), 0);
  EXPECT_EQ(quota_->used(), 0u);
}

// The list stream's opener starts a stream with a permit it holds: the permit stays taken while the
// first window is fetched and goes back to its semaphore afterwards; a second start changes nothing.
TEST_F(ReadStreamTest, StartWithAHeldPermit) {
  const std::string data = put("started.bin", 700000, 11);
  for (bool known : {true, false}) {
    auto semaphore = new_shared_semaphore(1);
    auto s = open("started.bin", {.cache = !known, .known = known});
    PrefetchPermit permit;
    permit.held = std::move(*base::Semaphore::try_acquire_owned(semaphore));
    runtime_.block_on(s->start_read_stream(std::move(permit)));
    // The first window's task holds the only permit until it ends.
    auto again = base::Semaphore::try_acquire_owned(semaphore);
    if (!again) again = runtime_.block_on(semaphore->acquire()).value();
    ASSERT_TRUE(again);
    PrefetchPermit second;
    second.held = std::move(*again);
    runtime_.block_on(s->start_read_stream(std::move(second)));  // already fetching: dropped at once
    ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 0, static_cast<std::int64_t>(data.size())));
    close(*s);
    EXPECT_TRUE(base::Semaphore::try_acquire_owned(semaphore).has_value());
    cache_.reset();
  }
  // A task waiting for its limiter's permit ends at the close: no request, no permit kept.
  auto semaphore = new_shared_semaphore(1);
  auto blocker = base::Semaphore::try_acquire_owned(semaphore);
  ASSERT_TRUE(blocker);
  auto s = open("started.bin", {.known = false});
  emu_->clear_requests();
  runtime_.block_on(s->start_read_stream(PrefetchPermit{semaphore, std::nullopt}));
  EXPECT_TRUE(runtime_.block_on(base::timeout(s->close(), std::chrono::seconds(60))));
  EXPECT_TRUE(emu_->requests().empty());
  blocker->release();
  EXPECT_TRUE(base::Semaphore::try_acquire_owned(semaphore).has_value());
}

// A stream opened without its object, whose first window's task is stopped before it learnt the
// object, while a read waits for the object holding the fetch lock that the close needs: the read
// fails and the close returns. The stream's tasks run on a test loop, so each sequence happens
// exactly as its row says; no request is sent in either.
TEST_F(ReadStreamTest, StopBeforeTheObjectIsLearntFailsTheWaitingRead) {
  put("unlearnt.bin", 4096, 16);
  struct Case {
    const char* name;
    bool opener_starts;  // the opener starts the window with a permit of a full limiter; else the read does
  };
  for (const auto& c : {Case{"the task waits for its limiter's permit", true},
                        Case{"the close comes before the read's new task first runs", false}}) {
    SCOPED_TRACE(c.name);
    base::testing::Loop loop;
    auto core = std::make_shared<ClientCore>(*core_);
    core->executor = loop.executor();
    auto semaphore = new_shared_semaphore(1);
    auto blocker = base::Semaphore::try_acquire_owned(semaphore);
    ASSERT_TRUE(blocker);
    auto s = ReadStream::create(config_for("unlearnt.bin", {.known = false}), core, pool_);
    emu_->clear_requests();
    base::JoinHandle<UniResult<std::optional<UniChunk>>> read;
    base::JoinHandle<void> closing;
    if (c.opener_starts) {
      auto start = loop.spawn(s->start_read_stream(PrefetchPermit{semaphore, std::nullopt}));
      ASSERT_TRUE(loop.finish(start));
      read = loop.spawn(s->read(0, 100));
      loop.settle();
      ASSERT_FALSE(read.is_finished());  // waits for the object, holding the fetch lock
      closing = loop.spawn(s->close());
    } else {
      read = loop.spawn(s->read(0, 100));
      closing = loop.spawn(s->close());  // runs after the read started the window, before its task
    }
    auto answer = loop.finish(read);
    ASSERT_TRUE(answer.has_value()) << "the read still waits";
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().to_string(), client_error_from_str("read on closed object fetcher").to_string());
    EXPECT_TRUE(loop.finish(closing).has_value()) << "the close still waits";
    EXPECT_TRUE(emu_->requests().empty());
    blocker->release();
    EXPECT_TRUE(base::Semaphore::try_acquire_owned(semaphore).has_value());
  }
}

// A read that steps back within the history is served from the kept chunks without a request, and
// reading on from there goes over into the fetcher that was current; a read further back than the
// history holds fetches again.
TEST_F(ReadStreamTest, BackwardReadsWithinTheHistoryFetchNothing) {
  const std::string data = put("back.bin", 3 * kMiB, 14);
  constexpr std::int64_t kStep = 256 * 1024;
  auto impl = ReadStream::Impl::make(config_for("back.bin", {.keep_history = true, .full_first_window = true}), core_,
                                     pool_);
  for (std::int64_t at = 0; at < 6 * kStep; at += kStep) ASSERT_NO_FATAL_FAILURE(expect_step_read(*impl, data, at, kStep));
  const std::size_t fetched = gets();
  EXPECT_EQ(fetched, 1u);  // one window covers the object
  const std::int64_t kept = impl->state.history.queued_bytes();
  ASSERT_GT(kept, 0);
  ASSERT_LE(kept, kMiB);
  // Back by exactly what the history holds, then on across the replay's end into the window.
  ASSERT_NO_FATAL_FAILURE(expect_step_read(*impl, data, 6 * kStep - kept, 4096));
  ASSERT_NO_FATAL_FAILURE(expect_step_read(*impl, data, 6 * kStep - kept + 4096, kept));
  EXPECT_EQ(gets(), fetched);
  // Back past what is kept: a restart with a request of its own.
  ASSERT_NO_FATAL_FAILURE(expect_step_read(*impl, data, 0, 4096));
  EXPECT_EQ(gets(), fetched + 1);
  (void)runtime_.block_on(impl->stop_fetcher(0));
}

// A stream opened without the object learns it from its first answer: the first GET goes without a
// condition, the size and entity tag it answers fill the object information, and later GETs carry
// that tag. A first answer that fails is kept: every later read fails with it and sends nothing.
TEST_F(ReadStreamTest, UnknownObjectIsLearntFromItsFirstAnswer) {
  const std::string data = put("learn.bin", 2 * kMiB + 99, 15);
  const auto head = runtime_.block_on(backend_->head_object("bkt", "learn.bin", std::nullopt, std::nullopt));
  ASSERT_TRUE(head && *head);
  {
    auto impl = ReadStream::Impl::make(config_for("learn.bin", {.known = false}), core_, pool_);
    emu_->clear_requests();
    ASSERT_NO_FATAL_FAILURE(expect_step_read(*impl, data, 0, 1000));
    const auto [filled, size] = impl->info->object_info_is_set();
    EXPECT_TRUE(filled);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(impl->info->get_object_info().value_or(""), (*head)->object.etag);
    ASSERT_NO_FATAL_FAILURE(expect_step_read(*impl, data, 1000, static_cast<std::int64_t>(data.size()) - 1000));
    std::vector<std::optional<std::string>> conditions;
    for (const auto& r : emu_->requests()) {
      if (r.operation == "GetObject") conditions.push_back(r.header("If-Match"));
    }
    ASSERT_EQ(conditions.size(), 2u);  // the 1 MiB first window, then the rest
    EXPECT_FALSE(conditions[0]);
    EXPECT_EQ(conditions[1].value_or(""), (*head)->object.etag);
    (void)runtime_.block_on(impl->stop_fetcher(0));
  }
  // The first answer fails, on the range path (its GET) and on the block path (the HEAD that the
  // start of a stream of unknown size sends there).
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(fmt::format("cache {}", cached));
    base::log::LogCapture capture("error");
    auto s = open("missing.bin", {.cache = cached, .known = false});
    emu_->clear_requests();
    if (cached) runtime_.block_on(s->start_read_stream(std::nullopt));
    auto first = read(*s, 0, 100);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().status_code(), 404);
    const std::size_t sent = emu_->requests().size();
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(emu_->requests().front().operation, cached ? "HeadObject" : "GetObject");
    EXPECT_EQ(s->request_count(), 1);
    auto again = read(*s, 4096, 100);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status_code(), 404);
    EXPECT_EQ(emu_->requests().size(), sent);
    close(*s);  // the task's ERROR line follows the failure it published: it is written by now
    EXPECT_EQ(capture.count(cached ? "[read_stream] head object in bucket bkt with key missing.bin failed"
                                   : "[read_stream] get object in bucket bkt with key missing.bin failed"),
              1u);
    cache_.reset();
  }
}

// With a small first window, a first read of exactly 128 KiB at offset 0 lengthens that window by
// 128 KiB; any other size leaves it at 1 MiB.
TEST_F(ReadStreamTest, FirstReadOf128KiBLengthensTheFirstWindow) {
  const std::string data = put("start.bin", 3 * kMiB, 16);
  for (const auto& [size, window] : {std::pair{std::int64_t{131072}, std::uint64_t{1179648}},
                                     std::pair{std::int64_t{131071}, std::uint64_t{1048576}},
                                     std::pair{std::int64_t{131073}, std::uint64_t{1048576}}}) {
    SCOPED_TRACE(fmt::format("read of {}", size));
    auto impl = ReadStream::Impl::make(config_for("start.bin", {}), core_, pool_);
    ASSERT_NO_FATAL_FAILURE(expect_step_read(*impl, data, 0, size));
    ASSERT_TRUE(impl->state.current);
    EXPECT_EQ(runtime_.block_on(impl->state.current->window->window_length()), window);
    (void)runtime_.block_on(impl->stop_fetcher(0));
  }
}

// A stream let go without a close only raises its stop signal: its prefetch tasks end by themselves
// and every buffer charge comes back (the full-limit reservation below completes only then).
TEST_F(ReadStreamTest, DroppedStreamStopsItsTasks) {
  const std::string data = put("dropped.bin", 30 * kMiB, 12);
  for (bool with_cache : {false, true}) {
    auto s = open("dropped.bin", {.cache = with_cache});
    for (std::int64_t pos = 0; pos < 4 * kMiB; pos += 256 * 1024) {
      ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, pos, 256 * 1024));  // read-ahead is running now
    }
    s.reset();
    auto all_back = base::timeout(quota_->acquire(quota_->limit(), QuotaWaitPolicy::wait()), std::chrono::seconds(60));
    auto outcome = runtime_.block_on(std::move(all_back));
    ASSERT_TRUE(outcome && *outcome) << (with_cache ? "cache" : "range");
    EXPECT_EQ(**outcome, QuotaAcquireOutcome::acquired);
    quota_->release(quota_->limit());
    cache_.reset();
  }
}

// A body corrupted in transit is caught by the whole-object check: the read that completes the pass
// fails (its bytes are never returned), the mismatch is counted, and a retry reads good data.
TEST_F(ReadStreamTest, CorruptBodyFailsTheCrcCheckAndARetryPasses) {
  const std::string data = put("crc.bin", 3 * kMiB + 17, 4);
  for (bool with_cache : {false, true}) {
    SCOPED_TRACE(with_cache ? "cache" : "range");
    auto rule = get_fault();
    rule.corrupt_body = true;
    emu_->faults().add(rule);
    auto s = open("crc.bin", {.cache = with_cache, .check_crc = true});
    auto bad = read(*s, 0, static_cast<std::int64_t>(data.size()));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("mismatched crc64"), std::string::npos) << bad.error().to_string();
    ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 0, static_cast<std::int64_t>(data.size())));
    close(*s);
    cache_.reset();
  }
  std::size_t counted = 0;
  for (const auto& c : metrics_->calls()) counted += c.name == "qozclient.read.mismatch.crc";
  EXPECT_EQ(counted, 2u);
}

// An opener that knows the object but not its CRC-64: the service's value comes with the answers,
// so the whole-object check still runs and catches a corrupted body.
TEST_F(ReadStreamTest, CrcUnknownToTheOpenerIsLearntFromTheAnswers) {
  const std::string data = put("crc-late.bin", 2 * kMiB + 3, 9);
  auto rule = get_fault();
  rule.corrupt_body = true;
  emu_->faults().add(rule);
  auto s = open("crc-late.bin", {.check_crc = true, .crc_known = false});
  auto bad = read(*s, 0, static_cast<std::int64_t>(data.size()));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("mismatched crc64"), std::string::npos) << bad.error().to_string();
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 0, static_cast<std::int64_t>(data.size())));
  close(*s);
}

// A mismatch leaves the pass's value and its tracking as they are. A retry from the failing read's
// offset fails again, since bytes handed out earlier in the pass were bad (here the first one), and
// a read at the end then compares nothing. A mismatch found by a read at the end itself (an empty
// object whose stated CRC-64 is wrong) is found again by every later read at the end.
TEST_F(ReadStreamTest, CrcMismatchHoldsForTheRestOfThePass) {
  const std::string data = put("crc-pass.bin", 3 * kMiB + 17, 6);
  const auto size = static_cast<std::int64_t>(data.size());
  for (bool with_cache : {false, true}) {
    SCOPED_TRACE(with_cache ? "cache" : "range");
    auto rule = get_fault();
    rule.corrupt_body = true;
    emu_->faults().add(rule);
    auto s = open("crc-pass.bin", {.cache = with_cache, .check_crc = true});
    auto head = read(*s, 0, kMiB);
    ASSERT_TRUE(head && *head);
    EXPECT_NE((*head)->as_string_view(), std::string_view(data).substr(0, kMiB));  // not known to be bad yet
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto rest = read(*s, kMiB, size - kMiB);
      ASSERT_FALSE(rest) << "attempt " << attempt;
      EXPECT_NE(rest.error().message().find("mismatched crc64"), std::string::npos) << rest.error().to_string();
    }
    auto at_end = read(*s, size, 10);
    ASSERT_TRUE(at_end) << at_end.error().to_string();
    EXPECT_FALSE(*at_end);
    close(*s);
    cache_.reset();
  }

  put("empty.bin", 0, 1);
  auto config = config_for("empty.bin", {.check_crc = true});
  config.object_crc64 = 12345;
  auto s = ReadStream::create(std::move(config), core_, pool_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = read(*s, 0, 4096);
    ASSERT_FALSE(r) << "attempt " << attempt;
    EXPECT_EQ(r.error().message(),
              "[read_stream] mismatched crc64, expected 0, actual 12345, bucket bkt with key empty.bin");
  }
  close(*s);
}

// A body cut short: without the cache it is asked again for the rest of the window while retries
// last, also after pieces were handed over. Through the cache only an answer that broke before its
// first piece is asked again; one that broke after pieces fails the read. Past the allowance the
// read fails, and the next read at that offset starts over. No wrong byte is ever returned.
TEST_F(ReadStreamTest, TruncatedBodies) {
  const std::string data = put("cut.bin", 2 * kMiB + 5, 5);
  const auto size = static_cast<std::int64_t>(data.size());
  struct Case {
    const char* name;
    bool cache;
    std::uint64_t cut_at;
    int cuts;
    std::uint64_t retries;
    bool passes;
  };
  const Case cases[] = {
      {"range: cut before the first byte", false, 0, 1, 1, true},
      {"range: cut mid-body as often as the retries", false, 1000, 3, 3, true},
      {"range: one cut more than the retries", false, 1000, 4, 3, false},
      {"cache: cut before the first byte as often as the retries", true, 0, 2, 2, true},
      {"cache: one cut before the first byte more than the retries", true, 0, 2, 1, false},
      {"cache: cut inside the first block, retries left", true, 1000, 1, 1, false},
      {"cache: cut after whole blocks were handed over, retries left", true, kMiB + 1000, 1, 2, false},
      {"cache: no retries", true, 1000, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = get_fault();
    rule.truncate_body_at = c.cut_at;
    rule.count = c.cuts;
    emu_->faults().add(rule);
    // The whole object in one window, so one allowance covers every cut.
    auto s = open("cut.bin", {.cache = c.cache, .check_crc = true, .retries = c.retries, .full_first_window = true});
    if (c.passes) {
      ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 0, size));
      EXPECT_EQ(emu_->faults().pending(), 0u);
    } else {
      // The caller reads the broken body's own text after the stream's words, nothing around it.
      base::log::LogCapture capture("error");
      auto failed = read(*s, 0, size);
      ASSERT_FALSE(failed);
      const std::string head =
          c.cache ? "read object [cut.bin] failed, " : "read object [cut.bin] in bucket [bkt] failed, ";
      const std::string& message = failed.error().message();
      ASSERT_TRUE(message.starts_with(head)) << message;
      const std::string text = message.substr(head.size());
      EXPECT_FALSE(text.empty());
      EXPECT_FALSE(text.starts_with("message: ")) << text;
      EXPECT_GE(capture.count(fmt::format("[read_stream] read object in bucket bkt with key cut.bin failed, {}", text)),
                1u);
      emu_->faults().clear();
      ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 0, size));
    }
    close(*s);
    emu_->faults().clear();
    cache_.reset();
  }
  EXPECT_EQ(quota_->used(), 0u);
}

// A chunk that is not at the reader's position fails that read and drops the fetchers, so the
// next read at the position fetches afresh and is served.
TEST_F(ReadStreamTest, ChunkAtTheWrongOffsetRestartsTheFetch) {
  const std::string data = put("skew.bin", 300000, 21);
  auto impl = ReadStream::Impl::make(config_for("skew.bin", {}), core_, pool_);
  impl->state.read_offset = 5;  // while the next window still starts at 0
  auto bad = runtime_.block_on(impl->read_chunks(5, 1000, false));
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(*bad);
  EXPECT_NE(bad->error().to_string().find("mismatch startOffset, expected 5, actual 0"), std::string::npos)
      << bad->error().to_string();
  auto good = runtime_.block_on(impl->read_chunks(5, 1000, false));
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(*good) << good->error().to_string();
  std::string joined;
  for (const auto& chunk : (*good)->chunks) joined += chunk.data()->as_string_view();
  EXPECT_TRUE(joined == std::string_view(data).substr(5, 1000)) << "bytes differ";
  (void)runtime_.block_on(impl->stop_fetcher(0));
}

// Answers that are not the asked range are never served as the window, whether the stream learns
// the object from that answer or knew it already.
TEST_F(ReadStreamTest, AnswersThatAreNotTheRangeAreRefused) {
  const std::string data = put("range.bin", 200000, 6);
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const Case cases[] = {
      {"server ignored Range", 200, {}, data},
      {"asterisk total", 206, {{"Content-Range", "bytes 0-99/*"}}, data.substr(0, 100)},
      {"negative total", 206, {{"Content-Range", "bytes 0-99/-5"}}, data.substr(0, 100)},
      {"no total", 206, {{"Content-Range", "bytes 0-99"}}, data.substr(0, 100)},
      {"another range", 206, {{"Content-Range", "bytes 100-199/200000"}}, data.substr(100, 100)},
      {"no Content-Range", 206, {}, data.substr(0, 100)},
  };
  for (const auto& c : cases) {
    for (bool known : {true, false}) {
      SCOPED_TRACE(fmt::format("{} known {}", c.name, known));
      auto s = open("range.bin", {.known = known});
      auto rule = get_fault();
      rule.status = c.status;
      rule.headers = c.headers;
      rule.body = c.body;
      emu_->faults().add(rule);
      auto r = read(*s, 0, 100);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("parse content range"), std::string::npos) << r.error().to_string();
      close(*s);
    }
  }
  EXPECT_EQ(emu_->faults().pending(), 0u);
  EXPECT_EQ(quota_->used(), 0u);
}

// The object replaced while a stream reads it: the next window's conditional GET fails with 412,
// which the read returns; bytes of the new version never reach the reader.
TEST_F(ReadStreamTest, EtagChangeMidReadFailsWith412) {
  const std::string data = put("moving.bin", 4 * kMiB, 7);
  for (bool with_cache : {false, true}) {
    ASSERT_TRUE(emu_->put_object("bkt", "moving.bin", data));
    auto s = open("moving.bin", {.cache = with_cache});
    ASSERT_NO_FATAL_FAILURE(expect_read(*s, data, 0, 4096));
    put("moving.bin", 4 * kMiB, 8);
    auto r = read(*s, 2 * kMiB, 4096);
    ASSERT_FALSE(r) << (with_cache ? "cache" : "range");
    EXPECT_EQ(r.error().status_code(), 412) << r.error().to_string();
    close(*s);
  }
}

// A damaged block file in the cache is a miss: the block comes from the service again and the
// reader gets the right bytes. A cache smaller than the object keeps to its limit.
TEST_F(ReadStreamTest, CacheRepairsDamagedBlocksAndKeepsItsLimit) {
  const std::string data = put("cached.bin", 5 * kMiB + 300, 9);
  cache(3 * kMiB);
  auto first = open("cached.bin", {.cache = true});
  ASSERT_NO_FATAL_FAILURE(expect_read(*first, data, 4 * kMiB, kMiB + 300));
  close(*first);
  EXPECT_LE(cache_->total_bytes(), 3 * kMiB);

  auto head = runtime_.block_on(backend_->head_object("bkt", "cached.bin", std::nullopt, std::nullopt));
  const CachedObjectId id{"bkt", "cached.bin", (*head)->object.etag, std::nullopt};
  const std::string path = block_file_path(cache_->root(), id, 4);
  ASSERT_TRUE(fs::exists(path));
  {
    const int fd = ::open(path.c_str(), O_RDWR);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, 68 + 1000), 1);
    byte ^= 0x40;
    ASSERT_EQ(::pwrite(fd, &byte, 1, 68 + 1000), 1);
    ::close(fd);
  }
  emu_->clear_requests();
  auto again = open("cached.bin", {.cache = true});
  ASSERT_NO_FATAL_FAILURE(expect_read(*again, data, 4 * kMiB, kMiB + 300));
  close(*again);
  EXPECT_EQ(gets(), 1u);  // only the damaged block and the one after it, in one request

  emu_->clear_requests();
  auto hit = open("cached.bin", {.cache = true});
  ASSERT_NO_FATAL_FAILURE(expect_read(*hit, data, 4 * kMiB, kMiB + 300));
  close(*hit);
  EXPECT_EQ(gets(), 0u);
  EXPECT_LE(cache_->total_bytes(), 3 * kMiB);
}

// Several streams on one object read at once, each checked against the object; and two tasks
// sharing one stream are served one read at a time, each with its own bytes.
TEST_F(ReadStreamTest, ConcurrentReaders) {
  const std::string data = put("shared.bin", 9 * kMiB + 1, 10);
  const auto object = static_cast<std::int64_t>(data.size());
  auto reader = [&](std::shared_ptr<ReadStream> s, std::int64_t step) -> boost::asio::awaitable<bool> {
    bool ok = true;
    for (std::int64_t pos = 0; pos < object; pos += step) {
      auto r = co_await s->read(pos, step);
      const std::int64_t want = std::min(step, object - pos);
      ok = ok && r && *r && static_cast<std::int64_t>((*r)->bytes.size()) == want &&
           (*r)->as_string_view() == std::string_view(data).substr(static_cast<std::size_t>(pos), want);
    }
    co_return ok;
  };
  std::vector<base::JoinHandle<bool>> tasks;
  std::vector<std::shared_ptr<ReadStream>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(open("shared.bin", {.cache = i % 2 == 1, .check_crc = true}));
    tasks.push_back(runtime_.spawn(reader(streams.back(), (i + 1) * 200 * 1024)));
  }
  for (auto& t : tasks) EXPECT_TRUE(*runtime_.block_on(t.join()));
  for (auto& s : streams) close(*s);

  // One stream, two tasks reading disjoint offsets: each read is whole and right.
  auto shared = open("shared.bin", {.keep_history = true});
  auto at = [&](std::int64_t base) -> boost::asio::awaitable<bool> {
    bool ok = true;
    for (int i = 0; i < 20; ++i) {
      const std::int64_t pos = base + i * 100000;
      auto r = co_await shared->read(pos, 100000);
      ok = ok && r && *r && (*r)->as_string_view() == std::string_view(data).substr(static_cast<std::size_t>(pos), 100000);
    }
    co_return ok;
  };
  auto a = runtime_.spawn(at(0));
  auto b = runtime_.spawn(at(5 * kMiB));
  EXPECT_TRUE(*runtime_.block_on(a.join()));
  EXPECT_TRUE(*runtime_.block_on(b.join()));
  close(*shared);
  EXPECT_EQ(quota_->used(), 0u);
}

// A stream of an uploaded part of an unfinished multipart upload reads that part, never the object
// under the key: every GET names the upload and the part and carries the part's entity tag, with
// and without the local cache. A cut body is asked again; the part replaced meanwhile fails the
// read with 412. Failures and cancellations log the texts of this kind of GET, and body pieces
// count as "get_object" traffic.
TEST_F(ReadStreamTest, UploadedPartIsReadInPlaceOfTheObject) {
  put("up.bin", 3 * kMiB, 30);  // what the key holds now: must never be served
  auto created = runtime_.block_on(timed::create_multipart_upload(core_, "bkt", "up.bin", UniWriteOptions{}, std::nullopt));
  ASSERT_TRUE(created.has_value() && *created);
  const std::string upload_id = (*created)->upload_id;
  const auto upload = [&](unsigned seed) {
    std::string data = random_bytes(static_cast<std::size_t>(2 * kMiB + 77), seed);
    UniChunks body{UniChunk::from_string(data)};
    auto done = runtime_.block_on(timed::upload_part(core_, "bkt", "up.bin", upload_id, 2, std::move(body),
                                                     static_cast<std::int64_t>(data.size()), std::nullopt));
    EXPECT_TRUE(done.has_value() && *done);
    return std::pair{data, done.has_value() && *done ? (*done)->etag : std::string()};
  };
  auto [part, etag] = upload(31);
  const auto size = static_cast<std::int64_t>(part.size());
  const auto config = [&](bool with_cache, std::uint64_t retries) {
    ReadStreamConfig c;
    c.bucket = "bkt";
    c.key = "up.bin";
    c.uploaded_part = UploadedPartRef{upload_id, 2};
    c.object_info_known = true;
    c.object_size = static_cast<std::uint64_t>(size);
    c.etag = etag;
    if (with_cache) c.block_cache = cache();
    c.buffer_quota = quota_;
    c.read_retries = retries;
    c.chunk_size = kMiB;  // several windows
    return c;
  };

  for (bool with_cache : {false, true}) {
    SCOPED_TRACE(with_cache ? "cache" : "range");
    emu_->clear_requests();
    metrics_->clear();
    auto rule = get_fault();
    // Through the cache only an answer cut before its first byte is asked again.
    rule.truncate_body_at = with_cache ? 0 : 1000;
    emu_->faults().add(rule);
    auto s = ReadStream::create(config(with_cache, 1), core_, pool_);
    ASSERT_NO_FATAL_FAILURE(expect_read(*s, part, 0, 300000));
    ASSERT_NO_FATAL_FAILURE(expect_read(*s, part, 300000, size));
    close(*s);
    EXPECT_EQ(emu_->faults().pending(), 0u);
    EXPECT_GE(gets(), 3u);
    for (const auto& r : emu_->requests()) {
      if (r.operation != "GetObject") continue;
      EXPECT_NE(r.target.find("uploadId=" + upload_id), std::string::npos) << r.target;
      EXPECT_NE(r.target.find("partNumber=2"), std::string::npos) << r.target;
      EXPECT_EQ(r.header("If-Match").value_or(""), etag) << r.target;
    }
    bool traffic = false, request = false;
    for (const auto& call : metrics_->calls()) {
      for (const auto& [k, v] : call.labels) {
        if (k != "action") continue;
        traffic = traffic || (call.name == "uniclient.req.traffic" && v == "get_object");
        request = request || v == "get_uploaded_part";
        EXPECT_TRUE(call.name != "uniclient.req.traffic" || v == "get_object") << call.name << " " << v;
      }
    }
    EXPECT_TRUE(traffic);
    EXPECT_TRUE(request);
    cache_.reset();
  }

  {
    base::log::LogCapture capture("debug");
    auto rule = get_fault();
    rule.status = 500;
    emu_->faults().add(rule);
    auto s = ReadStream::create(config(false, 0), core_, pool_);
    EXPECT_FALSE(read(*s, 0, 1000));
    close(*s);
    EXPECT_TRUE(capture.contains("[read_stream] get object in bucket bkt with key up.bin failed"));

    rule = get_fault();
    rule.delay = std::chrono::milliseconds(2000);
    emu_->faults().add(rule);
    auto aborted = ReadStream::create(config(false, 0), core_, pool_);
    runtime_.block_on(aborted->start_read_stream(std::nullopt));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(*aborted);
    EXPECT_TRUE(capture.contains("[read_stream] get uploaded part in bucket bkt with key up.bin aborted"));
    EXPECT_FALSE(capture.contains("[read_stream] get object in bucket bkt with key up.bin aborted"));
    emu_->faults().clear();
  }

  auto s = ReadStream::create(config(false, 0), core_, pool_);
  ASSERT_NO_FATAL_FAILURE(expect_read(*s, part, 0, 4096));
  (void)upload(32);
  auto r = read(*s, kMiB + 5, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status_code(), 412) << r.error().to_string();
  close(*s);
  EXPECT_EQ(quota_->used(), 0u);
}

}  // namespace
}  // namespace qoz::nc
