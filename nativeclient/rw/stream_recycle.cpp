// RandomReadWriteStream under temp-file quota pressure: the recycle's forced close (commit what
// the stream holds and drop its local files) and its forced upload of idle parts, which frees the
// local files of parts the stream keeps open.
//
// Both upload through front_flush_for_force_recycle, which never adds bytes to a part's local
// data: a part whose local data holds all of it is sent from there, any other is streamed from its
// local ranges, its source and zeros. So the reclaim needs no temp-file quota itself, and it runs
// when the quota is exhausted. Neither ever waits for the stream: each marks the stream busy
// (writes and reads give way to it), only tries `io_lock` exclusively, and stands back, answering
// success with nothing done, when another operation holds the stream or is queued for it.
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

// ---- forced part upload

awaitable<UniResult<void>> RandomReadWriteStream::front_flush_for_force_recycle(PartRef part, std::int64_t length) {
  auto outcome = co_await send_part_for_force_recycle(std::move(part), length);
  co_return std::move(outcome.result);
}

awaitable<RandomReadWriteStream::PartSendOutcome> RandomReadWriteStream::send_part_for_force_recycle(
    PartRef part, std::int64_t length) {
  if (length < 0 || length > context_->part_size()) {
    co_return PartSendOutcome{std::unexpected(client_error_from_str(
        fmt::format("invalid forced upload length {} of part {}", length, part->part_number)))};
  }
  // Failed already (by another part of the same commit, perhaps): nothing more is sent.
  if (auto ok = context_->ensure_attached(); !ok) co_return PartSendOutcome{std::move(ok), true};
  CancelSafetyGuard cancel_safety{*context_, "front_flush_for_force_recycle"};
  co_await settle_background_upload(part->part_number);
  auto part_guard = co_await part->lock.write();
  // Failed while this waited: a background upload of the part may have dropped its changes with
  // its local data, and the part is never sent without them.
  if (auto ok = context_->ensure_attached(); !ok) {
    cancel_safety.disarm();
    co_return PartSendOutcome{std::move(ok), true};
  }
  UniResult<void> result;
  if (part->state == PartState::absent) {
    result = std::unexpected(absent_part_status(*context_, "do_front_flush_for_force_recycle"));
  } else {
    StatusHold hold{*part};
    result = co_await do_front_flush_for_force_recycle(*part, length);
    hold.done();
  }
  cancel_safety.disarm();
  if (!result && !is_yield_for_gc(result.error())) record_failure(result.error());
  co_return PartSendOutcome{std::move(result)};
}

