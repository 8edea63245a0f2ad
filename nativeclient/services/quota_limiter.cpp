#include "nativeclient/services/quota_limiter.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "nativeclient/services/common.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kModule = "qoznativeclient_core::quota_limiter";

bool full_mode(const QuotaModeFlag& mode) noexcept { return !mode || mode->load(std::memory_order_acquire); }

// Counts one indefinite wait for as long as it lives, also when the waiting coroutine is cancelled.
// Counts an acquisition that holds (or is about to take) a wake-up handle, for as long as it lives.
class WatchGuard {
 public:
  explicit WatchGuard(std::atomic<std::uint32_t>& count) noexcept : count_(count) { count_.fetch_add(1); }
  ~WatchGuard() { count_.fetch_sub(1); }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  std::atomic<std::uint32_t>& count_;
};

class WaitCountGuard {
 public:
  explicit WaitCountGuard(std::atomic<std::uint32_t>& count) noexcept : count_(count) {
    count_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~WaitCountGuard() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  WaitCountGuard(const WaitCountGuard&) = delete;
  WaitCountGuard& operator=(const WaitCountGuard&) = delete;

 private:
  std::atomic<std::uint32_t>& count_;
};

}  // namespace

bool QuotaLimiter::try_reserve(std::uint64_t n, std::uint64_t cap, std::uint64_t& seen) noexcept {
  while (n <= cap && seen <= cap - n) {
    if (used_.compare_exchange_weak(seen, seen + n, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

bool QuotaLimiter::try_acquire(std::uint64_t n, const QuotaModeFlag& mode) noexcept {
  if (limit_ == 0) return true;
  const std::uint64_t cap = full_mode(mode) ? limit_ : limit_ / 2;
  std::uint64_t seen = used();
  return try_reserve(n, cap, seen);
}

void QuotaLimiter::release(std::uint64_t n) noexcept {
  if (limit_ == 0) return;
  std::uint64_t old = used();
  std::uint64_t left = 0;
  do {
    left = old >= n ? old - n : 0;
  } while (!used_.compare_exchange_weak(old, left));
  // Clamped at 0: a count wrapped below 0 would keep every later reservation waiting for ever.
  if (old < n) {
    QLOG(error, kCommonTarget, "quota released more than reserved", base::log::kv("module", kModule),
         base::log::kv("released", n), base::log::kv("reserved", old), base::log::kv("limit", limit_));
  }
  if (watchers_.load() == 0) return;
  full_notify_.notify_all();
  if (left < limit_ / 2) half_notify_.notify_all();
}

boost::asio::awaitable<QuotaAcquireOutcome> QuotaLimiter::acquire(std::uint64_t n, QuotaWaitPolicy policy,
                                                                  QuotaModeFlag mode,
                                                                  const Cancellation* cancel) {
  if (limit_ == 0) co_return QuotaAcquireOutcome::acquired;
  bool full = full_mode(mode);
  std::uint64_t seen = used();
  if (try_reserve(n, full ? limit_ : limit_ / 2, seen)) co_return QuotaAcquireOutcome::acquired;
  WatchGuard watching(watchers_);
  for (;;) {
    std::uint64_t cap = full ? limit_ : limit_ / 2;
    if (try_reserve(n, cap, seen)) co_return QuotaAcquireOutcome::acquired;

    // Register before looking again, so that a release from here on wakes us.
    auto woken = full ? full_notify_.notified() : half_notify_.notified();
    seen = used_.load();
    if (full_mode(mode) != full) {
      full = !full;
      continue;
    }
    if (n <= cap && seen <= cap - n) continue;
    if (mode && full) co_return QuotaAcquireOutcome::over_full_limit;

    if (policy.kind == QuotaWaitPolicy::Kind::pause) {
      if (policy.stop && policy.stop()) co_return QuotaAcquireOutcome::gave_up;
      if (!policy.enabled || policy.seconds <= 0) co_return QuotaAcquireOutcome::gave_up;
      const auto pause = std::chrono::milliseconds(policy.seconds * 1000 + 100);
      if (cancel) {
        auto handles = take_handles(*cancel);
        if (cancel->test()) co_return QuotaAcquireOutcome::gave_up;
        if (!handles.empty()) {
          co_await base::race(base::sleep_for(pause), first_of(std::move(handles)));
          co_return QuotaAcquireOutcome::gave_up;
        }
      }
      co_await base::sleep_for(pause);
      co_return QuotaAcquireOutcome::gave_up;
    }

    {
      WaitCountGuard counted(wait_count_);
      if (cancel) {
        auto handles = take_handles(*cancel);
        if (cancel->test()) co_return QuotaAcquireOutcome::cancelled;
        if (!handles.empty()) {
          auto which = co_await base::race(std::move(woken), first_of(std::move(handles)));
          if (which.index() == 1) co_return QuotaAcquireOutcome::cancelled;
        } else {
          co_await std::move(woken);
        }
      } else {
        co_await std::move(woken);
      }
    }
    seen = used();
    full = full_mode(mode);
  }
}

}  // namespace qoz::nc
