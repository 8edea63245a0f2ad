// The shared records of a read stream, the prefetch task body and the hand-over of fetched bytes.
#include "nativeclient/read/fetch_parts.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc {
namespace {

// Charges one piece to the buffer quota and wraps it into a chunk; none when the stream or the
// fetcher stopped first. A fetcher the reader is consuming (signalled) never waits: when the
// piece does not fit under the whole limit it goes on uncharged. Any other fetcher stays within
// half the limit and waits for room. Only a piece that found the fetcher signalled from the start
// says so when it goes uncharged; one whose wait the signal ended goes on quietly.
boost::asio::awaitable<std::optional<PrefetchChunk>> await_chunk_quota(FetchContext& ctx, UniChunk data,
                                                                        std::int64_t start) {
  const auto& quota = ctx.quota;
  if (!quota || quota->limit() == 0) co_return PrefetchChunk(ctx.info->key, start, std::move(data), nullptr);
  const std::uint64_t n = data.bytes.size();
  for (bool first = true;; first = false) {
    if (ctx.signalled->load(std::memory_order_acquire)) {
      if (quota->try_acquire(n, ctx.signalled)) co_return PrefetchChunk(ctx.info->key, start, std::move(data), quota);
      if (first) {
        QLOG(warn, common_log_target(), "[read_stream] try reserve quota failed, skill this time",
             base::log::kv("module", kReadStreamModule));
      }
      co_return PrefetchChunk(ctx.info->key, start, std::move(data), nullptr);
    }
    Cancellation cancel{{ctx.stop_notify, ctx.cancel, ctx.signal_notify}, [&ctx] {
                          return ctx.stopping->load(std::memory_order_acquire) || ctx.chunks->closed() ||
                                 ctx.signalled->load(std::memory_order_acquire);
                        }};
    const auto outcome = co_await quota->acquire(n, QuotaWaitPolicy::wait(), ctx.signalled, &cancel);
    switch (outcome) {
      case QuotaAcquireOutcome::acquired:
        co_return PrefetchChunk(ctx.info->key, start, std::move(data), quota);
      case QuotaAcquireOutcome::over_full_limit:
        co_return PrefetchChunk(ctx.info->key, start, std::move(data), nullptr);
      case QuotaAcquireOutcome::gave_up:
      case QuotaAcquireOutcome::cancelled:
        if (ctx.stopping->load(std::memory_order_acquire) || ctx.chunks->closed()) co_return std::nullopt;
        break;  // signalled meanwhile: try again under the whole limit
    }
  }
}

boost::asio::awaitable<bool> send_piece(FetchContext& ctx, UniChunk piece, std::int64_t& next_offset) {
  const auto len = static_cast<std::int64_t>(piece.bytes.size());
  const std::int64_t start = next_offset;
  auto chunk = co_await await_chunk_quota(ctx, std::move(piece), start);
  if (!chunk) co_return false;
  next_offset += len;
  auto back = co_await ctx.chunks->send(std::move(*chunk), *ctx.stopping, *ctx.stop_notify);
  if (back) co_return false;  // dropping it gives its charge back
  ctx.fetched->fetch_add(static_cast<std::uint64_t>(len), std::memory_order_acq_rel);
  co_return true;
}

}  // namespace

UniFuture<UniGetObjectOutput> get_stream_range(const FetchContext& ctx, std::optional<std::string> if_match,
                                               std::optional<std::string> range) {
  const ObjectInfo& info = *ctx.info;
  if (info.uploaded_part) {
    return timed::get_uploaded_part(ctx.client, info.bucket, *info.key, info.uploaded_part->upload_id,
                                    info.uploaded_part->part_number, std::move(if_match), std::move(range), ctx.sse);
  }
  return timed::get_object(ctx.client, info.bucket, *info.key, info.version_id, std::move(if_match), std::move(range),
                           ctx.sse);
}

