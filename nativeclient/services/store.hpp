// Store: the staging store between a sequential write stream and its background uploader.
//
// The stream fills parts (WritePart) with pool buffers; its dispatch task hands each complete part
// to push_part(), which gives the part its place in the object (offset, sequence number), stages
// its bytes in memory (no staging folder: the buffers travel as they are) or in a temp file under
// the store's "{temp}/write_stream" folder (the object's staging directory, named by digest,
// "{seq}_{offset}_{uuid-v7}.temp"), and sends the StagedPart on the bounded part channel
// (memory: ceil(100 MiB / part size) parts, disk: 10000) from which the uploader receives. A store
// with a staging folder may keep a few parts in memory all the same (StoreOptions::memory_parts):
// files are then where parts go once the uploads fall behind the writer, and a writer the uploads
// keep up with never waits for the disk.
//
// Resources and their owners: a pool buffer holds block_size of the buffer quota while it is out of
// the pool; bytes handed over by a caller (HandedBytes) hold their length of it and keep the
// caller's buffer alive until they are dropped; a temp file holds its size of the store's write quota from the reservation until the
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

// Bytes a part holds without having copied them: `owner` keeps them alive, and their length is
// charged to a quota (the buffer pool's) from the hand-over until this is dropped. The bytes must
// not change while they are held: they are uploaded as they are.
class HandedBytes {
 public:
  HandedBytes() = default;
  // `quota` already holds bytes.size() for this (it is given back on drop); null: nothing charged.
  HandedBytes(std::shared_ptr<const void> owner, std::span<const std::byte> bytes,
              std::shared_ptr<QuotaLimiter> quota) noexcept
      : owner_(std::move(owner)), bytes_(bytes), quota_(std::move(quota)) {}
  HandedBytes(HandedBytes&& other) noexcept;
  HandedBytes& operator=(HandedBytes&& other) noexcept;
  ~HandedBytes() { reset(); }

  std::span<const std::byte> bytes() const noexcept { return bytes_; }
  // Gives the charge back and lets go of the owner.
  void reset() noexcept;

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::byte> bytes_;
  std::shared_ptr<QuotaLimiter> quota_;
};

// One piece of a part's bytes, in order: a pool buffer they were copied into, or bytes handed over.
class PartPiece {
 public:
  explicit PartPiece(PoolBuffer buffer) noexcept : value_(std::move(buffer)) {}
  explicit PartPiece(HandedBytes handed) noexcept : value_(std::move(handed)) {}

  const std::byte* data() const noexcept;
  std::size_t size() const noexcept;
  // The pool buffer, or null for handed bytes.
  PoolBuffer* pool_buffer() noexcept { return std::get_if<PoolBuffer>(&value_); }

 private:
  std::variant<PoolBuffer, HandedBytes> value_;
};

// A part's pieces in order. A pool buffer gives its quota back to the pool when dropped (not kept
// for reuse); handed bytes give their charge back.
class BufferChain {
 public:
  BufferChain() = default;
  explicit BufferChain(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}
  BufferChain(BufferChain&&) noexcept = default;
  BufferChain& operator=(BufferChain&& other) noexcept;
  ~BufferChain() { discard_all(); }

  const std::shared_ptr<BufferPool>& pool() const noexcept { return pool_; }
  std::deque<PartPiece>& buffers() noexcept { return buffers_; }
  const std::deque<PartPiece>& buffers() const noexcept { return buffers_; }
  // Gives every pool buffer back to the pool for reuse and every handed piece its charge, first to
  // last.
  void release_all() noexcept;

 private:
  void discard_all() noexcept;
  std::shared_ptr<BufferPool> pool_;
  std::deque<PartPiece> buffers_;
};

// A part's bytes on their way to the upload. A part is filled one of two ways, fixed by its first
// bytes, so that what it holds of the buffer quota never exceeds what the quota's deadlock guard
// allows one writer (one part's pool buffers):
// - copied: its bytes are copied into pool buffers (`fill`);
// - handed over: it takes the caller's bytes as they are (`hand_over`), each piece charged its
//   exact length; bytes that must be copied into such a part (`fill`) go into a private buffer of
//   their exact length, charged the same way. Its CRC-64 is computed when the part is staged
//   (Store::push_part calls settle_crc64), by the stream's dispatch task: off the writer's path,
//   which then makes no pass over the bytes at all, and ahead of the part's upload.
struct UploadPartContext {
  BufferChain chain;
  std::uint64_t written = 0;
  std::uint64_t capacity = 0;  // the part size
  std::optional<base::Crc64> crc64;  // running for a copied part; see settle_crc64 for a handed one
  bool handed = false;               // the part takes handed-over bytes (see above)

