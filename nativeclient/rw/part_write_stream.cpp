#include "nativeclient/rw/part_write_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/bulk_copy.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "nativeclient/services/staging.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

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

PartWriteStream::PartWriteStream(std::shared_ptr<WriteContext> ctx, std::int64_t number)
    : context(std::move(ctx)), part_number(number), start_offset(context->part_size() * (number - 1)) {
  // A part starting below the source limit reads its base bytes from the base object; one past a
  // truncation point has no source.
  const auto base = context->object_base();
  const std::int64_t limit = base ? std::min(base->size, context->source_limit()) : 0;
  if (base && start_offset < limit) {
    source = PartSource{base->key, base->etag, std::min(context->part_size(), limit - start_offset), {}, 0};
  }
}

PartWriteStream::~PartWriteStream() {
  // The owner releases files it means to drop; a part dropped with a file (a failed flush, a
  // stream given up) leaves its data on disk for recovery and only closes the handle. The quota
  // is given back so that other streams can go on.
  if (reserved_ && context->settings.temp_quota) context->settings.temp_quota->release(context->part_size());
  free_memory();
}

bool PartWriteStream::take_memory() {
  const auto& s = context->settings;
  if (!s.memory_pool || s.max_memory_parts == 0 || s.memory_pool->block_size() == 0) return false;
  std::size_t held = context->memory_parts.load();
  do {
    if (held >= s.max_memory_parts) return false;
  } while (!context->memory_parts.compare_exchange_weak(held, held + 1));
  memory_counted_ = true;
  const auto block = static_cast<std::int64_t>(s.memory_pool->block_size());
  const std::int64_t count = (context->part_size() + block - 1) / block;
  for (std::int64_t i = 0; i < count; ++i) {
    auto taken = s.memory_pool->try_acquire_half();
    if (!taken) {
      free_memory();
      return false;
    }
    blocks_.push_back(std::move(*taken));
  }
  return true;
}

void PartWriteStream::free_memory() noexcept {
  for (auto& b : blocks_) context->settings.memory_pool->release(std::move(b));
  blocks_.clear();
  if (memory_counted_) context->memory_parts.fetch_sub(1);
  memory_counted_ = false;
}

void PartWriteStream::copy_to_memory(std::int64_t at, std::span<const std::byte> data) noexcept {
  const auto block = static_cast<std::int64_t>(blocks_.front().capacity());
  std::size_t done = 0;
  while (done < data.size()) {
    const std::int64_t pos = at + static_cast<std::int64_t>(done);
    auto& b = blocks_[static_cast<std::size_t>(pos / block)];
    const std::size_t in = static_cast<std::size_t>(pos % block);
    const std::size_t n = std::min(data.size() - done, static_cast<std::size_t>(block) - in);
    base::copy_bypassing_cache(b.data() + in, data.data() + done, n);
    done += n;
  }
}

void PartWriteStream::copy_from_memory(std::int64_t at, std::span<std::byte> out) const noexcept {
  const auto block = static_cast<std::int64_t>(blocks_.front().capacity());
  std::size_t done = 0;
  while (done < out.size()) {
    const std::int64_t pos = at + static_cast<std::int64_t>(done);
    const auto& b = blocks_[static_cast<std::size_t>(pos / block)];
    const std::size_t in = static_cast<std::size_t>(pos % block);
    const std::size_t n = std::min(out.size() - done, static_cast<std::size_t>(block) - in);
    std::memcpy(out.data() + done, b.data() + in, n);
    done += n;
  }
}

void PartWriteStream::set_failed(std::string text) {
  state = PartState::failed;
  failure = std::move(text);
}

void PartWriteStream::mark_completed(const std::string& key, const std::string& etag, std::int64_t length) {
  state = PartState::uploaded;
  upload = UploadRecord{key, "", etag, length};
  source = PartSource{key, etag, length, {}, 0};
}

void PartWriteStream::truncate_to(std::int64_t length) {
  local.cut_from(length);
  if (source && source->length > length) source->length = length;
  if (source && source->length <= 0) source.reset();
}

