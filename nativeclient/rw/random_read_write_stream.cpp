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
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;

namespace {

// The longest a writer that gave way waits for the context's recycle pass before it looks again.
constexpr std::chrono::seconds kRecyclePassWait{2};

}  // namespace

std::shared_ptr<RandomReadWriteStream> RandomReadWriteStream::create(StreamSettings settings, std::string key,
                                                                     std::optional<ObjectBase> base) {
  if (!settings.file_slots) settings.file_slots = FileSlotLru::create(0);
  return std::make_shared<RandomReadWriteStream>(
      std::make_shared<WriteContext>(std::move(settings), std::move(key), std::move(base)));
}

RandomReadWriteStream::RandomReadWriteStream(std::shared_ptr<WriteContext> context) : context_(std::move(context)) {}

RandomReadWriteStream::~RandomReadWriteStream() {
  QLOG(info, audit_log_target(),
       fmt::format("[random_read_write_stream] write stream dropped, bucket: {}, key: {}, request count: {}, "
                   "request_cost: {} ms, id: {}",
                   context_->settings.bucket, context_->key(), static_cast<std::int32_t>(context_->request_count.load()),
                   context_->request_cost_ms.load(), context_->id));
}

// ---- status queries

bool RandomReadWriteStream::set_status_unless_final(std::string reason) {
  const auto s = context_->status();
  switch (s.kind) {
    case StreamStatus::Kind::closed:
    case StreamStatus::Kind::detached:
      return true;
    case StreamStatus::Kind::opened:
    case StreamStatus::Kind::pending_delete:
      context_->set_status(StreamStatus{StreamStatus::Kind::aborted, {}, std::move(reason)});
      return false;
    default:
      return false;  // the first failure stays
  }
}

bool RandomReadWriteStream::is_attached() const {
  const auto kind = context_->status().kind;
  return kind == StreamStatus::Kind::opened || kind == StreamStatus::Kind::closed ||
         kind == StreamStatus::Kind::pending_delete;
}

bool RandomReadWriteStream::is_open() const { return context_->status().kind == StreamStatus::Kind::opened; }

bool RandomReadWriteStream::is_pending_delete() const {
  return context_->status().kind == StreamStatus::Kind::pending_delete;
}

bool RandomReadWriteStream::is_closed_longer_than(std::chrono::seconds span) const {
  const auto s = context_->status();
  return s.kind == StreamStatus::Kind::closed &&
         s.record.time < std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now()) - span;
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
  // Every call counts as a change, also one refused below.
  context_->modified.store(true);
  context_->touch();
  if (offset < 0) co_return std::unexpected(client_error_from_str(fmt::format("invalid write offset {}", offset)));
  std::int64_t pos = offset;
  int yields = 0;
  while (true) {
    bool gave_way = false;
    const std::int64_t round_start = pos;
    {
      auto guard = co_await context_->io_lock.read();
      // The status first (a closed stream is opened again, also by an empty write), then the bound.
      if (auto ok = context_->check_entry(); !ok) co_return ok;
      reopen_if_closed();
      if (offset > p * kMaxParts || len >= p * kMaxParts - offset) {
        co_return std::unexpected(client_error_from_str(fmt::format("write beyond the max size {}", p * kMaxParts)));
      }
      context_->modified.store(true);
      context_->touch();
      if (len == 0) {
        // An empty write still makes the part holding the offset (none on a part boundary past 0).
        if (offset == 0 || offset % p != 0) (void)parts_for_range(offset / p + 1, offset / p + 1);
        co_return UniResult<void>{};
      }
      const std::int64_t end = offset + len;
      context_->has_written.store(true);
      for (const auto& part : parts_for_range(pos / p + 1, (end - 1) / p + 1)) {
        // A part of this write that failed the stream stops the rest of it.
        if (auto ok = context_->ensure_attached(); !ok) co_return ok;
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
          // A failed local write leaves the part failed (its local data and their quota gone)
          // and fails the stream.
          auto error = std::get<UniError>(std::move(wrote.error()));
          part->set_failed(error.to_string());
          context_->record_stream_error(error.to_string());
          co_return std::unexpected(std::move(error));
        }
        cancel_safety.disarm();
        part->mark_written();
        context_->modified.store(true);
        // Raised part by part, so that a write that gives way half-way leaves a size covering what
        // it already wrote and the recycle commits those bytes.
        std::int64_t seen = context_->size.load();
        while (seen < stop && !context_->size.compare_exchange_weak(seen, stop)) {
        }
        pos = stop;
      }
    }
    if (!gave_way) co_return UniResult<void>{};
    // Only rounds in which this write got nowhere count against the bound: writers of one stream
    // race for the room a recycle frees, and one that moved on is not starving.
    if (pos != round_start) yields = 0;
    if (yields >= context_->settings.yield_retry_limit) {
      co_return std::unexpected(logged_stream_error(fmt::format(
          "no room for a local part file after {} recycles, bucket {}, key {}", yields, context_->settings.bucket,
          context_->key())));
    }
    QLOG(info, common_log_target(), "[random_read_write_stream] temp file quota full, recycling local part files",
         kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("attempt", yields), base::log::kv("module", kStreamLogModule));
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
  // An attempt whose fill found no room in the temp-file quota gave way: it is read again after the
  // back-off (which holds no lock), until the bound, after which the missing bytes come straight
  // from the service without being kept.
  for (int attempt = 0;; co_await retry_backoff(&attempt)) {
    auto got = co_await read_attempt(offset, length, may_give_way(attempt));
    if (!got && is_yield_for_gc(got.error())) continue;
    co_return got;
  }
}

