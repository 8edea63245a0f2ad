// BlockCache: the local read cache of one native client. Blocks of object versions are kept as
// files (format and paths in block_file.hpp) under a root folder of its own, created 0700 on the
// first store and removed whole when the client closes; no block of an earlier run is ever read.
//
// What it owns and who guards what:
// - 16 lock shards, chosen by CRC-32 of the block path. Each has a file lock (reader-writer:
//   readers of a block file hold it shared; a deletion or a rename onto a block path holds it
//   exclusive) and a pending-write map (block path → wake-up) under a short mutex. A put registers
//   its path there for the whole write, so a second put of the same block returns at once and a
//   lookup of it waits for the write instead of missing. The registration is a guard: a put that is
//   abandoned (its task cancelled) still unregisters and wakes the waiters.
// - The LRU state (short mutex): block path → data length, least recently used first, and the
//   running total. Eviction runs inside a put, before the new block is counted, until the total is
//   at most the size limit; victims are deleted one at a time under their shard's file lock. A
//   victim whose file is already gone counts as deleted.
// Memory bound: a lookup reads a block whole into one buffer. Every length taken from a block file
// (header length, data length) is checked against the block size before anything is allocated;
// a file that fails any check is a miss for the caller (it fetches from the service), and it is
// deleted. All file work runs on the blocking pool. Metrics: the local file failure counters and
// "qozclient.cache.request.count" {bucket, result: hit|miss|invalid|error}.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "base/rwlock.hpp"
#include "nativeclient/read/block_file.hpp"
#include "nativeclient/services/client_close.hpp"
#include "nativeclient/services/metrics_sink.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

struct BlockCacheOptions {
  std::string cache_folder;  // the configured folder; the root lies below it
  bool per_instance = true;  // root = folder/<uuid v7>/read_stream, else folder/read_stream
  std::int64_t block_size = 0;  // clamped to [1 MiB, 10 MiB]
  std::int64_t ttl_seconds = 0;  // below 1: blocks never expire
  std::int64_t size_limit = 0;   // below 1: unlimited
};

// A block served from the cache: its verified header, carrying copies of the bucket, key and
// etag it was looked up with, and its data (the stored bytes, shared, not copied).
struct CachedBlock {
  BlockHeader header;
  UniChunk data;
};

class BlockCache final : public CacheFolderCleanup {
 public:
  static constexpr std::int64_t kMinBlockSize = 1024 * 1024;
  static constexpr std::int64_t kMaxBlockSize = 10 * 1024 * 1024;
  static constexpr std::size_t kShardCount = 16;

  // Fails with "cache file folder:{} already exists" when the root folder exists, or with the
  // I/O error's text when it cannot be examined. Logs "init cache_file_folder: {}".
  static boost::asio::awaitable<UniResult<std::shared_ptr<BlockCache>>> create(
      BlockCacheOptions options, std::shared_ptr<MetricsSink> metrics, boost::asio::any_io_executor blocking);

  BlockCache(std::string root, std::int64_t block_size, std::int64_t ttl_seconds, std::int64_t size_limit,
             std::shared_ptr<MetricsSink> metrics, boost::asio::any_io_executor blocking);
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  const std::string& root() const noexcept { return root_; }
  std::int64_t block_size() const noexcept { return block_size_; }
  std::int64_t size_limit() const noexcept { return size_limit_; }
  // The running total of cached data bytes (the gauge's value).
  std::int64_t total_bytes() const;
  // Test seam: whether the LRU knows the path.
  bool lru_contains(const std::string& path) const;
  // Test seam: called by a lookup that found a put of its block in progress, after it armed its
  // wait and before it looks at the pending writes again; set only by tests, before the lookup.
  std::function<void()> between_pending_looks;

  // Block `index` (start must be index × block size). Errors: "invalid block start", "path not
  // found" (a miss), a verification message, or an I/O error's text; every error but a miss has
  // removed the block file.
  boost::asio::awaitable<UniResult<CachedBlock>> get_block(const CachedObjectId& id, std::int64_t index,
                                                           std::int64_t start);
  // Stores a block. Nothing stored (nullopt) when the same block is being stored right now.
  boost::asio::awaitable<UniResult<std::optional<BlockHeader>>> put_block(const CachedObjectId& id,
                                                                          std::int64_t index, std::int64_t start,
                                                                          UniChunk data);
  // Removes the root folder with everything below it (on the blocking pool); nothing for an empty
  // root text. The client's close calls it; a per-client folder above the root stays, empty.
  boost::asio::awaitable<std::expected<void, std::string>> clean_cache_folder() override;

  // Deletes the block's file, if any, and its LRU entry (a block found bad by a later check).
  boost::asio::awaitable<void> remove_block(const CachedObjectId& id, std::int64_t index);

  // Drops the path from the LRU (no file is touched).
  void remove_block_entry(const std::string& path);

 private:
  struct Shard {
    base::RwLock file_lock;
    std::mutex pending_mutex;
    std::unordered_map<std::string, std::shared_ptr<base::Notify>> pending;
  };
  struct Lru {
    mutable std::mutex mutex;
    std::list<std::pair<std::string, std::int64_t>> order;  // front = least recently used
    std::unordered_map<std::string, std::list<std::pair<std::string, std::int64_t>>::iterator> index;
    std::int64_t total = 0;
  };
  struct LockShards {
    std::array<Shard, kShardCount> shards;
    std::size_t count = kShardCount;
  };
  class PendingGuard;

  // An empty LRU map with a running total of 0.
  static Lru new_block_lru();
  // 16 shards, each with an unlocked file lock and no pending write.
  static LockShards new_lock_shards();

  Shard& shard_for_path(const std::string& path);
  std::shared_ptr<base::Notify> find_block_lock(Shard& shard, const std::string& path);
  void touch(const std::string& path);
  void lru_insert_locked(const std::string& path, std::int64_t value, bool most_recent);
  boost::asio::awaitable<UniResult<CachedBlock>> lookup(const CachedObjectId& id, std::int64_t index,
                                                        std::int64_t start);
  boost::asio::awaitable<UniResult<BlockHeader>> write_block_file(const CachedObjectId& id, std::int64_t index,
                                                                  std::int64_t start, UniChunk data, Shard& shard,
                                                                  const std::string& path);
  boost::asio::awaitable<std::optional<UniError>> make_room(const std::string& bucket);
  boost::asio::awaitable<void> count(std::string_view name, std::string_view bucket);

  const std::string root_;
  const std::int64_t block_size_;
  const std::int64_t ttl_seconds_;
  const std::int64_t size_limit_;
  const std::shared_ptr<MetricsSink> metrics_;
  const boost::asio::any_io_executor blocking_;
  LockShards shards_ = new_lock_shards();
  Lru lru_ = new_block_lru();
};

}  // namespace qoz::nc
