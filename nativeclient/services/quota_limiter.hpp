// QuotaLimiter: a byte budget shared by many concurrent users of one scarce resource (staging
// files on disk, memory buffers). A limit of 0 means unlimited.
//
// Protocol. Users reserve bytes before they create a file or fill a buffer and give exactly those
// bytes back with release() when the file is removed or the buffer returned. A reservation is one
// compare-and-swap on `used_`; it never exceeds the applicable cap (the limit, or half of it when
// the caller's mode flag reads false). When it does not fit, the acquisition takes a wake-up handle
// on the full or half notification *before* it looks again, so no release between the check and
// the wait is missed, and then (by policy) waits, pauses once and gives up, or is cancelled.
//
// - release() broadcasts the full notification; one that leaves `used_` below half the limit also
//   broadcasts the half notification. Both are skipped while no acquisition holds a wake-up handle
//   (see watchers_), which keeps the uncontended path at two atomic operations. Releasing more than is held is a caller error: it is logged
//   and `used_` stops at 0 (it never wraps).
// - A caller with a mode flag never waits under the full limit: a request that does not fit there
//   ends with OverFullLimit and reserves nothing (never granted without charging).
// - wait_count() counts acquisitions in an indefinite wait; a wait abandoned by its caller (its
//   coroutine cancelled) leaves the count as it found it and reserves nothing.
// - No thread ever blocks: waits are asynchronous on base::Notify. No lock is held anywhere.
// There is no queue and no fairness: every release wakes all waiters and they race again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"
#include "nativeclient/services/cancellation.hpp"

namespace qoz::nc {

enum class QuotaAcquireOutcome : std::uint8_t {
  acquired,         // reserved (nothing when unlimited)
  over_full_limit,  // flagged caller, the request does not fit under the full limit
  gave_up,          // pause policy ended without a reservation
  cancelled,        // wait policy, the caller's cancellation fired
};

struct QuotaWaitPolicy {
  enum class Kind : std::uint8_t { wait, pause };
  Kind kind = Kind::wait;
  // Pause only: pause once for seconds × 1000 + 100 ms, then give up. Disabled, or seconds <= 0,
  // gives up at once; `stop` answering true gives up at once.
  bool enabled = false;
  std::int64_t seconds = 0;
  std::function<bool()> stop;

  static QuotaWaitPolicy wait() { return {}; }
  static QuotaWaitPolicy pause(bool enabled, std::int64_t seconds, std::function<bool()> stop = {}) {
    return {Kind::pause, enabled, seconds, std::move(stop)};
  }
};

// Selects the applicable cap: absent or true = the whole limit, false = half of it. The caller may
// flip it at any time; an acquisition re-reads it after each handle and each wake-up.
using QuotaModeFlag = std::shared_ptr<std::atomic<bool>>;

class QuotaLimiter {
 public:
  explicit QuotaLimiter(std::uint64_t limit) noexcept : limit_(limit) {}
  static std::shared_ptr<QuotaLimiter> create(std::uint64_t limit) { return std::make_shared<QuotaLimiter>(limit); }
  QuotaLimiter(const QuotaLimiter&) = delete;
  QuotaLimiter& operator=(const QuotaLimiter&) = delete;

  // Reserves `n` bytes by `policy`. `cancel` may be null. Must be awaited inside a task.
  boost::asio::awaitable<QuotaAcquireOutcome> acquire(std::uint64_t n, QuotaWaitPolicy policy,
                                                      QuotaModeFlag mode = {},
                                                      const Cancellation* cancel = nullptr);
  // Non-blocking: reserves `n` and answers true when it fits under the cap now.
  bool try_acquire(std::uint64_t n, const QuotaModeFlag& mode = {}) noexcept;
  void release(std::uint64_t n) noexcept;

  bool limit_reached() const noexcept { return limit_ != 0 && used() >= limit_; }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_acquire); }
  std::uint32_t wait_count() const noexcept { return wait_count_.load(std::memory_order_acquire); }

 private:
  bool try_reserve(std::uint64_t n, std::uint64_t cap, std::uint64_t& seen) noexcept;

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  // Acquisitions holding a wake-up handle. A release that finds none skips the broadcasts: an
  // acquisition counts itself before it takes its handle and looks at `used_` again after, and
  // both sides use sequentially consistent order, so either the release sees it or it sees the
  // release.
  std::atomic<std::uint32_t> watchers_{0};
  std::atomic<std::uint32_t> wait_count_{0};
  base::Notify full_notify_;
  base::Notify half_notify_;
};

}  // namespace qoz::nc
