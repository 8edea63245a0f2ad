// The block fetch of one window through the local read cache. Blocks are served from the cache
// while it has them; from the first block it cannot serve, runs of whole blocks (up to 50 MiB per
// GET) come from the service, and every block is written back to the cache before its part inside
// the window is handed to the reader. Block n holds the object bytes [n·B, (n+1)·B). A body that
// breaks before its first piece is asked again, the same request, while retries last (the
// allowance is renewed after every complete body); one that breaks after pieces ends the run with
// an error for the reader.
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "nativeclient/read/fetch_parts.hpp"
#include "nativeclient/services/body_drain.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "nativeclient/services/transfer_metrics.hpp"

namespace qoz::nc {
namespace {

constexpr std::int64_t kBytesPerRequest = 50LL * 1024 * 1024;

// The fixed geometry of one window in blocks.
struct BlockSpan {
  std::int64_t block_size = 0;
  std::int64_t first_block = 0;
  std::int64_t first_offset = 0;
  std::int64_t last_block = 0;
  std::int64_t last_end = 0;

  BlockSpan(std::int64_t b, std::int64_t start, std::int64_t length)
      : block_size(b),
        first_block(start / b),
        first_offset(start % b),
        last_block((start + length - 1) / b),
        last_end((start + length - 1) % b + 1) {}

  // The part of block n (of `len` bytes) inside the window, as [begin, end).
  std::pair<std::int64_t, std::int64_t> slice(std::int64_t n, std::int64_t len) const {
    const std::int64_t begin = n == first_block ? first_offset : 0;
    const std::int64_t end = n == last_block ? std::min(last_end, len) : len;
    return {begin, end};
  }
};

UniChunk sub(const UniChunk& c, std::int64_t begin, std::int64_t end) {
  return UniChunk{c.owner, c.bytes.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin))};
}

}  // namespace