awaitable<UniResult<void>> RandomReadWriteStream::do_front_flush_for_force_recycle(PartWriteStream& part,
                                                                                 std::int64_t length) {
  const auto& s = context_->settings;
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty() && part.part_number != 1) {
    co_return std::unexpected(client_error_from_str(
        fmt::format("forced upload of part {} without a multipart upload", part.part_number)));
  }
  const auto base = context_->object_base();
  const auto condition = context_->load_write_condition();
  const std::string key = context_->key();
  if (part.state == PartState::failed) co_return std::unexpected(client_error_from_str(part.failure));
  // A failed upload leaves the part failed with the error's text; one that gave way leaves it as it was.
  const auto fail = [&](UniError error) -> UniResult<void> {
    if (!is_yield_for_gc(error)) part.set_failed(error.to_string());
    return std::unexpected(std::move(error));
  };
  // A clean part whose bytes are still those of the base object is copied on the service. A
  // committed (uploaded) part is sent as a changed part is: from its local bytes when they hold it
  // whole, else streamed from them and its source, every read of which is conditional on the
  // version it was committed as (a replaced object fails it with 412 rather than mixing versions).
  const bool unchanged = part.state == PartState::clean && part.source && base && !part.source->in_upload() &&
                         part.source->etag == base->etag && part.source->key == base->key;
  if (upload_id.empty()) {
    if (part_is_the_object(part, base, key, length)) co_return UniResult<void>{};
    // The same choice as the ordinary flush: nothing is sent for the object's own bytes under its key.
    const bool same = base && base->size == length && part_reads_base(part, *base, length);
    std::optional<ObjectBase> written;
    if (same && base->key == key) {
      written = *base;  // the object is already this content
    } else if (same && length > 0 && part.state == PartState::clean) {
      auto copied = co_await copy_base_object(key, *base, length, condition);
      if (!copied) co_return fail(std::move(copied.error()));
      written = *copied;
    } else {
      const auto attrs = context_->attrs();
      std::uint64_t crc = 0;
      auto put = co_await part.put_object_forced(key, length, options_for(condition, s), attrs.record, crc);
      if (!put) co_return fail(std::move(put.error()));
      if (auto bad = crc_mismatch("put object", crc, put->hash_crc64ecma, s.bucket, key)) {
        co_return fail(std::move(*bad));
      }
      context_->synced_attrs_version.store(attrs.version);
      written = ObjectBase{key, put->etag, length, crc};
    }
    context_->set_object_base(*written);
    count_clean_upload(part);
    part.mark_completed(written->key, written->etag, length);
    co_return UniResult<void>{};
  }
  if (part.state == PartState::uploaded && part.upload.upload_id == upload_id && part.upload.length == length) {
    co_return UniResult<void>{};
  }
  if (unchanged && length > 0 && part.source->length >= length) {
    // Conditional on the version the part stands on: never two versions in one object.
    std::optional<std::string> if_match;
    if (!part.source->etag.empty()) if_match = part.source->etag;
    std::optional<std::string> range = fmt::format("bytes={}-{}", part.start_offset, part.start_offset + length - 1);
    const RequestTally tally{*context_};
    auto copied = co_await timed::upload_part_copy(s.client, s.bucket, key, s.bucket, part.source->key, upload_id,
                                                   part.part_number, std::move(range), std::move(if_match), s.sse,
                                                   source_sse(s));
    tally.answered();
    if (!copied) {
      QLOG(error, common_log_target(),
           fmt::format("[random_read_write_stream] upload part copy in bucket {} with key {} failed, upload id {}, "
                       "part number {}, {}",
                       s.bucket, key, upload_id, part.part_number, copied.error().to_string()), base::log::kv("module", kContextLogModule));
      co_return fail(std::move(copied.error()));
    }
    const bool sent_clean = count_clean_upload(part);
    part.state = PartState::uploaded;
    part.upload = UploadRecord{key, upload_id, copied->etag, length, now_utc(), sent_clean};
    read_back_from_upload(part, *context_, key, upload_id, copied->etag, length);
    co_return UniResult<void>{};
  }
  std::uint64_t crc = 0;
  auto uploaded = co_await part.upload_part_forced(key, upload_id, length, crc);
  if (!uploaded) co_return fail(std::move(uploaded.error()));
  if (auto bad = crc_mismatch("upload part", crc, uploaded->hash_crc64ecma, s.bucket, key)) {
    co_return fail(std::move(*bad));
  }
  const bool sent_clean = count_clean_upload(part);
  part.state = PartState::uploaded;
  part.upload = UploadRecord{key, upload_id, uploaded->etag, length, now_utc(), sent_clean};
  // The part sent is its whole content: gaps read from the upload from now on.
  read_back_from_upload(part, *context_, key, upload_id, uploaded->etag, length);
  co_return UniResult<void>{};
}

// ---- forced front flush

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::force_front_flush() {
  const auto& s = context_->settings;
  auto [valid, removed] = parts_up_to();
  co_await release_all(removed);
  if (const auto base = context_->object_base(); !context_->modified.load() && base) {
    // As the ordinary flush: an upload left by a failed abort is aborted again.
    if (!context_->upload_id().empty()) {
      const auto stored = co_await stored_object_if_unchanged(*context_, valid);
      if (stored) co_await abort_upload_of_removed_parts();
    }
    co_return CloseRecord{base->etag, base->size, now_utc()};
  }
  const std::int64_t size = context_->size.load();
  if (valid.size() == 1 && context_->upload_id().empty()) {
    auto permit = co_await context_->acquire_upload_permit();
    auto done = co_await front_flush_for_force_recycle(valid[0], size);
    if (!done) co_return std::unexpected(std::move(done.error()));
    auto record = co_await valid[0]->get_uploaded_part();
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return CloseRecord{record->etag, record->length, now_utc()};
  }
  // As the ordinary flush: the object's own bytes under its key are not copied onto it again.
  if (const auto stored = co_await stored_object_if_unchanged(*context_, valid)) {
    co_await abort_upload_of_removed_parts();
    co_return CloseRecord{stored->etag, stored->size, now_utc()};
  }
  if (auto opened = co_await open_upload_for_commit(); !opened) co_return std::unexpected(std::move(opened.error()));
  const std::int64_t p = context_->part_size();
  std::vector<base::JoinHandle<PartSendOutcome>> tasks;
  tasks.reserve(valid.size());
  auto self = shared_from_this();
  for (const auto& part : valid) {
    auto permit = co_await context_->acquire_upload_permit();
    const std::int64_t length = std::clamp<std::int64_t>(size - part->start_offset, 0, p);
    tasks.push_back(base::spawn(
        s.client->executor,
        [](std::shared_ptr<RandomReadWriteStream> self, PartRef part, std::int64_t length,
           auto permit) -> awaitable<PartSendOutcome> {
          auto outcome = co_await self->send_part_for_force_recycle(std::move(part), length);
          (void)permit;
          co_return outcome;
        }(self, part, length, std::move(permit))));
  }
  // Every task ends before a result is looked at; the first part in part order that failed itself
  // is the answer (each part's failure is already on the stream).
  PartErrors errors;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    if (!joined) {
      // The runtime's own description of the task's end (cancelled or panicked).
      errors.add(client_error_from_str(std::string(base::to_string(joined.error()))), false);
    } else if (!joined->result) {
      errors.add(std::move(joined->result.error()), joined->stood_back);
    }
  }
  if (auto error = std::move(errors).answer()) co_return std::unexpected(std::move(*error));
  co_return co_await complete_uploaded_parts(valid, context_->key());
}

