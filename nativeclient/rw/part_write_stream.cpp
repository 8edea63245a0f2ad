#include "nativeclient/rw/part_write_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/bulk_copy.hpp"
#include "base/clock.hpp"
#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "base/unique_fd.hpp"
#include "nativeclient/rw/part_data.hpp"
#include "nativeclient/rw/random_write_stream_context.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/services/staging.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Bytes taken from a quota, given back when the charge goes unless keep() handed them on.
class QuotaCharge {
 public:
  QuotaCharge(std::shared_ptr<QuotaLimiter> quota, std::uint64_t bytes) : quota_(std::move(quota)), bytes_(bytes) {}
  QuotaCharge(const QuotaCharge&) = delete;
  QuotaCharge& operator=(const QuotaCharge&) = delete;
  ~QuotaCharge() {
    if (quota_ && bytes_ > 0) quota_->release(bytes_);
  }

  // The bytes, now the caller's to give back.
  std::uint64_t keep() noexcept {
    quota_.reset();
    return std::exchange(bytes_, 0);
  }

 private:
  std::shared_ptr<QuotaLimiter> quota_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

// ---- RangeSet

void RangeSet::add(std::int64_t start, std::int64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, end);
}

void RangeSet::cut_from(std::int64_t end) {
  auto it = ranges_.lower_bound(end);
  ranges_.erase(it, ranges_.end());
  if (!ranges_.empty()) {
    auto& last = *ranges_.rbegin();
    if (last.second > end) last.second = end;
  }
}

void RangeSet::remove(std::int64_t start, std::int64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    const auto [s, e] = *it;
    if (e <= start) {
      ++it;
      continue;
    }
    it = ranges_.erase(it);
    if (s < start) ranges_.emplace(s, start);
    if (e > end) ranges_.emplace(end, e);
  }
}

bool RangeSet::covers(std::int64_t start, std::int64_t end) const {
  if (start >= end) return true;
  auto it = ranges_.upper_bound(start);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= start && it->second >= end;
}

std::int64_t RangeSet::covered_bytes() const {
  std::int64_t n = 0;
  for (const auto& [s, e] : ranges_) n += e - s;
  return n;
}

// ---- PartWriteStream

UniError absent_part_status(WriteContext& context, std::string_view op) {
  context.record_stream_error(fmt::format("{}: status is None, likely cancelled", op));
  return client_error_from_str("PartWriteStream status is None, operation cannot proceed");
}

StatusHold::~StatusHold() {
  if (part_) part_->state = PartState::absent;
}

void PartWriteStream::mark_written() {
  write_count = state == PartState::clean ? 1 : write_count + 1;
  state = PartState::dirty;
  last_write_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now());
}

PartWriteStream::PartWriteStream(std::shared_ptr<WriteContext> ctx, std::int64_t number)
    : context(std::move(ctx)),
      part_number(number),
      start_offset(context->part_size() * (number - 1)),
      end_offset(context->part_size() * number - 1) {
  // A part starting below the source limit reads its base bytes from the base object; one past a
  // truncation point has no source.
  const auto base = context->object_base();
  const std::int64_t limit = base ? std::min(base->size, context->source_limit()) : 0;
  if (base && start_offset < limit) {
    source = PartSource{base->key, base->etag, std::min(context->part_size(), limit - start_offset), {}, 0,
                        base->size};
  }
}

