#include "nativeclient/rw/random_read_write_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;

namespace {

// The longest a writer that gave way waits for the context's recycle pass before it looks again.
constexpr std::chrono::seconds kRecyclePassWait{2};

UniTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now()); }

UniError invalid_status() { return client_error_from_str("invalid write stream status"); }
UniError pending_writeback_refusal() {
  return client_error_from_str("cannot rebind a write stream with a pending writeback close");
}


UniWriteOptions options_for(const WriteCondition& c, const StreamSettings& s) {
  UniWriteOptions o;
  o.content_type = s.upload.content_type;
  o.storage_class = s.storage_class;
  o.canned_acl = s.upload.canned_acl;
  o.sse = s.sse;
  o.forbid_overwrite = c.forbid_overwrite;
  if (!c.if_match.empty()) o.if_match = c.if_match;
  return o;
}

// The service's CRC-64 of the body must equal ours; an answer without one (0) is not checked.
// The encryption of the stored object the service copies from.
std::optional<UniSse> source_sse(const StreamSettings& s) { return s.upload.src_sse ? s.upload.src_sse : s.sse; }

// A completion turned down because the write condition no longer holds (the object was created
// or changed by someone else): sending it again cannot succeed. Other failures may still be
// finished by a retry or by the idempotency check of a lost answer.
bool refused_for_good(const UniError& error) { return error.status_code() == 412 || error.status_code() == 409; }

std::optional<UniError> crc_mismatch(std::string_view what, std::uint64_t expected, std::uint64_t actual,
                                     std::string_view bucket, std::string_view key) {
  if (actual == 0 || actual == expected) return std::nullopt;
  return client_error_from_str(fmt::format("[random_read_write_stream] {} encounter mismatch crc64, expected {}, "
                                           "actual {}, bucket {}, key {}",
                                           what, expected, actual, bucket, key));
}

}  // namespace

std::shared_ptr<RandomReadWriteStream> RandomReadWriteStream::create(StreamSettings settings, std::string key,
                                                                     std::optional<ObjectBase> base) {
  if (!settings.file_slots) settings.file_slots = FileSlotLru::create(0);
  return std::make_shared<RandomReadWriteStream>(
      std::make_shared<WriteContext>(std::move(settings), std::move(key), std::move(base)));
}

RandomReadWriteStream::RandomReadWriteStream(std::shared_ptr<WriteContext> context) : context_(std::move(context)) {}

RandomReadWriteStream::~RandomReadWriteStream() {
  QLOG(info, "audit", "[random_read_write_stream] write stream dropped", kv("id", context_->id),
       kv("bucket", context_->settings.bucket), kv("key", context_->key()),
       kv("request_count", context_->request_count.load()),
       kv("request_cost_ms", context_->request_cost_ms.load()));
}

// ---- the part map

std::vector<PartRef> RandomReadWriteStream::parts_for_range(std::int64_t first, std::int64_t last) {
  std::vector<PartRef> out;
  std::lock_guard lock(map_mutex_);
  for (std::int64_t n = first; n <= last; ++n) {
    auto& slot = parts_[n];
    if (!slot) {
      slot = std::make_shared<PartWriteStream>(context_, n);
      max_part_number_ = std::max(max_part_number_, n);
    }
    out.push_back(slot);
  }
  return out;
}

std::pair<std::vector<PartRef>, std::vector<PartRef>> RandomReadWriteStream::parts_up_to() {
  const std::int64_t p = context_->part_size();
  const std::int64_t count = (context_->size.load() - 1) / p + 1;
  std::vector<PartRef> removed;
  {
    std::lock_guard lock(map_mutex_);
    for (auto it = parts_.upper_bound(count); it != parts_.end();) {
      removed.push_back(std::move(it->second));
      it = parts_.erase(it);
    }
  }
  auto valid = parts_for_range(1, count);
  std::lock_guard lock(map_mutex_);
  max_part_number_ = count;
  return {std::move(valid), std::move(removed)};
}

std::int64_t RandomReadWriteStream::max_part_number() {
  std::lock_guard lock(map_mutex_);
  return max_part_number_;
}

void RandomReadWriteStream::reopen_if_closed() {
  auto s = context_->status();
  if (s.kind == StreamStatus::Kind::closed) context_->compare_and_set_status(s, StreamStatus{});
}

void RandomReadWriteStream::record_failure(const UniError& error) {
  if (error.status_code() == 412) {
    context_->record_stream_invalid(error.to_string());
  } else {
    context_->record_stream_error(error.to_string());
  }
}

awaitable<void> RandomReadWriteStream::retry_backoff(int* attempt) {
  const auto& recycle = context_->settings.recycle;
  if (!attempt) {
    if (recycle) recycle->trigger.notify_one();
    co_return;
  }
  const int n = std::min(*attempt, 5);
  if (*attempt < std::numeric_limits<int>::max()) ++*attempt;
  // The context's recycle may reclaim local files of other streams (idle ones, closed ones): its
  // pass runs first, bounded by kRecyclePassWait, then the back-off.
  if (recycle && recycle->running.load()) {
    auto done = recycle->pass_done.notified();
    recycle->trigger.notify_one();
    (void)co_await base::race(std::move(done), base::sleep_for(kRecyclePassWait));
  } else if (recycle) {
    recycle->trigger.notify_one();
  }
  const auto pause = std::min(std::chrono::milliseconds(5 << n), std::chrono::milliseconds(100));
  if (const auto& sleep = context_->settings.backoff_sleep) {
    co_await sleep(pause);
  } else {
    co_await base::sleep_for(pause);
  }
}

// ---- positional write

awaitable<UniResult<void>> RandomReadWriteStream::async_write(std::int64_t offset, std::span<const std::byte> data) {
  const std::int64_t p = context_->part_size();
  const std::int64_t len = static_cast<std::int64_t>(data.size());
  if (offset < 0) co_return std::unexpected(client_error_from_str(fmt::format("invalid write offset {}", offset)));
  if (offset > p * kMaxParts || len >= p * kMaxParts - offset) {
    co_return std::unexpected(client_error_from_str(fmt::format("write beyond the max size {}", p * kMaxParts)));
  }
  if (len == 0) co_return UniResult<void>{};
  std::int64_t pos = offset;
  const std::int64_t end = offset + len;
  int yields = 0;
  while (true) {
    bool gave_way = false;
    const std::int64_t round_start = pos;
    {
      auto guard = co_await context_->io_lock.read();
      if (auto ok = context_->check_entry(); !ok) co_return ok;
      reopen_if_closed();
      context_->touch();
      context_->has_written.store(true);
      co_await move_committed_memory_to_files();
      for (const auto& part : parts_for_range(pos / p + 1, (end - 1) / p + 1)) {
        CancelSafetyGuard cancel_safety{*context_, "write"};
        auto part_guard = co_await part->lock.write();
        if (part->state == PartState::absent) {
          cancel_safety.disarm();
          co_return std::unexpected(absent_part_status(*context_, "do_write"));
        }
        if (part->state == PartState::failed) {
          // The part's failure fails the stream: later writes are refused at the entry.
          auto error = client_error_from_str(part->failure);
          cancel_safety.disarm();
          context_->record_stream_error(error.to_string());
          co_return std::unexpected(std::move(error));
        }
        const std::int64_t stop = std::min(end, part->start_offset + p);
        const bool was_whole = part->local.covers(0, p);
        StatusHold hold{*part};
        auto wrote = co_await part->write_local(pos - part->start_offset,
                                                data.subspan(static_cast<std::size_t>(pos - offset),
                                                             static_cast<std::size_t>(stop - pos)));
        hold.done();
        if (!wrote) {
          cancel_safety.disarm();
          if (std::holds_alternative<Yield>(wrote.error())) {
            gave_way = true;
            break;
          }
          // A failed local write leaves the part failed (its earlier bytes stay in its file for
          // the user's recovery) and fails the stream.
          auto error = std::get<UniError>(std::move(wrote.error()));
          part->set_failed(error.message());
          context_->record_stream_error(error.to_string());
          co_return std::unexpected(std::move(error));
        }
        cancel_safety.disarm();
        part->mark_written();
        context_->modified.store(true);
        if (!was_whole && context_->settings.early_part_upload && part->local.covers(0, p)) {
          std::lock_guard lock(early_.mutex);
          early_.whole.insert(part->part_number);
        }
        // Raised part by part, so that a write that gives way half-way leaves a size covering what
        // it already wrote and the recycle commits those bytes.
        std::int64_t seen = context_->size.load();
        while (seen < stop && !context_->size.compare_exchange_weak(seen, stop)) {
        }
        pos = stop;
      }
    }
    if (!gave_way) {
      start_early_uploads();
      co_return UniResult<void>{};
    }
    // Only rounds in which this write got nowhere count against the bound: writers of one stream
    // race for the room a recycle frees, and one that moved on is not starving.
    if (pos != round_start) yields = 0;
    if (yields >= context_->settings.yield_retry_limit) {
      co_return std::unexpected(client_error_from_str(fmt::format(
          "[random_read_write_stream] no room for a local part file after {} recycles, bucket {}, key {}", yields,
          context_->settings.bucket, context_->key())));
    }
    QLOG(info, kLogTarget, "[random_read_write_stream] temp file quota full, recycling local part files",
         kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("attempt", yields));
    // This stream's own local files go first (its content is committed); the back-off then has
    // the context's recycle reclaim other streams' files. A stream pending delete must not
    // commit (that would bring the unlinked object back): it only waits for the recycle.
    if (context_->status().kind != StreamStatus::Kind::pending_delete && has_local_files()) {
      if (auto recycled = co_await force_async_close_and_recycle(); !recycled) co_return recycled;
    }
    co_await retry_backoff(&yields);
  }
}