void log_get_aborted(const ObjectInfo& info) {
  const std::string_view what = info.uploaded_part ? "get uploaded part" : "get object";
  QLOG(debug, common_log_target(),
       fmt::format("[read_stream] {} in bucket {} with key {} aborted", what, info.bucket, *info.key),
       base::log::kv("module", kReadStreamModule));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = base::steady_now() - start;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

void ObjectInfo::set_object_info(std::string etag, std::uint64_t size, std::uint64_t crc64,
                                 std::optional<std::uint32_t> crc32c, std::optional<UniError> error) {
  {
    std::lock_guard lock(mutex);
    if (!values.etag) {
      values.etag = std::move(etag);
      values.size = size;
      values.crc64 = crc64;
      values.crc64_known = true;
      values.crc32c = crc32c;
      values.error = std::move(error);
    } else if (!values.crc32c && crc32c) {
      values.crc32c = crc32c;
    }
  }
  filled.notify_all();
}

void ObjectInfo::fill_missing_crc64(std::uint64_t crc64) {
  std::lock_guard lock(mutex);
  if (!values.etag || values.crc64_known) return;
  values.crc64 = crc64;
  values.crc64_known = true;
}

std::pair<std::uint64_t, bool> ObjectInfo::crc64_now() const {
  std::lock_guard lock(mutex);
  return {values.crc64, values.crc64_known};
}

boost::asio::awaitable<ObjectInfo::Values> ObjectInfo::wait_filled() {
  for (;;) {
    auto woken = filled.notified();
    {
      std::lock_guard lock(mutex);
      if (values.etag) co_return values;
    }
    co_await std::move(woken);
  }
}

void ObjectInfo::object_info_status(std::optional<std::uint32_t> crc32c) {
  if (!crc32c) return;
  std::lock_guard lock(mutex);
  if (values.etag && !values.crc32c) values.crc32c = crc32c;
}

std::pair<bool, std::uint64_t> ObjectInfo::object_info_is_set() const {
  std::lock_guard lock(mutex);
  return {values.etag.has_value(), values.size};
}

std::optional<std::string> ObjectInfo::get_object_info() const {
  std::lock_guard lock(mutex);
  return values.etag;
}

void WindowCell::complete_once(std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      set_ = true;
      length_ = n;
      remaining_ = static_cast<std::int64_t>(n);
    }
  }
  wake_.notify_all();
}

boost::asio::awaitable<std::pair<std::int64_t, std::uint64_t>> WindowCell::window_state() {
  for (;;) {
    auto woken = wake_.notified();
    {
      std::lock_guard lock(mutex_);
      if (set_) co_return std::pair{remaining_, length_};
    }
    co_await std::move(woken);
  }
}

boost::asio::awaitable<std::uint64_t> WindowCell::window_length() {
  auto [remaining, length] = co_await window_state();
  (void)remaining;
  co_return length;
}

boost::asio::awaitable<void> WindowCell::take_window_bytes(std::int64_t n) {
  for (;;) {
    auto woken = wake_.notified();
    {
      std::lock_guard lock(mutex_);
      if (set_) {
        remaining_ -= n;
        co_return;
      }
    }
    co_await std::move(woken);
  }
}