PartWriteStream::~PartWriteStream() {
  // The owner releases files it means to drop. A part dropped with its file keeps it when the file
  // may hold bytes the service does not have (a dirty or failed part: kept for recovery, and still
  // charged to the temp-file quota, which counts every staged byte on disk); any other file only
  // repeats the service's bytes and goes now.
  free_memory();
  if (!writer_) return;
  writer_.reset();
  if (readers_) readers_->clear();
  readers_.reset();
  if (may_hold_unsaved_data()) {
    // No stream can commit it now: it stays for recovery, but no longer holds back other writers.
    const std::int64_t given = release_charge();
    QLOG(warn, common_log_target(),
         "[random_read_write_stream] part dropped with unsaved data, its file is kept and no longer charged to the "
         "temp-file quota",
         base::log::kv("bucket", context->settings.bucket), base::log::kv("part", part_number),
         base::log::kv("path", path_), base::log::kv("bytes", given), base::log::kv("module", kStreamLogModule));
    return;
  }
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    QLOG(error, common_log_target(),
         fmt::format("[part_data] try to remove file_path {} failed, bucket {}, key {}, {}", path_,
                     context->settings.bucket, context->key(), std::strerror(errno)), base::log::kv("module", kStreamLogModule));
  }
  if (reserved_bytes_ > 0 && context->settings.temp_quota) {
    context->settings.temp_quota->release(static_cast<std::uint64_t>(reserved_bytes_));
  }
}

bool PartWriteStream::take_memory() {
  const auto& pool = context->settings.memory_pool;
  if (!pool || context->part_size() > static_cast<std::int64_t>(pool->block_size())) return false;
  auto taken = pool->try_acquire_half();
  if (!taken) return false;
  memory_ = std::move(*taken);
  return true;
}

void PartWriteStream::free_memory() noexcept {
  if (!memory_) return;
  context->settings.memory_pool->release(std::move(*memory_));
  memory_.reset();
}

void PartWriteStream::copy_to_memory(std::int64_t at, std::span<const std::byte> data) noexcept {
  auto& block = *memory_;
  const auto from = static_cast<std::size_t>(at);
  // The block grows to the highest end written; a gap before `at` reads as zeros.
  if (block.size() < from) std::memset(block.data() + block.size(), 0, from - block.size());
  base::copy_bypassing_cache(block.data() + from, data.data(), data.size());
  block.set_size(std::max(block.size(), from + data.size()));
}

void PartWriteStream::copy_from_memory(std::int64_t at, std::span<std::byte> out) const noexcept {
  std::memcpy(out.data(), memory_->data() + at, out.size());
}

void PartWriteStream::set_failed(std::string text) {
  state = PartState::failed;
  failure = std::move(text);
}

void PartWriteStream::mark_completed(const std::string& key, const std::string& etag, std::int64_t length,
                                     std::int64_t object_size) {
  state = PartState::uploaded;
  upload = UploadRecord{key, "", etag, length, std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now())};
  source = PartSource{key, etag, length, {}, 0, object_size < 0 ? start_offset + length : object_size};
  release_notify.notify_all();
}

awaitable<UniResult<UploadRecord>> PartWriteStream::get_uploaded_part() {
  auto guard = co_await lock.read();
  if (state == PartState::absent) co_return std::unexpected(absent_part_status(*context, "get_uploaded_part"));
  if (state != PartState::uploaded) co_return std::unexpected(client_error_from_str("status is not uploaded"));
  co_return upload;
}

awaitable<void> PartWriteStream::mark_part_completed(const std::string& upload_id, const std::string& key,
                                                     const std::string& etag, std::int64_t size) {
  if (upload_id.empty()) co_return;
  auto guard = co_await lock.write();
  if (state == PartState::absent) {
    QLOG(warn, common_log_target(),
         fmt::format("[random_read_write_stream] skip marking completed multipart upload because status is None, "
                     "bucket {}, key {}, part_number {}",
                     context->settings.bucket, context->key(), part_number), base::log::kv("module", kStreamLogModule));
    co_return;
  }
  if (state != PartState::uploaded || upload.upload_id != upload_id) co_return;
  mark_completed(key, etag, std::clamp<std::int64_t>(size - start_offset, 0, context->part_size()), size);
}

std::int64_t PartWriteStream::release_charge() noexcept {
  const std::int64_t given = std::exchange(reserved_bytes_, 0);
  if (given > 0 && context->settings.temp_quota) context->settings.temp_quota->release(static_cast<std::uint64_t>(given));
  return given;
}

