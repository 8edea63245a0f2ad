// The buffer-quota charge of a fetched piece on its way to the reader (deliver_chunk), on a test
// loop: under half the limit for a fetcher nobody waits for, under the whole limit for the one the
// reader consumes, and the one warning of a piece that the consumed fetcher lets go uncharged.
// The copies kept in the chunk history and their charges. The queue that answers a read. A
// fetcher's window cell.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "nativeclient/read/fetch_parts.hpp"
#include "tests/base/toolkit_test_support.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kSkipped = "[read_stream] try reserve quota failed, skill this time";

std::shared_ptr<FetchContext> fetch_context(std::shared_ptr<QuotaLimiter> quota) {
  auto ctx = std::make_shared<FetchContext>();
  ctx->info = std::make_shared<ObjectInfo>();
  ctx->info->key = std::make_shared<const std::string>("k");
  ctx->quota = std::move(quota);
  ctx->stopping = std::make_shared<std::atomic<bool>>(false);
  ctx->stop_notify = std::make_shared<base::Notify>();
  ctx->fetched = std::make_shared<std::atomic<std::uint64_t>>(0);
  ctx->chunks = ChunkChannel::with_budget(1 << 20);
  ctx->cancel = std::make_shared<base::Notify>();
  ctx->signalled = std::make_shared<std::atomic<bool>>(false);
  ctx->signal_notify = std::make_shared<base::Notify>();
  ctx->max_read_size = 1 << 20;
  return ctx;
}

TEST(ChunkQuota, ThePieceOfTheConsumedFetcherGoesOnUnderTheWholeLimit) {
  struct Case {
    const char* name;
    std::uint64_t held;   // of a limit of 100, by others
    bool signalled_first; // signalled before the piece came, or while it waited under half the limit
    bool charged;
    std::size_t warnings;
  };
  for (const auto& c : {Case{"signalled, fits", 80, true, true, 0}, Case{"signalled, over", 95, true, false, 1},
                        Case{"woken, fits", 80, false, true, 0}, Case{"woken, over", 95, false, false, 0}}) {
    SCOPED_TRACE(c.name);
    base::log::LogCapture capture("warn");
    base::testing::Loop loop;
    auto quota = QuotaLimiter::create(100);
    ASSERT_TRUE(quota->try_acquire(c.held));
    auto ctx = fetch_context(quota);
    ctx->signalled->store(c.signalled_first);
    std::int64_t next = 0;
    auto task = loop.spawn(deliver_chunk(UniChunk::from_string(std::string(10, 'p')), *ctx, next));
    loop.settle();
    if (!c.signalled_first) {
      EXPECT_EQ(quota->wait_count(), 1u);  // over half the limit: it waits
      ctx->signalled->store(true);
      ctx->signal_notify->notify_all();
    }
    ASSERT_TRUE(loop.finish(task).value());
    auto chunk = ctx->chunks->try_recv();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->ready_len(), 10);
    EXPECT_EQ(chunk->charged(), c.charged);
    EXPECT_EQ(quota->used(), c.held + (c.charged ? 10 : 0));
    EXPECT_EQ(capture.count(kSkipped), c.warnings);
  }
}

PrefetchChunk charged_chunk(const std::shared_ptr<QuotaLimiter>& quota, std::size_t n, std::int64_t offset = 0) {
  EXPECT_TRUE(quota->try_acquire(n));
  return PrefetchChunk(std::make_shared<const std::string>("k"), offset, UniChunk::from_string(std::string(n, 'c')),
                       quota);
}

// A copy kept for re-reads takes a charge of its own, and only while the quota stays within half
// its limit; a chunk without a charge copies for free; a released one or one without data gives
// none.
TEST(ChunkHistory, ClonesStayWithinHalfTheQuota) {
  auto quota = QuotaLimiter::create(100);
  auto chunk = charged_chunk(quota, 10);
  auto small = charged_chunk(quota, 1);
  ASSERT_TRUE(quota->try_acquire(29));  // 40 used
  auto copy = chunk.try_clone_chunk();
  ASSERT_TRUE(copy);
  EXPECT_EQ(quota->used(), 50u);
  EXPECT_EQ(copy->offset(), chunk.offset());
  EXPECT_FALSE(small.try_clone_chunk());  // 51 would pass half of 100
  EXPECT_EQ(quota->used(), 50u);
  copy.reset();
  EXPECT_EQ(quota->used(), 40u);

  PrefetchChunk free(std::make_shared<const std::string>("k"), 0, UniChunk::from_string("abc"), nullptr);
  EXPECT_TRUE(free.try_clone_chunk());
  EXPECT_EQ(quota->used(), 40u);
  chunk.release_quota();
  EXPECT_FALSE(chunk.try_clone_chunk());
  EXPECT_FALSE(PrefetchChunk::error_chunk(client_error_from_str("e")).try_clone_chunk());
}

