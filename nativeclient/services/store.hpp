// Store: the staging store between a sequential write stream and its background uploader.
//
// The stream fills parts (WritePart) with pool buffers; its dispatch task hands each complete part
// to push_part(), which gives the part its place in the object (offset, sequence number), stages
// its bytes in memory (no staging folder: the buffers travel as they are) or in a temp file under
// the store's "{temp}/write_stream" folder (the object's staging directory, named by digest,
// "{seq}_{offset}_{uuid-v7}.temp"), and sends the StagedPart on the bounded part channel
// (memory: ceil(100 MiB / part size) parts, disk: 10000) from which the uploader receives. With a
// staging folder every data part goes to its own file, whose write gives the part's buffers back
// to the pool before the part waits for its upload; parts stay in memory only in a store without
// one.
//
// Resources and their owners: a pool buffer holds block_size of the buffer quota while it is out of
// the pool; a temp file holds its size of the store's write quota from the reservation until the
// file is removed. Every holder gives back what it holds when dropped (BufferChain, TempFile), so a
// failed or abandoned push, an unconsumed StagedPart and a dropped store leak neither quota nor
// files. remove_temp_file() disposes of a StagedPart once; a second call does nothing.
// Back-pressure: the quota wait (cancelled by the stream's abort notification or a recorded stream
// error, checked before each wait) and the full channel. File work runs on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/crc.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/cancellation.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

// Pool buffers in order; each gives its quota back to the pool when dropped (not kept for reuse).
class BufferChain {
 public:
  BufferChain() = default;
  explicit BufferChain(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}
  BufferChain(BufferChain&&) noexcept = default;
  BufferChain& operator=(BufferChain&& other) noexcept;
  ~BufferChain() { discard_all(); }

  const std::shared_ptr<BufferPool>& pool() const noexcept { return pool_; }
  std::deque<PoolBuffer>& buffers() noexcept { return buffers_; }
  const std::deque<PoolBuffer>& buffers() const noexcept { return buffers_; }
  // Gives every buffer back to the pool for reuse, first to last.
  void release_all() noexcept;

 private:
  void discard_all() noexcept;
  std::shared_ptr<BufferPool> pool_;
  std::deque<PoolBuffer> buffers_;
};

// A part's bytes on their way to the upload: copied once into pool buffers, with the running
// CRC-64 updated over the same bytes during the copy.
struct UploadPartContext {
  BufferChain chain;
  std::uint64_t written = 0;
  std::uint64_t capacity = 0;  // the part size
  std::optional<base::Crc64> crc64;

  // Appends up to capacity − written bytes, taking buffers from the pool as needed (waiting for
  // buffer quota, cancellable); answers how many were taken, or "allocate buffer is aborted".
  boost::asio::awaitable<UniResult<std::size_t>> fill(std::span<const std::byte> data, const Cancellation* cancel);
};

struct CopyRange {
  std::string source;  // what the uploader copies from
  std::int64_t start = 0;
  std::int64_t end = 0;  // inclusive
};

struct WritePart {
  std::optional<CopyRange> copy_range;
  std::optional<UploadPartContext> context;

  // end − start + 1 for a copy range, the bytes written for a data part; an error without either.
  UniResult<std::uint64_t> size() const;
  // A copy range is always full (it takes no data); a data part once it holds its capacity; an
  // error without either.
  UniResult<bool> is_full() const;
};

// A temp file with its reservation on the write quota; removing or dropping it returns the
// reservation and deletes the file. A file is "staging" while its part is being written to it, and
// "staged" once the part is complete in it (mark_staged); a failed deletion on drop names which.
class TempFile {
 public:
  TempFile() = default;
  TempFile(std::string path, std::shared_ptr<QuotaLimiter> quota, std::uint64_t reserved)
      : path_(std::move(path)), quota_(std::move(quota)), reserved_(reserved) {}
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  const std::string& path() const noexcept { return path_; }
  std::uint64_t reserved() const noexcept { return reserved_; }
  // Returns the reservation and hands the path over for deletion; the object is empty afterwards.
  std::string release() noexcept;
  void mark_staged() noexcept { staged_ = true; }

 private:
  std::string path_;
  std::shared_ptr<QuotaLimiter> quota_;
  std::uint64_t reserved_ = 0;
  bool staged_ = false;
};

struct StagedMemory {
  UploadPartContext context;
};
using StagedData = std::variant<std::monostate, StagedMemory, TempFile, CopyRange>;

struct StagedPart {
  StagedData data;
  std::int64_t offset = 0;
  std::int64_t end = 0;  // exclusive
  std::uint64_t sequence = 0;
  bool crc64_present = false;
  std::uint64_t crc64 = 0;
};

struct StoreOptions {
  std::optional<std::string> temp_folder;  // absent: memory staging
  std::uint64_t part_size = 8 * 1024 * 1024;
  std::shared_ptr<QuotaLimiter> write_quota;  // bounds the bytes of temp files
  std::shared_ptr<MetricsSink> metrics;
  boost::asio::any_io_executor blocking;
  std::uint64_t part_count = 0;  // counters start here (a store that continues an object)
  std::uint64_t byte_count = 0;
};

class Store {
 public:
  using PartChannel = base::Channel<StagedPart>;
  static constexpr std::uint64_t kMemoryWindow = 100 * 1024 * 1024;
  static constexpr std::size_t kDiskCapacity = 10000;

  // Creates "{temp}/write_stream" in disk mode; a client error with the system's text on failure.
  static boost::asio::awaitable<UniResult<std::shared_ptr<Store>>> create(StoreOptions options);
  explicit Store(StoreOptions options, std::optional<std::string> staging_folder);

  // Stages one part and sends it; false on any failure (logged here). `cancel` ends a quota wait
  // (the stream's abort, or an error the stream recorded before the wait).
  boost::asio::awaitable<bool> push_part(WritePart part, const Cancellation* cancel, std::string_view bucket,
                                         std::string_view key);
  // Closes the part channel once: sends fail, receivers drain what is queued, then see the end.
  void close_channel();
  PartChannel& channel() noexcept { return *channel_; }

  bool closed() const noexcept { return closed_.load(); }
  const std::optional<std::string>& staging_folder() const noexcept { return staging_folder_; }
  std::uint64_t part_count() const noexcept { return part_count_.load(); }
  std::uint64_t byte_count() const noexcept { return byte_count_.load(); }

 private:
  boost::asio::awaitable<UniResult<TempFile>> stage_in_file(UploadPartContext& context, std::uint64_t size,
                                                            std::uint64_t sequence, std::int64_t offset,
                                                            const Cancellation* cancel, std::string_view bucket,
                                                            std::string_view key);

  const StoreOptions options_;
  const std::optional<std::string> staging_folder_;
  std::shared_ptr<PartChannel> channel_;
  std::atomic<std::uint64_t> part_count_;
  std::atomic<std::uint64_t> byte_count_;
  std::atomic<bool> closed_{false};
};

// Gives every buffer of a data part back to its pool; nothing for a copy range.
void release_staged_parts(WritePart& part) noexcept;
// Disposes of a staged part once: memory buffers back to the pool, a temp file's reservation
// returned and the file deleted on the blocking pool (a failure is logged), a copy range dropped.
boost::asio::awaitable<void> remove_temp_file(StagedPart& part, boost::asio::any_io_executor blocking);

}  // namespace qoz::nc