void PartWriteStream::truncate_to(std::int64_t length) {
  local.cut_from(length);
  zeroed.cut_from(length);
  if (length < context->part_size()) zeroed.add(std::max<std::int64_t>(length, 0), context->part_size());
  if (source && source->length > length) {
    // Only the part's view of its source shrinks: the source keeps its size.
    if (source->object_size == 0) source->object_size = (source->in_upload() ? 0 : start_offset) + source->length;
    source->length = length;
  }
  if (source && source->length <= 0) source.reset();
  release_notify.notify_all();
}

awaitable<void> PartWriteStream::replace_part_source(std::string key, std::string etag) {
  {
    auto guard = co_await data_lock.write();
    if (source && !source->in_upload()) {
      source->key = std::move(key);
      source->etag = std::move(etag);
    }
  }
  release_notify.notify_all();
}

awaitable<std::expected<void, std::variant<Yield, UniError>>> PartWriteStream::write_local(
    std::int64_t at, std::span<const std::byte> data) {
  using Out = std::expected<void, std::variant<Yield, UniError>>;
  if (at < 0) {
    co_return Out(std::unexpect, client_error_from_str(fmt::format("invalid negative local write offset {}", at)));
  }
  auto stored = co_await store(at, data);
  if (!stored && std::holds_alternative<UniError>(stored.error())) {
    // A local write that failed leaves its file in an unknown state: the part's local data goes
    // (file and quota) and the part reads as its source again; the caller marks it failed.
    co_await release_local();
    co_return stored;
  }
  if (!stored) co_return stored;
  local.add(at, at + static_cast<std::int64_t>(data.size()));
  zeroed.remove(at, at + static_cast<std::int64_t>(data.size()));
  release_notify.notify_all();
  co_return Out{};
}

awaitable<std::expected<void, std::variant<Yield, UniError>>> PartWriteStream::store(std::int64_t at,
                                                                                   std::span<const std::byte> data) {
  using Out = std::expected<void, std::variant<Yield, UniError>>;
  if (!writer_ && (memory_ || take_memory())) {
    copy_to_memory(at, data);
    co_return Out{};
  }
  if (!writer_) {
    auto opened = co_await open_file();
    if (!opened) co_return opened;
  }
  co_return co_await write_file(at, data);
}

awaitable<std::expected<void, std::variant<Yield, UniError>>> PartWriteStream::write_file(
    std::int64_t at, std::span<const std::byte> data) {
  using Out = std::expected<void, std::variant<Yield, UniError>>;
  const auto& s = context->settings;
  const std::int64_t len = static_cast<std::int64_t>(data.size());
  const std::int64_t amount = coverage_missing_len(written_, at, len);
  if (amount > 0 && s.temp_quota) {
    if (!s.temp_quota->try_acquire(static_cast<std::uint64_t>(amount))) co_return Out(std::unexpect, Yield{});
  }
  // Charged before the write: a failed write may still have left bytes in the file.
  reserved_bytes_ += amount;
  auto written = co_await writer_->write_at(s.client->blocking, at, data);
  if (!written) {
    if (s.client->metrics) co_await count_local_file_failure(*s.client->metrics, "qozclient.write.file.failed", s.bucket);
    QLOG(error, common_log_target(),
         fmt::format("[local_file] write failed, path={}, bucket={}, key={}, offset={}, err={}", path_, s.bucket,
                     context->key(), at, written.error().message()), base::log::kv("module", kFileSlotModule));
    co_return Out(std::unexpect, std::move(written.error()));
  }
  written_.add(at, at + len);
  co_return Out{};
}

