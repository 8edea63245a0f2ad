// RandomReadWriteStream's commit: the flush (single put or copy for one part, multipart upload
// with copied and uploaded parts otherwise), the part uploads behind it, the completion with its
// retries and lost-answer check, the opening of the multipart upload, the attribute push after a
// commit, and the abandon of an upload a failed commit leaves behind. Kept apart from the
// positional operations because it owns the service side of the stream: every request that puts
// bytes into the object goes out from here, but the background part uploads (stream_background.cpp),
// which send through the same part upload of PartWriteStream.
#include "nativeclient/rw/random_read_write_stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "nativeclient/rw/stream_internal.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;
using namespace stream_detail;

namespace {

// The status gate of a flush or close: closed and detached answer their record (a pending
// writeback close is served by it), aborted and invalid refuse, opened and pending delete go on.
std::optional<UniResult<CloseRecord>> flush_gate(WriteContext& context) {
  const auto s = context.status();
  switch (s.kind) {
    case StreamStatus::Kind::closed:
    case StreamStatus::Kind::detached:
      context.clear_writeback_request();
      return UniResult<CloseRecord>(s.record);
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      return UniResult<CloseRecord>(std::unexpected(invalid_status()));
    case StreamStatus::Kind::opened:
    case StreamStatus::Kind::pending_delete:
      break;
  }
  return std::nullopt;
}


}  // namespace

std::optional<UniError> stream_detail::crc_mismatch(std::string_view what, std::uint64_t expected,
                                                   std::uint64_t actual, std::string_view bucket,
                                                   std::string_view key) {
  if (actual == 0 || actual == expected) return std::nullopt;
  return logged_stream_error(fmt::format("{} encounter mismatch crc64, expected {}, actual {}, bucket {}, key {}", what,
                                         expected, actual, bucket, key));
}

awaitable<UniResult<void>> stream_detail::abort_multipart(WriteContext& context, std::string key,
                                                          std::string upload_id) {
  const auto& s = context.settings;
  std::optional<UniError> failure;
  {
    const RequestTally tally{context};
    auto aborted = co_await timed::abort_multipart_upload(s.client, s.bucket, key, upload_id);
    tally.answered();
    if (!aborted) failure = std::move(aborted.error());
  }
  if (failure) {
    QLOG(error, common_log_target(),
         fmt::format("[random_read_write_stream] abort multipart upload {} in bucket {} with key {} failed, {}",
                     upload_id, s.bucket, key, failure->to_string()), base::log::kv("module", kContextLogModule));
    co_return std::unexpected(std::move(*failure));
  }
  // Only the upload it aborted: a newer one opened meanwhile stays the stream's.
  if (context.upload_id() == upload_id) {
    context.upload_attrs_version.store(0);
    context.set_upload_id("");
    context.renew_idempotency_id();
  }
  co_return UniResult<void>{};
}

awaitable<std::optional<ObjectBase>> stream_detail::stored_object_if_unchanged(WriteContext& context,
                                                                                const std::vector<PartRef>& parts) {
  const auto base = context.object_base();
  const std::int64_t size = context.size.load();
  // An open upload is no obstacle by itself: a part sent ahead into it that is still a current
  // part is no longer settled on the object and fails the test below; one a truncate removed since
  // holds nothing the object needs.
  if (!base || base->size != size || base->key != context.key()) co_return std::nullopt;
  const std::int64_t p = context.part_size();
  for (const auto& part : parts) {
    auto part_guard = co_await part->lock.read();
    // A part written since its commit (a flush pass may be filling it) or uploaded into the open
    // upload decides without its data.
    if (part->state != PartState::clean && part->state != PartState::uploaded) co_return std::nullopt;
    auto data_guard = co_await part->read_data();  // a read's fill may be changing the source's view
    if (!part_reads_base(*part, *base, std::min(p, size - part->start_offset))) co_return std::nullopt;
  }
  co_return base;
}

// ---- flush