boost::asio::awaitable<void> fetch_block(FetchContext& ctx) {
  ObjectInfo& info = *ctx.info;
  BlockCache& cache = *ctx.cache;
  const std::string& bucket = info.bucket;
  const std::string& key = *info.key;
  const auto values = co_await info.wait_filled();
  if (values.error) co_return;
  const auto length = static_cast<std::int64_t>(co_await ctx.window->window_length());
  if (length <= 0) co_return;
  const auto id = new_cached_object_id(bucket, key, *values.etag, std::nullopt);
  const BlockSpan span(cache.block_size(), ctx.start_offset, length);
  const std::int64_t B = span.block_size;
  std::int64_t next_offset = ctx.start_offset;
  std::uint64_t digest = 0;
  const auto stop_seen = [&] { return ctx.chunks->closed() || ctx.stopping->load(std::memory_order_acquire); };
  // Feeds the digest; for the window's last block the CRC is stored before the hand-over, so the
  // reader never folds a window whose value is not final.
  const auto hand_over = [&](UniChunk slice, bool last) -> boost::asio::awaitable<bool> {
    if (ctx.crc) {
      digest = base::crc64_update(digest, slice.bytes);
      if (last) ctx.crc->store(digest, std::memory_order_release);
    }
    co_return co_await deliver_chunk(std::move(slice), ctx, next_offset);
  };

  std::int64_t current = span.first_block;
  // Cache phase.
  while (current <= span.last_block) {
    if (stop_seen()) co_return;
    auto block = co_await cache.get_block(id, current, current * B);
    if (!block) {
      if (block.error().message() == "path not found") {
        QLOG(debug, common_log_target(), fmt::format("get block in bucket {} with key {} failed", bucket, key),
             base::log::kv("module", kReadStreamModule));
      } else {
        QLOG(error, common_log_target(), fmt::format("get block in bucket {} with key {} failed", bucket, key),
             base::log::kv("module", kReadStreamModule));
      }
      break;
    }
    const auto len = static_cast<std::int64_t>(block->data.bytes.size());
    // A block that cannot cover its part of the window is fetched again.
    if ((current == span.first_block && len < span.first_offset) || (current < span.last_block && len != B)) break;
    const auto [begin, end] = span.slice(current, len);
    if (end < begin) break;
    const bool last = current == span.last_block;
    if (!co_await hand_over(sub(block->data, begin, end), last)) co_return;
    if (last) co_return;
    ++current;
  }

  // Remote phase: never looks a block up again.
  const std::int64_t per_request = std::max<std::int64_t>(kBytesPerRequest / B, 1);
  std::uint64_t retries_left = ctx.read_retries;
  bool delivering = true;
  while (current <= span.last_block) {
    auto stopped = ctx.stop_notify->notified();
    if (stop_seen()) co_return;
    const std::int64_t request_last = std::min(current + per_request - 1, span.last_block);
    const std::int64_t first_byte = current * B;
    const std::int64_t last_byte = (request_last + 1) * B - 1;
    const std::int64_t asked = last_byte - first_byte + 1;
    const auto started = base::steady_now();
    const std::optional<std::string> range = fmt::format("bytes={}-{}", first_byte, last_byte);
    auto outcome = co_await base::race(get_stream_range(ctx, values.etag, range), std::move(stopped));
    if (outcome.index() == 1) {
      log_get_aborted(info);
      co_return;
    }
    ctx.counters->count.fetch_add(1, std::memory_order_relaxed);
    ctx.counters->cost_ms.fetch_add(elapsed_ms(started), std::memory_order_relaxed);
    auto& result = std::get<0>(outcome);
    if (!result) {
      QLOG(error, common_log_target(),
           fmt::format("[read_stream] get object in bucket {} with key {} failed, {}", bucket, key,
                       result.error().to_string()),
           base::log::kv("module", kReadStreamModule));
      co_await send_error_chunk(ctx, std::move(result.error()));
      co_return;
    }
    UniGetObjectOutput& answer = *result;
    const auto total = content_range_total(answer, first_byte);
    if (!total) {
      QLOG(error, common_log_target(),
           fmt::format("[read_stream] parse content range in bucket {} with key {} failed", bucket, key),
           base::log::kv("module", kReadStreamModule));
      auto error = client_error_from_str(
          fmt::format("parse content range for object [{}] in bucket [{}] failed", key, bucket));
      co_await send_error_chunk(ctx, std::move(error));
      co_await consume_to_eof(std::move(answer.body), 0, static_cast<std::uint64_t>(asked));
      co_return;
    }
    info.object_info_status(answer.hash_crc32c);
    if (static_cast<std::uint64_t>(*total) == values.size) info.fill_missing_crc64(answer.hash_crc64ecma);

    UniBody body = std::move(answer.body);
    std::int64_t received = 0;
    std::int64_t filling = current;
    bool yielded_piece = false;
    std::vector<std::byte> buffer;
    buffer.reserve(static_cast<std::size_t>(B));
    const auto drain = [&]() -> boost::asio::awaitable<void> {
      co_await consume_to_eof(std::move(body), static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(asked));
    };
    // Writes block `filling` back, then hands its part over. False when the run must end.
    const auto complete_block = [&](bool ends_body) -> boost::asio::awaitable<bool> {
      const std::int64_t n = filling++;
      UniChunk data = UniChunk::from_vector(std::move(buffer));
      buffer = {};
      buffer.reserve(static_cast<std::size_t>(B));
      if (n > request_last) co_return true;  // more than was asked for: never used
      auto put = co_await cache.put_block(id, n, n * B, data);
      if (!put) {
        if (ends_body) {
          QLOG(error, common_log_target(),
               fmt::format("[read_stream] write block in bucket {} with key {} failed, {}", bucket, key,
                           put.error().to_string()),
               base::log::kv("module", kReadStreamModule));
        } else {
          QLOG(warn, common_log_target(),
               fmt::format("[read_stream] write block for object {} in bucket {} failed, {}", key, bucket,
                           put.error().to_string()),
               base::log::kv("module", kReadStreamModule));
        }
      }
      if (!delivering) co_return true;
      const auto [begin, end] = span.slice(n, static_cast<std::int64_t>(data.bytes.size()));
      if (end < begin) {
        QLOG(error, common_log_target(),
             fmt::format("[read_stream] encounter eof and start_offset {} is larger than end_offset {}, bucket {}, key {}",
                         begin, end, bucket, key),
             base::log::kv("module", kReadStreamModule));
        auto error = client_error_from_str(fmt::format(
            "[read_stream] encounter eof and start_offset {} is larger than end_offset {}", begin, end));
        co_await send_error_chunk(ctx, std::move(error));
        co_return false;
      }
      if (n < span.first_block) co_return true;
      if (!co_await hand_over(sub(data, begin, end), n == span.last_block)) delivering = false;
      co_return true;
    };

    bool repeat = false;
    for (;;) {
      auto stopped_read = ctx.stop_notify->notified();
      if (ctx.stopping->load(std::memory_order_acquire)) {
        co_await drain();
        co_return;
      }
      const auto read_started = base::steady_now();
      const std::int64_t read_wall = wall_clock_ms();
      auto item = co_await base::race(body->next(), std::move(stopped_read));
      if (item.index() == 1) {
        QLOG(debug, common_log_target(),
             fmt::format("[read_stream] read data in bucket {} with key {} aborted", bucket, key),
             base::log::kv("module", kReadStreamModule));
        co_await drain();
        co_return;
      }
      ctx.counters->cost_ms.fetch_add(elapsed_ms(read_started), std::memory_order_relaxed);
      auto& next = std::get<0>(item);
      if (!next) {
        QLOG(error, common_log_target(),
             fmt::format("[read_stream] read object in bucket {} with key {} failed, {}", bucket, key,
                         next.error().to_string()),
             base::log::kv("module", kReadStreamModule));
        if (retries_left > 0 && !yielded_piece) {
          // Nothing of this answer was taken yet: the same request again, the answer dropped.
          --retries_left;
          repeat = true;
          break;
        }
        auto error = client_error_from_str(fmt::format("read object [{}] failed, {}", key, next.error().to_string()));
        co_await send_error_chunk(ctx, std::move(error));
        co_return;
      }
      if (!*next) {  // end of the body
        if (!buffer.empty() && !co_await complete_block(true)) co_return;
        break;
      }
      const UniChunk piece = std::move(**next);
      yielded_piece = true;
      co_await record_transfer_metrics(*ctx.client->metrics, "get_object", bucket, read_wall,
                                       static_cast<std::int64_t>(piece.bytes.size()), false, true);
      received += static_cast<std::int64_t>(piece.bytes.size());
      std::span<const std::byte> rest = piece.bytes;
      while (!rest.empty()) {
        if (static_cast<std::int64_t>(buffer.size()) == B && !co_await complete_block(false)) co_return;
        const std::size_t take = std::min(rest.size(), static_cast<std::size_t>(B) - buffer.size());
        buffer.insert(buffer.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
      }
    }
    if (repeat) continue;
    current = request_last + 1;
    retries_left = ctx.read_retries;
  }
}

}  // namespace qoz::nc
