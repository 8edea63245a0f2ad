#include "nativeclient/rw/random_write_stream_context.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "base/timeout.hpp"
#include "nativeclient/services/staging.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;

std::uint64_t raise_open_file_limit(std::int64_t wanted) {
  constexpr std::uint64_t kReserve = 256;  // sockets, logs, the program's own files
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (wanted <= 0) return limit.rlim_cur;
  const std::uint64_t need = static_cast<std::uint64_t>(wanted) + kReserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? need : std::min<rlim_t>(need, limit.rlim_max);
    if (target > limit.rlim_cur) {
      rlimit raised = limit;
      raised.rlim_cur = target;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        QLOG(info, kLogTarget, "[random_read_write_stream] raised the open file limit", kv("from", limit.rlim_cur),
             kv("to", target));
        limit.rlim_cur = target;
      }
    }
    if (limit.rlim_cur < need) {
      QLOG(warn, kLogTarget, "[random_read_write_stream] open file limit below max_open_disk_files",
           kv("soft", limit.rlim_cur), kv("hard", limit.rlim_max), kv("max_open_disk_files", wanted));
    }
  }
  return limit.rlim_cur;
}

RandomWriteStreamContext::RandomWriteStreamContext(ContextSettings settings)
    : settings_(std::move(settings)),
      quota_(QuotaLimiter::create(settings_.temp_file_quota)),
      permits_(std::make_shared<base::Semaphore>(std::max<std::size_t>(settings_.request_concurrency, 1))) {
  raise_open_file_limit(settings_.max_open_disk_files);
}

awaitable<UniResult<RandomReadWriteStreamRef>> RandomWriteStreamContext::open(std::string bucket, std::string key) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) co_return std::unexpected(client_error_from_str("random write stream context is closed"));
    if (auto it = streams_.find({bucket, key}); it != streams_.end()) co_return it->second;
  }
  std::optional<ObjectBase> base;
  auto head = co_await timed::head_object(settings_.client, bucket, key, std::nullopt, std::nullopt);
  if (head) {
    base = ObjectBase{key, head->object.etag, std::max<std::int64_t>(head->object.content_length, 0),
                      head->object.hash_crc64ecma};
  } else if (!head.error().is_not_found()) {
    co_return std::unexpected(std::move(head.error()));
  }
  StreamSettings s;
  s.client = settings_.client;
  s.bucket = bucket;
  s.part_size = settings_.part_size;
  s.staging_dir = staging_dir_path(settings_.staging_root, bucket, key);
  s.temp_quota = quota_;
  s.permits = permits_;
  s.conditional_writes = settings_.conditional_writes;
  s.forbid_overwrite_new = settings_.forbid_overwrite_new;
  s.yield_retry_limit = settings_.yield_retry_limit;
  auto stream = RandomReadWriteStream::create(std::move(s), key, std::move(base));
  std::lock_guard lock(mutex_);
  if (closing_) co_return std::unexpected(client_error_from_str("random write stream context is closed"));
  auto [it, inserted] = streams_.emplace(std::pair{bucket, key}, stream);
  co_return it->second;
}

void RandomWriteStreamContext::remove(const std::string& bucket, const std::string& key) {
  std::lock_guard lock(mutex_);
  streams_.erase({bucket, key});
}

awaitable<UniResult<void>> RandomWriteStreamContext::close() {
  std::map<std::pair<std::string, std::string>, RandomReadWriteStreamRef> streams;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    streams.swap(streams_);
  }
  UniResult<void> result;
  std::vector<std::pair<std::string, base::JoinHandle<UniResult<void>>>> tasks;
  for (auto& [id, stream] : streams) {
    tasks.emplace_back(id.second, base::spawn(settings_.client->executor, stream->async_close_and_invalid()));
  }
  for (auto& [key, task] : tasks) {
    auto joined = co_await base::timeout(task.join(), settings_.close_timeout);
    UniResult<void> one;
    if (!joined) {
      task.abort();
      one = std::unexpected(client_error_from_str(fmt::format("close of {} timed out, its staged data is kept", key)));
    } else if (!*joined) {
      one = std::unexpected(client_error_from_str(fmt::format("close of {} ended abnormally", key)));
    } else {
      one = std::move(**joined);
    }
    if (!one) {
      QLOG(error, kLogTarget, "[random_read_write_stream] close stream failed", kv("key", key),
           kv("error", one.error().to_string()));
      if (result) result = std::move(one);
    }
  }
  co_return result;
}

}  // namespace qoz::nc::rw