awaitable<std::size_t> RandomReadWriteStream::release_all(const std::vector<PartRef>& parts, ReleaseLine line) {
  // One task per part, all joined here: a part waiting for its lock holds up no other part.
  auto release_one = [](std::shared_ptr<WriteContext> context, PartRef part, ReleaseLine line) -> awaitable<bool> {
    auto part_guard = co_await part->lock.write();
    if (part->state == PartState::absent) {
      const auto error = absent_part_status(*context, "front_recycle");
      const std::string text =
          line == ReleaseLine::close_and_invalid
              ? fmt::format("[random_read_write_stream] try to recycle part write stream failed, bucket {}, key {}, {}",
                            context->settings.bucket, context->key(), error.to_string())
              : fmt::format("[random_read_write_stream] try to recycle part write stream failed, bucket {}, key {}, "
                            "error {}",
                            context->settings.bucket, context->key(), error.to_string());
      QLOG(error, common_log_target(), text, base::log::kv("module", kStreamLogModule));
      co_return false;
    }
    // Nothing of the part is wanted any more, whatever its state.
    const bool changes = part->holds_changes() || part->state == PartState::failed ||
                         (part->state == PartState::uploaded && !part->upload.upload_id.empty());
    const bool released = co_await part->release_local();
    if (part->state == PartState::uploaded) part->state = PartState::clean;
    co_return released && changes;
  };
  std::vector<base::JoinHandle<bool>> tasks;
  tasks.reserve(parts.size());
  for (const auto& part : parts) {
    tasks.push_back(base::spawn(context_->settings.client->executor, release_one(context_, part, line)));
  }
  std::size_t unsaved = 0;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (!joined) {
      // The same two forms as the absent part's line above.
      const auto cause = base::to_string(joined.error());
      const std::string text =
          line == ReleaseLine::close_and_invalid
              ? fmt::format("[random_read_write_stream] try to recycle part write stream failed, bucket {}, key {}, {}",
                            context_->settings.bucket, context_->key(), cause)
              : fmt::format("[random_read_write_stream] try to recycle part write stream failed, bucket {}, key {}, "
                            "error {}",
                            context_->settings.bucket, context_->key(), cause);
      QLOG(error, common_log_target(), text, base::log::kv("module", kStreamLogModule));
    } else if (*joined) {
      ++unsaved;
    }
  }
  co_return unsaved;
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::gated_attempts(
    std::function<awaitable<UniResult<CloseRecord>>(bool give_way)> step) {
  // Attempts that gave way (the temp-file quota had no room for a part's bytes) release the stream,
  // so that the recycle can reclaim local files, and start over after the back-off.
  for (int attempt = 0;;) {
    if (auto gated = flush_gate(*context_)) co_return std::move(*gated);
    {
      const BusyMark busy{context_->busy};
      auto guard = co_await context_->io_lock.write();
      if (auto gated = flush_gate(*context_)) co_return std::move(*gated);
      auto result = co_await step(may_give_way(attempt));
      if (result || !is_yield_for_gc(result.error())) co_return result;
    }
    co_await retry_backoff(&attempt);
  }
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::async_flush() {
  // A stream pending delete is still flushed on request: the core moved it to the hidden copy that
  // stands for the unlinked file while handles remain, and an fsync there must succeed.
  co_return co_await gated_attempts([this](bool give_way) -> awaitable<UniResult<CloseRecord>> {
    auto flushed = co_await front_flush(give_way);
    if (!flushed) co_return flushed;
    context_->modified.store(false);
    context_->has_written.store(false);
    if (auto pushed = co_await set_object_meta(); !pushed) co_return std::unexpected(std::move(pushed.error()));
    context_->clear_writeback_request();
    co_return flushed;
  });
}

awaitable<UniResult<void>> RandomReadWriteStream::set_object_meta(AttrPush push) {
  // Whether the stored object under the current key lacks the current attributes. An open upload
  // carries them to the object when it completes, so the background push leaves them to it. After
  // a commit that answered, an upload still open is one whose abort the service refused: nothing
  // completes it as it is, and the attributes would be lost with every call answering success. They
  // go out now; should a later commit reuse that upload, its completion sets the synced version
  // back to the one the upload was created with, and the push after that commit sends them again.
  const auto lacking = [&] {
    const auto attrs = context_->attrs();
    const auto base = context_->object_base();
    return attrs.record && attrs.version > context_->synced_attrs_version.load() && base &&
           base->key == context_->key() && (push == AttrPush::after_commit || context_->upload_id().empty());
  };
  // Nothing to push: no permit is taken and nothing is sent.
  if (!lacking()) co_return UniResult<void>{};
  std::optional<std::expected<base::SemaphorePermit, base::SemaphoreError>> permit;
  if (push == AttrPush::after_commit) permit.emplace(co_await context_->acquire_upload_permit());
  // Looked at again: while we waited an upload may have opened or the attributes been pushed.
  if (!lacking()) co_return UniResult<void>{};
  const auto attrs = context_->attrs();
  if (!attrs.record) co_return UniResult<void>{};
  const std::string key = context_->key();
  const auto& s = context_->settings;
  // Not counted among the stream's requests; a failure is logged by the caller.
  auto done = co_await timed::set_object_meta(s.client, s.bucket, key, std::nullopt, *attrs.record);
  if (!done) co_return std::unexpected(std::move(done.error()));
  context_->synced_attrs_version.store(attrs.version);
  co_return UniResult<void>{};
}

bool RandomReadWriteStream::should_sync_attrs() const {
  if (context_->status().kind != StreamStatus::Kind::opened || context_->busy.load()) return false;
  if (context_->settings.writeback_close && context_->writeback_requested_ms.load() != 0) return false;
  if (context_->has_written.load()) return false;
  return context_->attrs_need_sync();
}

awaitable<UniResult<void>> RandomReadWriteStream::background_attr_sync() {
  if (!should_sync_attrs()) co_return UniResult<void>{};
  // The push is service work like any other and goes out only under a permit. Without one (the
  // pools were closed) nothing is sent and nothing is reported; a later pass tries again.
  auto permit = co_await context_->acquire_upload_permit();
  if (!permit) co_return UniResult<void>{};
  auto guard = context_->io_lock.try_write();
  if (!guard || !should_sync_attrs()) co_return UniResult<void>{};
  co_return co_await set_object_meta(AttrPush::background);
}

awaitable<UniResult<void>> RandomReadWriteStream::async_update_attr(bool replace, UniTextMap meta) {
  // A merge of nothing changes nothing, whatever the stream's state.
  if (!replace && meta.empty()) co_return UniResult<void>{};
  auto guard = co_await context_->io_lock.read();
  if (auto ok = context_->check_entry(); !ok) co_return ok;
  // A closed stream is open again: its next close pushes the attributes, and while it stays
  // unwritten the flush loop pushes them.
  if (const auto status = context_->status(); status.kind == StreamStatus::Kind::closed) {
    (void)context_->compare_and_set_status(status, StreamStatus{});
  }
  context_->touch();
  context_->update_attrs(replace, std::move(meta));
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> RandomReadWriteStream::async_set_attr(UniTextMap meta) {
  co_return co_await async_update_attr(false, std::move(meta));
}

awaitable<UniResult<void>> RandomReadWriteStream::async_replace_attr(UniTextMap meta) {
  co_return co_await async_update_attr(true, std::move(meta));
}

std::optional<UniTextMap> RandomReadWriteStream::async_get_meta() const {
  auto attrs = context_->attrs();
  if (!attrs.record) return std::nullopt;
  return std::move(attrs.record->meta);
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::front_flush(bool give_way) {
  if (auto ok = context_->ensure_attached(); !ok) co_return std::unexpected(ok.error());
  auto [valid, removed] = parts_up_to();
  co_await release_all(removed);
  const auto base = context_->object_base();
  if (!context_->modified.load() && base) {
    // An upload still open here was left by an abort that failed at a commit that sent nothing.
    if (!context_->upload_id().empty()) {
      const auto stored = co_await stored_object_if_unchanged(*context_, valid);
      if (stored) co_await abort_upload_of_removed_parts();
    }
    co_return CloseRecord{base->etag, base->size, now_utc()};
  }
  if (valid.size() == 1 && context_->upload_id().empty()) {
    co_return co_await flush_single(valid[0], context_->size.load(), give_way);
  }
  // No part changed a byte of the object under the key: copying it onto itself would only fail
  // once another client replaced it.
  if (const auto stored = co_await stored_object_if_unchanged(*context_, valid)) {
    co_await abort_upload_of_removed_parts();
    co_return CloseRecord{stored->etag, stored->size, now_utc()};
  }
  co_return co_await flush_multipart(valid, give_way);
}

awaitable<void> RandomReadWriteStream::abort_upload_of_removed_parts() {
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty()) co_return;
  // A background upload of a removed part may still be sending into the upload: it ends first,
  // so that it never meets the upload gone (which would fail the stream).
  co_await settle_background_uploads();
  auto permit = co_await context_->acquire_upload_permit();
  // A failure is logged by the abort and keeps the upload id: the next commit or the stream's
  // abort tries again. The object answers the commit either way.
  (void)co_await abort_multipart(*context_, context_->key(), upload_id);
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::flush_single(const PartRef& part, std::int64_t length,
                                                                      bool give_way) {
  auto permit = co_await context_->acquire_upload_permit();
  // Abandoned half-way (while it waits for the part or sends it), the part is in an unknown state:
  // the stream fails.
  CancelSafetyGuard cancel_safety{*context_, "front_flush"};
  co_await settle_background_upload(part->part_number);
  auto part_guard = co_await part->lock.write();
  UniResult<CloseRecord> result;
  if (auto ok = context_->ensure_attached(); !ok) {
    // Failed while this waited (a background upload of the part that lost its changes with its
    // local data): nothing is put without them, and the stream keeps its first failure.
    cancel_safety.disarm();
    co_return std::unexpected(std::move(ok.error()));
  }
  if (part->state == PartState::absent) {
    result = std::unexpected(absent_part_status(*context_, "do_front_flush"));
  } else if (part->state == PartState::failed) {
    result = std::unexpected(client_error_from_str(part->failure));
  } else {
    StatusHold hold{*part};
    result = co_await flush_single_locked(*part, length, give_way);
    hold.done();
  }
  cancel_safety.disarm();
  // As every part of a multipart flush: a failure (not a give-way) fails the stream.
  if (!result && !is_yield_for_gc(result.error())) record_failure(result.error());
  co_return result;
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::flush_single_locked(PartWriteStream& part_ref,
                                                                             std::int64_t length, bool give_way) {
  const auto& s = context_->settings;
  PartWriteStream* const part = &part_ref;
  const auto base = context_->object_base();
  const auto condition = context_->load_write_condition();
  const std::string key = context_->key();
  // Already written as the whole object under this key: nothing to send, and the part's record
  // (its upload time among it) stays as it is.
  if (part_is_the_object(*part, base, key, length)) {
    co_return CloseRecord{part->upload.etag, length, now_utc()};
  }
  const bool unchanged = base && base->size == length && part_reads_base(*part, *base, length);
  std::optional<ObjectBase> written;
  if (unchanged && base->key == key) {
    // The object is already this content: nothing to send. A copy onto itself would carry the
    // base's etag as the source's If-Match and fail with 412 once another client replaced the
    // object (a flush that changed nothing failing the stream); an empty part of an empty object is
    // not put again either (refused under the "remote" policy, another client's version
    // overwritten under the "local" one).
    written = *base;
  } else if (unchanged && length > 0 && part->state == PartState::clean) {
    // Only a clean part is copied. A committed part is put from its bytes (under the "local" policy
    // the put then succeeds whoever wrote the object since); one whose local data was released is
    // refilled first, every read conditional on the version it was committed as.
    auto copied = co_await copy_base_object(key, *base, length, condition);
    if (!copied) {
      part->set_failed(copied.error().to_string());
      record_failure(copied.error());
      co_return std::unexpected(std::move(copied.error()));
    }
    written = *copied;
  } else {
    const auto attrs = context_->attrs();
    std::uint64_t crc = 0;
    auto put = co_await part->put_object(key, length, options_for(condition, s), attrs.record, crc, give_way);
    // Gave way: nothing was sent and the part is as it was.
    if (!put && is_yield_for_gc(put.error())) co_return std::unexpected(std::move(put.error()));
    if (put) context_->synced_attrs_version.store(attrs.version);
    std::optional<UniError> failure;
    if (!put) {
      failure = std::move(put.error());  // logged by the upload itself
    } else {
      failure = crc_mismatch("put object", crc, put->hash_crc64ecma, s.bucket, key);
    }
    if (failure) {
      part->set_failed(failure->to_string());
      record_failure(*failure);
      co_return std::unexpected(std::move(*failure));
    }
    written = ObjectBase{key, put->etag, length, crc};
  }
  context_->set_object_base(*written);
  count_clean_upload(*part);
  part->mark_completed(written->key, written->etag, length);
  co_return CloseRecord{written->etag, length, now_utc()};
}

awaitable<RandomReadWriteStream::PartSendOutcome> RandomReadWriteStream::flush_part(
    PartRef part, std::optional<std::int64_t> wanted, std::string upload_id, bool background, bool give_way) {
  if (!background) co_await settle_background_upload(part->part_number);
  auto part_guard = co_await part->lock.write();
  // A background upload of the part that failed while this one waited may have dropped the part's
  // local data with the user's changes in it, failing the stream: the part is never sent (filled
  // again from its source) without them.
  if (auto ok = context_->ensure_attached(); !ok) co_return PartSendOutcome{std::move(ok), true};
  if (part->state == PartState::absent) {
    co_return PartSendOutcome{
        std::unexpected(absent_part_status(*context_, background ? "do_background_flush" : "do_front_flush"))};
  }
  StatusHold hold{*part};
  auto result = co_await flush_part_locked(*part, wanted, std::move(upload_id), background, give_way);
  hold.done();
  co_return PartSendOutcome{std::move(result)};
}

awaitable<UniResult<void>> RandomReadWriteStream::flush_part_locked(PartWriteStream& part_ref,
                                                                    std::optional<std::int64_t> wanted,
                                                                    std::string upload_id, bool background,
                                                                    bool give_way) {
  const auto& s = context_->settings;
  PartWriteStream* const part = &part_ref;
  // Writes raise the size under the part's lock: read here, it covers every byte the part holds.
  const std::int64_t length =
      wanted ? *wanted : std::min(context_->part_size(), context_->size.load() - part->start_offset);
  if (!wanted && length <= 0) co_return UniResult<void>{};
  const auto fail = [&](UniError error) -> UniResult<void> {
    if (!background && !is_yield_for_gc(error)) part->set_failed(error.to_string());
    return std::unexpected(std::move(error));
  };
  if (part->state == PartState::failed) co_return std::unexpected(client_error_from_str(part->failure));
  if (part->state == PartState::uploaded && part->upload.upload_id == upload_id && part->upload.length == length) {
    co_return UniResult<void>{};
  }
  const auto base = context_->object_base();
  const std::string key = context_->key();
  // A clean part, its bytes still those of the base object, is copied on the service. A committed
  // (uploaded) part is sent as a changed part is: from its local bytes, refilled first where its
  // local data was released (every read of the refill conditional on the version it was committed
  // as, so a replaced object fails it with 412 rather than mixing two versions).
  if (part->state == PartState::clean && part->source && base && part->source->etag == base->etag &&
      part->source->key == base->key && part->source->length >= length && length > 0) {
    // The source must still be the version the part stands on (under either write policy): bytes
    // of another version would mix two contents in one object. Neither the base's size alone nor
    // the write condition's If-Match (empty under the "local" policy) would ensure that.
    std::optional<std::string> if_match;
    if (!part->source->etag.empty()) if_match = part->source->etag;
    std::optional<std::string> range = fmt::format("bytes={}-{}", part->start_offset, part->start_offset + length - 1);
    const RequestTally tally{*context_};
    auto copied = co_await timed::upload_part_copy(s.client, s.bucket, key, s.bucket, part->source->key, upload_id,
                                                   part->part_number, std::move(range), std::move(if_match),
                                                   s.sse, source_sse(s));
    tally.answered();
    if (!copied) {
      QLOG(error, common_log_target(),
           fmt::format("[random_read_write_stream] upload part copy in bucket {} with key {} failed, upload id {}, "
                       "part number {}, {}",
                       s.bucket, context_->key(), upload_id, part->part_number, copied.error().to_string()), base::log::kv("module", kContextLogModule));
      co_return fail(std::move(copied.error()));
    }
    const bool sent_clean = count_clean_upload(*part);
    part->state = PartState::uploaded;
    part->upload = UploadRecord{key, upload_id, copied->etag, length, now_utc(), sent_clean};
    read_back_from_upload(*part, *context_, key, upload_id, copied->etag, length);
    co_return UniResult<void>{};
  }
  // Uploaded whole: local bytes with every gap filled from the source (or zeros) first.
  std::uint64_t crc = 0;
  auto uploaded = co_await part->upload_part(key, upload_id, length, crc, give_way);
  std::optional<UniError> failure;
  if (!uploaded) {
    failure = std::move(uploaded.error());
  } else {
    failure = crc_mismatch("upload part", crc, uploaded->hash_crc64ecma, s.bucket, key);
  }
  if (failure) co_return fail(std::move(*failure));
  const bool sent_clean = count_clean_upload(*part);
  part->state = PartState::uploaded;
  part->upload = UploadRecord{key, upload_id, uploaded->etag, length, now_utc(), sent_clean};
  // The part sent is the whole content (local ranges over the old source): gaps read from it now.
  read_back_from_upload(*part, *context_, key, upload_id, uploaded->etag, length);
  co_return UniResult<void>{};
}

namespace {

enum class CompletionFailure : std::uint8_t { retryable, lost_answer, final };

// A request time-out (408) and a failed exchange or local I/O may be repeated; "NoSuchUpload" of
// the upload-id error number means the upload is gone, possibly completed by an attempt whose
// answer was lost; everything else is final.
CompletionFailure classify_completion_failure(const UniError& error) {
  if (const auto* server = error.server()) {
    if (server->status_code == 408) return CompletionFailure::retryable;
    if (server->code == "NoSuchUpload" && server->ec == "0019-00000001") return CompletionFailure::lost_answer;
    return CompletionFailure::final;
  }
  const auto* cause = error.cause();
  if (cause && (cause->kind == UniErrorCause::Kind::http_request || cause->kind == UniErrorCause::Kind::io)) {
    return CompletionFailure::retryable;
  }
  return CompletionFailure::final;
}

// 100 ms after the first attempt, doubling up to 10 s.
std::chrono::milliseconds completion_backoff(std::int64_t attempt) {
  const std::int64_t shift = std::clamp<std::int64_t>(attempt, 0, 7);
  return std::min(std::chrono::milliseconds(100LL << shift), std::chrono::milliseconds(10'000));
}

}  // namespace

awaitable<UniResult<UniCompleteMultipartUploadOutput>> RandomReadWriteStream::complete(
    std::vector<UniCompletedPart> list, std::int64_t total) {
  const auto& s = context_->settings;
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty()) co_return std::unexpected(client_error_from_str("upload_id is empty"));
  const auto condition = context_->load_write_condition();
  const std::int64_t retries = std::max<std::int64_t>(s.client->max_retry_count, 0);
  UniResult<UniCompleteMultipartUploadOutput> done = std::unexpected(client_error_from_str("no completion attempt"));
  std::string key;
  for (std::int64_t attempt = 0;; ++attempt) {
    key = context_->key();
    std::optional<std::string> if_match;
    if (!condition.if_match.empty()) if_match = condition.if_match;
    {
      const RequestTally tally{*context_};
      done = co_await timed::complete_multipart_upload(s.client, s.bucket, key, upload_id, list,
                                                       condition.forbid_overwrite, std::move(if_match));
      tally.answered();
    }
    if (done) break;
    const auto kind = classify_completion_failure(done.error());
    if (kind == CompletionFailure::retryable && attempt < retries) {
      co_await base::sleep_for(completion_backoff(attempt));
      continue;
    }
    if (kind == CompletionFailure::lost_answer) {
      // The upload is gone: the object tells whether this upload became it.
      auto head = co_await timed::head_object(s.client, s.bucket, key, std::nullopt, s.sse);
      if (!head) {
        QLOG(warn, common_log_target(),
             fmt::format("[random_read_write_stream] head object for NoSuchUpload failed, bucket {}, key {}, {}",
                         s.bucket, key, head.error().to_string()), base::log::kv("module", kContextLogModule));
      } else {
        const auto it = head->object.meta.find(kIdempotentKey);
        const std::string stored_id = it == head->object.meta.end() ? std::string() : it->second;
        if (head->object.content_length == total && stored_id == context_->idempotency_id()) {
          UniCompleteMultipartUploadOutput out;
          out.etag = head->object.etag;
          out.hash_crc64ecma = head->object.hash_crc64ecma;
          done = std::move(out);
        }
      }
    }
    break;
  }
  if (!done) {
    QLOG(error, common_log_target(),
         fmt::format("[random_read_write_stream] complete multipart upload {} in bucket {} with key {} failed, {}",
                     upload_id, s.bucket, context_->key(), done.error().to_string()), base::log::kv("module", kContextLogModule));
    co_return done;
  }
  context_->synced_attrs_version.store(context_->upload_attrs_version.load());
  context_->upload_attrs_version.store(0);
  context_->set_upload_id("");
  context_->renew_idempotency_id();
  co_return done;
}

awaitable<void> RandomReadWriteStream::abandon_failed_upload() {
  const auto& s = context_->settings;
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty()) co_return;
  const std::string key = context_->key();
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    if (auto kept = co_await keep_upload_sourced_part(*part); !kept) {
      QLOG(warn, common_log_target(),
           "[random_read_write_stream] multipart upload of a failed commit kept: it holds data of parts without "
           "local files",
           kv("bucket", s.bucket), kv("key", key), kv("upload_id", upload_id), kv("part", part->part_number),
           kv("error", kept.error().to_string()), base::log::kv("module", kStreamLogModule));
      co_return;
    }
  }
  // What went into the upload is owed to the object again; the local bytes stay as they are.
  co_await owe_uploaded_parts_again(upload_id);
  // A failure keeps the upload id: the next commit sends into it again, the abort of a failed stream
  // tries again.
  if (auto aborted = co_await abort_multipart(*context_, key, upload_id); aborted) {
    QLOG(info, common_log_target(), "[random_read_write_stream] multipart upload of a failed commit aborted",
         kv("bucket", s.bucket), kv("key", key), kv("upload_id", upload_id), base::log::kv("module", kStreamLogModule));
  }
}

// Opens the stream's multipart upload for a commit when none is open. A failed creation (logged
// there) leaves no upload and the stream as it was, a refusal because the object changed or
// appeared behind the stream too: the next flush tries again.
awaitable<UniResult<void>> RandomReadWriteStream::open_upload_for_commit() {
  if (!context_->upload_id().empty()) co_return UniResult<void>{};
  auto permit = co_await context_->acquire_upload_permit();
  auto created = co_await create_upload();
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return UniResult<void>{};
}

// The whole object written as a server-side copy of the base it is unchanged from. The source
// must still be the version the stream stands on, whatever the write policy: a copy of another
// version would not be this content. The copy carries the stream's attributes (no directive) and
// the write condition's If-Match; it never forbids overwriting.
awaitable<UniResult<ObjectBase>> RandomReadWriteStream::copy_base_object(const std::string& key,
                                                                         const ObjectBase& base,
                                                                         std::int64_t length,
                                                                         const WriteCondition& condition) {
  const auto& s = context_->settings;
  std::optional<std::string> if_match;
  if (!base.etag.empty()) if_match = base.etag;
  // Named: GCC 12 destroys a braced aggregate temporary inside a co_await expression twice.
  const WriteCondition copy_condition{false, condition.if_match};
  UniWriteOptions copy_options = options_for(copy_condition, s);
  const auto attrs = context_->attrs();
  UniResult<UniCopyObjectOutput> copied = std::unexpected(client_error_from_str("no copy attempt"));
  {
    const RequestTally tally{*context_};
    copied = co_await timed::copy_object(s.client, s.bucket, key, s.bucket, base.key, std::move(if_match),
                                         std::nullopt, std::move(copy_options), attrs.record, source_sse(s));
    tally.answered();
  }
  if (!copied) {
    QLOG(error, common_log_target(),
         fmt::format("[random_read_write_stream] copy object in bucket {} with key {} failed, {}", s.bucket,
                     context_->key(), copied.error().to_string()), base::log::kv("module", kContextLogModule));
    co_return std::unexpected(std::move(copied.error()));
  }
  context_->synced_attrs_version.store(attrs.version);
  co_return ObjectBase{key, copied->etag, length, base.crc64};
}

awaitable<UniResult<std::string>> RandomReadWriteStream::create_upload() {
  const auto& s = context_->settings;
  auto serial = co_await create_mutex_.lock();
  if (std::string open = context_->upload_id(); !open.empty()) co_return open;
  const std::string key = context_->key();
  const auto attrs = context_->attrs();
  UniMetaParameters meta = attrs.record.value_or(UniMetaParameters{});
  meta.meta.insert_or_assign(std::string(kIdempotentKey), context_->idempotency_id());
  auto created = co_await timed::create_multipart_upload(s.client, s.bucket, key,
                                                         options_for(context_->load_write_condition(), s), meta);
  if (!created) {
    QLOG(error, common_log_target(),
         fmt::format("[random_read_write_stream] create multipart upload in bucket {} with key {} failed, {}", s.bucket,
                     key, created.error().to_string()), base::log::kv("module", kContextLogModule));
    co_return std::unexpected(std::move(created.error()));
  }
  context_->upload_attrs_version.store(attrs.version);
  context_->set_upload_id(created->upload_id);
  co_return created->upload_id;
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::flush_multipart(const std::vector<PartRef>& parts,
                                                                         bool give_way) {
  const auto& s = context_->settings;
  const std::string key = context_->key();
  if (auto opened = co_await open_upload_for_commit(); !opened) co_return std::unexpected(std::move(opened.error()));
  const std::string upload_id = context_->upload_id();
  const std::int64_t size = context_->size.load();
  const std::int64_t p = context_->part_size();
  std::vector<base::JoinHandle<PartSendOutcome>> tasks;
  tasks.reserve(parts.size());
  auto self = shared_from_this();
  for (const auto& part : parts) {
    auto permit = co_await context_->acquire_upload_permit();
    const std::int64_t length = std::min(p, size - part->start_offset);
    tasks.push_back(base::spawn(
        s.client->executor,
        [](std::shared_ptr<RandomReadWriteStream> self, PartRef part, std::int64_t length, std::string upload_id,
           bool give_way, auto permit) -> awaitable<PartSendOutcome> {
          // A part that failed before this one started failed the stream: nothing more is sent.
          if (auto ok = self->context_->ensure_attached(); !ok) co_return PartSendOutcome{std::move(ok), true};
          // A part flush abandoned half-way leaves the part in an unknown state: the stream fails.
          CancelSafetyGuard cancel_safety{*self->context_, "front_flush"};
          auto outcome = co_await self->flush_part(std::move(part), length, std::move(upload_id), false, give_way);
          cancel_safety.disarm();
          if (!outcome.stood_back && !outcome.result && !is_yield_for_gc(outcome.result.error())) {
            self->record_failure(outcome.result.error());
          }
          (void)permit;
          co_return outcome;
        }(self, part, length, upload_id, give_way, std::move(permit))));
  }
  // The result is the first part's (in part order) that failed itself, a part that stood back
  // behind another's failure only when none did; a part that gave way fails nothing, but a real
  // failure of any part fails the stream.
  PartErrors errors;
  std::optional<UniError> first_failure;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    std::optional<UniError> error;
    bool stood_back = false;
    if (!joined) {
      // The runtime's own description of the task's end (cancelled or panicked).
      error = client_error_from_str(std::string(base::to_string(joined.error())));
    } else if (!joined->result) {
      error = std::move(joined->result.error());
      stood_back = joined->stood_back;
    }
    if (!error) continue;
    if (!first_failure && !is_yield_for_gc(*error)) first_failure = *error;
    errors.add(std::move(*error), stood_back);
  }
  std::optional<UniError> first_error = std::move(errors).answer();
  if (first_failure) {
    // The stream is failed now and no later commit will complete the upload: it goes at once
    // rather than staying open on the service until the failed stream is retired.
    record_failure(*first_failure);
    // The part tasks gave their permits back; the abort's request waits for one as every other.
    auto permit = co_await context_->acquire_upload_permit();
    co_await abandon_failed_upload();
  }
  // The upload stays open after a yield: the next attempt sends only what is still missing.
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return co_await complete_uploaded_parts(parts, key);
}

// The completion of the stream's upload from the records of `parts`, every one uploaded into it.
// The upload stays open with every part uploaded when the completion fails: the next flush
// completes it. A refusal that no retry of this upload can turn (the object changed or appeared
// meanwhile) abandons it at once rather than leave it open on the service: its parts are owed
// again and the next flush sends them into a new one. The stream stays as it was either way.
awaitable<UniResult<CloseRecord>> RandomReadWriteStream::complete_uploaded_parts(const std::vector<PartRef>& parts,
                                                                                const std::string& key) {
  const std::string upload_id = context_->upload_id();
  auto permit = co_await context_->acquire_upload_permit();
  // A stream that failed while its parts were sent may lack changes in what the upload holds: it
  // never becomes the object (the abort of the failed stream ends the upload).
  if (auto ok = context_->ensure_attached(); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<UniCompletedPart> list;
  std::int64_t total = 0;
  for (const auto& part : parts) {
    auto record = co_await part->get_uploaded_part();
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (record->upload_id != upload_id) {
      co_return std::unexpected(client_error_from_str(fmt::format(
          "part {} was uploaded into {} while the stream's upload is {}", part->part_number, record->upload_id,
          upload_id)));
    }
    list.push_back(UniCompletedPart{part->part_number, record->etag});
    total += record->length;
  }
  auto done = co_await complete(std::move(list), total);
  if (!done) {
    if (refused_for_good(done.error())) co_await abandon_failed_upload();
    co_return std::unexpected(std::move(done.error()));
  }
  context_->set_object_base(ObjectBase{key, done->etag, total, done->hash_crc64ecma});
  for (const auto& part : parts) co_await part->mark_part_completed(upload_id, key, done->etag, total);
  co_return CloseRecord{done->etag, total, now_utc()};
}

awaitable<void> RandomReadWriteStream::owe_uploaded_parts_again(const std::string& upload_id) {
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    if (part->state == PartState::uploaded && part->upload.upload_id == upload_id) {
      // Owed as a fresh write is: the background flush lets it settle before sending it again.
      part->state = PartState::dirty;
      ++part->write_count;
      part->last_write_time = now_utc();
    }
  }
}

awaitable<UniResult<void>> RandomReadWriteStream::keep_upload_sourced_part(PartWriteStream& part, bool give_way) {
  if (!part.source || !part.source->in_upload()) co_return UniResult<void>{};
  auto kept = co_await part.fill(part.source->length, false);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (!*kept && give_way) co_return std::unexpected(yield_for_gc());
  if (!*kept) {
    co_return std::unexpected(client_error_from_str(fmt::format(
        "no room for a local part file to keep part {} of {} before its upload is abandoned", part.part_number,
        context_->key())));
  }
  part.source.reset();
  co_return UniResult<void>{};
}

}  // namespace qoz::nc::rw
