// RandomReadWriteStream's background work: the flush loop's uploads of dirty parts behind the end,
// and what the recycle asks of a stream under temp-file quota pressure (dropping the local files of
// committed or uploaded parts; the forced close and forced part uploads are in stream_recycle.cpp).
// Kept apart because none of it is asked for by the stream's user: it never waits for the
// stream's foreground work and stands back while an exclusive operation wants the stream.
#include "nativeclient/rw/random_read_write_stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "nativeclient/rw/stream_internal.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;
using namespace stream_detail;

awaitable<void> RandomReadWriteStream::report_background_flush_failure(const UniError& error) {
  const auto& s = context_->settings;
  if (s.client->metrics) {
    const MetricLabel labels[] = {{"bucket", s.bucket}};
    co_await s.client->metrics->counter("qozclient.background.flush.failed", 1, labels);
  }
  QLOG(warn, common_log_target(),
       fmt::format("[write_stream_context] background flush failed, bucket: {}, key: {}, {}", s.bucket,
                   context_->key(), error.to_string()), base::log::kv("module", kStreamLogModule));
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
    // A part held elsewhere is not looked at and does not count.
    auto part_guard = part->lock.try_write();
    if (part_guard && part->has_file()) return true;
  }
  return false;
}

std::vector<std::string> RandomReadWriteStream::local_file_folders() {
  std::vector<std::string> folders;
  auto add = [&](std::string folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  bool unknown = false;
  for (const auto& part : all_parts()) {
    auto part_guard = part->lock.try_write();
    if (!part_guard) {
      unknown = true;
      continue;
    }
    const std::string& path = part->file_path();
    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) add(path.substr(0, slash));
  }
  if (unknown) {
    for (auto& folder : context_->staging_folders()) add(std::move(folder));
  }
  return folders;
}

awaitable<bool> RandomReadWriteStream::release_closed() {
  auto guard = co_await context_->io_lock.write();
  const auto kind = context_->status().kind;
  if (kind != StreamStatus::Kind::closed && kind != StreamStatus::Kind::detached) co_return false;
  co_await release_all(all_parts());
  co_return true;
}

awaitable<std::optional<std::vector<PartRef>>> RandomReadWriteStream::select_background_flush(
    std::chrono::milliseconds interval, std::int64_t threshold, bool try_lock) {
  std::vector<PartRef> candidates;
  {
    std::unique_lock lock(map_mutex_, std::defer_lock);
    if (try_lock) {
      if (!lock.try_lock()) co_return std::nullopt;
    } else {
      lock.lock();
    }
    // The part holding the end may still grow or end the object: the commit sends it.
    const std::int64_t p = context_->part_size();
    const std::int64_t size = context_->size.load();
    const std::int64_t last = size <= 0 ? 1 : (size - 1) / p + 1;
    for (const auto& [number, part] : parts_) {
      if (number < last) candidates.push_back(part);
    }
  }
  if (candidates.empty()) co_return std::nullopt;
  const UniTime now = now_utc();
  std::vector<PartRef> due;
  for (const auto& part : candidates) {
    // Waited for: the holders (a foreground upload of the part, a read filling it) end without
    // waiting for the pass, which holds nothing of the stream here.
    auto part_guard = co_await part->lock.read();
    if (part->state != PartState::dirty) continue;
    // Parts written recently are left to settle; one left alone for two intervals goes whatever it
    // holds, a whole part already after one interval.
    if (part->last_write_time < now - 2 * interval) {
      due.push_back(part);
      continue;
    }
    if (!(part->last_write_time < now - interval)) continue;
    bool whole_enough = false;
    {
      auto data_guard = co_await part->read_data();
      whole_enough = part->local.covered_bytes() + part->zeroed.covered_bytes() >= threshold;
    }
    if (whole_enough) due.push_back(part);
  }
  co_return due;
}

awaitable<std::optional<base::JoinHandle<void>>> RandomReadWriteStream::start_background_part_flush(PartRef part) {
  // Foreground work has the stream first: nothing of the stream is waited for here.
  if (context_->busy.load()) co_return std::nullopt;
  auto self = weak_from_this().lock();
  if (!self) co_return std::nullopt;
  auto permit = co_await context_->acquire_upload_permit();
  if (!permit) co_return std::nullopt;
  {
    auto guard = context_->io_lock.try_read();
    if (!guard || context_->status().kind != StreamStatus::Kind::opened || context_->busy.load()) {
      co_return std::nullopt;
    }
    // The parts go into the stream's multipart upload, opened here when it has none: a large file
    // written at random reaches the service part by part instead of all at its close.
    auto created = co_await create_upload();
    if (!created) {
      // Logged and left for a later pass (the commit opens its own upload): the stream stays as it is.
      QLOG(warn, common_log_target(),
           fmt::format("[write_stream_context] create_multipart_upload for background flush failed, bucket: {}, "
                       "key: {}, {}",
                       context_->settings.bucket, context_->key(), created.error().to_string()),
           base::log::kv("module", kStreamLogModule));
      co_return std::nullopt;
    }
  }
  // The task holds the permit, not the stream, through the part's upload.
  co_return base::spawn(context_->settings.client->executor,
                        background_part_task(std::move(self), std::move(part), std::move(*permit)));
}

awaitable<void> RandomReadWriteStream::background_part_task(std::shared_ptr<RandomReadWriteStream> self, PartRef part,
                                                           base::SemaphorePermit permit) {
  (void)self;  // keeps the stream alive until the task ends
  auto done = co_await background_part_flush(part);
  if (!done) co_await report_background_flush_failure(done.error());
  permit.release();
}