awaitable<std::expected<void, std::variant<Yield, UniError>>> PartWriteStream::open_file(std::vector<Piece> pieces,
                                                                                          bool keep) {
  using Out = std::expected<void, std::variant<Yield, UniError>>;
  const auto& s = context->settings;
  // The bytes moved in are charged up front: without room nothing is made. Until the file is the
  // part's, the charge goes back on every way out, a cancelled wait included.
  std::uint64_t bytes = 0;
  for (const auto& piece : pieces) bytes += piece.bytes.size();
  const bool charged = bytes > 0 && s.temp_quota && s.temp_quota->try_acquire(bytes);
  if (bytes > 0 && s.temp_quota && !charged && !keep) co_return Out(std::unexpect, Yield{});
  QuotaCharge charge(charged ? s.temp_quota : nullptr, charged ? bytes : 0);
  // The folder of the key the stream has now: after a rename new files go to the new key's folder,
  // while the files made before stay where their paths say.
  const std::string dir = context->staging_dir();
  context->note_staging_folder(dir);
  PartFileContext files;
  files.bucket = s.bucket;
  files.key = context->key();
  files.lru = s.file_slots;
  files.metrics = s.client->metrics;
  files.blocking = s.client->blocking;
  auto made = co_await create_part_file_in(files, dir, part_number, start_offset);
  if (!made) co_return Out(std::unexpect, std::move(made.error()));
  writer_ = std::move(made->writer);
  readers_ = std::move(made->readers);
  path_ = std::move(made->path);
  written_.clear();
  reserved_bytes_ = static_cast<std::int64_t>(charge.keep());
  for (const auto& piece : pieces) {
    auto wrote = co_await writer_->write_at(s.client->blocking, piece.at, piece.bytes);
    if (!wrote) {
      QLOG(warn, common_log_target(), "[random_read_write_stream] moving a part from memory to its file failed",
           base::log::kv("path", path_), base::log::kv("error", wrote.error().message()), base::log::kv("module", kStreamLogModule));
      co_await remove_file();
      co_return Out(std::unexpect, std::move(wrote.error()));
    }
    written_.add(piece.at, piece.at + static_cast<std::int64_t>(piece.bytes.size()));
  }
  co_return Out{};
}

awaitable<bool> PartWriteStream::keep_unsaved_memory_on_disk() {
  // Clean or committed bytes are the service's: a file of them would go with the part anyway.
  if (!memory_ || !may_hold_unsaved_data()) co_return true;
  // The block stays ours (the caller holds the part's lock) until the file holds its bytes.
  std::vector<Piece> pieces;
  for (const auto& [start, end] : local.ranges()) {
    pieces.push_back(Piece{start, std::span<const std::byte>(memory_->data() + start, static_cast<std::size_t>(end - start))});
  }
  auto opened = co_await open_file(std::move(pieces), /*keep=*/true);
  if (!opened) co_return false;
  free_memory();
  co_return true;
}

std::string PartWriteStream::stream_id() const {
  return rw::stream_id(context->settings.bucket, context->key(), context->settings.stream_number);
}

