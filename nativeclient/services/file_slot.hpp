// File slots: a bounded number of open local files for the staging files of random read-write
// streams.
//
// Every open handle lives in a FileSlot; every slot registers in its context's FileSlotLru (a
// least-recently-used list of weak references, capacity `max_open_disk_files`, <= 0 unbounded).
// A use that pushes the list over its capacity takes the least recently used *other* slot off the
// list and closes its file, but only if nobody is using it (eviction only tries the slot's lock and
// never waits; a busy slot keeps its file). A closed slot reopens its file on its next use.
//
// Each staging file has one writer slot and a LocalReaderPool of at most `max` reader slots, reused
// last in, first out; when all are busy a read opens a one-off handle. Reads and writes use
// positioned I/O (pread/pwrite), so slots keep no cursor and never seek. All file calls run on the
// blocking pool, in pieces of at most 256 KiB (writers) or 2 MiB (readers).
//
// Locks: the LRU's and the pool's mutexes are plain and held only for in-memory updates; a slot's
// state lock is asynchronous and held across one whole open-and-transfer. Slot ids come from one
// process-wide counter starting at 1 and never repeat.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"
#include "base/unique_fd.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

// The module of "[local_file]" log records, wherever a staging file operation logs them.
inline constexpr std::string_view kFileSlotModule = "qoznativeclient_core::file_slot";

class FileSlot;

class FileSlotLru {
 public:
  static std::shared_ptr<FileSlotLru> create(std::int64_t capacity) { return std::make_shared<FileSlotLru>(capacity); }
  explicit FileSlotLru(std::int64_t capacity);

  // Makes `slot` the most recently used; closes idle files beyond the capacity.
  void touch(const std::shared_ptr<FileSlot>& slot);
  void forget(std::uint64_t id) noexcept;
  // Test seam: the number of slots tracked.
  std::size_t size() const;

 private:
  const std::size_t capacity_;  // 0: unbounded
  mutable std::mutex mutex_;
  std::list<std::pair<std::uint64_t, std::weak_ptr<FileSlot>>> order_;  // front: most recently used
  std::unordered_map<std::uint64_t, decltype(order_)::iterator> index_;
};

// Writes all of `src` at `offset` of `fd` in pieces of at most `chunk` bytes (retrying EINTR).
// Blocking: for jobs of the blocking pool.
std::expected<void, std::error_code> pwrite_all(int fd, std::int64_t offset, std::span<const std::byte> src,
                                                std::size_t chunk);

enum class FileSlotKind : std::uint8_t { writer, reader };

class FileSlot : public std::enable_shared_from_this<FileSlot> {
 public:
  static constexpr std::size_t kWriterChunk = 256 * 1024;
  static constexpr std::size_t kReaderChunk = 2 * 1024 * 1024;

  // `file` may be an already open handle (a writer made with its file), or empty.
  static std::shared_ptr<FileSlot> create(FileSlotKind kind, std::string path, std::shared_ptr<FileSlotLru> lru,
                                          base::UniqueFd file = base::UniqueFd());
  FileSlot(FileSlotKind kind, std::string path, std::shared_ptr<FileSlotLru> lru, base::UniqueFd file);
  ~FileSlot();
  FileSlot(const FileSlot&) = delete;
  FileSlot& operator=(const FileSlot&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  const std::string& path() const noexcept { return path_; }
  FileSlotKind kind() const noexcept { return kind_; }
  // Test seam: whether the slot holds an open file right now (false while it is in use).
  bool is_open();

  // Reads exactly dest.size() bytes at `offset` (a short file is an error); opens the file first
  // when closed. `open_failed` tells an open failure from a read failure.
  boost::asio::awaitable<UniResult<void>> read_at(boost::asio::any_io_executor blocking, std::int64_t offset,
                                                  std::span<std::byte> dest, bool* open_failed = nullptr);
  boost::asio::awaitable<UniResult<void>> write_at(boost::asio::any_io_executor blocking, std::int64_t offset,
                                                   std::span<const std::byte> src);

 private:
  friend class FileSlotLru;
  // Eviction: closes the file unless the slot is in use.
  void close_if_idle() noexcept;
  boost::asio::awaitable<UniResult<void>> ensure_open(boost::asio::any_io_executor blocking);

  const std::uint64_t id_;
  const std::string path_;
  const std::shared_ptr<FileSlotLru> lru_;
  const FileSlotKind kind_;
  base::Mutex state_lock_;
  base::UniqueFd file_;  // guarded by state_lock_
};

// The error text of a local read that meets the file's end before its range is read whole.
inline constexpr std::string_view kShortReadText = "failed to fill whole buffer: unexpected end of file";

class LocalReaderPool {
 public:
  static std::shared_ptr<LocalReaderPool> create(std::string path, std::shared_ptr<FileSlotLru> lru,
                                                 std::size_t max = 2) {
    return std::make_shared<LocalReaderPool>(std::move(path), std::move(lru), max);
  }
  LocalReaderPool(std::string path, std::shared_ptr<FileSlotLru> lru, std::size_t max);

  // Reads source [start, end) of the staging file into buffer[a, b). Failures count
  // "qozclient.open.file.failed" or "qozclient.read.file.failed" on `sink`, log an ERROR line and
  // discard the reader; bad ranges fail with "invalid local read: ..." and touch nothing.
  boost::asio::awaitable<UniResult<void>> read_local_range(boost::asio::any_io_executor blocking, MetricsSink& sink,
                                                           std::string_view bucket, std::string_view key,
                                                           std::int64_t start, std::int64_t end,
                                                           std::span<std::byte> buffer, std::size_t a, std::size_t b);

  // The same read for a caller that reports failures itself: nothing is counted or logged; the
  // failure says which step failed (a failed reader is discarded as above).
  struct ReadFailure {
    // `read` with kShortReadText: the file ended before the range did.
    enum class Step : std::uint8_t { range, open, read };
    Step step = Step::read;
    UniError error;
  };
  boost::asio::awaitable<std::expected<void, ReadFailure>> read_range(boost::asio::any_io_executor blocking,
                                                                      std::int64_t start, std::int64_t end,
                                                                      std::span<std::byte> buffer, std::size_t a,
                                                                      std::size_t b);
  // Closes every idle reader and resets the count of readers made.
  void clear();
  // Test seams: readers made since the last clear, and readers waiting for reuse.
  std::size_t created() const;
  std::size_t idle() const;
  const std::string& path() const noexcept { return path_; }

 private:
  const std::string path_;
  const std::shared_ptr<FileSlotLru> lru_;
  const std::size_t max_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FileSlot>> idle_;
  std::size_t created_ = 0;
};

// Opens `path` for the slot's use on the blocking pool: reading, or writing without create/truncate.
std::expected<base::UniqueFd, std::error_code> open_local_file(const std::string& path, FileSlotKind kind);

}  // namespace qoz::nc