awaitable<UniResult<void>> RandomReadWriteStream::background_part_flush(PartRef part) {
  if (auto ok = context_->ensure_attached(); !ok) co_return ok;
  // No background upload overlaps a move of the stream to a new key.
  auto rebind = context_->rebind_lock.try_read();
  if (!rebind) co_return UniResult<void>{};
  // The upload the stream holds now; background_upload stands back when it is no longer the open
  // one by the time the part is marked.
  const std::string upload_id = context_->upload_id();
  if (upload_id.empty()) co_return UniResult<void>{};
  if (after_upload_id_read) co_await after_upload_id_read();
  CancelSafetyGuard cancel_safety{*context_, "background_flush"};
  auto done = co_await background_upload(part, upload_id);
  cancel_safety.disarm();
  // Giving way for want of local room is no failure of the stream.
  if (!done && !is_yield_for_gc(done.error())) record_failure(done.error());
  co_return done;
}

awaitable<UniResult<void>> RandomReadWriteStream::background_upload(PartRef part, std::string upload_id) {
  const auto& s = context_->settings;
  const std::int64_t p = context_->part_size();
  std::uint32_t written_seen = 0;
  UniTime written_at{};
  std::string key;
  std::uint64_t crc = 0;
  UniResult<UniUploadPartOutput> uploaded = std::unexpected(client_error_from_str("no upload attempt"));
  const BackgroundUploadMark in_flight{*this, part->part_number};
  // Another background upload of the part is under way: it sends the part, and the part is never
  // sent twice beside it.
  if (!in_flight.held()) co_return UniResult<void>{};
  {
    // The part's lock is held shared: reads of the part go on beside the upload, writes wait.
    auto shared = co_await part->lock.read();
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "do_background_flush"));
    // Only whole parts behind the end (the part holding the end is the commit's), and only while
    // no exclusive operation wants the stream. The upload must still be the stream's open one: a
    // commit may have completed it since the caller read its id (the part written again since),
    // and only a commit that first waits for this mark can complete it from here on.
    if (part->state != PartState::dirty || context_->busy.load() ||
        part->start_offset + p >= context_->size.load() || context_->upload_id() != upload_id) {
      co_return UniResult<void>{};
    }
    written_seen = part->write_count;
    written_at = part->last_write_time;
    {
      auto filled = co_await part->fill_missing(p, true, /*give_way=*/true, [&] { return !part->local.covers(0, p); });
      if (!filled) co_return std::unexpected(std::move(filled.error()));
      switch (*filled) {
        case PartWriteStream::FillOutcome::filled:
          break;
        // An exclusive operation came: it sends the part (it stays dirty for it or a later pass).
        case PartWriteStream::FillOutcome::stood_back:
          co_return UniResult<void>{};
        // The temp-file quota had no room for the part's bytes, waited for or (the stream busy)
        // not: the flush gives way, and the part stays dirty for a later pass.
        case PartWriteStream::FillOutcome::no_room:
          co_return std::unexpected(yield_for_gc());
      }
    }
    if (context_->busy.load()) co_return UniResult<void>{};
    auto reading = co_await part->read_data();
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
  read_back_from_upload(*part, *context_, key, upload_id, uploaded->etag, p);
  co_return UniResult<void>{};
}

RandomReadWriteStream::BackgroundUploadMark::BackgroundUploadMark(RandomReadWriteStream& stream,
                                                                  std::int64_t part_number)
    : stream_(stream), part_number_(part_number) {
  // Tested and taken in one step: of two uploads of a part started together one holds the mark.
  std::lock_guard lock(stream_.background_uploads_.mutex);
  held_ = stream_.background_uploads_.parts.insert(part_number_).second;
}

RandomReadWriteStream::BackgroundUploadMark::~BackgroundUploadMark() {
  if (!held_) return;
  {
    std::lock_guard lock(stream_.background_uploads_.mutex);
    stream_.background_uploads_.parts.erase(part_number_);
  }
  stream_.background_uploads_.ended.notify_all();
}

awaitable<void> RandomReadWriteStream::settle_background_upload(std::int64_t part_number) {
  // The caller raised `busy` before: a background upload marked after this test sees it under the
  // same mutex's order and stands back before it sends anything.
  for (;;) {
    auto ended = background_uploads_.ended.notified();
    {
      std::lock_guard lock(background_uploads_.mutex);
      if (!background_uploads_.parts.contains(part_number)) co_return;
    }
    co_await std::move(ended);
  }
}

awaitable<void> RandomReadWriteStream::settle_background_uploads() {
  // As above, for every part: uploads marked after `busy` was raised stand back at once.
  for (;;) {
    auto ended = background_uploads_.ended.notified();
    {
      std::lock_guard lock(background_uploads_.mutex);
      if (background_uploads_.parts.empty()) co_return;
    }
    co_await std::move(ended);
  }
}

awaitable<UniResult<std::size_t>> RandomReadWriteStream::recycle_uploaded_part_local_cache(
    std::chrono::seconds closed_for) {
  // Local copies of uploaded parts are kept unless the stream was told it may read them back.
  if (closed_for.count() <= 0 || !context_->settings.recycle_local_cache) co_return std::size_t{0};
  const UniTime cutoff = now_utc() - closed_for;
  std::size_t released = 0;
  for (const auto& part : all_parts()) {
    auto done = co_await recycle_uploaded_part(*part, "recycle_uploaded_part_local_cache", cutoff);
    if (!done) co_return std::unexpected(std::move(done.error()));
    released += *done ? 1 : 0;
  }
  co_return released;
}

}  // namespace qoz::nc::rw
