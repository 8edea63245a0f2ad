#include "core/lookup/core_statfs.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;

std::uint64_t millis(base::Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One query under the 5 s deadline, its outcome turned into counters or the error text.
awaitable<std::expected<StatfsReply, std::string>> quota_query(std::shared_ptr<bridge::NCBridge> bridge) {
  auto answer = co_await base::timeout(bridge->get_bucket_quota(), kQuotaQueryDeadline);
  if (!answer) co_return std::unexpected(fmt::format("quota query exceeded {}ms timeout", millis(kQuotaQueryDeadline)));
  if (!*answer) co_return std::unexpected(fmt::format("quota query error: {}", describe_nc_error(answer->error())));
  auto reply = statfs_from_quota(**answer);
  if (!reply) co_return std::unexpected(fmt::format("invalid quota response: {}", reply.error()));
  co_return *reply;
}

// The synchronous path: the query inside the 6 s overall deadline.
awaitable<std::expected<StatfsReply, std::string>> quota_query_with_deadlines(std::shared_ptr<bridge::NCBridge> bridge) {
  auto outcome = co_await base::timeout(quota_query(std::move(bridge)), kQuotaOverallDeadline);
  if (!outcome) co_return std::unexpected(std::string("quota dispatch failed or timed out: TaskDropped"));
  co_return std::move(*outcome);
}

// Nothing cached to fall back on: an error, never a volume of zero bytes. EAGAIN while another
// refresh (the first one) is still running, EIO when the service could not be read.
FsError no_statistics_error(bool in_flight) {
  return FsError::errno_value(in_flight ? err::eagain : err::eio);
}

awaitable<std::expected<StatfsReply, FsError>> sync_quota_refresh(FuseDispatcher d, std::optional<StatfsReply> previous,
                                                                 base::SteadyTime now) {
  const bool has_previous = previous.has_value();
  auto gate = d.quota_cache->try_begin_refresh(now);
  if (std::holds_alternative<QuotaGateInFlight>(gate)) {
    QLOG(debug, kOpsMetaLog, "statfs: JOV quota refresh already in flight; using failure fallback",
         base::log::kv("bucket", d.options->bucket), base::log::kv("has_previous_quota", has_previous));
    if (previous) co_return *previous;
    co_return std::unexpected(no_statistics_error(true));
  }
  if (auto* backoff = std::get_if<QuotaGateBackoff>(&gate)) {
    QLOG(debug, kOpsMetaLog, "statfs: JOV quota refresh is in error backoff; using failure fallback",
         base::log::kv("bucket", d.options->bucket), base::log::kv("backoff_remaining_ms", millis(backoff->remaining)),
         base::log::kv("has_previous_quota", has_previous));
    if (previous) co_return *previous;
    co_return std::unexpected(no_statistics_error(false));
  }
  auto guard = std::move(std::get<QuotaGateAcquired>(gate).guard);
  auto outcome = co_await quota_query_with_deadlines(d.bridge);
  if (outcome) {
    guard.record_success(*outcome, base::steady_now());
    QLOG(debug, kOpsMetaLog, "statfs: synchronous JOV quota refresh succeeded", base::log::kv("bucket", d.options->bucket));
    co_return *outcome;
  }
  guard.record_failure(base::steady_now());
  QLOG(warn, kOpsMetaLog, "statfs: failed to query JOV quota via NC; using failure fallback",
       base::log::kv("bucket", d.options->bucket), base::log::kv("reason", quota_error_reason(outcome.error())),
       base::log::kv("has_previous_quota", has_previous));
  if (previous) co_return *previous;
  co_return std::unexpected(no_statistics_error(false));
}

awaitable<void> background_quota_refresh_task(std::string bucket, QuotaRefreshGuard guard,
                                              std::shared_ptr<FsScheduler> scheduler,
                                              std::shared_ptr<bridge::NCBridge> bridge) {
  std::expected<StatfsReply, std::string> outcome;
  // Counted as a request of the scheduler and admitted on its metadata queue, so that unmount
  // waits for it and it competes fairly with the requests of applications.
  auto scope = scheduler->enter_request_scope();
  if (!scope) {
    outcome = std::unexpected(fmt::format("quota dispatch failed: {}", scope.error().display()));
  } else {
    auto permit = co_await acquire_queue_permit(scheduler->meta_queue(), scheduler);
    if (!permit) {
      outcome = std::unexpected(fmt::format("quota dispatch failed: {}", permit.error().display()));
    } else {
      outcome = co_await quota_query(bridge);
    }
  }
  if (outcome) {
    guard.record_success(*outcome, base::steady_now());
    QLOG(debug, kOpsMetaLog, "statfs: background JOV quota refresh succeeded", base::log::kv("bucket", bucket));
  } else {
    guard.record_failure(base::steady_now());
    QLOG(warn, kOpsMetaLog, "statfs: background JOV quota refresh failed; keeping cached statfs",
         base::log::kv("bucket", bucket), base::log::kv("reason", quota_error_reason(outcome.error())));
  }
}

void spawn_background_quota_refresh(const FuseDispatcher& d, base::SteadyTime now) {
  auto gate = d.quota_cache->try_begin_refresh(now);
  if (std::holds_alternative<QuotaGateInFlight>(gate)) {
    QLOG(debug, kOpsMetaLog, "statfs: JOV quota refresh already in flight", base::log::kv("bucket", d.options->bucket));
    return;
  }
  if (auto* backoff = std::get_if<QuotaGateBackoff>(&gate)) {
    QLOG(debug, kOpsMetaLog, "statfs: JOV quota refresh skipped by error backoff", base::log::kv("bucket", d.options->bucket),
         base::log::kv("backoff_remaining_ms", millis(backoff->remaining)));
    return;
  }
  auto task = base::spawn(d.bridge->runtime(),
                          background_quota_refresh_task(d.options->bucket, std::move(std::get<QuotaGateAcquired>(gate).guard),
                                                        d.scheduler, d.bridge));
  d.quota_cache->keep_background(std::move(task));
}

}  // namespace

