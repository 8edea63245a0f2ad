// Storing a block in the local read cache: room by LRU eviction, a temporary file, a rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/crc.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {
namespace {

// The block store logs under the cache's module name.
constexpr std::string_view kBlockStoreModule = "qoznativeclient_core::cache";
constexpr std::size_t kWriteBuffer = 0x40000;

// Creates every missing folder of `dir`, each owner-only.
int make_private_dirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int write_full(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kWriteBuffer);
    const ssize_t w = ::write(fd, bytes.data(), n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(w));
  }
  return 0;
}

}  // namespace

// Keeps a block path registered as being written; unregisters and wakes waiters however the put ends.
class BlockCache::PendingGuard {
 public:
  PendingGuard(Shard& shard, std::string path) : shard_(&shard), path_(std::move(path)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    std::shared_ptr<base::Notify> signal;
    {
      std::lock_guard lock(shard_->pending_mutex);
      auto it = shard_->pending.find(path_);
      if (it != shard_->pending.end()) {
        signal = std::move(it->second);
        shard_->pending.erase(it);
      }
    }
    if (signal) signal->notify_all();
  }

 private:
  Shard* shard_;
  std::string path_;
};

boost::asio::awaitable<UniResult<std::optional<BlockHeader>>> BlockCache::put_block(const CachedObjectId& id,
                                                                                    std::int64_t index,
                                                                                    std::int64_t start,
                                                                                    UniChunk data) {
  if (index < 0 || start != index * block_size_) co_return std::unexpected(client_error_from_str("invalid block start"));
  if (static_cast<std::int64_t>(data.bytes.size()) > block_size_) {
    co_return std::unexpected(client_error_from_str("invalid block content"));
  }
  const std::string path = block_file_path(root_, id, index);
  // Jobs are named, not temporaries: GCC 12 mishandles temporaries with destructors across a co_await.
  auto probe_job = [path] {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? EISDIR : 0;
    return make_private_dirs(std::filesystem::path(path).parent_path().string());
  };
  const int probe = co_await base::run_blocking(blocking_, std::move(probe_job));
  if (probe == EISDIR) co_return std::unexpected(client_error_from_str(fmt::format("[{}] is a directory", path)));
  if (probe != 0) {
    co_await count("qozclient.create.file.failed", id.bucket);
    co_return std::unexpected(client_error_from_str(errno_text(probe)));
  }
  Shard& shard = shard_for_path(path);
  {
    std::lock_guard lock(shard.pending_mutex);
    if (shard.pending.contains(path)) co_return std::optional<BlockHeader>{};
    shard.pending.emplace(path, std::make_shared<base::Notify>());
  }
  PendingGuard pending(shard, path);
  auto written = co_await write_block_file(id, index, start, std::move(data), shard, path);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::optional<BlockHeader>(std::move(*written));
}

boost::asio::awaitable<std::optional<UniError>> BlockCache::make_room(const std::string& bucket) {
  std::vector<std::pair<std::string, std::int64_t>> victims;
  {
    std::lock_guard lock(lru_.mutex);
    while (lru_.total > size_limit_ && !lru_.order.empty()) {
      auto victim = std::move(lru_.order.front());
      lru_.order.pop_front();
      lru_.index.erase(victim.first);
      lru_.total -= victim.second;
      victims.push_back(std::move(victim));
    }
  }
  std::optional<UniError> error;
  std::vector<std::pair<std::string, std::int64_t>> kept;
  for (auto& victim : victims) {
    if (error) {
      kept.push_back(std::move(victim));
      continue;
    }
    Shard& shard = shard_for_path(victim.first);
    auto guard = co_await shard.file_lock.write();
    std::string victim_path = victim.first;
    auto unlink_job = [victim_path] { return ::unlink(victim_path.c_str()) == 0 ? 0 : errno; };
    const int rc = co_await base::run_blocking(blocking_, std::move(unlink_job));
    // A victim whose file is already gone is as good as deleted.
    if (rc == 0 || rc == ENOENT) continue;
    guard.unlock();
    co_await count("qozclient.delete.file.failed", bucket);
    QLOG(error, common_log_target(), fmt::format("[cache] try to remove path {} failed, {}", victim.first, errno_text(rc)),
         base::log::kv("module", kBlockStoreModule));
    error = client_error_from_str(fmt::format("try to remove cache path failed: {}", errno_text(rc)));
    kept.push_back(std::move(victim));
  }
  if (!kept.empty()) {
    std::lock_guard lock(lru_.mutex);
    // Put back in the order taken, each at the least-recently-used end: the last ends up oldest.
    for (auto& [path, value] : kept) lru_insert_locked(path, value, false);
  }
  co_return error;
}

