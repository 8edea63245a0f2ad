// Construction, lookup and removal of the local read cache.
#include "nativeclient/read/block_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/init_folders.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kModule = "qoznativeclient_core::cache";
// The cache is made while the client is built; that step's line carries the client's module.
constexpr std::string_view kClientModule = "qoznativeclient_core::qoz_client";
// Blocks never expire later than this (a time-to-live beyond it is clamped when the cache is built).
constexpr std::int64_t kMaxTtlSeconds = 100LL * 365 * 24 * 3600;

// What the blocking part of a lookup found.
struct ReadOutcome {
  enum class Kind : std::uint8_t { open_failed, rejected, read_failed, ok } kind = Kind::ok;
  std::optional<UniError> error;
  std::optional<CachedBlock> block;
};

// Reads `n` bytes fully; false with errno set on failure, or with errno 0 at an early end.
bool read_full(int fd, std::byte* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = 0;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

ReadOutcome read_block_file(int fd, std::int64_t block_size, const CachedObjectId& id, std::int64_t index,
                            std::int64_t start) {
  ReadOutcome out;
  const auto fail_read = [&](bool eof) {
    out.kind = ReadOutcome::Kind::read_failed;
    out.error = client_error_from_str(eof ? "early eof" : errno_text(errno));
    return out;
  };
  const auto reject = [&](UniError e) {
    out.kind = ReadOutcome::Kind::rejected;
    out.error = std::move(e);
    return out;
  };
  std::array<std::byte, kBlockPrefixSize> prefix{};
  if (!read_full(fd, prefix.data(), prefix.size())) return fail_read(errno == 0);
  std::uint64_t header_len = 0;
  for (auto b : prefix) header_len = (header_len << 8) | static_cast<std::uint8_t>(b);
  // A stored header is 60 bytes; a longer claim is tolerated only up to the block size so that a
  // damaged prefix can never make us allocate without bound.
  if (header_len > static_cast<std::uint64_t>(block_size)) return reject(client_error_from_str("invalid input"));
  std::vector<std::byte> header(header_len);
  if (!read_full(fd, header.data(), header.size())) return fail_read(errno == 0);
  auto decoded = decode_block_header(header);
  if (!decoded) return reject(std::move(decoded.error()));
  if (decoded->data_len > static_cast<std::uint64_t>(block_size)) {
    return reject(client_error_from_str("data len mismatch"));
  }
  // The data is read straight into the buffer the chunk keeps (no zeroing, no staging copy), and
  // one byte more than the header announces: a file longer than that is bad, as is a shorter one.
  // The length was bounded by the block size above, so is the allocation.
  const std::size_t cap = static_cast<std::size_t>(decoded->data_len) + 1;
  std::shared_ptr<std::byte[]> buffer = std::make_shared_for_overwrite<std::byte[]>(cap);
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t r = ::read(fd, buffer.get() + got, cap - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_read(false);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  const std::span<const std::byte> data(buffer.get(), got);
  auto verified = verify_block(*decoded, index, start, id, data);
  if (!verified) return reject(std::move(verified.error()));
  decoded->bucket = id.bucket;
  decoded->key = id.key;
  decoded->etag = id.etag;
  out.block = CachedBlock{std::move(*decoded), UniChunk{std::shared_ptr<const void>(std::move(buffer)), data}};
  return out;
}

std::string_view result_label(const UniResult<CachedBlock>& r) {
  if (r) return "hit";
  if (r.error().message() == "path not found") return "miss";
  if (r.error().message() == "cache expired") return "invalid";
  return "error";
}

}  // namespace

boost::asio::awaitable<UniResult<std::shared_ptr<BlockCache>>> BlockCache::create(
    BlockCacheOptions options, std::shared_ptr<MetricsSink> metrics, boost::asio::any_io_executor blocking) {
  const std::string root = options.per_instance
                               ? fmt::format("{}/{}/read_stream", options.cache_folder, base::uuid_v7())
                               : fmt::format("{}/read_stream", options.cache_folder);
  // The probe runs as every folder probe of the client's set-up does (USE_STD_FOR_INIT).
  auto found = co_await probe_local_path(blocking, root);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return std::unexpected(client_error_from_str(fmt::format("cache file folder:{} already exists", root)));
  QLOG(info, common_log_target(), fmt::format("init cache_file_folder: {}", root), base::log::kv("module", kClientModule));
  const std::int64_t block = std::clamp(options.block_size, kMinBlockSize, kMaxBlockSize);
  const std::int64_t ttl = std::min(options.ttl_seconds, kMaxTtlSeconds);
  const std::int64_t limit = options.size_limit < 1 ? std::numeric_limits<std::int64_t>::max() : options.size_limit;
  co_return std::make_shared<BlockCache>(root, block, ttl, limit, std::move(metrics), std::move(blocking));
}

BlockCache::BlockCache(std::string root, std::int64_t block_size, std::int64_t ttl_seconds, std::int64_t size_limit,
                       std::shared_ptr<MetricsSink> metrics, boost::asio::any_io_executor blocking)
    : root_(std::move(root)),
      block_size_(block_size),
      ttl_seconds_(ttl_seconds),
      size_limit_(size_limit),
      metrics_(metrics ? std::move(metrics) : std::make_shared<NoopMetrics>()),
      blocking_(std::move(blocking)) {}

BlockCache::Lru BlockCache::new_block_lru() { return Lru{}; }

BlockCache::LockShards BlockCache::new_lock_shards() { return LockShards{}; }

std::int64_t BlockCache::total_bytes() const {
  std::lock_guard lock(lru_.mutex);
  return lru_.total;
}

bool BlockCache::lru_contains(const std::string& path) const {
  std::lock_guard lock(lru_.mutex);
  return lru_.index.contains(path);
}

BlockCache::Shard& BlockCache::shard_for_path(const std::string& path) {
  return shards_.shards[base::crc32(path) % shards_.count];
}

std::shared_ptr<base::Notify> BlockCache::find_block_lock(Shard& shard, const std::string& path) {
  std::lock_guard lock(shard.pending_mutex);
  auto it = shard.pending.find(path);
  return it == shard.pending.end() ? nullptr : it->second;
}

void BlockCache::remove_block_entry(const std::string& path) {
  std::lock_guard lock(lru_.mutex);
  auto it = lru_.index.find(path);
  if (it == lru_.index.end()) return;
  lru_.total -= it->second->second;
  lru_.order.erase(it->second);
  lru_.index.erase(it);
}

void BlockCache::touch(const std::string& path) {
  std::lock_guard lock(lru_.mutex);
  auto it = lru_.index.find(path);
  if (it == lru_.index.end()) return;
  lru_.order.splice(lru_.order.end(), lru_.order, it->second);
}

void BlockCache::lru_insert_locked(const std::string& path, std::int64_t value, bool most_recent) {
  auto it = lru_.index.find(path);
  if (it != lru_.index.end()) {
    lru_.total -= it->second->second;
    lru_.order.erase(it->second);
    lru_.index.erase(it);
  }
  auto pos = lru_.order.insert(most_recent ? lru_.order.end() : lru_.order.begin(), {path, value});
  lru_.index.emplace(path, pos);
  lru_.total += value;
}

boost::asio::awaitable<void> BlockCache::count(std::string_view name, std::string_view bucket) {
  co_await count_local_file_failure(*metrics_, name, bucket);
}

boost::asio::awaitable<UniResult<CachedBlock>> BlockCache::get_block(const CachedObjectId& id, std::int64_t index,
                                                                     std::int64_t start) {
  auto result = co_await lookup(id, index, start);
  const MetricLabel labels[] = {{"bucket", id.bucket}, {"result", result_label(result)}};
  co_await metrics_->counter("qozclient.cache.request.count", 1, labels);
  co_return result;
}

boost::asio::awaitable<UniResult<CachedBlock>> BlockCache::lookup(const CachedObjectId& id, std::int64_t index,
                                                                  std::int64_t start) {
  if (index < 0 || start != index * block_size_) co_return std::unexpected(client_error_from_str("invalid block start"));
  const std::string path = block_file_path(root_, id, index);
  Shard& shard = shard_for_path(path);
  base::UniqueFd fd;
  for (;;) {
    auto open_job = [path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); };
    const int raw = co_await base::run_blocking(blocking_, std::move(open_job));
    if (raw >= 0) {
      fd = base::UniqueFd(raw);
      break;
    }
    co_await count("qozclient.open.file.failed", id.bucket);
    auto pending = find_block_lock(shard, path);
    if (!pending) {
      remove_block_entry(path);
      co_return std::unexpected(client_error_from_str("path not found"));
    }
    // Register first, then look again: a writer finishing in between is not missed. The wait is
    // kept only when the second look finds the same write: a write that ended meanwhile never fires
    // its signal again, so when another put of the block has registered since, the wait moves to
    // that one's signal and the map is looked at once more.
    for (;;) {
      auto woken = pending->notified();
      if (between_pending_looks) between_pending_looks();
      auto still_pending = find_block_lock(shard, path);
      if (!still_pending) break;
      if (still_pending == pending) {
        still_pending.reset();
        co_await std::move(woken);
        break;
      }
      pending = std::move(still_pending);
    }
    pending.reset();
  }
  ReadOutcome outcome;
  {
    auto guard = co_await shard.file_lock.read();
    const int raw_fd = fd.get();
    const std::int64_t block_size = block_size_;
    auto read_job = [raw_fd, block_size, &id, index, start] { return read_block_file(raw_fd, block_size, id, index, start); };
    outcome = co_await base::run_blocking(blocking_, std::move(read_job));
  }
  fd.reset();
  if (outcome.kind == ReadOutcome::Kind::ok) {
    touch(path);
    co_return std::move(*outcome.block);
  }
  if (outcome.kind == ReadOutcome::Kind::read_failed) co_await count("qozclient.read.file.failed", id.bucket);
  // A rejected or unreadable block file is deleted and forgotten; the caller fetches the block.
  int removed = 0;
  {
    auto guard = co_await shard.file_lock.write();
    auto unlink_job = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    removed = co_await base::run_blocking(blocking_, std::move(unlink_job));
  }
  if (removed != 0) {  // also ENOENT: a second lookup of the same damaged block that lost the race
    co_await count("qozclient.delete.file.failed", id.bucket);
    QLOG(error, common_log_target(),
         fmt::format("[cache] try to remove path {} failed, bucket {}, key {}, {}", path, id.bucket, id.key,
                     errno_text(removed)),
         base::log::kv("module", kModule));
  }
  remove_block_entry(path);
  co_return std::unexpected(std::move(*outcome.error));
}

boost::asio::awaitable<void> BlockCache::remove_block(const CachedObjectId& id, std::int64_t index) {
  const std::string path = block_file_path(root_, id, index);
  Shard& shard = shard_for_path(path);
  {
    auto guard = co_await shard.file_lock.write();
    auto unlink_job = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    const int removed = co_await base::run_blocking(blocking_, std::move(unlink_job));
    if (removed != 0 && removed != ENOENT) co_await count("qozclient.delete.file.failed", id.bucket);
  }
  remove_block_entry(path);
}

boost::asio::awaitable<std::expected<void, std::string>> BlockCache::clean_cache_folder() {
  if (root_.empty()) co_return std::expected<void, std::string>{};
  std::string root = root_;
  auto remove_job = [root]() -> std::expected<void, std::string> {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  };
  co_return co_await base::run_blocking(blocking_, std::move(remove_job));
}

}  // namespace qoz::nc
