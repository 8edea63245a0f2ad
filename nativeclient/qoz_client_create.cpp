// Building a client from its options (and its runtime, when the options name none), the
// write-quota rule and the orderly close.
#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/processors.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"
#include "nativeclient/backend/jov_uni_client.hpp"
#include "nativeclient/backend/qoz_uni_client.hpp"
#include "nativeclient/qoz_client.hpp"
#include "nativeclient/read/block_cache.hpp"
#include "nativeclient/services/client_close.hpp"
#include "nativeclient/services/blocking.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/init_folders.hpp"
#include "sdk/jov/rate_limiter.hpp"
#include "sdk/qoz/rate_limiter.hpp"

namespace qoz::nc {

namespace {

constexpr std::string_view kModule = "qoznativeclient_core::qoz_client";

template <class T>
UniResult<T> fail(std::string message) {
  return std::unexpected(client_error_from_str(message));
}

// The read cache as the gauge reporter reads it.
class CacheLevels final : public CacheLevelSource {
 public:
  explicit CacheLevels(std::shared_ptr<BlockCache> cache) : cache_(std::move(cache)) {}
  boost::asio::awaitable<std::int64_t> accounted_bytes() override { co_return cache_->total_bytes(); }
  std::string root_folder() const override { return cache_->root(); }

 private:
  std::shared_ptr<BlockCache> cache_;
};

// The close's staging clean-up of the context built with the client: the context's own close,
// which removes its staging folder when every stream closed cleanly.
class ContextCleanup final : public StagingCleanup {
 public:
  explicit ContextCleanup(std::shared_ptr<rw::RandomWriteStreamContext> context) : context_(std::move(context)) {}
  boost::asio::awaitable<void> clean_temp_file_folder() override {
    // A stream that failed its close has already said so in its own line; the folder then stays.
    (void)co_await context_->close(true);
  }