// ---- forced close

awaitable<UniResult<void>> RandomReadWriteStream::force_recycle_locked() {
  const auto& s = context_->settings;
  // Once the context's close has begun the close deals with the stream: a forced close that gets
  // the lock only after the close could not flush the stream (its unflushed data kept on disk, the
  // stream marked failed) would abort it and delete that data.
  if (s.recycle && s.recycle->closing.load()) co_return UniResult<void>{};
  switch (context_->status().kind) {
    case StreamStatus::Kind::pending_delete:
      // Committing would bring an unlinked object back.
      co_return UniResult<void>{};
    case StreamStatus::Kind::opened: {
      auto flushed = co_await force_front_flush();
      if (!flushed && is_yield_for_gc(flushed.error())) {
        QLOG(warn, common_log_target(),
             fmt::format("[random_read_write_stream] force_async_close_and_recycle yielded for GC, cannot flush, "
                         "skipping close and abort, bucket: {}, key: {}",
                         s.bucket, context_->key()), base::log::kv("module", kStreamLogModule));
        co_return UniResult<void>{};
      }
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
      context_->modified.store(false);
      if (auto pushed = co_await set_object_meta(); !pushed) co_return std::unexpected(std::move(pushed.error()));
      const auto now = context_->status();
      // Closed as of the status change, not as of the end of the flush (the metadata push came between).
      CloseRecord record = std::move(*flushed);
      record.time = now_utc();
      if (now.kind == StreamStatus::Kind::opened &&
          context_->compare_and_set_status(now, StreamStatus{StreamStatus::Kind::closed, std::move(record), {}})) {
        context_->modified.store(false);
        context_->has_written.store(false);
        context_->clear_writeback_request();
      }
      break;
    }
    default:
      break;
  }
  if (context_->status().kind == StreamStatus::Kind::pending_delete) co_return UniResult<void>{};
  co_return co_await abort_locked("invoke force_async_close_and_recycle");
}

awaitable<UniResult<void>> RandomReadWriteStream::force_async_close_and_recycle() {
  auto done = co_await try_force_recycle();
  co_return done ? std::move(*done) : UniResult<void>{};
}

awaitable<std::optional<UniResult<void>>> RandomReadWriteStream::try_force_recycle() {
  // Writes and reads that come meanwhile give way to the reclaim (the mark is raised before the
  // lock is tried and held to the end). An operation that holds the lock or is queued for it
  // goes first: the try fails.
  const BusyMark busy{context_->busy};
  auto guard = context_->io_lock.try_write();
  if (!guard) co_return std::nullopt;
  co_return co_await force_recycle_locked();
}

// ---- forced upload of idle parts