awaitable<UniResult<void>> PartWriteStream::read_source(std::int64_t at, std::span<std::byte> out) {
  const std::int64_t end = at + static_cast<std::int64_t>(out.size());
  auto segment = part_segment(source, start_offset, end);
  if (!segment || segment->length < end) {
    co_return std::unexpected(client_error_from_str(fmt::format(
        "remote read of part {} offsets [{}, {}) lies beyond its source", part_number, at, end)));
  }
  // Nothing of them is kept (the local data has no room): one window of just these bytes.
  RemoteRange remote(*context, std::move(*segment), end - at, at, end);
  while (true) {
    auto chunk = co_await remote.next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) {
      if (remote.ended_early()) co_return std::unexpected(remote.early_end_error());
      break;
    }
    if ((*chunk)->bytes.empty()) {
      co_return std::unexpected(logged_stream_error(fmt::format(
          "remote read returned empty chunk at pos {}, stream_id={}, seg=[{}, {}), bucket={}, key={}",
          remote.position(), stream_id(), at, end, context->settings.bucket, context->key())));
    }
    const std::int64_t from = remote.position() - static_cast<std::int64_t>((*chunk)->bytes.size());
    std::memcpy(out.data() + (from - at), (*chunk)->bytes.data(), (*chunk)->bytes.size());
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> PartWriteStream::read_local(std::int64_t at, std::span<std::byte> out) {
  if (memory_) {
    copy_from_memory(at, out);
    co_return UniResult<void>{};
  }
  const std::string key = context->key();
  const auto& s = context->settings;
  co_return co_await readers_->read_local_range(s.client->blocking, *s.client->metrics, s.bucket, key, at,
                                                at + static_cast<std::int64_t>(out.size()), out, 0, out.size());
}

awaitable<PartWriteStream::DataHold<false>> PartWriteStream::read_data() {
  co_return DataHold<false>(co_await data_lock.read(), release_notify);
}

awaitable<UniResult<PartWriteStream::FillOutcome>> PartWriteStream::fill_missing(
    std::int64_t length, bool materialize_zero, bool give_way, const std::function<bool()>& missing) {
  for (;;) {
    // A background fill stands back while an exclusive operation of the stream wants it; the flag
    // is read at each start, never once the fill has begun: that runs to its end (its local writes
    // still give way at once on a full temp-file quota).
    if (give_way && context->busy.load()) co_return FillOutcome::stood_back;
    bool wanted = false;
    {
      auto shared = co_await read_data();
      wanted = length > 0 && missing();
    }
    if (!wanted) co_return FillOutcome::filled;
    // Registered after the release above, before the try: a release between a failed try and the
    // wait still wakes it.
    auto released = release_notify.notified();
    auto taken = data_lock.try_write();
    if (!taken) {
      co_await std::move(released);
      continue;
    }
    const DataHold<true> exclusive(std::move(*taken), release_notify);
    // What another fill added since the check is planned as local: nothing is fetched twice.
    auto done = co_await fill(length, materialize_zero);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return *done ? FillOutcome::filled : FillOutcome::no_room;
  }
}

awaitable<UniResult<bool>> PartWriteStream::fill(std::int64_t length, bool materialize_zero) {
  if (length <= 0) co_return true;
  const auto segment = part_segment(source, start_offset, length);
  const auto plan = coverage_plan(local, zeroed, length, segment ? segment->length : 0);
  const struct Notifier {
    base::Notify& notify;
    ~Notifier() { notify.notify_all(); }
  } notifier{release_notify};
  std::optional<RemoteRange> reader;
  for (const auto& piece : plan.pieces) {
    if (piece.kind == PieceKind::local) continue;
    if (piece.kind == PieceKind::zero) {
      if (!materialize_zero) {
        zeroed.add(piece.start, piece.end);
        continue;
      }
      // The zero pieces are written in blocks of the shared 8 KiB of zeros.
      const auto zeros = zero_bytes_8kib();
      for (std::int64_t pos = piece.start; pos < piece.end;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(piece.end - pos, std::ssize(zeros)));
        auto stored = co_await store(pos, zeros.first(n));
        if (!stored) co_return co_await after_failed_store(reader, std::move(stored.error()));
        pos += static_cast<std::int64_t>(n);
      }
      local.add(piece.start, piece.end);
      zeroed.remove(piece.start, piece.end);
      continue;
    }
    // Recorded piece by piece, each once it is whole: a piece cut short leaves the pieces before it
    // recorded and itself unrecorded, even where its first bytes reached the local data (the next
    // fill asks for the piece from its start again). One stream for all the remote pieces, in windows of the filled length: the first window,
    // from the first remote piece on, covers every later one.
    if (!reader) {
      reader.emplace(*context, *segment, length, piece.start, piece.end);
    } else {
      reader->move_to(piece.start, piece.end);
    }
    RemoteRange& remote = *reader;
    while (true) {
      auto chunk = co_await remote.next();
      if (!chunk) co_return std::unexpected(std::move(chunk.error()));
      if (!*chunk) {
        if (!remote.ended_early()) break;
        // The reads are conditioned on the source's entity tag and bounded by its size: an early
        // end means the source is not what the part says. Never zeros in place of its bytes.
        if (materialize_zero) co_return std::unexpected(remote.early_end_error());
        const auto text = fmt::format(
            "prepare_part FromRemote got Ok(None) with materialize_zero=false: stream_id={}, bucket={}, key={}, "
            "part_number={}, object_range_start={}, seg=[{}, {}), pos={}, remote_key={}; this branch should be "
            "unreachable because GET requests are If-Match guarded and FromRemote ranges are bounded by source size",
            stream_id(), context->settings.bucket, context->key(), part_number, start_offset, piece.start, piece.end,
            remote.position(), segment->key);
        co_return std::unexpected(logged_stream_error(text));
      }
      if ((*chunk)->bytes.empty()) {
        co_return std::unexpected(logged_stream_error(
            fmt::format("remote read returned empty chunk at pos {}, stream_id={}, seg=[{}, {}), bucket={}, key={}",
                        remote.position(), stream_id(), piece.start, piece.end, context->settings.bucket,
                        context->key())));
      }
      const std::int64_t from = remote.position() - static_cast<std::int64_t>((*chunk)->bytes.size());
      auto stored = co_await store(from, (*chunk)->bytes);
      if (!stored) co_return co_await after_failed_store(reader, std::move(stored.error()));
    }
    local.add(piece.start, piece.end);
  }
  if (reader) co_await reader->finish();
  if (materialize_zero && !local.covers(0, length)) {
    const auto text = fmt::format("failed to materialize full local coverage for length {}, stream_id={}, bucket={}, "
                                  "key={}",
                                  length, stream_id(), context->settings.bucket, context->key());
    co_return std::unexpected(logged_stream_error(text));
  }
  co_return true;
}

