// Volume statistics and the quota cache behind them.
//
// statfs answers fixed counters for every mount except a directory-service mount bound to one
// space; there the counters come from the space's quota, held in one QuotaCache per core.
//
// What the cache owns, all under its one mutex (never held across a wait): the statistics of the
// last successful refresh and when they were stored, when the last refresh failed, and the
// single-flight gate (refresh_in_flight), plus the join handle of the latest background refresh.
// Statistics are fresh up to 30 s old (answered directly), stale up to 600 s (answered, and one
// background refresh starts), expired beyond (the caller refreshes synchronously, bounded by a
// 5 s query deadline inside a 6 s overall one). Only one refresh runs at a time, and none within
// 5 s of a failure.
//
// A refresh that cannot run or fails answers the previous (expired) statistics when there are
// any. With none, statfs fails (EIO, or EAGAIN while the first refresh is still running): a
// volume of size 0 with 0 free would be a wrong answer, not an unknown one.
//
// A refresh guard records a failure when it is dropped before its refresh stored an outcome
// (cancelled, task dropped at runtime shutdown), so the gate never stays closed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"

namespace qoz::fs {

struct FuseDispatcher;

struct StatfsReply {
  std::uint64_t blocks = 0;
  std::uint64_t bfree = 0;
  std::uint64_t bavail = 0;
  std::uint64_t files = 0;
  std::uint64_t ffree = 0;
  friend bool operator==(const StatfsReply&, const StatfsReply&) = default;
};

inline constexpr std::uint64_t kStatfsBlockSize = 4096;
inline constexpr StatfsReply kDefaultStatfs{1ULL << 51, 1ULL << 51, 1ULL << 51, 1000000, 1000000};

inline constexpr base::Duration kQuotaFreshFor = std::chrono::seconds(30);
inline constexpr base::Duration kQuotaStaleFor = std::chrono::seconds(600);
inline constexpr base::Duration kQuotaErrorBackoff = std::chrono::seconds(5);
inline constexpr base::Duration kQuotaQueryDeadline = std::chrono::seconds(5);
inline constexpr base::Duration kQuotaOverallDeadline = std::chrono::seconds(6);

class QuotaCache;

// Holds the single-flight gate for one refresh. Record exactly once; dropping it unrecorded
// records a failure at the time of the drop.
class QuotaRefreshGuard {
 public:
  explicit QuotaRefreshGuard(std::shared_ptr<QuotaCache> cache) : cache_(std::move(cache)) {}
  QuotaRefreshGuard(QuotaRefreshGuard&&) noexcept = default;
  QuotaRefreshGuard& operator=(QuotaRefreshGuard&&) = delete;
  ~QuotaRefreshGuard();

  void record_success(const StatfsReply& reply, base::SteadyTime now);
  void record_failure(base::SteadyTime now);

 private:
  std::shared_ptr<QuotaCache> cache_;
  bool completed_ = false;
};

struct QuotaCacheState {
  enum class Kind : std::uint8_t { empty, fresh, stale, expired };
  Kind kind = Kind::empty;
  StatfsReply cached;
  base::Duration age{};
};

struct QuotaGateAcquired {
  QuotaRefreshGuard guard;
};
struct QuotaGateInFlight {};
struct QuotaGateBackoff {
  base::Duration remaining{};
};
using QuotaRefreshGate = std::variant<QuotaGateAcquired, QuotaGateInFlight, QuotaGateBackoff>;

class QuotaCache : public std::enable_shared_from_this<QuotaCache> {
 public:
  QuotaCacheState classify(base::SteadyTime now) const;
  QuotaRefreshGate try_begin_refresh(base::SteadyTime now);
  // Keeps the join handle of the background refresh just started.
  void keep_background(base::JoinHandle<void> task);
  // Test seam: the handle of the latest background refresh, to wait for it.
  std::optional<base::JoinHandle<void>> take_background();

 private:
  friend class QuotaRefreshGuard;
  void record(std::optional<StatfsReply> reply, base::SteadyTime now);

  mutable std::mutex mutex_;
  std::optional<base::SteadyTime> last_failure_at_;
  StatfsReply cached_;
  std::optional<base::SteadyTime> fetched_at_;
  bool refresh_in_flight_ = false;
  std::optional<base::JoinHandle<void>> background_;
};

// "invalid {field}: {detail}" for anything but an unsigned 64-bit decimal (one leading "+" and
// surrounding white space allowed).
std::expected<std::uint64_t, std::string> parse_quota_number(std::string_view text, std::string_view field);
std::expected<StatfsReply, std::string> statfs_from_quota(const bridge::BucketQuota& quota);
// The text of a native-client error as the quota log lines describe it.
std::string describe_nc_error(const bridge::NcError& error);
// "timeout", "invalid_response", "nc_error", "dispatch_failed" or "unknown".
std::string_view quota_error_reason(std::string_view error_text);

// The volume statistics (asynchronous body; the synchronous entry drives it).
boost::asio::awaitable<std::expected<StatfsReply, FsError>> async_statfs(FuseDispatcher d);
// Runs the body on the native-client runtime and parks the calling (platform) thread meanwhile.
std::expected<StatfsReply, FsError> statfs(const FuseDispatcher& d);

}  // namespace qoz::fs