 private:
  std::shared_ptr<rw::RandomWriteStreamContext> context_;
};

std::int64_t effective_part_size(std::int64_t part) { return part > 0 ? part : QozClient::kDefaultPartSize; }

// The transfer bandwidth limiter of the options: none for a rate of 0 (negative counts as 0); a
// negative burst is the rate. Both limiter kinds take the two values in this order, rate then
// burst: the bucket holds the larger of them and refills at the burst's speed per second.
struct RateSetting {
  std::int64_t rate = 0;
  std::int64_t capacity = 0;
};
RateSetting rate_setting(const QozClientOptions& o) {
  const std::int64_t rate = std::max<std::int64_t>(o.rate, 0);
  return RateSetting{rate, o.rate_capacity < 0 ? rate : o.rate_capacity};
}

// Builds the backend, and in `limiter` the bandwidth limiter of its own kind when a rate is set.
UniResult<UniClientRef> build_backend(const QozClientOptions& o, std::optional<UniRateLimiter>& limiter) {
  const RateSetting rate = rate_setting(o);
  switch (o.storage_type) {
    case NcStorageType::kestrovan_qoz:
      return fail<UniClientRef>("KestrovanQoz is not supported");
    case NcStorageType::jov: {
      if (o.is_custom_domain) return fail<UniClientRef>("is_custom_domain is not supported for QuorvantelJov");
      if (o.dns_cache_async_refresh) {
        return fail<UniClientRef>("dns_cache_async_refresh is not supported for QuorvantelJov");
      }
      if (rate.rate != 0) limiter = std::make_shared<jov::JovRateLimiter>(rate.rate, rate.capacity);
      if (o.service_domain_type) return fail<UniClientRef>("zqm service_domain_type is not supported for QuorvantelJov");
      JovUniClientOptions j;
      switch (o.auth_type) {
        case NcAuthType::access_key:
          j.auth = JovAccessKeyAuth{o.access_key_id, o.secret_access_key, o.security_token};
          break;
        case NcAuthType::oauth:
          j.auth = JovOAuthAuth{o.oauth_access_token, o.oauth_refresh_token};
          break;
        case NcAuthType::yrb_token:
        case NcAuthType::yrb_role:
          j.auth = JovYrbAuth{o.auth_type == NcAuthType::yrb_role ? JovYrbAuth::Kind::role : JovYrbAuth::Kind::token};
          break;
      }
      if (!o.app_name.empty()) j.user_agent_detail = std::pair{o.app_name, o.app_version};
      j.region = o.region;
      j.endpoint = o.endpoint.value_or("");
      j.max_retry_count = static_cast<std::uint64_t>(std::max<std::int64_t>(o.max_retry_count, 0));
      j.crc64_check = o.stream_flag_default;
      j.timeouts = JovTimeouts{static_cast<std::uint64_t>(std::max<std::int64_t>(o.connection_timeout_ms, 0)),
                               static_cast<std::uint64_t>(std::max<std::int64_t>(o.request_timeout_ms, 0)), 10'000,
                               60'000};
      j.verify_tls = o.verify_ssl;
      j.use_std_file_io = o.blocking_file_io;
      j.executor = o.executor;
      j.blocking_executor = o.blocking;
      return new_jov_uni_client(std::move(j));
    }
    case NcStorageType::qoz:
      break;
  }
  if (o.auth_type == NcAuthType::yrb_token || o.auth_type == NcAuthType::yrb_role) {
    return fail<UniClientRef>("YRB auth_type is not supported for QuorvantelQoz");
  }
  if (o.auth_type == NcAuthType::oauth) return fail<UniClientRef>("OAuth auth_type is not supported for QuorvantelQoz");
  if (rate.rate != 0) limiter = sdk::new_qoz_rate_limiter(rate.rate, rate.capacity);
  if (o.service_domain_type) return fail<UniClientRef>("zqm service_domain_type is not supported for QuorvantelQoz");
  QozUniClientSettings q;
  if (!o.app_name.empty()) q.user_agent_key_value = std::pair{o.app_name, o.app_version};
  q.runtime = o.executor;
  q.region = o.region;
  q.endpoint = o.endpoint.value_or("");
  q.access_key_id = o.access_key_id;
  q.secret_access_key = o.secret_access_key;
  q.security_token = o.security_token;
  q.max_retry_count = std::max<std::int64_t>(o.max_retry_count, 0);
  q.enable_crc = o.stream_flag_default;
  q.dns_cache_async_refresh = o.dns_cache_async_refresh;
  q.http_settings = QozHttpSettings{o.connection_timeout_ms, o.request_timeout_ms, 10'000, 60'000};
  q.enable_verify_ssl = o.verify_ssl;
  q.is_custom_domain = o.is_custom_domain;
  q.blocking_file_open = o.blocking_file_io;
  q.blocking = o.blocking;
  q.resolver = o.resolver;
  auto made = new_qoz_uni_client(std::move(q));
  if (!made) return std::unexpected(std::move(made.error()));
  return UniClientRef(std::move(*made));
}

}  // namespace

std::size_t nc_runtime_thread_count(std::int64_t count, unsigned processors) noexcept {
  if (count >= 1) return static_cast<std::size_t>(count);
  return processors >= 1 ? processors : 16;
}

UniResult<std::shared_ptr<base::Runtime>> new_nc_runtime(std::int64_t count) {
  const std::size_t threads = nc_runtime_thread_count(count, base::known_processors());
  auto started = base::Runtime::start(
      base::RuntimeOptions{.worker_threads = threads, .blocking_threads = threads, .name = std::string(kNcRuntimeName)});
  if (!started) {
    return std::unexpected(
        UniError(UniClientError{"build runtime error", UniErrorCause{UniErrorCause::Kind::other, started.error()}, ""}));
  }
  return std::move(*started);
}

std::optional<std::string> check_write_quota(const QuotaLimiter& quota, std::int64_t part_size) {
  const std::uint64_t limit = quota.limit();
  if (limit == 0) return std::nullopt;
  const auto part = static_cast<std::uint64_t>(part_size);
  if (part_size < 0 || part > std::numeric_limits<std::uint64_t>::max() / 3) {
    return fmt::format("write part size {} is too large to calculate its minimum quota", part_size);
  }
  if (limit < 3 * part) {
    return fmt::format("write quota {} must be at least {} for write part size {}", limit, 3 * part, part_size);
  }
  return std::nullopt;
}

QozClient::QozClient(ClientCoreRef core, SharedSemaphore extra_semaphore, ClientResources resources,
                     std::unique_ptr<GaugeReporter> reporter)
    : core_(std::move(core)),
      extra_semaphore_(std::move(extra_semaphore)),
      resources_(std::move(resources)),
      reporter_(std::move(reporter)) {}

QozClient::~QozClient() = default;

UniFuture<std::shared_ptr<QozClient>> QozClient::create(QozClientOptions o) {
  // Without a runtime of the caller's the client runs on one of its own. Declared first, it is
  // released last: a failed construction stops it after everything built on it is gone.
  std::shared_ptr<base::Runtime> own_runtime;
  if (!o.executor && !o.blocking) {
    auto built = new_nc_runtime(o.thread_count);
    if (!built) co_return std::unexpected(std::move(built.error()));
    own_runtime = std::move(*built);
    o.executor = own_runtime->executor();
    o.blocking = own_runtime->blocking_executor();
  } else if (!o.executor || !o.blocking) {
    co_return fail<std::shared_ptr<QozClient>>("client runtime needs both an executor and its blocking pool");
  }
  // Either position of the metrics switch records nothing (see metrics_sink.hpp); the switch
  // starts the periodic level reporter below.
  std::shared_ptr<MetricsSink> metrics = std::make_shared<NoopMetrics>();
  ClientResources res;
  res.read_part_size = o.read_part_size;
  res.read_stream_option_a = o.read_stream_option_a;
  res.write_part_size = o.write_part_size;
  res.write_stream_permits = o.write_stream_permits;
  res.upload_part_task_limit = o.upload_part_task_limit;
  res.stream_flag_default = o.stream_flag_default;

  // The read cache: its root folder must not exist yet (BlockCache::create probes it).
  if (o.read_cache_dir) {
    BlockCacheOptions cache;
    cache.cache_folder = *o.read_cache_dir;
    cache.per_instance = o.unique_subfolders;
    cache.block_size = o.cache_block_size;
    cache.size_limit = o.cache_capacity;
    auto made = co_await BlockCache::create(std::move(cache), metrics, o.blocking);
    if (!made) co_return std::unexpected(std::move(made.error()));
    res.block_cache = std::move(*made);
    // The close removes the cache's root folder through the cache itself.
    res.cache_folder = res.block_cache->root();
  }

  // The temp folder and its quota, raised to three write parts.
  std::uint64_t temp_limit = 0;
  if (o.temp_dir) {
    std::string folder = o.unique_subfolders ? fmt::format("{}/{}", *o.temp_dir, base::uuid_v7()) : *o.temp_dir;
    auto found = co_await probe_local_path(o.blocking, folder);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) co_return fail<std::shared_ptr<QozClient>>(fmt::format("temp file folder:{} already exists", folder));
    QLOG(info, common_log_target(), fmt::format("init temp_file_folder: {}", folder), base::log::kv("module", kModule));
    if (o.temp_quota > 0) {
      const std::int64_t part = effective_part_size(o.write_part_size);
      if (static_cast<std::uint64_t>(part) > std::numeric_limits<std::uint64_t>::max() / 3) {
        co_return fail<std::shared_ptr<QozClient>>(
            fmt::format("write part size {} is too large to calculate its minimum quota", part));
      }
      const std::uint64_t minimum = 3 * static_cast<std::uint64_t>(part);
      temp_limit = static_cast<std::uint64_t>(o.temp_quota);
      if (temp_limit < minimum) {
        QLOG(info, common_log_target(),
             fmt::format("raise temp file quota from {} to {} for write part size {}", temp_limit, minimum, part),
             base::log::kv("module", kModule));
        temp_limit = minimum;
      }
    }
    res.temp_file_folder = std::move(folder);
  }
  res.temp_quota = QuotaLimiter::create(temp_limit);