// --- Cache ---------------------------------------------------------------------------------------

QuotaCacheState QuotaCache::classify(base::SteadyTime now) const {
  std::lock_guard lock(mutex_);
  if (!fetched_at_) return {};
  const auto age = std::max(base::Duration::zero(), base::Duration(now - *fetched_at_));
  auto kind = age <= kQuotaFreshFor   ? QuotaCacheState::Kind::fresh
              : age <= kQuotaStaleFor ? QuotaCacheState::Kind::stale
                                      : QuotaCacheState::Kind::expired;
  return QuotaCacheState{kind, cached_, age};
}

QuotaRefreshGate QuotaCache::try_begin_refresh(base::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (refresh_in_flight_) return QuotaGateInFlight{};
  if (last_failure_at_) {
    const auto since = base::Duration(now - *last_failure_at_);
    if (since < kQuotaErrorBackoff) return QuotaGateBackoff{kQuotaErrorBackoff - since};
  }
  refresh_in_flight_ = true;
  return QuotaGateAcquired{QuotaRefreshGuard(shared_from_this())};
}

void QuotaCache::keep_background(base::JoinHandle<void> task) {
  std::optional<base::JoinHandle<void>> previous;  // a finished refresh's handle; dropped unlocked
  std::lock_guard lock(mutex_);
  previous = std::exchange(background_, std::move(task));
}

std::optional<base::JoinHandle<void>> QuotaCache::take_background() {
  std::lock_guard lock(mutex_);
  return std::exchange(background_, std::nullopt);
}

void QuotaCache::record(std::optional<StatfsReply> reply, base::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (reply) {
    cached_ = *reply;
    fetched_at_ = now;
    last_failure_at_.reset();
  } else {
    last_failure_at_ = now;
  }
  refresh_in_flight_ = false;
}

