// Completion of a stream's multipart upload: retries of repeatable failures, recovery of a
// completion that the service carried out although its answer was lost ("NoSuchUpload" on the
// retry, recognised by size and the idempotency id stored with the upload), and the whole-object
// CRC-64 check, combined from the parts' values.
#include <fmt/format.h>

#include "base/crc.hpp"
#include "base/log.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "nativeclient/write/stream_state.hpp"

namespace qoz::nc::write {
namespace {

enum class Verdict : std::uint8_t { repeat, final, recover };

Verdict classify(const UniError& error) {
  if (const auto* client = error.client()) {
    if (client->cause && (client->cause->kind == UniErrorCause::Kind::http_request ||
                          client->cause->kind == UniErrorCause::Kind::io)) {
      return Verdict::repeat;
    }
    return Verdict::final;
  }
  if (error.status_code() == 408) return Verdict::repeat;
  if (error.code() == "NoSuchUpload" && error.ec() == "0019-00000001") return Verdict::recover;
  return Verdict::final;
}

void log_at_error(const std::string& text) {
  QLOG(error, common_log_target(), text, base::log::kv("module", kModule));
}

}  // namespace

boost::asio::awaitable<UniResult<void>> complete_upload(std::shared_ptr<WriteStreamShared> shared) {
  const std::string upload_id = load_upload_id(*shared);
  if (upload_id.empty()) co_return UniResult<void>{};
  const auto& t = shared->target;
  auto guard = co_await shared->parts_mutex.lock();

  PartMap parts = std::move(shared->uploaded_parts).value_or(PartMap{});
  shared->uploaded_parts.reset();
  const bool check = is_crc64_checked(*shared);
  std::vector<UniCompletedPart> completed;
  std::uint64_t total = 0;
  std::uint64_t whole_crc = 0;
  for (const auto& [number, record] : parts) {  // ascending part number
    completed.push_back({number, record.etag});
    total += record.size;
    if (check) whole_crc = base::crc64_combine(whole_crc, record.crc64, record.size);
  }

  // The object this stream's completion made, as the service describes it.
  struct Finished {
    std::string etag;
    std::optional<std::uint32_t> crc32c;
    std::uint64_t crc64 = 0;
  };
  std::optional<Finished> finished;
  std::optional<UniError> failure;
  for (std::int64_t attempt = 0;; ++attempt) {
    const auto start = base::steady_now();
    auto answer = co_await timed::complete_multipart_upload(shared->client, t.bucket, t.key, upload_id, completed,
                                                            t.options.forbid_overwrite, t.options.if_match);
    shared->count_request(start);
    if (answer) {
      finished = Finished{answer->etag, answer->hash_crc32c, answer->hash_crc64ecma};
      break;
    }
    const Verdict verdict = classify(answer.error());
    if (verdict == Verdict::repeat && attempt < shared->retry_limit) {
      co_await base::sleep_for(retry_pause(attempt));
      continue;
    }
    if (verdict == Verdict::recover) {
      auto head = co_await timed::head_object(shared->client, t.bucket, t.key, std::nullopt, t.options.sse);
      if (!head) {
        QLOG(warn, common_log_target(),
             fmt::format("[write_stream] head object for NoSuchUpload failed, bucket {}, key {}, {}", t.bucket, t.key,
                         head.error().to_string()),
             base::log::kv("module", kModule));
      } else {
        const auto& object = head->object;
        const bool same_size = object.content_length >= 0 && static_cast<std::uint64_t>(object.content_length) == total;
        const bool same_id = meta_value_or_empty(object.meta, kIdempotentKey) == *shared->idempotent_id.load();
        if (same_size && same_id) {
          finished = Finished{object.etag, object.hash_crc32c, object.hash_crc64ecma};
          break;
        }
      }
    }
    failure = std::move(answer.error());
    break;
  }

  if (!finished) {
    const std::string text =
        fmt::format("[write_stream] complete multipart upload in bucket {} with key {} failed, upload id {}, {}",
                    t.bucket, t.key, upload_id, failure->to_string());
    log_at_error(text);
    co_await shared->abort(text);
    co_return std::unexpected(std::move(*failure));
  }
  set_upload_id(*shared, std::string());
  if (check && whole_crc != finished->crc64) {
    co_await shared->report_crc_mismatch();
    const std::string text =
        fmt::format("[write_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}, upload id {}",
                    whole_crc, finished->crc64, t.bucket, t.key, upload_id);
    log_at_error(text);
    co_await remove_wrong_object(*shared, !shared->object_existed, finished->etag);
    co_await shared->abort(text);
    co_return std::unexpected(client_error_from_str(text));
  }
  publish_object_result(*shared, finished->etag, finished->crc32c, static_cast<std::int64_t>(total), finished->crc64);
  co_return UniResult<void>{};
}

}  // namespace qoz::nc::write