  std::optional<UniRateLimiter> rate_limiter;
  auto backend = build_backend(o, rate_limiter);
  if (!backend) co_return std::unexpected(std::move(backend.error()));

  // The memory-buffer quota: small budgets are raised to 10 MiB; a budget that cannot hold one
  // write part for each of two writers is refused rather than left to deadlock them.
  std::uint64_t buffer_limit = o.buffer_quota < 0 ? 0 : static_cast<std::uint64_t>(o.buffer_quota);
  if (buffer_limit > 0 && buffer_limit < kMinBufferQuota) buffer_limit = kMinBufferQuota;
  res.buffer_quota = QuotaLimiter::create(buffer_limit);
  const BufferDemand demand{static_cast<std::uint64_t>(effective_part_size(o.write_part_size)), kMinBufferedWriters};
  auto pool = BufferPool::create(0, 0, res.buffer_quota, demand);
  if (!pool) {
    (void)co_await (*backend)->close();
    co_return fail<std::shared_ptr<QozClient>>(std::move(pool.error()));
  }
  res.buffer_pool = std::move(*pool);
  res.prefetch_pool = new_prefetch_pool(o.prefetch_task_limit);
  if (o.upload_part_task_limit >= 1) {
    res.upload_part_semaphore = new_shared_semaphore(static_cast<std::size_t>(o.upload_part_task_limit));
  }
  SharedSemaphore extra = o.extra_limit >= 1 ? new_shared_semaphore(static_cast<std::size_t>(o.extra_limit)) : nullptr;