QuotaRefreshGuard::~QuotaRefreshGuard() {
  if (cache_ && !completed_) cache_->record(std::nullopt, base::steady_now());
}

void QuotaRefreshGuard::record_success(const StatfsReply& reply, base::SteadyTime now) {
  completed_ = true;
  cache_->record(reply, now);
}

void QuotaRefreshGuard::record_failure(base::SteadyTime now) {
  completed_ = true;
  cache_->record(std::nullopt, now);
}

// --- Quota answers -------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> parse_quota_number(std::string_view text, std::string_view field) {
  auto fail = [&](std::string_view detail) { return std::unexpected(fmt::format("invalid {}: {}", field, detail)); };
  auto digits = base::trim_unicode_space(text);
  if (digits.empty()) return fail("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc{} || end != digits.data() + digits.size()) return fail("invalid digit found in string");
  return value;
}

std::expected<StatfsReply, std::string> statfs_from_quota(const bridge::BucketQuota& quota) {
  if (!quota.quota) return std::unexpected(std::string("missing quota"));
  const auto& record = *quota.quota;
  auto total = base::trim_unicode_space(record.storage_size_quota).empty() ? parse_quota_number(record.quota, "quota")
                                                              : parse_quota_number(record.storage_size_quota,
                                                                                   "storage_size_quota");
  if (!total) return std::unexpected(total.error());
  std::uint64_t free = *total;
  if (quota.storage_size_used) {
    auto used = parse_quota_number(*quota.storage_size_used, "storage_size_used");
    if (!used) return std::unexpected(used.error());
    free = *used > *total ? 0 : *total - *used;
  }
  return StatfsReply{*total >> 12, free >> 12, free >> 12, 1000000, 1000000};
}

std::string describe_nc_error(const bridge::NcError& error) {
  if (const auto* client = std::get_if<bridge::NcClientError>(&error)) {
    return fmt::format("variant=client message={}", client->message);
  }
  const auto& server = std::get<bridge::NcServerError>(error);
  return fmt::format("variant=server status_code={} code={} request_id={} ec={} message={}", server.status_code,
                     server.code, server.request_id, server.ec, server.message);
}

std::string_view quota_error_reason(std::string_view text) { return bridge::quota_error_reason(text); }

// --- statfs --------------------------------------------------------------------------------------

awaitable<std::expected<StatfsReply, FsError>> async_statfs(FuseDispatcher d) {
  // Object-storage mounts and instance mounts (whose root lists spaces) have no quota to show.
  if (d.options->storage_type != StorageType::jov || !d.bridge->has_namespace()) co_return kDefaultStatfs;
  const auto now = base::steady_now();
  const auto state = d.quota_cache->classify(now);
  switch (state.kind) {
    case QuotaCacheState::Kind::fresh:
      QLOG(debug, kOpsMetaLog, "statfs: using fresh JOV quota cache", base::log::kv("bucket", d.options->bucket),
           base::log::kv("cache_age_ms", millis(state.age)));
      co_return state.cached;
    case QuotaCacheState::Kind::stale:
      QLOG(debug, kOpsMetaLog, "statfs: using stale JOV quota cache and refreshing in background",
           base::log::kv("bucket", d.options->bucket), base::log::kv("cache_age_ms", millis(state.age)));
      spawn_background_quota_refresh(d, now);
      co_return state.cached;
    case QuotaCacheState::Kind::expired:
      QLOG(debug, kOpsMetaLog, "statfs: JOV quota cache is expired; trying synchronous refresh",
           base::log::kv("bucket", d.options->bucket), base::log::kv("cache_age_ms", millis(state.age)));
      co_return co_await sync_quota_refresh(d, state.cached, now);
    case QuotaCacheState::Kind::empty:
      break;
  }
  co_return co_await sync_quota_refresh(d, std::nullopt, now);
}

std::expected<StatfsReply, FsError> statfs(const FuseDispatcher& d) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, async_statfs(d));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

}  // namespace qoz::fs