bool PrefetchPool::try_increment_below() {
  std::int64_t seen = used.load(std::memory_order_acquire);
  while (seen < limit) {
    if (used.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void ObjectFetcher::signal() {
  bool expected = false;
  if (signalled->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) signal_notify->notify_all();
}

UniError clone_qoz_error(const UniError& error) { return error; }

void fail_unlearnt_window(FetchContext& ctx, UniError error) {
  if (!ctx.window_to_complete) return;
  ctx.info->set_object_info("", kAllOnes, 0, std::nullopt, std::move(error));
  ctx.window_to_complete->complete_once(kAllOnes);
}

UniError stopped_before_learnt() { return client_error_from_str("read on closed object fetcher"); }

boost::asio::awaitable<void> send_error_chunk(FetchContext& ctx, UniError error) {
  auto back = co_await ctx.chunks->send(PrefetchChunk::error_chunk(std::move(error)), *ctx.stopping, *ctx.stop_notify);
  (void)back;  // a refused error chunk is dropped: the stream is stopping or the reader left
}

boost::asio::awaitable<bool> deliver_chunk(UniChunk data, FetchContext& ctx, std::int64_t& next_offset) {
  const std::int64_t piece = std::max<std::int64_t>(1, ctx.max_read_size);
  const auto len = static_cast<std::int64_t>(data.bytes.size());
  if (piece >= len) {
    if (ctx.chunks->closed()) co_return false;
    co_return co_await send_piece(ctx, std::move(data), next_offset);
  }
  std::size_t at = 0;
  for (;;) {
    if (ctx.chunks->closed()) co_return false;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(piece), data.bytes.size() - at);
    if (n == 0) co_return true;
    UniChunk part{data.owner, data.bytes.subspan(at, n)};
    at += n;
    if (!co_await send_piece(ctx, std::move(part), next_offset)) co_return false;
  }
}

boost::asio::awaitable<std::optional<std::optional<OwnedPermit>>> acquire_prefetch_permit_unless_cancelled(
    std::optional<PrefetchPermit> permit, boost::asio::awaitable<void> stopped) {
  std::optional<PermitSource> source;
  if (permit) source = PermitSource{std::move(permit->held), std::move(permit->limiter)};
  co_return co_await wait_task_or_cancel(std::move(source), std::move(stopped));
}

namespace {

boost::asio::awaitable<void> run_fetcher_body(std::shared_ptr<FetchContext> ctx, std::optional<PrefetchPermit> permit) {
  // Registered first: a stop raised from here on ends the wait for the permit. A stop that wins
  // ends the task before any request, leaving the channel as it is; so does one raised before the
  // task first ran, which the registration cannot see (a close would otherwise wait for a task
  // that waits for a permit). A window of unknown size is failed on the way out: the read that
  // started it may be waiting for the object, holding the fetch lock that the close waits for.
  auto stopped = ctx->stop_notify->notified();
  if (ctx->stopping->load(std::memory_order_acquire)) {
    fail_unlearnt_window(*ctx, stopped_before_learnt());
    co_return;
  }
  auto obtained = co_await acquire_prefetch_permit_unless_cancelled(std::move(permit), std::move(stopped));
  if (!obtained) {
    fail_unlearnt_window(*ctx, stopped_before_learnt());
    co_return;
  }
  const std::optional<OwnedPermit> held = std::move(*obtained);  // kept until the task ends
  if (ctx->cache && ctx->window_to_complete) {
    const auto& info = *ctx->info;
    const auto started = base::steady_now();
    auto head = co_await timed::head_object(ctx->client, info.bucket, *info.key, info.version_id, ctx->sse);
    ctx->counters->count.fetch_add(1, std::memory_order_relaxed);
    ctx->counters->cost_ms.fetch_add(elapsed_ms(started), std::memory_order_relaxed);
    if (!head) {
      fail_unlearnt_window(*ctx, clone_qoz_error(head.error()));
      QLOG(error, common_log_target(),
           fmt::format("[read_stream] head object in bucket {} with key {} failed, {}", info.bucket, *info.key,
                       head.error().to_string()),
           base::log::kv("module", kReadStreamModule));
      co_await send_error_chunk(*ctx, std::move(head.error()));
      co_return;
    }
    const auto& meta = head->object;
    ctx->info->set_object_info(meta.etag, static_cast<std::uint64_t>(meta.content_length), meta.hash_crc64ecma,
                               meta.hash_crc32c, std::nullopt);
    ctx->window_to_complete->complete_once(static_cast<std::uint64_t>(std::min<std::int64_t>(
        ctx->initial_length, std::max<std::int64_t>(0, meta.content_length - ctx->start_offset))));
  }
  if (ctx->cache) {
    co_await fetch_block(*ctx);
  } else {
    co_await fetch_range(*ctx);
  }
  ctx->chunks->close();
}

}  // namespace

boost::asio::awaitable<void> run_fetcher(std::shared_ptr<FetchContext> ctx, std::optional<PrefetchPermit> permit) {
  std::string failure;
  try {
    co_await run_fetcher_body(ctx, std::move(permit));
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Nobody may be left waiting on this window: the reader sees the failure in band.
  QLOG(error, common_log_target(), fmt::format("[read_stream] prefetch task failed, {}", failure),
       base::log::kv("module", kReadStreamModule), base::log::kv("key", *ctx->info->key));
  auto error = client_error_from_str(fmt::format("prefetch task failed, {}", failure));
  fail_unlearnt_window(*ctx, clone_qoz_error(error));
  (void)ctx->chunks->try_send_error(std::move(error));
  ctx->chunks->close();
}

}  // namespace qoz::nc