  auto core = std::make_shared<ClientCore>();
  core->backend = std::move(*backend);
  core->metrics = metrics;
  core->rate_limiter = std::move(rate_limiter);
  core->executor = o.executor;
  core->blocking = o.blocking;
  core->own_runtime = own_runtime;
  core->copy_part_size = o.copy_part_size;
  core->crc_check = o.stream_flag_default;
  core->request_semaphore = extra;
  core->shared_part_pool = res.upload_part_semaphore;
  core->max_retry_count = std::max<std::int64_t>(o.max_retry_count, 0);
  core->read.chunk_size = res.read_part_size;
  core->read.prefetch_depth = res.read_stream_option_a;
  core->read.body_retries = std::max<std::int64_t>(res.read_stream_option_b, 0);
  core->read.verify_crc64 = res.stream_flag_default;
  core->read.buffer_quota = res.buffer_quota;
  core->read.prefetch_pool = res.prefetch_pool;

  std::unique_ptr<GaugeReporter> reporter;
  if (o.metrics_enabled) {
    GaugeReporterInputs inputs;
    inputs.temp_folder = res.temp_file_folder;
    inputs.temp_limiter = res.temp_quota;
    inputs.buffer_limiter = res.buffer_quota;
    inputs.sink = metrics;
    if (res.block_cache) inputs.cache = std::make_shared<CacheLevels>(res.block_cache);
    reporter = std::make_unique<GaugeReporter>(o.executor, o.blocking, std::move(inputs));
  }
  auto client = std::make_shared<QozClient>(std::move(core), std::move(extra), std::move(res), std::move(reporter));
  if (!o.random_write) co_return client;

  auto context = co_await client->new_random_write_context(std::move(*o.random_write));
  if (context) {
    std::unique_lock lock(client->random_write_mutex_);
    client->random_write_context_ = std::move(*context);
    co_return client;
  }
  // Close what was built, without a bound of its own, removing the folders the failed context
  // may have made; then let the last reference go on the blocking pool: releasing it may wait on
  // files. A runtime of the client's own stops once this frame lets it go.
  co_await client->close_keeping_runtime(std::nullopt, true);
  auto blocking = client->core()->blocking;
  auto release = [held = std::move(client)]() mutable { held.reset(); };
  auto released = co_await spawn_blocking(blocking, std::move(release)).join();
  if (!released) {
    QLOG(warn, common_log_target(),
         fmt::format("failed to release client after context initialization error: {}", base::to_string(released.error())),
         base::log::kv("module", kModule));
  }
  co_return std::unexpected(std::move(context.error()));
}

std::shared_ptr<rw::RandomWriteStreamContext> QozClient::random_write_context() const {
  std::shared_lock lock(random_write_mutex_);
  return random_write_context_;
}

boost::asio::awaitable<void> QozClient::close(std::optional<std::uint64_t> timeout_secs, bool remove_folders) {
  co_await close_keeping_runtime(timeout_secs, remove_folders);
  // Its tasks are cancelled; off its own threads the call also waits for them and joins the
  // threads (on one of them, the last holder's release does the joining).
  if (core_->own_runtime) core_->own_runtime->shutdown();
}

boost::asio::awaitable<void> QozClient::close_keeping_runtime(std::optional<std::uint64_t> timeout_secs,
                                                              bool remove_folders) {
  auto take_parts = [this] {
    ClosingParts parts;
    {
      std::unique_lock lock(random_write_mutex_);
      if (random_write_context_) parts.random_write_context = std::make_shared<ContextCleanup>(std::move(random_write_context_));
      random_write_context_.reset();
    }
    {
      std::lock_guard lock(reporter_mutex_);
      parts.reporter = std::move(reporter_);
    }
    parts.backend = core_->backend;
    // The read cache runs no task of its own (its blocks are written and evicted by the readers),
    // so there is nothing to stop: `read_cache` stays empty and only its folder is cleaned.
    parts.cache_folder = resources_.block_cache;
    parts.temp_folder = resources_.temp_file_folder;
    parts.blocking = core_->blocking;
    return parts;
  };
  co_await close_client(closed_, take_parts, timeout_secs, remove_folders);
}

}  // namespace qoz::nc
