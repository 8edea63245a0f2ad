// Local staging of part data: per-object staging directories and the local storage of one part of
// a random read-write stream.
//
// Names never contain key text: an object's directory is "{root}/{h[0..2]}/{h[2..64]}" with h the
// lower-case hex SHA-256 of the bucket's bytes followed by the key's bytes; its files are
// "{dir}/{number}_{offset}_{uuid-v7}.temp". Files are created private to the user (0600). Folder
// and file creation run on the blocking pool, never on a runtime worker.
//
// create_part_file prefers memory: a part no larger than one pool block gets a pool buffer when the
// buffer quota has room under half its limit (never waiting); otherwise a new staging file. A part
// file comes with its writer slot (entered in the file-slot LRU) and a reader pool of at most 2
// readers. Making one never deletes anything; the part's removal does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/file_slot.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

std::string staging_dir_path(std::string_view root, std::string_view bucket, std::string_view key);
// "{dir}/{number}_{offset}_{uuid-v7}.temp"
std::string staging_file_path(std::string_view dir, std::int64_t number, std::int64_t offset);

// Creates the object's staging directory (and its parents); answers its path or a client error
// with the system's text.
boost::asio::awaitable<UniResult<std::string>> create_staging_dir(boost::asio::any_io_executor blocking,
                                                                  std::string root, std::string bucket,
                                                                  std::string key);

// A pool block holding block_size of the pool's quota; both go back to the pool when it is dropped.
class MemoryStorage {
 public:
  MemoryStorage(PoolBuffer buffer, std::shared_ptr<BufferPool> pool) noexcept
      : buffer(std::move(buffer)), pool(std::move(pool)) {}
  MemoryStorage(MemoryStorage&& other) noexcept : buffer(std::move(other.buffer)), pool(std::move(other.pool)) {}
  MemoryStorage& operator=(MemoryStorage&& other) noexcept {
    if (this != &other) {
      give_back();
      buffer = std::move(other.buffer);
      pool = std::move(other.pool);
    }
    return *this;
  }
  ~MemoryStorage() { give_back(); }

  PoolBuffer buffer;  // capacity block_size, handed out with length 0
  std::shared_ptr<BufferPool> pool;

 private:
  void give_back() noexcept {
    if (pool) std::exchange(pool, nullptr)->release(std::move(buffer));
  }
};
struct FileStorage {
  std::string path;
  std::shared_ptr<FileSlot> writer;
  std::shared_ptr<LocalReaderPool> readers;
};

using LocalInnerStorage = std::variant<MemoryStorage, FileStorage>;

// What create_part_file and create_part_file_in read of their random read-write stream
// (create_part_file_in only bucket, key, lru, metrics and blocking).
struct PartFileContext {
  std::string bucket;
  std::string key;  // read once; a later rename does not move the file
  std::shared_ptr<FileSlotLru> lru;
  std::shared_ptr<MetricsSink> metrics;
  boost::asio::any_io_executor blocking;
  std::string staging_root{};  // the context's "{temp}/read_write_stream"
  std::int64_t part_size = 0;
  std::shared_ptr<BufferPool> pool{};
};

// The local data of one part: a pool block when the part fits one and the buffer quota has room
// under half its limit, else a new part file in the object's staging directory below
// `staging_root` (see create_part_file_in). A failed folder creation counts nothing.
boost::asio::awaitable<UniResult<LocalInnerStorage>> create_part_file(const PartFileContext& context,
                                                                      std::int64_t part_number,
                                                                      std::int64_t start_offset);

// The part file, in the object's staging directory `dir` (made when missing): created and
// truncated, its writer slot entered in the file-slot LRU at once, so that open part files stay
// within the LRU's bound from their first write. A failed file creation counts
// "qozclient.create.file.failed" {bucket}; a failed folder creation counts nothing.
boost::asio::awaitable<UniResult<FileStorage>> create_part_file_in(const PartFileContext& context, std::string dir,
                                                                   std::int64_t part_number,
                                                                   std::int64_t start_offset);

}  // namespace qoz::nc