awaitable<UniResult<std::string>> RandomReadWriteStream::read_attempt(std::int64_t offset, std::int64_t length,
                                                                      bool give_way) {
  auto guard = co_await context_->io_lock.read();
  if (auto ok = context_->check_entry(); !ok) co_return std::unexpected(ok.error());
  reopen_if_closed();
  const std::int64_t end = std::min(offset + length, context_->size.load());
  if (end <= offset) co_return std::string();
  const std::int64_t p = context_->part_size();
  std::string out(static_cast<std::size_t>(end - offset), '\0');
  for (const auto& part : parts_for_range(offset / p + 1, (end - 1) / p + 1)) {
    // A part of another task that failed the stream meanwhile stops the rest of the read.
    if (auto ok = context_->ensure_attached(); !ok) co_return std::unexpected(std::move(ok.error()));
    // Reads of a part share its lock: they run together, and beside reads of other parts.
    auto part_guard = co_await part->lock.read();
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_read"));
    if (part->state == PartState::failed) {
      auto error = client_error_from_str(part->failure);
      context_->record_stream_error(error.to_string());
      co_return std::unexpected(std::move(error));
    }
    const std::int64_t from = std::max(offset, part->start_offset);
    const std::int64_t stop = std::min(end, part->start_offset + p);
    const std::int64_t valid = std::clamp<std::int64_t>(context_->size.load() - part->start_offset, 0, p);
    auto dest = std::as_writable_bytes(std::span(out.data() + (from - offset), static_cast<std::size_t>(stop - from)));
    auto got = co_await part->read(from - part->start_offset, dest, valid, give_way);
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
  // Every call counts as a change, also one refused below.
  context_->modified.store(true);
  context_->touch();
  if (auto ok = context_->check_entry(); !ok) co_return ok;
  size = std::max<std::int64_t>(size, 0);
  if (size >= p * kMaxParts) {
    co_return std::unexpected(client_error_from_str(fmt::format("truncate beyond the max size {}", p * kMaxParts)));
  }
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  if (auto ok = context_->check_entry(); !ok) co_return ok;
  reopen_if_closed();
  context_->touch();
  context_->limit_source(size);
  context_->size.store(size);
  context_->modified.store(true);
  auto [valid, removed] = parts_up_to();
  co_await release_all(removed);
  // A new end on a part boundary leaves every valid part whole: nothing to cut.
  if (size > 0 && size % p == 0) co_return UniResult<void>{};
  // The part holding the new end forgets what lies past it (zeros from there) and is written again
  // by the next flush; the parts before it keep their content and state.
  const auto& part = valid.back();
  // A removed part's release that failed the stream (its status was gone) stops the cut.
  if (auto ok = context_->ensure_attached(); !ok) co_return ok;
  // The new size and the release of the removed parts stand whatever this part answers: a part
  // whose status was lost (its upload abandoned while the truncate waited for it) or that failed
  // refuses the cut and fails the stream, with the object already at its new size.
  auto part_guard = co_await part->lock.write();
  if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_truncate"));
  if (part->state == PartState::failed) {
    auto error = client_error_from_str(part->failure);
    context_->record_stream_error(error.to_string());
    co_return std::unexpected(std::move(error));
  }
  part->truncate_to(size - part->start_offset);
  part->mark_written();
  co_return UniResult<void>{};
}

std::vector<PartRef> RandomReadWriteStream::all_parts() {
  std::vector<PartRef> all;
  std::lock_guard lock(map_mutex_);
  for (auto& [n, part] : parts_) all.push_back(part);
  return all;
}

}  // namespace qoz::nc::rw
