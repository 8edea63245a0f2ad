#include "nativeclient/services/file_slot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {
namespace {

std::atomic<std::uint64_t> g_next_slot_id{1};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Positioned transfer of the whole span in pieces of at most `chunk`; retried on EINTR; a read that
// returns nothing before the end is an unexpected end of file.
std::expected<void, std::error_code> pread_all(int fd, std::int64_t offset, std::span<std::byte> dest, std::size_t chunk) {
  std::size_t done = 0;
  while (done < dest.size()) {
    const std::size_t want = std::min(chunk, dest.size() - done);
    const ssize_t n = ::pread(fd, dest.data() + done, want, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::no_message_available));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string error_text(const std::error_code& ec) {
  if (ec == std::errc::no_message_available) return std::string(kShortReadText);
  return ec.message();
}

}  // namespace

std::expected<void, std::error_code> pwrite_all(int fd, std::int64_t offset, std::span<const std::byte> src, std::size_t chunk) {
  std::size_t done = 0;
  while (done < src.size()) {
    const std::size_t want = std::min(chunk, src.size() - done);
    const ssize_t n = ::pwrite(fd, src.data() + done, want, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<base::UniqueFd, std::error_code> open_local_file(const std::string& path, FileSlotKind kind) {
  const int flags = (kind == FileSlotKind::reader ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
  for (;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return base::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// ---- FileSlotLru

FileSlotLru::FileSlotLru(std::int64_t capacity) : capacity_(capacity < 1 ? 0 : static_cast<std::size_t>(capacity)) {
  if (capacity_ != 0) index_.reserve(capacity_ + 1);
}

void FileSlotLru::touch(const std::shared_ptr<FileSlot>& slot) {
  std::vector<std::shared_ptr<FileSlot>> evicted;
  {
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(slot->id()); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
    } else {
      order_.emplace_front(slot->id(), slot);
      index_[slot->id()] = order_.begin();
    }
    while (capacity_ != 0 && order_.size() > capacity_) {
      auto& [id, weak] = order_.back();
      if (auto victim = weak.lock()) evicted.push_back(std::move(victim));
      index_.erase(id);
      order_.pop_back();
    }
  }
  for (auto& victim : evicted) victim->close_if_idle();
}

void FileSlotLru::forget(std::uint64_t id) noexcept {
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(id); found != index_.end()) {
    order_.erase(found->second);
    index_.erase(found);
  }
}

std::size_t FileSlotLru::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

// ---- FileSlot

std::shared_ptr<FileSlot> FileSlot::create(FileSlotKind kind, std::string path, std::shared_ptr<FileSlotLru> lru,
                                           base::UniqueFd file) {
  return std::make_shared<FileSlot>(kind, std::move(path), std::move(lru), std::move(file));
}

FileSlot::FileSlot(FileSlotKind kind, std::string path, std::shared_ptr<FileSlotLru> lru, base::UniqueFd file)
    : id_(g_next_slot_id.fetch_add(1)), path_(std::move(path)), lru_(std::move(lru)), kind_(kind), file_(std::move(file)) {}

FileSlot::~FileSlot() {
  if (lru_) lru_->forget(id_);
}

bool FileSlot::is_open() {
  auto guard = state_lock_.try_lock();
  return guard && file_.valid();
}

void FileSlot::close_if_idle() noexcept {
  if (auto guard = state_lock_.try_lock()) file_.reset();
}

boost::asio::awaitable<UniResult<void>> FileSlot::ensure_open(boost::asio::any_io_executor blocking) {
  if (file_.valid()) co_return UniResult<void>{};
  // Named, not a temporary: GCC 12 mishandles temporaries with destructors across a co_await.
  auto open = [path = path_, kind = kind_] { return open_local_file(path, kind); };
  auto opened = co_await base::run_blocking(blocking, std::move(open));
  if (!opened) co_return std::unexpected(client_error_from_str(opened.error().message()));
  file_ = std::move(*opened);
  co_return UniResult<void>{};
}

boost::asio::awaitable<UniResult<void>> FileSlot::read_at(boost::asio::any_io_executor blocking, std::int64_t offset,
                                                          std::span<std::byte> dest, bool* open_failed) {
  auto guard = co_await state_lock_.lock();
  auto opened = co_await ensure_open(blocking);
  if (!opened) {
    if (open_failed) *open_failed = true;
    co_return opened;
  }
  if (lru_) lru_->touch(shared_from_this());
  const int fd = file_.get();
  auto job = [fd, offset, dest] { return pread_all(fd, offset, dest, kReaderChunk); };
  auto read = co_await base::run_blocking(blocking, std::move(job));
  if (!read) co_return std::unexpected(client_error_from_str(error_text(read.error())));
  co_return UniResult<void>{};
}

boost::asio::awaitable<UniResult<void>> FileSlot::write_at(boost::asio::any_io_executor blocking, std::int64_t offset,
                                                           std::span<const std::byte> src) {
  auto guard = co_await state_lock_.lock();
  auto opened = co_await ensure_open(blocking);
  if (!opened) co_return opened;
  if (lru_) lru_->touch(shared_from_this());
  const int fd = file_.get();
  auto job = [fd, offset, src] { return pwrite_all(fd, offset, src, kWriterChunk); };
  auto written = co_await base::run_blocking(blocking, std::move(job));
  if (!written) co_return std::unexpected(client_error_from_str(written.error().message()));
  co_return UniResult<void>{};
}

// ---- LocalReaderPool

LocalReaderPool::LocalReaderPool(std::string path, std::shared_ptr<FileSlotLru> lru, std::size_t max)
    : path_(std::move(path)), lru_(std::move(lru)), max_(max) {}

std::size_t LocalReaderPool::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::size_t LocalReaderPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void LocalReaderPool::clear() {
  std::vector<std::shared_ptr<FileSlot>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(idle_);
    created_ = 0;
  }
}

boost::asio::awaitable<std::expected<void, LocalReaderPool::ReadFailure>> LocalReaderPool::read_range(
    boost::asio::any_io_executor blocking, std::int64_t start, std::int64_t end, std::span<std::byte> buffer,
    std::size_t a, std::size_t b) {
  using Step = ReadFailure::Step;
  if (start < 0 || end < start || b < a || b > buffer.size() ||
      static_cast<std::uint64_t>(b - a) != static_cast<std::uint64_t>(end - start)) {
    co_return std::unexpected(ReadFailure{Step::range, client_error_from_str(fmt::format(
        "invalid local read: source=[{}, {}), destination={}..{}, output_len={}", start, end, a, b, buffer.size()))});
  }
  std::shared_ptr<FileSlot> reader;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      reader = std::move(idle_.back());
      idle_.pop_back();
    } else if (created_ < max_) {
      ++created_;
      reader = FileSlot::create(FileSlotKind::reader, path_, lru_);
    }
  }
  const auto dest = buffer.subspan(a, b - a);
  bool open_failed = false;
  UniResult<void> outcome;
  if (reader) {
    outcome = co_await reader->read_at(blocking, start, dest, &open_failed);
    std::lock_guard lock(mutex_);
    if (outcome) {
      idle_.push_back(std::move(reader));
    } else if (created_ > 0) {
      --created_;
    }
  } else {
    // Every pooled reader is busy: a one-off handle for this read alone.
    auto one_off = FileSlot::create(FileSlotKind::reader, path_, nullptr);
    outcome = co_await one_off->read_at(blocking, start, dest, &open_failed);
  }
  if (outcome) co_return std::expected<void, ReadFailure>{};
  co_return std::unexpected(ReadFailure{open_failed ? Step::open : Step::read, std::move(outcome.error())});
}

boost::asio::awaitable<UniResult<void>> LocalReaderPool::read_local_range(
    boost::asio::any_io_executor blocking, MetricsSink& sink, std::string_view bucket, std::string_view key,
    std::int64_t start, std::int64_t end, std::span<std::byte> buffer, std::size_t a, std::size_t b) {
  auto read = co_await read_range(std::move(blocking), start, end, buffer, a, b);
  if (read) co_return UniResult<void>{};
  auto& failure = read.error();
  const std::string error = failure.error.message();
  if (failure.step == ReadFailure::Step::open) {
    co_await count_local_file_failure(sink, "qozclient.open.file.failed", bucket);
    QLOG(error, kCommonTarget,
         fmt::format("[local_file] open for read failed, path={}, bucket={}, key={}, err={}", path_, bucket, key, error),
         base::log::kv("module", kFileSlotModule));
  } else if (failure.step == ReadFailure::Step::read) {
    co_await count_local_file_failure(sink, "qozclient.read.file.failed", bucket);
    QLOG(error, kCommonTarget,
         fmt::format("[local_file] read failed, path={}, bucket={}, key={}, range=[{}, {}), err={}", path_, bucket, key,
                     start, end, error),
         base::log::kv("module", kFileSlotModule));
  }
  co_return std::unexpected(std::move(failure.error));
}

}  // namespace qoz::nc
