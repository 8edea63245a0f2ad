// The background tasks of a write stream generation: the dispatch task (part queue -> store), the
// upload task (store -> one part task per part under a permit, or appends in order), the part
// tasks that settle single put versus multipart upload, and the uploads of single parts.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/race.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "nativeclient/write/stream_state.hpp"

namespace qoz::nc::write {
namespace {

using boost::asio::awaitable;

void log_error(const std::string& text) { QLOG(error, common_log_target(), text, base::log::kv("module", kModule)); }
void log_info(const std::string& text) { QLOG(info, common_log_target(), text, base::log::kv("module", kModule)); }

// The mismatch lines: `expected` is the stream's own value, `actual` the service's.
std::string part_mismatch(const WriteTarget& t, const std::string& upload_id, std::int64_t number,
                          std::uint64_t expected, std::uint64_t actual) {
  return fmt::format(
      "[write_stream] upload part encounter mismatch crc64, expected {}, actual {}, bucket {}, key {}, upload id {}, "
      "part number {}",
      expected, actual, t.bucket, t.key, upload_id, number);
}
std::string put_mismatch(const WriteTarget& t, std::uint64_t expected, std::uint64_t actual) {
  return fmt::format("[write_stream] put object encounter mismatch crc64, expected {}, actual {}, bucket {}, key {}",
                     expected, actual, t.bucket, t.key);
}
std::string append_mismatch(const WriteTarget& t, std::uint64_t expected, std::uint64_t actual) {
  return fmt::format("[write_stream] append object encounter mismatch crc64, expected {}, actual {}, bucket {}, key {}",
                     expected, actual, t.bucket, t.key);
}

awaitable<void> release(WriteStreamShared& shared, StagedPart& part) {
  co_await remove_temp_file(part, shared.client->blocking);
}

// A data part's buffers, shared with the request body so that they outlive an abandoned request;
// given back to the pool for reuse when nobody else holds them.
struct SharedChain {
  std::shared_ptr<BufferChain> chain;
  UniChunks chunks;
  std::uint64_t length = 0;