// ---- positional read

awaitable<UniResult<std::string>> RandomReadWriteStream::async_read(std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 0) {
    co_return std::unexpected(
        client_error_from_str(fmt::format("invalid read range, offset: {}, length: {}", offset, length)));
  }
  if (length > std::numeric_limits<std::int64_t>::max() - offset) {
    co_return std::unexpected(
        client_error_from_str(fmt::format("read range overflow, offset: {}, length: {}", offset, length)));
  }
  if (length == 0) co_return std::string();
  auto guard = co_await context_->io_lock.read();
  if (auto ok = context_->check_entry(); !ok) co_return std::unexpected(ok.error());
  reopen_if_closed();
  const std::int64_t end = std::min(offset + length, context_->size.load());
  if (end <= offset) co_return std::string();
  const std::int64_t p = context_->part_size();
  std::string out(static_cast<std::size_t>(end - offset), '\0');
  for (const auto& part : parts_for_range(offset / p + 1, (end - 1) / p + 1)) {
    // Reads of a part share its lock: they run together, and beside reads of other parts.
    auto part_guard = co_await part->lock.read();
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_read"));
    if (part->state == PartState::failed) co_return std::unexpected(client_error_from_str(part->failure));
    const std::int64_t from = std::max(offset, part->start_offset);
    const std::int64_t stop = std::min(end, part->start_offset + p);
    const std::int64_t valid = std::clamp<std::int64_t>(context_->size.load() - part->start_offset, 0, p);
    auto dest = std::as_writable_bytes(std::span(out.data() + (from - offset), static_cast<std::size_t>(stop - from)));
    auto got = co_await part->read(from - part->start_offset, dest, valid);
    if (!got) {
      // A changed object behind the stream makes it invalid. Other read failures (the service out
      // of reach) fail the read only: failing the stream for them would strand its unflushed writes.
      if (got.error().status_code() == 412) context_->record_stream_invalid(got.error().to_string());
      co_return std::unexpected(std::move(got.error()));
    }
  }
  co_return out;
}

// ---- truncate