// The history keeps the newest 1 MiB of consumed chunks, oldest out first; a chunk larger than
// that empties it; an error chunk changes nothing. Every chunk leaving it gives its charge back.
TEST(ChunkHistory, KeepsTheNewestMebibyte) {
  constexpr std::size_t kKiB = 1024;
  auto quota = QuotaLimiter::create(64 * 1024 * kKiB);
  ChunkHistory h;
  for (int i = 0; i < 4; ++i) h.push_history(charged_chunk(quota, 300 * kKiB, i * 300 * kKiB));
  EXPECT_EQ(h.queued_bytes(), static_cast<std::int64_t>(900 * kKiB));
  EXPECT_EQ(quota->used(), 900 * kKiB);  // the first one left and gave its charge back
  h.push_history(PrefetchChunk::error_chunk(client_error_from_str("e")));
  EXPECT_EQ(h.queued_bytes(), static_cast<std::int64_t>(900 * kKiB));

  auto newest = h.pop_history_back();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->offset(), static_cast<std::int64_t>(900 * kKiB));
  EXPECT_EQ(h.queued_bytes(), static_cast<std::int64_t>(600 * kKiB));
  EXPECT_EQ(quota->used(), 900 * kKiB);  // its charge stays with it
  h.push_history_back(std::move(*newest));
  EXPECT_EQ(h.queued_bytes(), static_cast<std::int64_t>(900 * kKiB));

  h.push_history(charged_chunk(quota, 2 * 1024 * kKiB));
  EXPECT_EQ(h.queued_bytes(), 0);
  EXPECT_FALSE(h.pop_history_back());
  EXPECT_EQ(quota->used(), 0u);
}

// The bytes of a read: nothing for no chunk or an error chunk; one chunk's own bytes, uncopied, its
// charge back at once; several chunks copied into one buffer in order, their charges back only
// when the queue goes.
TEST(ChunkQueue, JoinsTheChunksOfARead) {
  auto quota = QuotaLimiter::create(100);
  const auto key = std::make_shared<const std::string>("k");
  const auto chunk = [&](std::string text, std::int64_t offset) {
    EXPECT_TRUE(text.empty() || quota->try_acquire(text.size()));
    return PrefetchChunk(key, offset, UniChunk::from_string(std::move(text)), quota);
  };

  auto empty = new_chunk_queue();
  EXPECT_FALSE(take_queued_bytes(empty));
  auto failed = new_chunk_queue(PrefetchChunk::error_chunk(client_error_from_str("e")), 0);
  EXPECT_FALSE(take_queued_bytes(failed));
  EXPECT_TRUE(failed.chunks.empty());

  auto one = new_chunk_queue(chunk("abcd", 0), 4);
  const std::byte* stored = one.chunks.front().data()->bytes.data();
  EXPECT_EQ(quota->used(), 4u);
  auto only = take_queued_bytes(one);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->bytes.data(), stored);
  EXPECT_EQ(only->as_string_view(), "abcd");
  EXPECT_EQ(quota->used(), 0u);
  EXPECT_TRUE(one.chunks.empty());

  {
    auto three = new_chunk_queue();
    EXPECT_TRUE(push_chunk(three, chunk("x", 0), 1));
    EXPECT_TRUE(push_chunk(three, chunk("", 1), 0));
    EXPECT_TRUE(push_chunk(three, chunk("yz", 1), 2));
    // A chunk without data (a failure) is not queued and adds nothing.
    EXPECT_FALSE(push_chunk(three, PrefetchChunk::error_chunk(client_error_from_str("e")), 5));
    EXPECT_EQ(three.queued_bytes, 3u);
    auto joined = take_queued_bytes(three);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->as_string_view(), "xyz");
    EXPECT_EQ(three.chunks.size(), 3u);
    EXPECT_EQ(quota->used(), 3u);
  }
  EXPECT_EQ(quota->used(), 0u);
}