  explicit SharedChain(BufferChain taken) : chain(std::make_shared<BufferChain>(std::move(taken))) {
    for (const auto& buffer : chain->buffers()) {
      chunks.push_back(UniChunk{chain, std::span<const std::byte>(buffer.data(), buffer.size())});
      length += buffer.size();
    }
  }
  void give_back() {
    chunks.clear();
    if (chain.use_count() == 1) chain->release_all();
    chain.reset();
  }
};

// One upload permit, from the stream's pool or the client-wide one, whichever grants first (polled
// from a random side each time); nullopt when `aborted` fires first or the pool is closed. `aborted`
// is a waiter the caller registered before it last looked at the abort reason, so an abort that
// came after that look still wins.
awaitable<std::optional<OwnedPermit>> take_permit(const Generation& g, awaitable<void> aborted) {
  if (g.shared_upload_limiter) {
    auto outcome = co_await base::race(acquire_owned_permit(g.upload_permits),
                                       acquire_owned_permit(g.shared_upload_limiter), std::move(aborted));
    if (outcome.index() == 0 && std::get<0>(outcome)) co_return std::move(*std::get<0>(outcome));
    if (outcome.index() == 1 && std::get<1>(outcome)) co_return std::move(*std::get<1>(outcome));
    co_return std::nullopt;
  }
  auto outcome = co_await base::race(acquire_owned_permit(g.upload_permits), std::move(aborted));
  if (outcome.index() == 0 && std::get<0>(outcome)) co_return std::move(*std::get<0>(outcome));
  co_return std::nullopt;
}

// ---- one part of a multipart upload

awaitable<void> upload_staged_part(std::shared_ptr<WriteStreamShared> shared, StagedPart part) {
  const std::string upload_id = load_upload_id(*shared);
  if (upload_id.empty()) {
    co_await release(*shared, part);
    co_return;
  }
  const auto& t = shared->target;
  const std::int64_t number = static_cast<std::int64_t>(part.sequence);
  const auto start = base::steady_now();
  PartRecord record;
  record.part_number = number;
  record.offset = part.offset;

  if (auto* copy = std::get_if<CopyRange>(&part.data)) {
    const std::string etag = load_object_etag(*shared);
    std::optional<std::string> if_match;
    if (!etag.empty()) if_match = etag;
    record.offset = copy->start;
    record.size = static_cast<std::uint64_t>(copy->end - copy->start + 1);
    auto call = timed::upload_part_copy(shared->client, t.bucket, t.key, t.bucket, copy->source, upload_id, number,
                                        fmt::format("bytes={}-{}", copy->start, copy->end), if_match,
                                        t.options.sse, *shared->source_sse.load());
    auto outcome = co_await timed::unless_cancelled(std::move(call), *shared->abort_notify);
    if (!outcome) {
      log_info(fmt::format("[write_stream] upload part copy in bucket {} with key {} aborted, upload id {}, part number {}",
                           t.bucket, t.key, upload_id, number));
      co_return;
    }
    shared->count_request(start);
    if (!*outcome) {
      const std::string text =
          fmt::format("[write_stream] upload part copy in bucket {} with key {} failed, upload id {}, part number {}, {}",
                      t.bucket, t.key, upload_id, number, outcome->error().to_string());
      log_error(text);
      co_await shared->abort(text);
      co_return;
    }
    record.etag = (*outcome)->etag;
  } else {
    std::optional<UniResult<UniUploadPartOutput>> outcome;
    if (auto* memory = std::get_if<StagedMemory>(&part.data)) {
      SharedChain body(std::move(memory->context.chain));
      // The part's CRC-64 was computed as it was filled: the upload need not read the bytes again.
      std::optional<std::uint64_t> crc64;
      if (part.crc64_present) crc64 = part.crc64;
      auto call = timed::upload_part(shared->client, t.bucket, t.key, upload_id, number, body.chunks,
                                     static_cast<std::int64_t>(body.length), t.options.sse, crc64);
      outcome = co_await timed::unless_cancelled(std::move(call), *shared->abort_notify);
      body.give_back();
    } else if (auto* file = std::get_if<TempFile>(&part.data)) {
      auto call = timed::upload_part_from_file(shared->client, t.bucket, t.key, upload_id, number, file->path(),
                                               static_cast<std::int64_t>(part.end - part.offset), std::nullopt,
                                               t.options.sse);
      outcome = co_await timed::unless_cancelled(std::move(call), *shared->abort_notify);
    }
    record.size = static_cast<std::uint64_t>(part.end - part.offset);
    // Counted before the staged data goes: the cost of a request is not that of deleting its file.
    if (outcome) {
      shared->count_request(start);
    } else {
      log_info(fmt::format("[write_stream] upload part in bucket {} with key {} aborted, upload id {}, part number {}",
                           t.bucket, t.key, upload_id, number));
    }
    co_await release(*shared, part);
    if (!outcome) co_return;
    if (!*outcome) {
      // A CRC-64 the SDK itself refused is a failed request like any other.
      const std::string text =
          fmt::format("[write_stream] upload part in bucket {} with key {} failed, upload id {}, part number {}, {}",
                      t.bucket, t.key, upload_id, number, outcome->error().to_string());
      log_error(text);
      co_await shared->abort(text);
      co_return;
    }
    const auto& answer = **outcome;
    if (part.crc64_present && part.crc64 != answer.hash_crc64ecma) {
      const std::string text = part_mismatch(t, upload_id, number, part.crc64, answer.hash_crc64ecma);
      co_await shared->report_crc_mismatch();
      log_error(text);
      co_await shared->abort(text);
      co_return;
    }
    record.etag = answer.etag;
    record.crc64 = answer.hash_crc64ecma;
  }
  auto guard = co_await shared->parts_mutex.lock();
  if (!shared->uploaded_parts) shared->uploaded_parts.emplace();
  (*shared->uploaded_parts)[number] = std::move(record);
}

// ---- the single put of a one-part object

awaitable<void> put_single(std::shared_ptr<WriteStreamShared> shared, StagedPart part) {
  if (std::holds_alternative<CopyRange>(part.data) || std::holds_alternative<std::monostate>(part.data)) co_return;
  const auto& t = shared->target;
  const auto start = base::steady_now();
  const std::int64_t size = part.end - part.offset;
  const bool creates = !shared->object_existed;
  std::optional<UniResult<UniPutObjectOutput>> outcome;
  if (auto* memory = std::get_if<StagedMemory>(&part.data)) {
    SharedChain body(std::move(memory->context.chain));
    auto call = timed::put_object(shared->client, t.bucket, t.key, body.chunks, static_cast<std::int64_t>(body.length),
                                  clone_target_options(t), t.attributes);
    outcome = co_await timed::unless_cancelled(std::move(call), *shared->abort_notify);
    body.give_back();
  } else if (auto* file = std::get_if<TempFile>(&part.data)) {
    auto call = timed::put_object_from_file(shared->client, t.bucket, t.key, file->path(), size, std::nullopt,
                                            clone_target_options(t), t.attributes);
    outcome = co_await timed::unless_cancelled(std::move(call), *shared->abort_notify);
  }
  if (outcome) {
    shared->count_request(start);
  } else {
    log_info(fmt::format("[write_stream] put object in bucket {} with key {} aborted", t.bucket, t.key));
  }
  co_await release(*shared, part);
  if (!outcome) co_return;
  if (!*outcome) {
    // A CRC-64 the SDK itself refused is a failed request like any other. Its error names no
    // entity tag, so nothing proves that the object now under the key is ours: nothing is deleted.
    const std::string text = fmt::format("[write_stream] put object in bucket {} with key {} failed, {}", t.bucket,
                                         t.key, outcome->error().to_string());
    log_error(text);
    co_await shared->abort(text);
    co_return;
  }
  const auto& answer = **outcome;
  if (part.crc64_present && part.crc64 != answer.hash_crc64ecma) {
    const std::string text = put_mismatch(t, part.crc64, answer.hash_crc64ecma);
    co_await shared->report_crc_mismatch();
    log_error(text);
    co_await remove_wrong_object(*shared, creates, answer.etag);
    co_await shared->abort(text);
    co_return;
  }
  publish_object_result(*shared, answer.etag, answer.hash_crc32c, size, answer.hash_crc64ecma);
}

// ---- the task of one staged part

UniMetaParameters multipart_attributes(const WriteStreamShared& shared) {
  UniMetaParameters meta = shared.target.attributes.value_or(default_object_attributes());
  meta.meta.insert_or_assign(std::string(kIdempotentKey), *shared.idempotent_id.load());
  return meta;
}

// The task of one staged part. Its permit lives in this frame: it is given back when the task
// ends, whatever the outcome, and the next part waits for a permit of its own.
awaitable<void> init_upload_task(Generation g, StagedPart part, [[maybe_unused]] OwnedPermit permit) {
  auto& shared = *g.shared;
  const auto& t = shared.target;
  auto aborted = shared.abort_notify->notified();
  if (shared.has_abort_reason()) {
    co_await release(shared, part);
    co_return;
  }
  if (!load_upload_id(shared).empty()) {
    co_await upload_staged_part(g.shared, std::move(part));
    co_return;
  }
  if (part.sequence > 1) {
    g.finish_signal->signal_finish(1);
    (void)co_await base::race(g.finish_signal->wait_init_done(), std::move(aborted));
    if (shared.has_abort_reason()) {
      co_await release(shared, part);
      co_return;
    }
    co_await upload_staged_part(g.shared, std::move(part));
    co_return;
  }
  auto seen = co_await base::race(g.finish_signal->wait_state(), std::move(aborted));
  const bool closing = seen.index() == 0 && std::get<0>(seen) == 2;
  if (shared.has_abort_reason()) {
    g.finish_signal->signal_init_done();
    co_await release(shared, part);
    co_return;
  }
  // Once the close is seen, the writer has sent its last part, so one part sent means this one is
  // the object. (The store counts a staged part only after handing it on, so its count may still
  // lag behind this part here.)
  if (closing && g.part_queue->sent_parts.load() == 1 && part.sequence == 1) {
    g.finish_signal->signal_init_done();
    co_await put_single(g.shared, std::move(part));
    co_return;
  }
  // Not raced against the abort: an upload the service opened for an answer nobody waits for
  // would stay open. A short request; an abort that came meanwhile is honoured just below.
  const auto start = base::steady_now();
  auto created =
      co_await timed::create_multipart_upload(shared.client, t.bucket, t.key, clone_target_options(t), multipart_attributes(shared));
  shared.count_request(start);
  if (!created) {
    const std::string text = fmt::format("[write_stream] init multipart upload in bucket {} with key {} failed, {}",
                                         t.bucket, t.key, created.error().to_string());
    log_error(text);
    co_await shared.abort(text);
    co_await release(shared, part);
    g.finish_signal->signal_init_done();
    co_return;
  }
  set_upload_id(shared, created->upload_id);
  if (shared.has_abort_reason()) {
    // The abort may have looked for an upload before this one was known: give it up here.
    log_info(fmt::format("[write_stream] create multipart upload in bucket {} with key {} aborted", t.bucket, t.key));
    auto given_up = co_await timed::abort_multipart_upload(shared.client, t.bucket, t.key, created->upload_id);
    if (given_up || given_up.error().is_not_found()) set_upload_id(shared, std::string());
    g.finish_signal->signal_init_done();
    co_await release(shared, part);
    co_return;
  }
  g.finish_signal->signal_init_done();
  co_await upload_staged_part(g.shared, std::move(part));
}

// ---- appends

awaitable<void> append_part(Generation g, StagedPart part) {
  auto& shared = *g.shared;
  const auto& t = shared.target;
  auto aborted = shared.abort_notify->notified();
  if (shared.has_abort_reason()) {
    co_await release(shared, part);
    co_return;
  }
  // Raced against the waiter taken before the look at the abort reason: an abort in between still
  // wins, rather than the part going out once a permit frees up.
  const auto permit = co_await take_permit(g, std::move(aborted));
  if (!permit) {
    co_await release(shared, part);
    co_return;
  }
  if (std::holds_alternative<CopyRange>(part.data) || std::holds_alternative<std::monostate>(part.data)) co_return;
  const auto before = shared.object_result.load();
  UniWriteOptions options = clone_target_options(t);
  options.if_match.reset();
  const auto start = base::steady_now();
  const std::uint64_t length = static_cast<std::uint64_t>(part.end - part.offset);
  std::optional<UniResult<UniAppendObjectOutput>> outcome;
  if (auto* memory = std::get_if<StagedMemory>(&part.data)) {
    SharedChain body(std::move(memory->context.chain));
    auto call = timed::append_object(shared.client, t.bucket, t.key, body.chunks, static_cast<std::int64_t>(body.length),
                                     before->size, before->crc64, options);
    outcome = co_await timed::unless_cancelled(std::move(call), *shared.abort_notify);
    body.give_back();
  } else if (auto* file = std::get_if<TempFile>(&part.data)) {
    auto call = timed::append_object_from_file(shared.client, t.bucket, t.key, file->path(),
                                               static_cast<std::int64_t>(length), before->size, before->crc64, options);
    outcome = co_await timed::unless_cancelled(std::move(call), *shared.abort_notify);
  }
  if (outcome) {
    shared.count_request(start);
  } else {
    log_info(fmt::format("[write_stream] append object in bucket {} with key {} aborted", t.bucket, t.key));
  }
  co_await release(shared, part);
  if (!outcome) co_return;
  if (!*outcome) {
    const std::string text = fmt::format("[write_stream] append object in bucket {} with key {} failed, {}", t.bucket,
                                         t.key, outcome->error().to_string());
    log_error(text);
    co_await shared.abort(text);
    co_return;
  }
  const auto& answer = **outcome;
  if (part.crc64_present) {
    const std::uint64_t expected = base::crc64_combine(before->crc64, part.crc64, length);
    if (expected != answer.hash_crc64ecma) {
      const std::string text = append_mismatch(t, expected, answer.hash_crc64ecma);
      log_error(text);
      co_await shared.abort(text);
      co_return;
    }
  }
  publish_object_result(shared, std::string(), answer.hash_crc32c, static_cast<std::int64_t>(answer.next_append_offset),
                        answer.hash_crc64ecma);
}

}  // namespace

awaitable<void> dispatch_part_task(Generation g) {
  auto& shared = *g.shared;
  const Cancellation cancel = shared.cancellation();
  for (;;) {
    auto part = co_await g.part_queue->channel.recv();
    if (!part) co_return;
    if (shared.has_abort_reason()) {
      release_staged_parts(*part);
      continue;
    }
    const bool pushed = co_await g.store->push_part(std::move(*part), &cancel, shared.target.bucket, shared.target.key);
    if (!pushed) co_await shared.abort("dispatch part to store failed");
  }
}

awaitable<void> upload_task(Generation g) {
  auto& shared = *g.shared;
  std::vector<base::JoinHandle<void>> running;
  for (;;) {
    auto staged = co_await g.store->channel().recv();
    if (!staged) break;
    auto aborted = shared.abort_notify->notified();
    if (shared.has_abort_reason()) {
      co_await release(shared, *staged);
      continue;
    }
    if (shared.is_append_mode()) {
      co_await append_part(g, std::move(*staged));
      continue;
    }
    // A second part means a multipart upload. Raised before this part waits for a permit: the
    // first part's task may hold the last permit while it waits for exactly this.
    if (staged->sequence > 1) g.finish_signal->signal_finish(1);
    auto permit = co_await take_permit(g, std::move(aborted));
    if (!permit) {
      co_await release(shared, *staged);
      continue;
    }
    std::erase_if(running, [](const base::JoinHandle<void>& h) { return h.is_finished(); });
    running.push_back(
        base::spawn(shared.client->executor, init_upload_task(g, std::move(*staged), std::move(*permit))));
  }
  for (auto& task : running) (void)co_await task.join();
}

}  // namespace qoz::nc::write