  // Appends up to capacity − written bytes by copying them, taking buffers from the pool as needed
  // (waiting for buffer quota, cancellable); answers how many were taken, or "allocate buffer is
  // aborted".
  boost::asio::awaitable<UniResult<std::size_t>> fill(std::span<const std::byte> data, const Cancellation* cancel);
  // Appends up to capacity − written bytes without copying them: the part keeps `owner` and the
  // bytes (which must not change from now on) until it is uploaded or dropped, and waits for buffer
  // quota for their length like `fill` (at most one pool block per piece). An empty part becomes a
  // handed-over one; a part that began with copied bytes copies these too (`fill`).
  boost::asio::awaitable<UniResult<std::size_t>> hand_over(const std::shared_ptr<const void>& owner,
                                                           std::span<const std::byte> data, const Cancellation* cancel);
  // A handed-over part with a CRC-64: computes it over the whole part now. Nothing otherwise.
  void settle_crc64() noexcept;

 private:
  // Charges `n` bytes to the pool's quota (waiting, cancellable); false when cancelled.
  boost::asio::awaitable<bool> charge(std::uint64_t n, const Cancellation* cancel);
  // Appends up to capacity − written bytes in pieces of at most one pool block, each charged its
  // length: the caller's bytes kept alive by `owner`, or private copies of them when `owner` is
  // empty.
  boost::asio::awaitable<UniResult<std::size_t>> append_pieces(const std::shared_ptr<const void>& owner,
                                                               std::span<const std::byte> data, const Cancellation* cancel);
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

// Counts a part that a store with a staging folder kept in memory, until the part is dropped.
class MemoryHold {
 public:
  MemoryHold() = default;
  explicit MemoryHold(std::shared_ptr<std::atomic<std::size_t>> count) noexcept : count_(std::move(count)) {}
  MemoryHold(MemoryHold&& other) noexcept : count_(std::move(other.count_)) {}
  MemoryHold& operator=(MemoryHold&& other) noexcept {
    if (this != &other) {
      reset();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~MemoryHold() { reset(); }
  void reset() noexcept {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

struct StagedMemory {
  UploadPartContext context;
  MemoryHold hold;  // set for a memory part of a store with a staging folder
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
  // With a temp folder: how many parts may stay in memory at once (their buffers uploaded as they
  // are, as without a temp folder) before parts go to files. A part stays in memory only while the
  // buffer quota it was filled under is at most half used, so that a writer waiting for buffers is
  // never held up by staged parts. 0: every data part goes to a file.
  std::size_t memory_parts = 0;
};

class Store {
 public:
  using PartChannel = base::Channel<StagedPart>;
  static constexpr std::uint64_t kMemoryWindow = 100 * 1024 * 1024;
  static constexpr std::size_t kDiskCapacity = 10000;

  // Creates "{temp}/write_stream" in disk mode; a client error with the system's text on failure.
  static boost::asio::awaitable<UniResult<std::shared_ptr<Store>>> create(StoreOptions options);
  explicit Store(StoreOptions options, std::optional<std::string> staging_folder);

  // Stages one part and sends it; false on any failure (logged here). `recorded_error` answers
  // whether the write stream has recorded an error (then no quota wait starts).
  boost::asio::awaitable<bool> push_part(WritePart part, const Cancellation* cancel, std::string_view bucket,
                                         std::string_view key);
  // Closes the part channel once: sends fail, receivers drain what is queued, then see the end.
  void close_channel();
  PartChannel& channel() noexcept { return *channel_; }

  bool closed() const noexcept { return closed_.load(); }
  const std::optional<std::string>& staging_folder() const noexcept { return staging_folder_; }
  std::uint64_t part_count() const noexcept { return part_count_.load(); }
  std::uint64_t byte_count() const noexcept { return byte_count_.load(); }
  // Parts of a store with a staging folder held in memory now (see StoreOptions::memory_parts).
  std::size_t memory_parts_held() const noexcept { return memory_held_->load(); }

 private:
  // With a staging folder: a hold for one more memory part when `context` may stay in memory.
  std::optional<MemoryHold> try_hold_in_memory(const UploadPartContext& context);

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
  const std::shared_ptr<std::atomic<std::size_t>> memory_held_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Gives every buffer of a data part back to its pool; nothing for a copy range.
void release_staged_parts(WritePart& part) noexcept;
// Disposes of a staged part once: memory buffers back to the pool, a temp file's reservation
// returned and the file deleted on the blocking pool (a failure is logged), a copy range dropped.
boost::asio::awaitable<void> remove_temp_file(StagedPart& part, boost::asio::any_io_executor blocking);

}  // namespace qoz::nc
