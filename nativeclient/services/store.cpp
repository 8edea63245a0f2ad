#include "nativeclient/services/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "nativeclient/services/blocking.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/staging.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kStoreModule = "qoznativeclient_core::store";

std::error_code delete_file(const std::string& path) {
  if (path.empty()) return {};
  if (::unlink(path.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

struct WriteFailure {
  std::error_code error;
  bool created = false;  // the file was made, and writing or closing it failed
};

// Writes the chain to a new private file, front to back. The file is created (or truncated) here.
std::expected<void, WriteFailure> write_chain(const std::string& path, const std::deque<PoolBuffer>& buffers) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(WriteFailure{std::error_code(errno, std::generic_category()), false});
  std::error_code failed;
  for (const auto& buffer : buffers) {
    std::size_t done = 0;
    while (!failed && done < buffer.size()) {
      const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = std::error_code(errno, std::generic_category());
      } else if (n == 0) {
        failed = std::make_error_code(std::errc::io_error);
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    if (failed) break;
  }
  if (::close(fd) != 0 && !failed) failed = std::error_code(errno, std::generic_category());
  if (failed) return std::unexpected(WriteFailure{failed, true});
  return {};
}

void log_push_failure(std::string_view bucket, std::string_view key, std::string_view error) {
  QLOG(error, kCommonTarget, fmt::format("[write_stream] push part to store failed, bucket {}, key {}, {}", bucket, key, error),
       base::log::kv("module", kStoreModule));
}

}  // namespace

// ---- BufferChain

BufferChain& BufferChain::operator=(BufferChain&& other) noexcept {
  if (this != &other) {
    discard_all();
    pool_ = std::move(other.pool_);
    buffers_ = std::move(other.buffers_);
  }
  return *this;
}

void BufferChain::release_all() noexcept {
  while (!buffers_.empty()) {
    PoolBuffer buffer = std::move(buffers_.front());
    buffers_.pop_front();
    if (pool_) pool_->release(std::move(buffer));
  }
}

void BufferChain::discard_all() noexcept {
  while (!buffers_.empty()) {
    PoolBuffer buffer = std::move(buffers_.front());
    buffers_.pop_front();
    if (pool_) pool_->discard(std::move(buffer));
  }
}

// ---- parts

boost::asio::awaitable<UniResult<std::size_t>> UploadPartContext::fill(std::span<const std::byte> data,
                                                                       const Cancellation* cancel) {
  std::size_t taken = 0;
  while (taken < data.size() && written < capacity) {
    auto& buffers = chain.buffers();
    if (buffers.empty() || buffers.back().room() == 0) {
      auto buffer = co_await chain.pool()->acquire(cancel);
      if (!buffer) co_return std::unexpected(client_error_from_str("allocate buffer is aborted"));
      buffers.push_back(std::move(*buffer));
    }
    PoolBuffer& back = buffers.back();
    const std::size_t room_in_part = static_cast<std::size_t>(capacity - written);
    const std::size_t k = std::min({back.room(), room_in_part, data.size() - taken});
    // One pass over the caller's bytes: with a CRC-64 the copy and the checksum are one.
    if (crc64) {
      crc64->copy(back.data() + back.size(), data.subspan(taken, k));
      back.set_size(back.size() + k);
    } else {
      back.append(data.data() + taken, k);
    }
    written += k;
    taken += k;
  }
  co_return taken;
}

UniResult<std::uint64_t> WritePart::size() const {
  if (copy_range) return static_cast<std::uint64_t>(copy_range->end - copy_range->start + 1);
  if (context) return context->written;
  return std::unexpected(client_error_from_str("size is not supported since upload_part_context is empty"));
}

UniResult<bool> WritePart::is_full() const {
  if (copy_range) return true;
  if (context) return context->written >= context->capacity;
  return std::unexpected(client_error_from_str("is_full is not supported since upload_part_context is empty"));
}

void release_staged_parts(WritePart& part) noexcept {
  if (part.context) part.context->chain.release_all();
}

// ---- TempFile

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), quota_(std::move(other.quota_)), reserved_(std::exchange(other.reserved_, 0)),
      staged_(other.staged_) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (const std::string path = release(); !path.empty()) (void)delete_file(path);
    path_ = std::move(other.path_);
    other.path_.clear();
    quota_ = std::move(other.quota_);
    reserved_ = std::exchange(other.reserved_, 0);
    staged_ = other.staged_;
  }
  return *this;
}

std::string TempFile::release() noexcept {
  if (quota_) quota_->release(reserved_);
  quota_.reset();
  reserved_ = 0;
  return std::exchange(path_, std::string());
}

TempFile::~TempFile() {
  const std::string path = release();
  if (path.empty()) return;
  if (auto ec = delete_file(path); ec && ec != std::errc::no_such_file_or_directory) {
    const std::string_view what = staged_ ? "unconsumed staged file" : "staged file";
    QLOG(error, kCommonTarget, fmt::format("[store] failed to remove {} {}: {}", what, path, ec.message()),
         base::log::kv("module", kStoreModule));
  }
}

// ---- Store

boost::asio::awaitable<UniResult<std::shared_ptr<Store>>> Store::create(StoreOptions options) {
  std::optional<std::string> folder;
  if (options.temp_folder) {
    folder = fmt::format("{}/write_stream", *options.temp_folder);
    auto make = [path = *folder] {
      std::error_code ec;
      std::filesystem::create_directories(path, ec);
      return ec;
    };
    auto made = co_await base::run_blocking(options.blocking, std::move(make));
    if (made) co_return std::unexpected(client_error_from_str(made.message()));
  }
  co_return std::make_shared<Store>(std::move(options), std::move(folder));
}

