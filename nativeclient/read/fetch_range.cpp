// The ranged fetch of one window (no local cache): one GET for the whole window, every body piece
// handed on as it arrives; a body that breaks is asked again for the rest while retries last.
#include <charconv>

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

std::optional<std::int64_t> parse_i64(std::string_view text, bool allow_sign) {
  if (allow_sign && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  if (!allow_sign && text.front() == '-') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> content_range_total(const UniGetObjectOutput& answer, std::int64_t first_byte) {
  // Only a partial-content answer is the range we asked for: a server that ignored Range answers
  // 200 with the whole object, which must never be taken for the window.
  if (answer.status_code != 206) return std::nullopt;
  std::string_view text = answer.content_range;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view range = text.substr(0, slash);
  if (!range.starts_with("bytes ")) return std::nullopt;
  range.remove_prefix(6);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_i64(range.substr(0, dash), false);
  const auto last = parse_i64(range.substr(dash + 1), false);
  if (!first || !last || *first != first_byte || *last < *first) return std::nullopt;
  const auto total = parse_i64(text.substr(slash + 1), true);
  if (!total || *total < 0 || *last >= *total) return std::nullopt;
  return total;
}

boost::asio::awaitable<void> fetch_range(FetchContext& ctx) {
  ObjectInfo& info = *ctx.info;
  const std::string& bucket = info.bucket;
  const std::string& key = *info.key;
  const auto& publish = ctx.window_to_complete;
  std::int64_t next_offset = ctx.start_offset;
  std::int64_t range_first = ctx.start_offset;
  const std::int64_t range_last = ctx.start_offset + ctx.initial_length - 1;
  std::int64_t received = 0;
  std::uint64_t retries_left = ctx.read_retries;
  std::uint64_t digest = 0;
  // A window of unknown size that ends before its first answer fails with the error, so that a
  // read waiting for the object fails rather than reading as the end of it.
  const auto publish_failure = [&](UniError error) { fail_unlearnt_window(ctx, std::move(error)); };
  const auto store_crc = [&] {
    if (ctx.crc) ctx.crc->store(digest, std::memory_order_release);
  };

  for (;;) {
    auto stopped = ctx.stop_notify->notified();
    if (ctx.chunks->closed() || ctx.stopping->load(std::memory_order_acquire)) {
      publish_failure(stopped_before_learnt());
      co_return;
    }
    const auto started = base::steady_now();
    const std::optional<std::string> range = fmt::format("bytes={}-{}", range_first, range_last);
    const std::optional<std::string> if_match = info.get_object_info();
    auto outcome = co_await base::race(get_stream_range(ctx, if_match, range), std::move(stopped));
    if (outcome.index() == 1) {
      log_get_aborted(info);
      publish_failure(stopped_before_learnt());
      co_return;
    }
    ctx.counters->count.fetch_add(1, std::memory_order_relaxed);
    ctx.counters->cost_ms.fetch_add(elapsed_ms(started), std::memory_order_relaxed);
    auto& result = std::get<0>(outcome);
    if (!result && publish && !info.uploaded_part && result.error().status_code() == 416) {
      // Nothing at or after the window's start (an empty object answers every range with 416):
      // learn the object from a HEAD instead, so the read sees the end rather than an error.
      const auto head_started = base::steady_now();
      auto head = co_await timed::head_object(ctx.client, bucket, key, info.version_id, ctx.sse);
      ctx.counters->count.fetch_add(1, std::memory_order_relaxed);
      ctx.counters->cost_ms.fetch_add(elapsed_ms(head_started), std::memory_order_relaxed);
      if (head && head->object.content_length >= 0 && head->object.content_length <= ctx.start_offset) {
        info.set_object_info(head->object.etag, static_cast<std::uint64_t>(head->object.content_length),
                             head->object.hash_crc64ecma, head->object.hash_crc32c, std::nullopt);
        publish->complete_once(0);
        store_crc();
        co_return;
      }
    }
    if (!result) {
      publish_failure(clone_qoz_error(result.error()));
      QLOG(error, common_log_target(),
           fmt::format("[read_stream] get object in bucket {} with key {} failed, {}", bucket, key,
                       result.error().to_string()),
           base::log::kv("module", kReadStreamModule));
      co_await send_error_chunk(ctx, std::move(result.error()));
      co_return;
    }
    UniGetObjectOutput& answer = *result;
    const std::int64_t asked = range_last - range_first + 1;
    const auto total = content_range_total(answer, range_first);
    if (!total) {
      auto error = client_error_from_str(
          fmt::format("parse content range for object [{}] in bucket [{}] failed", key, bucket));
      publish_failure(clone_qoz_error(error));
      QLOG(error, common_log_target(),
           fmt::format("[read_stream] parse content range in bucket {} with key {} failed", bucket, key),
           base::log::kv("module", kReadStreamModule));
      co_await send_error_chunk(ctx, std::move(error));
      co_await consume_to_eof(std::move(answer.body), 0, static_cast<std::uint64_t>(std::max<std::int64_t>(asked, 0)));
      co_return;
    }
    std::int64_t expected = 0;
    if (publish) {
      info.set_object_info(answer.etag, static_cast<std::uint64_t>(*total), answer.hash_crc64ecma,
                           answer.hash_crc32c, std::nullopt);
      expected = std::min(ctx.initial_length, std::max<std::int64_t>(0, *total - ctx.start_offset));
      publish->complete_once(static_cast<std::uint64_t>(expected));
    } else {
      info.object_info_status(answer.hash_crc32c);
      // The answer's CRC-64 is of the whole source; a stream that covers only its front (a
      // segment opened with a smaller size) has nothing to compare it with.
      if (static_cast<std::uint64_t>(*total) == info.object_info_is_set().second) {
        info.fill_missing_crc64(answer.hash_crc64ecma);
      }
      expected = static_cast<std::int64_t>(co_await ctx.window->window_length());
    }

    UniBody body = std::move(answer.body);
    std::int64_t this_request = 0;
    const auto drain = [&]() -> boost::asio::awaitable<void> {
      co_await consume_to_eof(std::move(body), static_cast<std::uint64_t>(this_request),
                              static_cast<std::uint64_t>(std::max<std::int64_t>(asked, 0)));
    };
    for (;;) {
      // Every read of the body is raced against the stop signal on its own; a stop during the
      // hand-over of a piece (a quota or channel wait) is seen by deliver_chunk, which answers
      // false.
      auto stopped_read = ctx.stop_notify->notified();
      if (ctx.chunks->closed() || ctx.stopping->load(std::memory_order_acquire)) {
        co_await drain();
        co_return;
      }
      const auto read_started = base::steady_now();
      const std::int64_t read_wall = wall_clock_ms();
      auto read = co_await base::race(body->next(), std::move(stopped_read));
      if (read.index() == 1) {
        QLOG(debug, common_log_target(),
             fmt::format("[read_stream] read data in bucket {} with key {} aborted", bucket, key),
             base::log::kv("module", kReadStreamModule));
        co_await drain();
        co_return;
      }
      ctx.counters->cost_ms.fetch_add(elapsed_ms(read_started), std::memory_order_relaxed);
      auto& next = std::get<0>(read);
      if (!next) {
        QLOG(error, common_log_target(),
             fmt::format("[read_stream] read object in bucket {} with key {} failed, {}", bucket, key,
                         next.error().to_string()),
             base::log::kv("module", kReadStreamModule));
        if (retries_left > 0) {
          --retries_left;
          break;  // a new GET for the rest of the window; this answer is dropped undrained
        }
        auto error = client_error_from_str(
            fmt::format("read object [{}] in bucket [{}] failed, {}", key, bucket, next.error().to_string()));
        co_await send_error_chunk(ctx, std::move(error));
        co_return;
      }
      if (!*next) {  // end of the body
        store_crc();
        co_return;
      }
      UniChunk piece = std::move(**next);
      co_await record_transfer_metrics(*ctx.client->metrics, "get_object", bucket, read_wall,
                                       static_cast<std::int64_t>(piece.bytes.size()), false, true);
      // Never hand on bytes beyond the window, whatever the server sent.
      const std::int64_t room = expected - received;
      if (static_cast<std::int64_t>(piece.bytes.size()) > room) {
        piece.bytes = piece.bytes.first(static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
      }
      const auto n = static_cast<std::int64_t>(piece.bytes.size());
      received += n;
      this_request += n;
      range_first += n;
      if (ctx.crc) digest = base::crc64_update(digest, piece.bytes);
      if (received >= expected) {
        // The window's CRC is final before its last chunk can reach the reader.
        store_crc();
        (void)co_await deliver_chunk(std::move(piece), ctx, next_offset);
        co_await drain();
        co_return;
      }
      if (!co_await deliver_chunk(std::move(piece), ctx, next_offset)) {
        store_crc();
        co_await drain();
        co_return;
      }
    }
  }
}

}  // namespace qoz::nc