awaitable<std::expected<void, std::variant<Yield, UniError>>> PartWriteStream::write_local(
    std::int64_t at, std::span<const std::byte> data) {
  using Out = std::expected<void, std::variant<Yield, UniError>>;
  const auto& s = context->settings;
  if (!writer_ && (!blocks_.empty() || take_memory())) {
    copy_to_memory(at, data);
    local.add(at, at + static_cast<std::int64_t>(data.size()));
    co_return Out{};
  }
  if (!writer_) {
    auto opened = co_await open_file();
    if (!opened) co_return opened;
  }
  auto written = co_await writer_->write_at(s.client->blocking, at, data);
  if (!written) {
    if (s.client->metrics) co_await count_local_file_failure(*s.client->metrics, "qozclient.write.file.failed", s.bucket);
    co_return Out(std::unexpect, std::move(written.error()));
  }
  local.add(at, at + static_cast<std::int64_t>(data.size()));
  co_return Out{};
}

namespace {

// Makes the folder of a staging file: one mkdir when its parent is there (the usual case: the
// per-object folder under an existing prefix folder), the whole chain otherwise.
std::error_code make_staging_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return {errno, std::generic_category()};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec;
}

struct FileFailure {
  bool writing = false;  // the file was made and a write into it failed (it is removed again)
  std::string text;
};

// Creates the staging file (and its folder) and writes `pieces` into it at their offsets, in one
// job of the blocking pool. A failed write removes the file again.
std::expected<int, FileFailure> make_part_file(const std::string& dir, const std::string& path,
                                               std::span<const PartWriteStream::Piece> pieces) {
  if (const auto ec = make_staging_folder(dir)) {
    return std::unexpected(FileFailure{false, fmt::format("create folder {} failed: {}", dir, ec.message())});
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The folder of an object goes when its last part file does (remove_file): made again when that
  // happened between the two steps.
  for (int attempt = 0; fd < 0 && errno == ENOENT && attempt < 3; ++attempt) {
    if (make_staging_folder(dir)) break;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    return std::unexpected(FileFailure{false, fmt::format("create file {} failed: {}", path, std::strerror(errno))});
  }
  for (const auto& piece : pieces) {
    auto written = pwrite_all(fd, piece.at, piece.bytes, FileSlot::kWriterChunk);
    if (!written) {
      ::close(fd);
      ::unlink(path.c_str());
      const auto text = fmt::format("write file {} failed: {}", path, written.error().message());
      return std::unexpected(FileFailure{true, text});
    }
  }
  return fd;
}

}  // namespace

awaitable<std::expected<void, std::variant<Yield, UniError>>> PartWriteStream::open_file(std::vector<Piece> pieces) {
  using Out = std::expected<void, std::variant<Yield, UniError>>;
  const auto& s = context->settings;
  if (s.temp_quota && !s.temp_quota->try_acquire(static_cast<std::uint64_t>(context->part_size()))) {
    co_return Out(std::unexpect, Yield{});
  }
  reserved_ = s.temp_quota != nullptr;
  const std::string dir = s.staging_dir;
  const std::string path = staging_file_path(dir, part_number, start_offset);
  auto create = [dir, path, pieces = std::move(pieces)] { return make_part_file(dir, path, pieces); };
  auto opened = co_await base::run_blocking(s.client->blocking, std::move(create));
  if (!opened) {
    if (reserved_) s.temp_quota->release(static_cast<std::uint64_t>(context->part_size()));
    reserved_ = false;
    if (opened.error().writing) {
      QLOG(warn, kLogTarget, "[random_read_write_stream] moving a part from memory to its file failed",
           base::log::kv("path", path), base::log::kv("error", opened.error().text));
    } else if (s.client->metrics) {
      co_await count_local_file_failure(*s.client->metrics, "qozclient.create.file.failed", s.bucket);
    }
    co_return Out(std::unexpect, client_error_from_str(opened.error().text));
  }
  writer_ = FileSlot::create(FileSlotKind::writer, path, s.file_slots, base::UniqueFd(*opened));
  readers_ = LocalReaderPool::create(path, s.file_slots);
  path_ = path;
  co_return Out{};
}

awaitable<bool> PartWriteStream::spill_to_file() {
  if (blocks_.empty()) co_return true;
  // The file is made and filled in one job, one piece per block straight from the block; the
  // blocks stay ours (the caller holds the part's lock) until the job is done.
  std::vector<Piece> pieces;
  const auto block = static_cast<std::int64_t>(blocks_.front().capacity());
  for (const auto& [start, end] : local.ranges()) {
    for (std::int64_t pos = start; pos < end;) {
      const std::int64_t stop = std::min(end, (pos / block + 1) * block);
      const auto& b = blocks_[static_cast<std::size_t>(pos / block)];
      const auto length = static_cast<std::size_t>(stop - pos);
      pieces.push_back(Piece{pos, std::span<const std::byte>(b.data() + pos % block, length)});
      pos = stop;
    }
  }
  auto opened = co_await open_file(std::move(pieces));
  if (!opened) co_return false;
  free_memory();
  co_return true;
}