boost::asio::awaitable<UniResult<BlockHeader>> BlockCache::write_block_file(const CachedObjectId& id,
                                                                            std::int64_t index, std::int64_t start,
                                                                            UniChunk data, Shard& shard,
                                                                            const std::string& path) {
  const std::string temp = fmt::format("{}/{}.temp", root_, base::uuid_v7());
  auto create_job = [temp] {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 ? fd : -errno;
  };
  const int created = co_await base::run_blocking(blocking_, std::move(create_job));
  if (created < 0) {
    const int e = -created;
    co_await count("qozclient.create.file.failed", id.bucket);
    co_return std::unexpected(client_error_from_str(errno_text(e)));
  }
  base::UniqueFd fd(created);
  const auto remove_temp = [&]() -> boost::asio::awaitable<void> {
    fd.reset();
    auto unlink_job = [temp] { return ::unlink(temp.c_str()) == 0 ? 0 : errno; };
    const int rc = co_await base::run_blocking(blocking_, std::move(unlink_job));
    if (rc != 0) {
      co_await count("qozclient.delete.file.failed", id.bucket);
      QLOG(error, common_log_target(),
           fmt::format("[cache] try to remove temp_path {} failed, bucket {}, key {}, {}", temp, id.bucket, id.key,
                       errno_text(rc)),
           base::log::kv("module", kBlockStoreModule));
    }
  };
  if (auto room = co_await make_room(id.bucket)) {
    co_await remove_temp();
    co_return std::unexpected(std::move(*room));
  }
  const std::uint32_t data_crc = base::crc32(data.bytes);
  const BlockHeader header = new_block_header(index, start, id, data_crc, ttl_seconds_, data.bytes.size());
  const auto encoded = encode_block_header(header);
  const int raw = fd.get();
  auto write_job = [raw, encoded, &data] {
    std::array<std::byte, kBlockPrefixSize + kBlockHeaderSize> head{};
    std::uint64_t len = kBlockHeaderSize;
    for (int i = 7; i >= 0; --i) {
      head[static_cast<std::size_t>(i)] = static_cast<std::byte>(len & 0xff);
      len >>= 8;
    }
    std::copy(encoded.begin(), encoded.end(), head.begin() + kBlockPrefixSize);
    if (int e = write_full(raw, head)) return e;
    return write_full(raw, data.bytes);
  };
  const int wrote = co_await base::run_blocking(blocking_, std::move(write_job));
  if (wrote != 0) {
    co_await count("qozclient.write.file.failed", id.bucket);
    co_await remove_temp();
    co_return std::unexpected(client_error_from_str(errno_text(wrote)));
  }
  fd.reset();
  int renamed = 0;
  {
    auto guard = co_await shard.file_lock.write();
    auto rename_job = [temp, path] { return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno; };
    renamed = co_await base::run_blocking(blocking_, std::move(rename_job));
  }
  if (renamed != 0) {
    co_await count("qozclient.rename.file.failed", id.bucket);
    co_await remove_temp();
    QLOG(error, common_log_target(),
         fmt::format("[cache] try to rename temp_path {} to path {} failed, bucket {}, key {}, error {}", temp, path,
                     id.bucket, id.key, errno_text(renamed)),
         base::log::kv("module", kBlockStoreModule));
    co_return std::unexpected(client_error_from_str(errno_text(renamed)));
  }
  {
    std::lock_guard lock(lru_.mutex);
    lru_insert_locked(path, static_cast<std::int64_t>(data.bytes.size()), true);
  }
  co_return header;
}

}  // namespace qoz::nc