awaitable<UniResult<void>> RandomReadWriteStream::async_truncate(std::int64_t size) {
  const std::int64_t p = context_->part_size();
  size = std::max<std::int64_t>(size, 0);
  if (size >= p * kMaxParts) {
    co_return std::unexpected(client_error_from_str(fmt::format("truncate beyond the max size {}", p * kMaxParts)));
  }
  if (auto ok = context_->check_entry(); !ok) co_return ok;
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  if (auto ok = context_->check_entry(); !ok) co_return ok;
  reopen_if_closed();
  context_->touch();
  const std::int64_t old = context_->size.load();
  if (size == old) co_return UniResult<void>{};
  {
    // The part that will hold the new end must take the cut: a failed one refuses it and fails
    // the stream, before anything changed.
    PartRef last;
    {
      std::lock_guard lock(map_mutex_);
      if (auto it = parts_.find(size == 0 ? 1 : (size - 1) / p + 1); it != parts_.end()) last = it->second;
    }
    if (last) {
      auto part_guard = co_await last->lock.write();
      if (last->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_truncate"));
      if (last->state == PartState::failed) {
        auto error = client_error_from_str(last->failure);
        context_->record_stream_error(error.to_string());
        co_return std::unexpected(std::move(error));
      }
    }
  }
  context_->limit_source(size);
  context_->size.store(size);
  context_->modified.store(true);
  auto [valid, removed] = parts_up_to();
  co_await release_all(removed);
  // The part holding the new end forgets what lies past it; the part holding the old end changes
  // length. Both are written again by the next flush.
  const std::array<std::int64_t, 2> ends{size, old};
  for (std::int64_t at : ends) {
    const std::int64_t n = at == 0 ? 1 : (at - 1) / p + 1;
    if (n > static_cast<std::int64_t>(valid.size())) continue;
    const auto& part = valid[static_cast<std::size_t>(n - 1)];
    auto part_guard = co_await part->lock.write();
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_truncate"));
    part->truncate_to(std::min(size - part->start_offset, p));
    if (part->state != PartState::failed) part->state = PartState::dirty;
  }
  co_return UniResult<void>{};
}

// ---- flush

awaitable<void> RandomReadWriteStream::release_all(const std::vector<PartRef>& parts) {
  for (const auto& part : parts) {
    auto part_guard = co_await part->lock.write();
    // Past the end of the object: nothing of the part is wanted any more, whatever its state.
    co_await part->release_local();
  }
}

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

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::async_flush() {
  // Attempts that gave way (the temp-file quota had no room for a part's bytes) release the stream,
  // so that the recycle can reclaim local files, and start over after the back-off.
  for (int attempt = 0;;) {
    if (auto gated = flush_gate(*context_)) co_return std::move(*gated);
    {
      const BusyMark busy{context_->busy};
      auto guard = co_await context_->io_lock.write();
      context_->busy.store(true);
      // A stream pending delete is still flushed on request: the core moved it to the hidden copy
      // that stands for the unlinked file while handles remain, and an fsync there must succeed.
      if (auto gated = flush_gate(*context_)) co_return std::move(*gated);
      auto flushed = co_await front_flush(may_give_way(attempt));
      if (flushed) {
        context_->modified.store(false);
        context_->has_written.store(false);
        if (auto pushed = co_await set_object_meta(); !pushed) co_return std::unexpected(std::move(pushed.error()));
        context_->clear_writeback_request();
        co_return flushed;
      }
      if (!is_yield_for_gc(flushed.error())) co_return flushed;
    }
    co_await retry_backoff(&attempt);
  }
}

awaitable<UniResult<void>> RandomReadWriteStream::set_object_meta(bool permit_held) {
  std::optional<std::expected<base::SemaphorePermit, base::SemaphoreError>> permit;
  if (!permit_held) permit.emplace(co_await context_->acquire_upload_permit());
  const auto attrs = context_->attrs();
  const auto base = context_->object_base();
  const std::string key = context_->key();
  if (!attrs.record || attrs.version <= context_->synced_attrs_version.load() || !base || base->key != key ||
      !context_->upload_id().empty()) {
    co_return UniResult<void>{};
  }
  const auto& s = context_->settings;
  const RequestTally tally_267{*context_};
  auto done = co_await timed::set_object_meta(s.client, s.bucket, key, std::nullopt, *attrs.record);
  if (!done) {
    QLOG(error, kLogTarget, "[random_read_write_stream] sync attr failed", kv("bucket", s.bucket), kv("key", key),
         kv("error", done.error().to_string()));
    co_return std::unexpected(std::move(done.error()));
  }
  context_->synced_attrs_version.store(attrs.version);
  co_return UniResult<void>{};
}

bool RandomReadWriteStream::should_sync_attrs() const {
  if (context_->status().kind != StreamStatus::Kind::opened || context_->busy.load()) return false;
  if (context_->settings.writeback_close && context_->writeback_requested_ms.load() != 0) return false;
  if (context_->has_written.load()) return false;
  const auto attrs = context_->attrs();
  const auto base = context_->object_base();
  return attrs.record && attrs.version > context_->synced_attrs_version.load() && base &&
         base->key == context_->key() && context_->upload_id().empty();
}

awaitable<UniResult<void>> RandomReadWriteStream::background_attr_sync() {
  if (!should_sync_attrs()) co_return UniResult<void>{};
  auto permit = co_await context_->acquire_upload_permit();
  auto guard = context_->io_lock.try_write();
  if (!guard || !should_sync_attrs()) co_return UniResult<void>{};
  co_return co_await set_object_meta(/*permit_held=*/true);
}

awaitable<UniResult<void>> RandomReadWriteStream::async_update_attr(bool replace, UniTextMap meta) {
  auto guard = co_await context_->io_lock.read();
  if (auto ok = context_->check_entry(); !ok) co_return ok;
  context_->update_attrs(replace, std::move(meta));
  co_return UniResult<void>{};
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
  if (!context_->modified.load() && base) co_return CloseRecord{base->etag, base->size, now_utc()};
  if (valid.size() == 1 && context_->upload_id().empty()) {
    co_return co_await flush_single(valid[0], context_->size.load(), give_way);
  }
  co_return co_await flush_multipart(valid, give_way);
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::flush_single(const PartRef& part, std::int64_t length,
                                                                      bool give_way) {
  auto permit = co_await context_->acquire_upload_permit();
  auto part_guard = co_await part->lock.write();
  if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_front_flush"));
  if (part->state == PartState::failed) co_return std::unexpected(client_error_from_str(part->failure));
  StatusHold hold{*part};
  auto result = co_await flush_single_locked(*part, length, give_way);
  hold.done();
  co_return result;
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::flush_single_locked(PartWriteStream& part_ref,
                                                                             std::int64_t length, bool give_way) {
  const auto& s = context_->settings;
  PartWriteStream* const part = &part_ref;
  const auto base = context_->object_base();
  const auto condition = context_->load_write_condition();
  const std::string key = context_->key();
  const bool unchanged = !part->holds_changes() && part->source && base &&
                         part->source->etag == base->etag && part->source->key == base->key;
  std::optional<ObjectBase> written;
  if (unchanged && base->size == length && part->source->length == length && base->key == key) {
    // The object is already this content: nothing to send.
    written = *base;
  } else if (unchanged && base->size == length && part->source->length == length) {
    std::optional<std::string> if_match;
    if (!condition.if_match.empty()) if_match = condition.if_match;
    std::optional<std::string> directive = std::string("COPY");
    // Named: GCC 12 destroys a braced aggregate temporary inside a co_await expression twice.
    const WriteCondition unconditional;
    UniWriteOptions copy_options = options_for(unconditional, s);
    const RequestTally tally_318{*context_};
    auto copied = co_await timed::copy_object(s.client, s.bucket, key, s.bucket, base->key, std::move(if_match),
                                              std::move(directive), std::move(copy_options), std::nullopt,
                                              source_sse(s));
    if (!copied) {
      part->set_failed(copied.error().to_string());
      record_failure(copied.error());
      co_return std::unexpected(std::move(copied.error()));
    }
    written = ObjectBase{key, copied->etag, length, base->crc64};
  } else {
    const auto attrs = context_->attrs();
    std::uint64_t crc = 0;
    auto put = co_await part->put_object(key, length, options_for(condition, s), attrs.record, crc, give_way);
    // Gave way: nothing was sent and the part is as it was.
    if (!put && is_yield_for_gc(put.error())) co_return std::unexpected(std::move(put.error()));
    if (put) context_->synced_attrs_version.store(attrs.version);
    std::optional<UniError> failure;
    if (!put) {
      failure = std::move(put.error());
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
  part->mark_completed(written->key, written->etag, length);
  co_await keep_committed_part(part_ref);
  resume_early_uploads();
  co_return CloseRecord{written->etag, length, now_utc()};
}

awaitable<UniResult<void>> RandomReadWriteStream::flush_part(PartRef part, std::optional<std::int64_t> wanted,
                                                             std::string upload_id, bool background, bool give_way) {
  auto part_guard = co_await part->lock.write();
  if (part->state == PartState::absent) {
    co_return std::unexpected(absent_part_status(*context_, background ? "do_background_flush" : "do_front_flush"));
  }
  StatusHold hold{*part};
  auto result = co_await flush_part_locked(*part, wanted, std::move(upload_id), background, give_way);
  hold.done();
  co_return result;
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
  // Bytes unchanged since they were committed: copy them on the service.
  if (!part->holds_changes() && part->source && base && part->source->etag == base->etag &&
      part->source->key == base->key && part->source->length >= length && length > 0) {
    const auto condition = context_->load_write_condition();
    std::optional<std::string> if_match;
    if (!condition.if_match.empty()) if_match = condition.if_match;
    std::optional<std::string> range = fmt::format("bytes={}-{}", part->start_offset, part->start_offset + length - 1);
    const RequestTally tally_374{*context_};
    auto copied = co_await timed::upload_part_copy(s.client, s.bucket, key, s.bucket, part->source->key, upload_id,
                                                   part->part_number, std::move(range), std::move(if_match),
                                                   s.sse, source_sse(s));
    if (!copied) co_return fail(std::move(copied.error()));
    part->state = PartState::uploaded;
    part->upload = UploadRecord{key, upload_id, copied->etag, length, now_utc()};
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
  part->state = PartState::uploaded;
  part->upload = UploadRecord{key, upload_id, uploaded->etag, length, now_utc()};
  // The part sent is the whole content (local ranges over the old source): gaps read from it now.
  if (part->source && part->source->in_upload()) {
    part->source = PartSource{key, uploaded->etag, length, upload_id, part->part_number};
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> RandomReadWriteStream::background_upload(PartRef part, std::string upload_id) {
  const auto& s = context_->settings;
  const std::int64_t p = context_->part_size();
  std::uint32_t written_seen = 0;
  UniTime written_at{};
  std::string key;
  std::uint64_t crc = 0;
  UniResult<UniUploadPartOutput> uploaded = std::unexpected(client_error_from_str("no upload attempt"));
  {
    // The part's lock is held shared: reads of the part go on beside the upload, writes wait.
    auto shared = co_await part->lock.read();
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_background_flush"));
    // Only whole parts behind the end (the part holding the end is the commit's), and only while
    // no exclusive operation wants the stream.
    if (part->state != PartState::dirty || context_->busy.load() ||
        part->start_offset + p >= context_->size.load()) {
      co_return UniResult<void>{};
    }
    written_seen = part->write_count;
    written_at = part->last_write_time;
    {
      auto filling = co_await part->data_lock.write();
      auto filled = co_await part->fill(p, true, /*give_way=*/true);
      if (!filled) co_return std::unexpected(std::move(filled.error()));
      // No room to make the part local, or an exclusive operation came: the commit sends it.
      if (!*filled) co_return UniResult<void>{};
    }
    if (context_->busy.load()) co_return UniResult<void>{};
    auto reading = co_await part->data_lock.read();
    key = context_->key();
    uploaded = co_await part->upload_part(key, upload_id, p, crc);
  }
  std::optional<UniError> failure;
  if (!uploaded) {
    failure = std::move(uploaded.error());
  } else {
    failure = crc_mismatch("upload part", crc, uploaded->hash_crc64ecma, s.bucket, key);
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // Recorded only when no write came between: otherwise the part stays dirty for the commit.
  auto exclusive = co_await part->lock.write();
  if (part->state != PartState::dirty || part->write_count != written_seen || part->last_write_time != written_at) {
    co_return UniResult<void>{};
  }
  part->state = PartState::uploaded;
  part->upload = UploadRecord{key, upload_id, uploaded->etag, p, now_utc()};
  if (part->source && part->source->in_upload()) {
    part->source = PartSource{key, uploaded->etag, p, upload_id, part->part_number};
  }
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
        QLOG(warn, kLogTarget,
             fmt::format("[random_read_write_stream] head object for NoSuchUpload failed, bucket {}, key {}, {}",
                         s.bucket, key, head.error().to_string()));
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
    QLOG(error, kLogTarget,
         fmt::format("[random_read_write_stream] complete multipart upload {} in bucket {} with key {} failed, {}",
                     upload_id, s.bucket, context_->key(), done.error().to_string()));
    co_return done;
  }
  context_->synced_attrs_version.store(upload_attrs_version_);
  upload_attrs_version_ = 0;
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
      QLOG(warn, kLogTarget,
           "[random_read_write_stream] multipart upload of a failed commit kept: it holds data of parts without "
           "local files",
           kv("bucket", s.bucket), kv("key", key), kv("upload_id", upload_id), kv("part", part->part_number),
           kv("error", kept.error().to_string()));
      co_return;
    }
  }
  // What went into the upload is owed to the object again; the local bytes stay as they are.
  co_await owe_uploaded_parts_again(upload_id);
  const RequestTally tally{*context_};
  auto aborted = co_await timed::abort_multipart_upload(s.client, s.bucket, key, upload_id);
  if (!aborted) {
    // The upload id stays: the abort of the failed stream tries again.
    QLOG(error, kLogTarget, "[random_read_write_stream] abort of a failed commit's multipart upload failed",
         kv("bucket", s.bucket), kv("key", key), kv("upload_id", upload_id), kv("error", aborted.error().to_string()));
    co_return;
  }
  QLOG(info, kLogTarget, "[random_read_write_stream] multipart upload of a failed commit aborted",
       kv("bucket", s.bucket), kv("key", key), kv("upload_id", upload_id));
  context_->set_upload_id("");
  context_->renew_idempotency_id();
}

awaitable<UniResult<std::string>> RandomReadWriteStream::create_upload() {
  const auto& s = context_->settings;
  auto serial = co_await create_mutex_.lock();
  if (std::string open = context_->upload_id(); !open.empty()) co_return open;
  const std::string key = context_->key();
  const auto attrs = context_->attrs();
  UniMetaParameters meta = attrs.record.value_or(UniMetaParameters{});
  meta.meta.insert_or_assign(std::string(kIdempotentKey), context_->idempotency_id());
  const RequestTally tally_453{*context_};
  auto created = co_await timed::create_multipart_upload(s.client, s.bucket, key,
                                                         options_for(context_->load_write_condition(), s), meta);
  if (!created) {
    QLOG(error, kLogTarget,
         fmt::format("[random_read_write_stream] create multipart upload in bucket {} with key {} failed, {}", s.bucket,
                     key, created.error().to_string()));
    co_return std::unexpected(std::move(created.error()));
  }
  upload_attrs_version_ = attrs.version;
  context_->set_upload_id(created->upload_id);
  co_return created->upload_id;
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::flush_multipart(const std::vector<PartRef>& parts,
                                                                         bool give_way) {
  const auto& s = context_->settings;
  const std::string key = context_->key();
  if (context_->upload_id().empty()) {
    auto permit = co_await context_->acquire_upload_permit();
    // A failed creation leaves no upload and the stream as it was: the next flush tries again,
    // unless the object changed or appeared behind the stream (no retry can pass that check).
    auto created = co_await create_upload();
    if (!created) {
      if (refused_for_good(created.error())) record_failure(created.error());
      co_return std::unexpected(std::move(created.error()));
    }
  }
  const std::string upload_id = context_->upload_id();
  const std::int64_t size = context_->size.load();
  const std::int64_t p = context_->part_size();
  std::vector<base::JoinHandle<UniResult<void>>> tasks;
  tasks.reserve(parts.size());
  auto self = shared_from_this();
  for (const auto& part : parts) {
    auto permit = co_await context_->acquire_upload_permit();
    const std::int64_t length = std::min(p, size - part->start_offset);
    tasks.push_back(base::spawn(
        s.client->executor,
        [](std::shared_ptr<RandomReadWriteStream> self, PartRef part, std::int64_t length, std::string upload_id,
           bool give_way, auto permit) -> awaitable<UniResult<void>> {
          // A part flush abandoned half-way leaves the part in an unknown state: the stream fails.
          CancelSafetyGuard cancel_safety{*self->context_, "front_flush"};
          auto result = co_await self->flush_part(std::move(part), length, std::move(upload_id), false, give_way);
          cancel_safety.disarm();
          (void)permit;
          co_return result;
        }(self, part, length, upload_id, give_way, std::move(permit))));
  }
  // The result is the first part's (in part order) that did not succeed; a part that gave way
  // fails nothing, but a real failure of any part fails the stream.
  std::optional<UniError> first_error;
  std::optional<UniError> first_failure;
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    std::optional<UniError> error;
    if (!joined) {
      error = client_error_from_str("part upload task ended abnormally");
    } else if (!*joined) {
      error = std::move(joined->error());
    }
    if (!error) continue;
    if (!first_failure && !is_yield_for_gc(*error)) first_failure = *error;
    if (!first_error) first_error = std::move(error);
  }
  if (first_failure) {
    // The stream is failed now and no later commit will complete the upload: it goes at once
    // rather than staying open on the service until the failed stream is retired.
    record_failure(*first_failure);
    co_await abandon_failed_upload();
  }
  // The upload stays open after a yield: the next attempt sends only what is still missing.
  if (first_error) co_return std::unexpected(std::move(*first_error));
  auto permit = co_await context_->acquire_upload_permit();
  std::vector<UniCompletedPart> list;
  std::int64_t total = 0;
  for (const auto& part : parts) {
    auto part_guard = co_await part->lock.write();
    list.push_back(UniCompletedPart{part->part_number, part->upload.etag});
    total += part->upload.length;
  }
  auto done = co_await complete(std::move(list), total);
  if (!done) {
    // The upload stays open with every part uploaded: the next flush completes it. Only a refusal
    // that no retry can turn (the object changed or appeared meanwhile) fails the stream, and its
    // upload goes at once rather than staying open on the service.
    if (refused_for_good(done.error())) {
      record_failure(done.error());
      co_await abandon_failed_upload();
    }
    co_return std::unexpected(std::move(done.error()));
  }
  context_->set_object_base(ObjectBase{key, done->etag, total, done->hash_crc64ecma});
  resume_early_uploads();
  for (const auto& part : parts) {
    auto part_guard = co_await part->lock.write();
    if (part->state == PartState::absent) {
      QLOG(warn, kLogTarget, "[random_read_write_stream] mark part completed skipped: status is None",
           kv("bucket", s.bucket), kv("key", key), kv("part", part->part_number));
      continue;
    }
    part->mark_completed(key, done->etag, part->upload.length);
    co_await keep_committed_part(*part);
  }
  co_return CloseRecord{done->etag, total, now_utc()};
}

awaitable<void> RandomReadWriteStream::keep_committed_part(PartWriteStream& part) {
  // Committed bytes stay local as a file part's do (a later partial write is completed from them
  // without a read of the object). A part held in memory keeps its memory until the stream's next
  // write, which moves it to its file first (memory is for bytes not yet committed), or until the
  // close or the recycle releases it: a file written, flushed and closed never makes the file.
  if (part.in_memory()) committed_in_memory_.store(true);
  co_return;
}

awaitable<void> RandomReadWriteStream::move_committed_memory_to_files() {
  if (!committed_in_memory_.exchange(false)) co_return;
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    // Written again since its commit: its memory holds uncommitted bytes again and stays.
    if (!part->in_memory() || part->state != PartState::uploaded || !part->upload.upload_id.empty()) continue;
    // Without room for a file the memory goes anyway: the bytes are the object's now.
    const bool moved = co_await part->spill_to_file();
    if (!moved) co_await part->release_local();
  }
}

// ---- early part uploads

void RandomReadWriteStream::start_early_uploads() {
  const std::int64_t size = context_->size.load();
  const std::int64_t p = context_->part_size();
  auto self = weak_from_this().lock();
  std::lock_guard lock(early_.mutex);
  if (early_.whole.empty() || early_.paused || !self) return;
  std::erase_if(early_.tasks, [](const base::JoinHandle<void>& task) { return task.is_finished(); });
  // Parts are numbered from 1: part n ends at n * P, and only parts the object reaches past go
  // (the part holding the end may still shrink or end the object: the commit sends it).
  for (auto it = early_.whole.begin(); it != early_.whole.end() && *it * p < size;) {
    early_.tasks.push_back(base::spawn(context_->settings.client->executor, early_upload(self, *it)));
    it = early_.whole.erase(it);
  }
}

awaitable<void> RandomReadWriteStream::settle_early_uploads() {
  std::vector<base::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(early_.mutex);
    tasks.swap(early_.tasks);
  }
  for (auto& task : tasks) (void)co_await task.join();
}

void RandomReadWriteStream::resume_early_uploads() {
  std::lock_guard lock(early_.mutex);
  early_.paused = false;
}

awaitable<void> RandomReadWriteStream::early_upload(std::shared_ptr<RandomReadWriteStream> self,
                                                  std::int64_t part_number) {
  (void)self;  // keeps the stream alive until the task ends
  const auto& s = context_->settings;
  const std::int64_t p = context_->part_size();
  auto permit = co_await context_->acquire_upload_permit();
  // Exclusive operations (flush, truncate, close, rebind, abort) take over the stream's uploads:
  // an early upload never waits for them and never runs beside them.
  if (context_->busy.load()) co_return;
  auto rebind = context_->rebind_lock.try_read();
  if (!rebind) co_return;
  auto guard = context_->io_lock.try_read();
  if (!guard || context_->status().kind != StreamStatus::Kind::opened) co_return;
  PartRef part;
  {
    std::lock_guard lock(map_mutex_);
    if (auto it = parts_.find(part_number); it != parts_.end()) part = it->second;
  }
  if (!part || part->start_offset + p >= context_->size.load()) co_return;
  {
    auto part_guard = co_await part->lock.read();
    if (part->state != PartState::dirty || !part->local.covers(0, p)) co_return;
  }
  const auto pause = [this] {
    std::lock_guard lock(early_.mutex);
    early_.paused = true;
  };
  auto upload_id = co_await create_upload();
  if (!upload_id) {
    pause();
    QLOG(warn, kLogTarget, "[write_stream_context] create_multipart_upload for background flush failed",
         kv("bucket", s.bucket), kv("key", context_->key()), kv("error", upload_id.error().to_string()));
    co_return;
  }
  // The part may have been written since it was looked at: whatever it holds now is sent, and a
  // write after the upload makes it dirty again.
  auto done = co_await background_upload(part, *upload_id);
  if (done) {
    // Its bytes are in the upload now: a part held in memory moves to its file, so that the
    // stream's next parts find memory again.
    auto part_guard = co_await part->lock.write();
    if (part->in_memory()) {
      const bool moved = co_await part->spill_to_file();
      (void)moved;
    }
    co_return;
  }
  pause();
  if (s.client->metrics) {
    const MetricLabel labels[] = {{"bucket", s.bucket}};
    co_await s.client->metrics->counter("qozclient.background.flush.failed", 1, labels);
  }
  QLOG(warn, kLogTarget, "[write_stream_context] background flush failed", kv("bucket", s.bucket),
       kv("key", context_->key()), kv("part", part_number), kv("error", done.error().to_string()));
}

// ---- close, invalidate, recycle, abort

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::async_close() {
  if (context_->status().kind == StreamStatus::Kind::pending_delete) {
    co_return std::unexpected(client_error_from_str("pending delete status cannot be closed"));
  }
  // As the flush: an attempt that gave way releases the stream and starts over after the back-off.
  for (int attempt = 0;;) {
    if (auto gated = flush_gate(*context_)) co_return std::move(*gated);
    {
      const BusyMark busy{context_->busy};
      auto guard = co_await context_->io_lock.write();
      context_->busy.store(true);
      if (auto gated = flush_gate(*context_)) co_return std::move(*gated);
      if (context_->settings.writeback_close) {
        // Deferred: the flush loop commits the stream; an earlier request keeps its time.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(base::system_now().time_since_epoch()).count();
        std::int64_t none = 0;
        context_->writeback_requested_ms.compare_exchange_strong(none, std::max<std::int64_t>(ms, 1));
        co_return CloseRecord{"", context_->size.load(), {}};
      }
      auto closed = co_await close_step(may_give_way(attempt));
      if (closed || !is_yield_for_gc(closed.error())) co_return closed;
    }
    co_await retry_backoff(&attempt);
  }
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::close_step(bool give_way) {
  auto flushed = co_await front_flush(give_way);
  if (!flushed) co_return flushed;
  context_->modified.store(false);
  context_->has_written.store(false);
  if (auto pushed = co_await set_object_meta(); !pushed) co_return std::unexpected(std::move(pushed.error()));
  context_->compare_and_set_status(StreamStatus{}, StreamStatus{StreamStatus::Kind::closed, *flushed, {}});
  const auto now = context_->status().kind;
  if (now == StreamStatus::Kind::closed || now == StreamStatus::Kind::detached ||
      now == StreamStatus::Kind::pending_delete) {
    context_->clear_writeback_request();
  }
  co_return flushed;
}

awaitable<UniResult<bool>> RandomReadWriteStream::background_writeback_close() {
  if (context_->writeback_requested_ms.load() == 0) co_return false;
  auto guard = co_await context_->io_lock.write();
  if (context_->writeback_requested_ms.load() == 0) co_return false;
  const auto s = context_->status();
  switch (s.kind) {
    case StreamStatus::Kind::closed:
    case StreamStatus::Kind::detached:
      context_->clear_writeback_request();
      co_return true;
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      co_return std::unexpected(invalid_status());
    case StreamStatus::Kind::pending_delete:
      // Its object is gone: nothing to commit; the request stays until the stream is discarded.
      co_return false;
    case StreamStatus::Kind::opened:
      break;
  }
  auto closed = co_await close_step(may_give_way(writeback_yields_));
  if (!closed && is_yield_for_gc(closed.error())) {
    // No room to make a part local: the recycle is woken and a later pass closes the stream (after
    // yield_retry_limit such passes, streaming the bodies that have no room).
    ++writeback_yields_;
    guard.unlock();
    co_await retry_backoff(nullptr);
    co_return false;
  }
  writeback_yields_ = 0;
  if (!closed) {
    // A failure the close step did not record itself (the attribute push) still fails the stream:
    // the close was promised to the caller, so it must not be retried silently forever.
    record_failure(closed.error());
    co_return std::unexpected(std::move(closed.error()));
  }
  // Nobody releases a stream closed in the background: its committed memory parts go to files
  // until the recycle drops them, leaving the memory to streams still written.
  co_await move_committed_memory_to_files();
  co_return context_->writeback_requested_ms.load() == 0;
}

awaitable<void> RandomReadWriteStream::owe_uploaded_parts_again(const std::string& upload_id) {
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    if (part->state == PartState::uploaded && part->upload.upload_id == upload_id) {
      part->state = PartState::dirty;
      ++part->write_count;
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

UniResult<void> RandomReadWriteStream::replace_stream(const std::string& reason) {
  if (context_->busy.load()) return std::unexpected(client_error_from_str("cannot replace a busy write stream"));
  auto guard = context_->io_lock.try_write();
  if (!guard) return std::unexpected(client_error_from_str("cannot replace a busy write stream"));
  if (context_->writeback_requested_ms.load() != 0) {
    return std::unexpected(client_error_from_str("cannot replace a write stream with a pending writeback close"));
  }
  const auto s = context_->status();
  switch (s.kind) {
    case StreamStatus::Kind::opened:
    case StreamStatus::Kind::pending_delete:
      context_->set_status(StreamStatus{StreamStatus::Kind::aborted, {}, reason});
      break;
    case StreamStatus::Kind::closed:
      context_->set_status(StreamStatus{StreamStatus::Kind::detached, s.record, {}});
      break;
    default:
      break;
  }
  return {};
}

bool RandomReadWriteStream::try_detach_closed(std::chrono::seconds closed_for) {
  const auto s = context_->status();
  if (s.kind == StreamStatus::Kind::detached) return true;
  if (s.kind != StreamStatus::Kind::closed) return false;
  auto guard = context_->io_lock.try_write();
  if (!guard) return false;
  if (!(s.record.time < now_utc() - closed_for)) return false;
  return context_->compare_and_set_status(s, StreamStatus{StreamStatus::Kind::detached, s.record, {}});
}

awaitable<UniResult<void>> RandomReadWriteStream::async_close_and_invalid() {
  for (int attempt = 0;; co_await retry_backoff(&attempt)) {
    const BusyMark busy{context_->busy};
    auto guard = co_await context_->io_lock.write();
    context_->busy.store(true);
    const auto s = context_->status();
    UniResult<void> result;
    if (s.kind == StreamStatus::Kind::pending_delete) {
      // Its object was unlinked: a flush would write it back. Its data and upload are discarded.
      context_->set_status(StreamStatus{StreamStatus::Kind::invalid, {}, "invoke async_invalid due to context closed"});
      (void)co_await abort_locked(/*discard_local=*/true);
      co_return result;
    }
    if (s.kind == StreamStatus::Kind::opened) {
      auto flushed = co_await front_flush(may_give_way(attempt));
      // No room to make a part local: the stream is released for the recycle and flushed again.
      if (!flushed && is_yield_for_gc(flushed.error())) continue;
      if (!flushed) {
        // The unflushed data stays on disk: only a successful upload or the user's discard drops it.
        QLOG(warn, kLogTarget,
             fmt::format("[random_read_write_stream] try to flush failed, bucket: {}, key: {}, {}",
                         context_->settings.bucket, context_->key(), flushed.error().to_string()));
        result = std::unexpected(std::move(flushed.error()));
        for (const auto& part : all_parts()) {
          auto part_guard = co_await part->lock.write();
          bool kept = !part->in_memory();
          if (!kept) kept = co_await part->spill_to_file();
          if (!kept) {
            QLOG(error, kLogTarget, "[random_read_write_stream] unflushed part data could not be moved to disk",
                 kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("part", part->part_number));
          }
        }
      } else {
        context_->modified.store(false);
        if (auto pushed = co_await set_object_meta(); !pushed) {
          QLOG(warn, kLogTarget,
               fmt::format("[random_read_write_stream] sync attr before invalid failed, bucket: {}, key: {}, {}",
                           context_->settings.bucket, context_->key(), pushed.error().to_string()));
          result = std::unexpected(std::move(pushed.error()));
        }
      }
    } else if (s.kind == StreamStatus::Kind::aborted || s.kind == StreamStatus::Kind::invalid) {
      if (context_->modified.load()) result = std::unexpected(client_error_from_str(s.reason));
      // Nothing will complete the failed stream's upload (a background part upload failed it).
      co_await abandon_failed_upload();
    }
    const auto now = context_->status();
    if (now.kind != StreamStatus::Kind::aborted && now.kind != StreamStatus::Kind::invalid) {
      context_->set_status(StreamStatus{StreamStatus::Kind::invalid, {}, "invoke async_invalid due to context closed"});
    }
    if (result) co_await release_all(all_parts());
    co_return result;
  }
}

std::vector<PartRef> RandomReadWriteStream::all_parts() {
  std::vector<PartRef> all;
  std::lock_guard lock(map_mutex_);
  for (auto& [n, part] : parts_) all.push_back(part);
  return all;
}

bool RandomReadWriteStream::can_force_close(std::chrono::seconds idle) const {
  switch (context_->status().kind) {
    case StreamStatus::Kind::pending_delete:
      return false;
    case StreamStatus::Kind::opened:
      break;
    default:
      return true;
  }
  if (context_->busy.load() || context_->size.load() <= 0) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::system_now().time_since_epoch()).count();
  return now - context_->last_active_secs.load() >= idle.count();
}

bool RandomReadWriteStream::has_local_files() {
  for (const auto& part : all_parts()) {
    auto part_guard = part->lock.try_write();
    if (!part_guard || part->has_file()) return true;
  }
  return false;
}

awaitable<UniResult<void>> RandomReadWriteStream::force_recycle_locked() {
  if (auto ok = context_->ensure_attached(); !ok) co_return ok;
  if (context_->status().kind == StreamStatus::Kind::pending_delete) {
    // Committing would bring an unlinked object back.
    co_return std::unexpected(client_error_from_str("pending delete stream cannot be flushed to free local files"));
  }
  auto flushed = co_await front_flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  context_->modified.store(false);
  co_await release_all(all_parts());
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> RandomReadWriteStream::force_async_close_and_recycle() {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await force_recycle_locked();
}

awaitable<std::optional<UniResult<void>>> RandomReadWriteStream::try_force_recycle() {
  auto guard = context_->io_lock.try_write();
  if (!guard) co_return std::nullopt;
  co_return co_await force_recycle_locked();
}

awaitable<bool> RandomReadWriteStream::release_closed() {
  auto guard = co_await context_->io_lock.write();
  const auto kind = context_->status().kind;
  if (kind != StreamStatus::Kind::closed && kind != StreamStatus::Kind::detached) co_return false;
  co_await release_all(all_parts());
  co_return true;
}

awaitable<UniResult<void>> RandomReadWriteStream::background_flush(std::chrono::milliseconds interval) {
  if (auto ok = context_->ensure_attached(); !ok) co_return ok;
  // Foreground work and rebinds have the stream first: nothing is waited for here.
  if (context_->busy.load()) co_return UniResult<void>{};
  auto rebind = context_->rebind_lock.try_read();
  if (!rebind) co_return UniResult<void>{};
  auto guard = context_->io_lock.try_read();
  if (!guard) co_return UniResult<void>{};
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty()) co_return UniResult<void>{};
  const std::int64_t p = context_->part_size();
  const std::int64_t size = context_->size.load();
  // The part holding the end may still grow or end the object: the commit sends it.
  const std::int64_t last = size <= 0 ? 1 : (size - 1) / p + 1;
  const UniTime now = now_utc();
  for (const auto& part : all_parts()) {
    if (part->part_number >= last) continue;
    if (context_->busy.load()) break;
    {
      auto part_guard = part->lock.try_read();
      if (!part_guard || part->state != PartState::dirty) continue;
      // Parts written recently are left to settle; a whole part goes after one interval.
      const bool whole = part->local.covered_bytes() + part->zeroed.covered_bytes() >= p;
      const bool due = interval.count() <= 0 || part->last_write_time < now - 2 * interval ||
                       (part->last_write_time < now - interval && whole);
      if (!due) continue;
    }
    auto permit = co_await context_->acquire_upload_permit();
    CancelSafetyGuard cancel_safety{*context_, "background_flush"};
    auto done = co_await background_upload(part, upload_id);
    cancel_safety.disarm();
    if (!done) {
      record_failure(done.error());
      co_return done;
    }
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<std::size_t>> RandomReadWriteStream::recycle_uploaded_part_local_cache(
    std::chrono::seconds min_age) {
  std::size_t released = 0;
  const UniTime cutoff = now_utc() - min_age;
  const std::string_view op =
      min_age.count() > 0 ? "recycle_uploaded_part_local_cache" : "recycle_all_uploaded_part_local_cache";
  for (const auto& part : all_parts()) {
    auto part_guard = part->lock.try_write();
    if (!part_guard) continue;
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, op));
    if (part->state != PartState::uploaded || !(part->upload.time < cutoff || min_age.count() <= 0)) continue;
    // Content committed as an object is read back from it.
    if (part->upload.upload_id.empty() && part->source) {
      released += co_await part->release_local() ? 1 : 0;
      part->state = PartState::clean;
      continue;
    }
    // Content uploaded into the open upload is read back from there until the upload completes.
    const std::string upload_id = context_->upload_id();
    if (context_->settings.recycle_local_cache && !upload_id.empty() && part->upload.upload_id == upload_id &&
        part->has_file()) {
      part->source = PartSource{part->upload.key, part->upload.etag, part->upload.length, upload_id, part->part_number};
      released += co_await part->release_local() ? 1 : 0;
    }
  }
  co_return released;
}

awaitable<UniResult<void>> RandomReadWriteStream::background_async_abort(std::vector<base::JoinHandle<void>>* aborts) {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  const auto kind = context_->status().kind;
  if (kind == StreamStatus::Kind::aborted || kind == StreamStatus::Kind::invalid) {
    // Nothing will complete a failed stream's upload: parts read back from it come home first.
    co_await abandon_failed_upload();
  }
  co_return co_await abort_locked(/*discard_local=*/false, "invoke background_async_abort", aborts);
}

awaitable<UniResult<std::size_t>> RandomReadWriteStream::force_upload_part_and_recycle_local_cache(
    std::chrono::seconds idle) {
  constexpr std::size_t kPartsPerCall = 4;
  if (!context_->settings.recycle_local_cache || !can_force_close(idle)) co_return std::size_t{0};
  if (context_->busy.load()) co_return std::size_t{0};
  auto guard = context_->io_lock.try_write();
  if (!guard) co_return std::size_t{0};
  const BusyMark busy{context_->busy};
  if (context_->status().kind != StreamStatus::Kind::opened) co_return std::size_t{0};
  const std::int64_t size = context_->size.load();
  std::vector<PartRef> picked;
  for (const auto& part : all_parts()) {
    if (picked.size() >= kPartsPerCall) break;
    // The part holding the end may still grow: the commit sends it.
    if (part->start_offset + context_->part_size() >= size) continue;
    auto part_guard = part->lock.try_write();
    if (part_guard && part->state == PartState::dirty && part->has_file()) picked.push_back(part);
  }
  if (picked.empty()) co_return std::size_t{0};
  if (context_->upload_id().empty()) {
    auto permit = co_await context_->acquire_upload_permit();
    if (auto created = co_await create_upload(); !created) co_return std::unexpected(std::move(created.error()));
  }
  const std::string upload_id = context_->upload_id();
  for (const auto& part : picked) {
    auto permit = co_await context_->acquire_upload_permit();
    if (auto done = co_await flush_part(part, std::nullopt, upload_id, /*background=*/true); !done) {
      co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return co_await recycle_uploaded_part_local_cache(std::chrono::seconds(0));
}

awaitable<UniResult<void>> RandomReadWriteStream::async_abort(bool discard_local) {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await abort_locked(discard_local);
}

namespace {

// The abort of a multipart upload, under one permit; on success the stream forgets the upload.
awaitable<void> abort_upload(std::shared_ptr<WriteContext> context, std::string key, std::string upload_id) {
  const auto& st = context->settings;
  auto permit = co_await context->acquire_upload_permit();
  const RequestTally tally{*context};
  auto aborted = co_await timed::abort_multipart_upload(st.client, st.bucket, key, upload_id);
  if (!aborted) {
    QLOG(error, kLogTarget, "[random_read_write_stream] try to abort multipart upload failed", kv("bucket", st.bucket),
         kv("key", key), kv("upload_id", upload_id), kv("error", aborted.error().to_string()));
    co_return;
  }
  // Only the upload it aborted: a newer one opened meanwhile stays the stream's.
  if (context->upload_id() == upload_id) {
    context->set_upload_id("");
    context->renew_idempotency_id();
  }
}

}  // namespace

awaitable<UniResult<void>> RandomReadWriteStream::abort_locked(bool discard_local, std::string_view reason,
                                                              std::vector<base::JoinHandle<void>>* aborts) {
  context_->clear_writeback_request();
  const auto s = context_->status();
  if (s.kind == StreamStatus::Kind::opened || s.kind == StreamStatus::Kind::pending_delete) {
    context_->set_status(StreamStatus{StreamStatus::Kind::aborted, {}, std::string(reason)});
  }
  const bool committed = s.kind == StreamStatus::Kind::closed || s.kind == StreamStatus::Kind::detached;
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    const bool unflushed = part->holds_changes() || part->state == PartState::failed ||
                           part->state == PartState::absent ||
                           (part->state == PartState::uploaded && !part->upload.upload_id.empty());
    if (!discard_local && unflushed && part->has_file()) {
      // Kept on disk, where it outlives the stream: a part in memory moves to its file first.
      bool kept = !part->in_memory();
      if (!kept) kept = co_await part->spill_to_file();
      if (!kept) {
        QLOG(error, kLogTarget, "[random_read_write_stream] unflushed part data could not be moved to disk",
             kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("part", part->part_number));
      }
      QLOG(warn, kLogTarget, "[random_read_write_stream] unflushed part data kept on disk",
           kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("part", part->part_number));
      continue;
    }
    co_await part->release_local();
    if (part->state == PartState::uploaded) part->state = PartState::clean;
  }
  bool upload_holds_data = false;
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    upload_holds_data = upload_holds_data || (part->source && part->source->in_upload());
  }
  const std::string upload_id = context_->upload_id();
  if (!committed && !upload_id.empty() && !discard_local && upload_holds_data) {
    // Parts whose local files were dropped live only in the upload: it stays for their recovery.
    QLOG(warn, kLogTarget, "[random_read_write_stream] multipart upload kept: it holds data of parts without local files",
         kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("upload_id", upload_id));
  } else if (!committed && !upload_id.empty()) {
    if (aborts) {
      // The caller joins it: the recycle pass does not wait on the service for a stream it dropped.
      aborts->push_back(
          base::spawn(context_->settings.client->executor, abort_upload(context_, context_->key(), upload_id)));
    } else {
      co_await abort_upload(context_, context_->key(), upload_id);
    }
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> RandomReadWriteStream::async_mark_pending_delete() {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await mark_pending_delete_locked();
}

awaitable<UniResult<void>> RandomReadWriteStream::mark_pending_delete_locked() {
  for (;;) {
    const auto s = context_->status();
    switch (s.kind) {
      case StreamStatus::Kind::opened:
      case StreamStatus::Kind::closed:
        if (context_->compare_and_set_status(s, StreamStatus{StreamStatus::Kind::pending_delete, {}, {}})) {
          co_return UniResult<void>{};
        }
        break;  // lost a race: read the status again
      case StreamStatus::Kind::pending_delete:
        co_return UniResult<void>{};
      default:
        co_return std::unexpected(invalid_status());
    }
  }
}

awaitable<UniResult<void>> RandomReadWriteStream::async_clear_pending_delete() {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await clear_pending_delete_locked();
}

awaitable<UniResult<void>> RandomReadWriteStream::clear_pending_delete_locked() {
  for (;;) {
    const auto s = context_->status();
    switch (s.kind) {
      case StreamStatus::Kind::pending_delete:
        if (context_->compare_and_set_status(s, StreamStatus{})) co_return UniResult<void>{};
        break;  // lost a race: read the status again
      case StreamStatus::Kind::opened:
        co_return UniResult<void>{};
      default:
        co_return std::unexpected(invalid_status());
    }
  }
}

bool RandomReadWriteStream::rebind_unchanged(const std::string& new_key,
                                             const std::optional<ObjectBase>& new_base) const {
  if (new_key != context_->key()) return false;
  if (!new_base || new_base->key.empty()) return true;
  const auto base = context_->object_base();
  return base && base->key == new_base->key && base->etag == new_base->etag;
}

awaitable<UniResult<void>> RandomReadWriteStream::async_rebind_key(std::string new_key,
                                                                 std::optional<ObjectBase> new_base,
                                                                 RegistryMove move_registration) {
  if (rebind_unchanged(new_key, new_base)) co_return UniResult<void>{};
  if (new_key.empty()) co_return std::unexpected(client_error_from_str("new key is empty"));
  for (int attempt = 0;; co_await retry_backoff(&attempt)) {
    const BusyMark busy{context_->busy};
    auto rebind = co_await context_->rebind_lock.write();
    auto guard = co_await context_->io_lock.write();
    context_->busy.store(true);
    auto prepared = co_await prepare_rebind(may_give_way(attempt));
    if (!prepared && is_yield_for_gc(prepared.error())) continue;
    if (!prepared) co_return prepared;
    co_return co_await rebind_locked(std::move(new_key), std::move(new_base), std::move(move_registration));
  }
}

awaitable<UniResult<void>> RandomReadWriteStream::prepare_rebind(bool give_way) {
  if (!context_->settings.recycle_local_cache || context_->upload_id().empty()) co_return UniResult<void>{};
  const auto kind = context_->status().kind;
  if (kind != StreamStatus::Kind::opened && kind != StreamStatus::Kind::pending_delete) co_return UniResult<void>{};
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "prepare_for_rebind_key"));
    // A failed read-back fails the rebind only: failing the stream would strand its unflushed writes.
    if (auto kept = co_await keep_upload_sourced_part(*part, give_way); !kept) co_return kept;
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<PreRebindGuard>> RandomReadWriteStream::async_pre_rebind_key() {
  // Background work stands back from here on; running background flushes end before the rebind
  // lock is ours, and none starts while it is held. Parts read back from the open upload take
  // their bytes home first; without room for them the stream is released for the recycle and
  // held again after the back-off.
  for (int attempt = 0;; co_await retry_backoff(&attempt)) {
    auto busy = std::make_unique<BusyMark>(context_->busy);
    auto rebind = co_await context_->rebind_lock.write();
    auto guard = co_await context_->io_lock.write();
    context_->busy.store(true);
    if (context_->writeback_requested_ms.load() != 0) co_return std::unexpected(pending_writeback_refusal());
    auto prepared = co_await prepare_rebind(may_give_way(attempt));
    if (!prepared && is_yield_for_gc(prepared.error())) continue;
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    co_return PreRebindGuard(shared_from_this(), std::move(rebind), std::move(guard), std::move(busy));
  }
}

awaitable<UniResult<void>> PreRebindGuard::async_rebind_key(std::string new_key, std::optional<ObjectBase> new_base,
                                                            RegistryMove move_registration) {
  auto serial = co_await op_mutex_->lock();
  if (new_key.empty()) co_return std::unexpected(client_error_from_str("new key is empty"));
  co_return co_await stream_->rebind_locked(std::move(new_key), std::move(new_base), std::move(move_registration));
}

awaitable<UniResult<void>> PreRebindGuard::async_mark_pending_delete() {
  auto serial = co_await op_mutex_->lock();
  co_return co_await stream_->mark_pending_delete_locked();
}

awaitable<UniResult<void>> PreRebindGuard::async_clear_pending_delete() {
  auto serial = co_await op_mutex_->lock();
  co_return co_await stream_->clear_pending_delete_locked();
}

awaitable<UniResult<void>> PreRebindGuard::async_abort(bool discard_local) {
  auto serial = co_await op_mutex_->lock();
  co_return co_await stream_->abort_locked(discard_local);
}

std::optional<ObjectBase> PreRebindGuard::object_info() const { return stream_->context_->object_base(); }

awaitable<UniResult<void>> RandomReadWriteStream::rebind_locked(std::string new_key,
                                                               std::optional<ObjectBase> new_base,
                                                               RegistryMove move_registration) {
  if (rebind_unchanged(new_key, new_base)) co_return UniResult<void>{};
  if (context_->writeback_requested_ms.load() != 0) co_return std::unexpected(pending_writeback_refusal());
  const std::string old_key = context_->key();
  const auto status = context_->status();
  switch (status.kind) {
    case StreamStatus::Kind::detached:
      co_return std::unexpected(client_error_from_str("write stream detached from context, please reload from context"));
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      co_return std::unexpected(invalid_status());
    default:
      break;
  }
  const auto& st = context_->settings;
  if (const std::string upload_id = context_->upload_id(); !upload_id.empty()) {
    // Parts read back from the upload take their bytes home before the upload goes.
    for (const auto& part : all_parts()) {
      auto part_guard = co_await part->lock.write();
      if (part->state == PartState::absent) {
        co_return std::unexpected(absent_part_status(*context_, "prepare_for_rebind_key"));
      }
      if (auto kept = co_await keep_upload_sourced_part(*part); !kept) co_return kept;
    }
    // Parts uploaded into the upload under the old key are owed to the object again.
    co_await owe_uploaded_parts_again(upload_id);
    const RequestTally tally_730{*context_};
    auto aborted = co_await timed::abort_multipart_upload(st.client, st.bucket, old_key, upload_id);
    if (!aborted) {
      QLOG(warn, kLogTarget, "[random_read_write_stream] try to abort multipart upload for rebind key failed",
           kv("bucket", st.bucket), kv("key", old_key), kv("error", aborted.error().to_string()));
    }
    context_->set_upload_id("");
    context_->renew_idempotency_id();
    upload_attrs_version_ = 0;
  }
  if (move_registration) {
    if (auto moved = move_registration(old_key, new_key); !moved) co_return moved;
  }
  context_->synced_attrs_version.store(0);
  upload_attrs_version_ = 0;
  context_->set_key(new_key);
  if (new_base && !new_base->key.empty() && context_->object_base()) {
    context_->rename_object_base(new_base->key, new_base->etag);
    const auto base = *context_->object_base();
    for (const auto& part : all_parts()) {
      auto part_guard = co_await part->lock.write();
      if (part->state == PartState::absent) {
        QLOG(warn, kLogTarget, "[random_read_write_stream] replace base source key skipped: status is None",
             kv("bucket", st.bucket), kv("key", new_key), kv("part", part->part_number));
        continue;
      }
      if (part->state == PartState::uploaded && part->upload.upload_id.empty()) {
        part->upload.key = base.key;
        part->upload.etag = base.etag;
      }
      co_await part->replace_part_source(base.key, base.etag);
    }
  }
  if (status.kind == StreamStatus::Kind::closed) {
    (void)context_->compare_and_set_status(status, StreamStatus{StreamStatus::Kind::opened, {}, {}});
  }
  co_return UniResult<void>{};
}

}  // namespace qoz::nc::rw