// A fetcher's pending slot holds one chunk: storing another gives the charge of the one it held back.
TEST(ChunkQueue, PendingSlotDropsTheChunkItHeld) {
  auto quota = QuotaLimiter::create(100);
  const auto key = std::make_shared<const std::string>("k");
  ASSERT_TRUE(quota->try_acquire(10));
  std::optional<PrefetchChunk> slot;
  set_pending_chunk(slot, PrefetchChunk(key, 0, UniChunk::from_string("abcd"), quota));
  set_pending_chunk(slot, PrefetchChunk(key, 4, UniChunk::from_string("efghij"), quota));
  EXPECT_EQ(quota->used(), 6u);
  ASSERT_TRUE(slot && slot->data());
  EXPECT_EQ(slot->offset(), 4);
  EXPECT_EQ(slot->data()->as_string_view(), "efghij");
  slot.reset();
  EXPECT_EQ(quota->used(), 0u);
}

// A fetcher's window cell is set once; its accessors wait until then and see the first value; a
// window that could not be fetched reads back as remaining -1 and length 2^64 - 1.
TEST(WindowCell, SetOnceAndTheWaitersSeeTheFirstValue) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> created;  // set at creation with this length
    std::vector<std::uint64_t> completions;
    std::int64_t taken;  // by a waiting take_window_bytes
    std::int64_t remaining;
    std::uint64_t length;
  };
  for (const auto& c : {Case{"completed once", std::nullopt, {100}, 10, 90, 100},
                        Case{"a second completion changes nothing", std::nullopt, {100, 5}, 10, 90, 100},
                        Case{"created set: a completion changes nothing", 100, {7}, 10, 90, 100},
                        Case{"failed with all ones", std::nullopt, {kAllOnes}, 0, -1, kAllOnes}}) {
    SCOPED_TRACE(c.name);
    base::testing::Loop loop;
    ObjectFetcher fetcher;
    fetcher.start_offset = 1000;
    fetcher.window = c.created ? std::make_shared<WindowCell>(*c.created) : std::make_shared<WindowCell>();
    auto length = loop.spawn(fetcher.window->window_length());
    auto end = loop.spawn(fetcher.window_end());
    auto take = loop.spawn(fetcher.window->take_window_bytes(c.taken));
    loop.settle();
    EXPECT_EQ(take.is_finished(), c.created.has_value());
    EXPECT_EQ(end.is_finished(), c.created.has_value());
    for (const auto n : c.completions) fetcher.window->complete_once(n);
    EXPECT_EQ(loop.finish(length).value(), c.length);
    EXPECT_EQ(loop.finish(end).value(), 1000 + static_cast<std::int64_t>(c.length));
    ASSERT_TRUE(loop.finish(take).has_value());
    auto state = loop.spawn(fetcher.window->window_state());
    EXPECT_EQ(loop.finish(state).value(), (std::pair{c.remaining, c.length}));
  }
}

// A first window of unknown size whose range fetch is stopped before its first answer fails the
// object and the window for whoever waits on them: the read meets the close's error rather than
// an object that ends at once.
TEST(WindowCell, RangeFetchStoppedBeforeItsAnswerFailsTheWaiters) {
  base::testing::Loop loop;
  auto ctx = fetch_context(nullptr);
  ctx->window = std::make_shared<WindowCell>();
  ctx->window_to_complete = ctx->window;
  ctx->initial_length = 1 << 20;
  auto object = loop.spawn(ctx->info->wait_filled());
  auto window = loop.spawn(ctx->window->window_state());
  loop.settle();
  ASSERT_FALSE(object.is_finished());
  ctx->stopping->store(true);
  ctx->stop_notify->notify_all();
  auto fetch = loop.spawn(fetch_range(*ctx));
  ASSERT_TRUE(loop.finish(fetch).has_value());
  const auto values = loop.finish(object).value();
  ASSERT_TRUE(values.error);
  EXPECT_EQ(values.error->to_string(), client_error_from_str("read on closed object fetcher").to_string());
  EXPECT_EQ(values.size, kAllOnes);
  EXPECT_EQ(loop.finish(window).value(), (std::pair<std::int64_t, std::uint64_t>{-1, kAllOnes}));
  EXPECT_FALSE(ctx->chunks->try_recv());  // nothing sent, the channel left open
  EXPECT_FALSE(ctx->chunks->closed());
}

}  // namespace
}  // namespace qoz::nc