awaitable<UniResult<bool>> RandomReadWriteStream::recycle_uploaded_part(PartWriteStream& part, std::string_view op,
                                                                  std::optional<UniTime> uploaded_before) {
  if (!context_->settings.recycle_local_cache) co_return false;
  auto part_guard = part.lock.try_write();
  if (!part_guard) co_return false;
  // A part whose work was cancelled fails the stream; the caller logs the failure.
  if (part.state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, op));
  if (part.state != PartState::uploaded) co_return false;
  if (uploaded_before && !(part.upload.time < *uploaded_before)) co_return false;
  // Once its local copy is gone a part's bytes are read from its source alone, so a part is
  // released only where that source holds them; any other uploaded part keeps its only copy.
  // Content committed as an object is read back from it. The part stays uploaded with its record:
  // a later commit under another key or upload refills it from that object. Without a source
  // nothing would read the committed bytes back.
  if (part.upload.upload_id.empty()) {
    if (!part.source) co_return false;
    co_return co_await part.release_local();
  }
  // Content uploaded into the open upload is read back from there until the upload completes (the
  // source is pointed at it). A part recorded in an upload that is no longer the open one (aborted
  // by a rebind or a failed commit) has nowhere else to be read from. A part without local data
  // has nothing to release.
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty() || part.upload.upload_id != upload_id || !part.has_file()) co_return false;
  part.source = PartSource{part.upload.key, part.upload.etag, part.upload.length, upload_id, part.part_number};
  co_return co_await part.release_local();
}

awaitable<UniResult<std::size_t>> RandomReadWriteStream::force_recycle_uploaded_part_local_cache() {
  if (!context_->settings.recycle_local_cache) co_return std::size_t{0};
  std::size_t released = 0;
  for (const auto& part : all_parts()) {
    auto done = co_await recycle_uploaded_part(*part);
    if (!done) co_return std::unexpected(std::move(done.error()));
    released += *done ? 1 : 0;
  }
  co_return released;
}

std::optional<std::vector<PartRef>> RandomReadWriteStream::try_all_parts() {
  std::unique_lock lock(map_mutex_, std::try_to_lock);
  if (!lock) return std::nullopt;
  std::vector<PartRef> all;
  for (auto& [n, part] : parts_) all.push_back(part);
  return all;
}

awaitable<UniResult<std::size_t>> RandomReadWriteStream::force_upload_part_and_recycle_local_cache(
    std::chrono::seconds idle, std::uint64_t target) {
  constexpr std::size_t kPartsPerCall = 4;
  const auto& s = context_->settings;
  const auto quota_low = [&] { return !s.temp_quota || s.temp_quota->used() <= target; };
  const auto open = [&] { return context_->status().kind == StreamStatus::Kind::opened; };
  if (idle.count() <= 0 || !s.recycle_local_cache || !open() || quota_low()) co_return std::size_t{0};
  const BusyMark busy{context_->busy};
  auto guard = context_->io_lock.try_write();
  if (!guard || !open()) co_return std::size_t{0};
  // The part map only tried: a foreground operation changing it has the stream first.
  auto parts = try_all_parts();
  if (!parts) co_return std::size_t{0};
  const UniTime cutoff = now_utc() - idle;
  struct Candidate {
    std::int64_t written_ms;
    PartRef part;
  };
  std::vector<Candidate> candidates;
  for (const auto& part : *parts) {
    auto part_guard = part->lock.try_read();
    if (!part_guard || !part->holds_changes() || !(part->last_write_time < cutoff)) continue;
    auto data_guard = co_await part->read_data();
    // Local bytes held in a file or in memory alike (has_file() counts both).
    if (!part->has_file() || part->local.empty()) continue;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(part->last_write_time.time_since_epoch()).count();
    candidates.push_back(Candidate{ms, part});
  }
  // The oldest writes first; equal times by part number (all_parts() is in part order).
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written_ms < b.written_ms; });
  if (candidates.size() > kPartsPerCall) candidates.resize(kPartsPerCall);
  std::size_t count = 0;
  for (const auto& candidate : candidates) {
    if (quota_low() || !open()) break;
    const auto& part = candidate.part;
    const std::int64_t length = std::clamp<std::int64_t>(context_->size.load() - part->start_offset, 0,
                                                         context_->part_size());
    if (length == 0) continue;
    if (context_->upload_id().empty()) {
      auto permit = co_await context_->acquire_upload_permit();
      if (auto created = co_await create_upload(); !created) co_return std::unexpected(std::move(created.error()));
    }
    auto permit = co_await context_->acquire_upload_permit();
    auto done = co_await front_flush_for_force_recycle(part, length);
    if (!done && is_yield_for_gc(done.error())) continue;
    if (!done) co_return std::unexpected(std::move(done.error()));
    auto released = co_await recycle_uploaded_part(*part);
    if (!released) co_return std::unexpected(std::move(released.error()));
    count += *released ? 1 : 0;
  }
  co_return count;
}

}  // namespace qoz::nc::rw