awaitable<UniResult<bool>> PartWriteStream::after_failed_store(std::optional<RemoteRange>& reader,
                                                                std::variant<Yield, UniError> failure) {
  const bool yielded = std::holds_alternative<Yield>(failure);
  if (reader && (yielded || has_file())) co_await reader->finish();
  if (yielded) co_return false;
  co_return std::unexpected(co_await drop_after_failed_store(std::get<UniError>(std::move(failure))));
}

awaitable<UniError> PartWriteStream::drop_after_failed_store(UniError error) {
  // No local data: its creation failed, and there is nothing to drop.
  if (!has_file()) co_return error;
  // The local data may be half written: it goes with its quota. Where it held changes the service
  // does not have, the stream fails so that no commit sends the part without them; bytes that
  // only repeat the part's source are read from there again, and the stream goes on.
  const bool lost_changes = !local_data_repeats_source();
  co_await release_local();
  if (lost_changes) context->record_stream_error(error.to_string());
  co_return error;
}

bool PartWriteStream::local_data_repeats_source() const noexcept {
  if (state == PartState::clean) return true;
  // Uploaded: its bytes read from where they were uploaded (the committed object, or its part of
  // the open upload when the part reads from there), or it was clean when sent (a copy, or its
  // source's bytes): what was uploaded is its source's.
  return state == PartState::uploaded && source && (source->etag == upload.etag || upload.sent_clean);
}

awaitable<UniResult<void>> PartWriteStream::read(std::int64_t at, std::span<std::byte> out, std::int64_t valid,
                                                  bool give_way) {
  const std::int64_t len = static_cast<std::int64_t>(out.size());
  valid = std::clamp<std::int64_t>(valid, at + len, context->part_size());
  // Keep the source's bytes of the part locally, so that the next read of them stays here. Reads
  // of the part share `lock`; the fill takes `data_lock` exclusively, the reading shared. The
  // read's own range decides whether to fill; the fill then makes the whole of [0, valid) local
  // (or known zero), and looks at that window again after every wait for the lock.
  auto missing = [&](std::int64_t from, std::int64_t n) {
    return source && source->length > 0 && !coverage_union_covers(local, zeroed, from, n) &&
           part_segment(source, start_offset, valid).has_value();
  };
  // Whether the local data had room for the fill: without it the gaps are read from the source.
  bool kept = true;
  for (;;) {
    // The bytes are read under the hold that found nothing missing. Between two holds another
    // task's fill may fail its local write and drop the local data, so what a fill made is looked
    // at again before it is read.
    auto hold = co_await read_data();
    // Such a drop of data that held the user's changes fails the stream before the data lock is
    // let go: the read answers that failure rather than the source's older bytes in their place.
    if (auto attached = context->ensure_attached(); !attached) co_return std::unexpected(std::move(attached.error()));
    if (!kept || !missing(at, len)) co_return co_await read_held(at, out, !kept);
    hold.unlock();
    auto got = co_await fill_missing(valid, false, false, [&] { return missing(0, valid); });
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == FillOutcome::filled) continue;
    if (give_way) co_return std::unexpected(yield_for_gc());
    kept = false;
  }
}