Store::Store(StoreOptions options, std::optional<std::string> staging_folder)
    : options_(std::move(options)), staging_folder_(std::move(staging_folder)),
      part_count_(options_.part_count), byte_count_(options_.byte_count) {
  std::size_t capacity = kDiskCapacity;
  if (!staging_folder_) {
    const std::uint64_t part = options_.part_size == 0 ? 1 : options_.part_size;
    capacity = static_cast<std::size_t>((kMemoryWindow + part - 1) / part);
  }
  channel_ = std::make_shared<PartChannel>(capacity);
}

void Store::close_channel() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) channel_->close();
}

boost::asio::awaitable<UniResult<TempFile>> Store::stage_in_file(UploadPartContext& context, std::uint64_t size,
                                                                 std::uint64_t sequence, std::int64_t offset,
                                                                 const Cancellation* cancel, std::string_view bucket,
                                                                 std::string_view key) {
  // The buffers leave the part now; dropped on any failure below, they return their quota.
  BufferChain chain = std::move(context.chain);
  std::string root = *staging_folder_;
  std::string bucket_text(bucket);
  std::string key_text(key);
  auto dir = co_await create_staging_dir(options_.blocking, std::move(root), std::move(bucket_text), std::move(key_text));
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  std::string path = staging_file_path(*dir, static_cast<std::int64_t>(sequence), offset);

  QuotaWaitPolicy policy = QuotaWaitPolicy::wait();
  const auto charged = co_await options_.write_quota->acquire(size, std::move(policy), {}, cancel);
  if (charged != QuotaAcquireOutcome::acquired) {
    co_return std::unexpected(client_error_from_str("allocate write quota is aborted"));
  }
  const bool limited = options_.write_quota->limit() != 0;
  TempFile file(path, limited ? options_.write_quota : nullptr, limited ? size : 0);

  // On the blocking pool: write the chain, then give its buffers back at once.
  auto job = [path, chain = std::move(chain)]() mutable -> std::expected<void, WriteFailure> {
    auto written = write_chain(path, chain.buffers());
    if (written) chain.release_all();
    return written;
  };
  auto task = spawn_blocking(options_.blocking, std::move(job));
  auto outcome = co_await task.join();
  std::string failure;
  std::string_view counter;
  if (!outcome) {
    failure = std::string(base::to_string(outcome.error()));
    counter = "qozclient.write.file.failed";
  } else if (!*outcome) {
    failure = outcome->error().error.message();
    counter = outcome->error().created ? "qozclient.write.file.failed" : "qozclient.create.file.failed";
  } else {
    file.mark_staged();
    co_return file;
  }
  // The reservation goes back and the file is deleted first; the failure is counted after.
  const std::string doomed = file.release();
  const auto deleted = delete_file(doomed);
  co_await count_local_file_failure(*options_.metrics, counter, bucket);
  if (auto ec = deleted; ec && ec != std::errc::no_such_file_or_directory) {
    co_await count_local_file_failure(*options_.metrics, "qozclient.delete.file.failed", bucket);
    QLOG(error, kCommonTarget,
         fmt::format("[store] remove staged file failed, bucket {}, key {}, error {}", bucket, key, ec.message()),
         base::log::kv("module", kStoreModule));
  }
  co_return std::unexpected(client_error_from_str(failure));
}

boost::asio::awaitable<bool> Store::push_part(WritePart part, const Cancellation* cancel, std::string_view bucket,
                                              std::string_view key) {
  if (closed()) {
    release_staged_parts(part);
    co_return false;
  }
  auto size = part.size();
  if (!size) {
    log_push_failure(bucket, key, size.error().to_string());
    release_staged_parts(part);
    co_return false;
  }
  StagedPart staged;
  staged.offset = static_cast<std::int64_t>(byte_count_.load());
  staged.end = staged.offset + static_cast<std::int64_t>(*size);
  staged.sequence = part_count_.load();
  if (part.copy_range) {
    staged.data = std::move(*part.copy_range);
  } else {
    UploadPartContext& context = *part.context;
    if (context.crc64) {
      staged.crc64_present = true;
      staged.crc64 = context.crc64->value();
    }
    if (!staging_folder_) {
      staged.data = StagedMemory{std::move(context)};
    } else {
      auto file = co_await stage_in_file(context, *size, staged.sequence, staged.offset, cancel, bucket, key);
      if (!file) {
        log_push_failure(bucket, key, file.error().to_string());
        release_staged_parts(part);
        co_return false;
      }
      staged.data = std::move(*file);
    }
  }
  auto sent = co_await channel_->send(std::move(staged));
  if (!sent) {
    log_push_failure(bucket, key, "sending into a closed channel");
    co_await remove_temp_file(sent.error().item, options_.blocking);
    co_return false;
  }
  byte_count_.fetch_add(*size);
  part_count_.fetch_add(1);
  co_return true;
}

boost::asio::awaitable<void> remove_temp_file(StagedPart& part, boost::asio::any_io_executor blocking) {
  StagedData data = std::exchange(part.data, std::monostate{});
  if (auto* memory = std::get_if<StagedMemory>(&data)) {
    memory->context.chain.release_all();
    co_return;
  }
  auto* file = std::get_if<TempFile>(&data);
  if (!file) co_return;
  std::string path = file->release();
  if (path.empty()) co_return;
  auto remove = [path] { return delete_file(path); };
  const std::error_code ec = co_await base::run_blocking(blocking, std::move(remove));
  if (ec) {
    QLOG(error, kCommonTarget, fmt::format("[store] try to remove temp file {} failed, {}", path, ec.message()),
         base::log::kv("module", kStoreModule));
  }
}

}  // namespace qoz::nc