awaitable<UniResult<void>> PartWriteStream::read_source(std::int64_t at, std::span<std::byte> out) {
  const auto& s = context->settings;
  const std::int64_t first = start_offset + at;
  const std::int64_t last = first + static_cast<std::int64_t>(out.size()) - 1;
  std::optional<std::string> range = fmt::format("bytes={}-{}", first, last);
  std::optional<std::string> if_match = source->etag;
  const RequestTally tally_148{*context};
  UniResult<UniGetObjectOutput> got;
  if (source->in_upload()) {
    std::optional<std::string> part_range = fmt::format("bytes={}-{}", at, at + static_cast<std::int64_t>(out.size()) - 1);
    got = co_await timed::get_uploaded_part(s.client, s.bucket, source->key, source->upload_id, source->part_number,
                                            std::move(if_match), std::move(part_range), s.sse);
  } else {
    got = co_await timed::get_object(s.client, s.bucket, source->key, std::nullopt, std::move(if_match),
                                     std::move(range), s.sse);
  }
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto body = co_await read_all(*got->body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (body->size() != out.size()) {
    co_return std::unexpected(client_error_from_str(fmt::format(
        "remote read of {} bytes at {} from {} answered {} bytes", out.size(), first, source->key, body->size())));
  }
  std::memcpy(out.data(), body->data(), out.size());
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> PartWriteStream::read(std::int64_t at, std::span<std::byte> out) {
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
    if (holding && !blocks_.empty()) {
      const std::int64_t stop = std::min(end, holding->second);
      copy_from_memory(pos, dest.first(static_cast<std::size_t>(stop - pos)));
      pos = stop;
      continue;
    }
    if (holding) {
      const std::int64_t stop = std::min(end, holding->second);
      const std::string key = context->key();
      auto got = co_await readers_->read_local_range(context->settings.client->blocking, *context->settings.client->metrics,
                                                     context->settings.bucket, key, pos, stop, out,
                                                     static_cast<std::size_t>(pos - at), static_cast<std::size_t>(stop - at));
      if (!got) co_return got;
      pos = stop;
      continue;
    }
    // A gap up to the next local range: the source where it reaches, zeros beyond.
    const std::int64_t source_end = source ? std::min(next_local, source->length) : pos;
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

awaitable<UniResult<std::string>> PartWriteStream::assemble(std::int64_t length) {
  // Not zero-filled first: every byte is written below (a part body is several MiB). The size is
  // the one asked for, not the count handed to the callback (GCC 12 may pass a larger capacity).
  const auto size = static_cast<std::size_t>(length);
  std::string out;
  out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  auto whole = std::as_writable_bytes(std::span(out.data(), out.size()));
  // Gaps inside the source's reach: the source's span is fetched by one request and the local
  // ranges are laid over it, rather than one request per gap.
  const std::int64_t source_end = source ? std::min(length, source->length) : 0;
  if (source_end > 0 && !local.covers(0, source_end)) {
    auto got = co_await read_source(0, whole.first(static_cast<std::size_t>(source_end)));
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Past the source: zeros where no local range lies over them.
    std::memset(whole.data() + source_end, 0, static_cast<std::size_t>(length - source_end));
    for (const auto& [start, end] : local.ranges()) {
      if (start >= length) break;
      const std::int64_t stop = std::min(end, length);
      auto piece = co_await read(start, whole.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start)));
      if (!piece) co_return std::unexpected(std::move(piece.error()));
    }
    co_return out;
  }
  auto got = co_await read(0, whole);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return out;
}

awaitable<bool> PartWriteStream::release_local() {
  local.clear();
  if (!blocks_.empty()) {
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
  auto remove = [path]() -> int {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        // The object's folder goes with its last file (a folder still in use is not empty).
        if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
          (void)::rmdir(path.substr(0, slash).c_str());
        }
        return 0;
      }
    }
    return errno;
  };
  auto removed = co_await base::run_blocking(context->settings.client->blocking, std::move(remove));
  if (removed != 0) {
    QLOG(warn, kLogTarget, "[random_read_write_stream] remove part file failed", base::log::kv("path", path),
         base::log::kv("error", std::strerror(removed)));
  }
  if (reserved_) context->settings.temp_quota->release(static_cast<std::uint64_t>(context->part_size()));
  reserved_ = false;
  co_return true;
}

}  // namespace qoz::nc::rw