awaitable<UniResult<void>> PartWriteStream::read_held(std::int64_t at, std::span<std::byte> out,
                                                       bool gaps_from_source) {
  const std::int64_t end = at + static_cast<std::int64_t>(out.size());
  std::int64_t pos = at;
  const auto& ranges = local.ranges();
  while (pos < end) {
    // The local range holding pos, or the next one after it.
    auto it = ranges.upper_bound(pos);
    std::optional<std::pair<std::int64_t, std::int64_t>> holding;
    if (it != ranges.begin() && std::prev(it)->second > pos) holding = *std::prev(it);
    const std::int64_t next_local = it == ranges.end() ? end : std::min(end, it->first);
    auto dest = out.subspan(static_cast<std::size_t>(pos - at));
    if (holding) {
      const std::int64_t stop = std::min(end, holding->second);
      auto got = co_await read_local(pos, dest.first(static_cast<std::size_t>(stop - pos)));
      if (!got) co_return got;
      pos = stop;
      continue;
    }
    // A gap up to the next local range: the source where it reaches (the local data had no room
    // for it), zeros beyond and in zero ranges.
    const std::int64_t source_end = source && gaps_from_source ? std::min(next_local, source->length) : pos;
    if (source_end > pos) {
      auto got = co_await read_source(pos, dest.first(static_cast<std::size_t>(source_end - pos)));
      if (!got) co_return got;
      pos = source_end;
      continue;
    }
    std::memset(dest.data(), 0, static_cast<std::size_t>(next_local - pos));
    pos = next_local;
  }
  co_return UniResult<void>{};
}

awaitable<bool> PartWriteStream::release_local() {
  local.clear();
  zeroed.clear();
  release_notify.notify_all();
  if (memory_) {
    free_memory();
    co_return true;
  }
  co_return co_await remove_file();
}

awaitable<bool> PartWriteStream::remove_file() {
  if (!writer_) co_return false;
  writer_.reset();
  if (readers_) readers_->clear();
  readers_.reset();
  const std::string path = std::exchange(path_, {});
  // Two tries, 10 ms apart; a file already gone counts as removed. Only the file goes: the folder
  // stays for the object's next part files (the context's close deletes the staging folder).
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto remove = [path]() -> int { return ::unlink(path.c_str()) != 0 && errno != ENOENT ? errno : 0; };
    error = co_await base::run_blocking(context->settings.client->blocking, std::move(remove));
    if (error == 0) break;
    if (attempt == 0) co_await base::sleep_for(std::chrono::milliseconds(10));
  }
  const auto& s = context->settings;
  if (error != 0) {
    if (s.client->metrics) co_await count_local_file_failure(*s.client->metrics, "qozclient.delete.file.failed", s.bucket);
    QLOG(error, common_log_target(),
         fmt::format("[part_data] try to remove file_path {} failed, bucket {}, key {}, {}", path, s.bucket,
                     context->key(), std::strerror(error)), base::log::kv("module", kStreamLogModule));
  }
  // Given back whether or not the file went: a file left behind belongs to no part any more.
  if (reserved_bytes_ > 0 && s.temp_quota) s.temp_quota->release(static_cast<std::uint64_t>(reserved_bytes_));
  reserved_bytes_ = 0;
  written_.clear();
  co_return true;
}

}  // namespace qoz::nc::rw
