// CopyHandler: one server-side copy of an object, run in the background for a rename.
//
// start() checks the request, builds the shared handler and spawns the copy task on the client's
// runtime (the handler keeps the task's join handle); any number of callers then await wait(),
// which answers the destination's ETag or a copy of the error, as often as asked. abort() stops a
// copy: no further part is dispatched, parts not yet started are skipped, and the open multipart
// upload is aborted exactly once, by whichever side finds its id (also when the abort arrives
// while the upload is being created: the copy then aborts the upload it just created).
//
// A source no larger than one part is copied with one copy_object; a larger one with a multipart
// upload of upload_part_copy parts (at most 10000; part size at most 5 GiB), run as separate tasks
// under the copy's own permit pool (copy_concurrency, <= 0: 3) or the client's request semaphore
// of server-side copies (when it has one), whichever grants first; then completed and, when crc_check is on and a source CRC-64 is known,
// checked against it. A mismatch fails the copy and, when the copy itself created the destination
// (forbid_overwrite), removes that bad object again (conditionally on its ETag).
//
// State: the outcome (pending, then done or failed, stored once by the task) is under a plain
// mutex held only to look or store; the completion Notify wakes every waiter, who registered before
// looking. `aborted` and the upload id are under one small mutex, so a concurrent abort and upload
// creation agree on who aborts. The request counters are atomics. Every copy writes an audit line
// when it starts and one when it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "nativeclient/services/client_core.hpp"

namespace qoz::nc {

struct CopyRequest {
  std::string bucket{};
  std::string key{};
  std::string src_bucket{};
  std::string src_key{};
  std::string src_etag{};  // empty: no copy-source condition
  std::optional<std::string> canned_acl{};
  std::optional<UniSse> sse{};
  std::optional<UniSse> src_sse{};
  std::int64_t size = 0;            // source size as the caller saw it
  std::uint64_t expected_crc64 = 0;  // 0: unknown
  bool copy_metadata = false;
  bool forbid_overwrite = false;
};

class CopyHandler : public std::enable_shared_from_this<CopyHandler> {
 public:
  static constexpr std::int64_t kDefaultPartSize = 8 * 1024 * 1024;
  static constexpr std::int64_t kMaxPartSize = 5LL * 1024 * 1024 * 1024;
  static constexpr std::int64_t kMaxParts = 10000;

  // Fails at once with "src_key is empty", "key is empty" or "both bucket and key are same".
  static UniResult<std::shared_ptr<CopyHandler>> start(ClientCoreRef client, CopyRequest request);

  // The destination's ETag, or the copy's error; waits while the copy runs.
  boost::asio::awaitable<UniResult<std::string>> wait();
  // Marks the copy aborted and aborts its open multipart upload (failures are only logged).
  boost::asio::awaitable<void> abort();

  bool is_aborted() const;
  const CopyRequest& request() const noexcept { return request_; }
  std::uint32_t request_count() const noexcept { return request_count_.load(); }
  std::uint64_t request_cost_ms() const noexcept { return request_cost_ms_.load(); }

  CopyHandler(ClientCoreRef client, CopyRequest request);

 private:
  struct PartRange {
    std::int64_t start;
    std::int64_t end;  // inclusive
    std::int64_t number;
  };
  struct Skipped {};
  using PartResult = std::variant<UniCompletedPart, Skipped, UniError>;

  static boost::asio::awaitable<void> run_task(std::shared_ptr<CopyHandler> self);
  boost::asio::awaitable<UniResult<std::string>> run_copy();
  boost::asio::awaitable<UniResult<std::string>> run_multipart(const UniWriteOptions& options,
                                                               std::optional<UniMetaParameters> meta,
                                                               std::int64_t part_size);
  static boost::asio::awaitable<PartResult> copy_part(std::shared_ptr<CopyHandler> self, OwnedPermit permit,
                                                      PartRange range);
  boost::asio::awaitable<void> abort_upload(std::string upload_id);
  // Stores the id of a created upload; false when an abort came first (the caller aborts it).
  bool install_upload_id(const std::string& upload_id);
  std::string upload_id() const;
  void count_request(base::SteadyTime started);

  const ClientCoreRef client_;
  const CopyRequest request_;
  const bool crc_check_;

  // Abort and the open upload, decided together.
  struct AbortState {
    mutable std::mutex mutex;
    bool aborted = false;
    std::string upload_id;
  } abort_;

  struct Pending {};
  struct Outcome {
    std::mutex mutex;
    std::variant<Pending, std::string, UniError> value;
  } outcome_;
  base::Notify completion_;

  std::atomic<std::uint64_t> request_cost_ms_{0};
  std::atomic<std::uint32_t> request_count_{0};
  // Set by the first part copy that fails: its error is the copy's.
  std::atomic<bool> part_failed_{false};
  base::JoinHandle<void> task_;
};

// Plans the part ranges of a multipart copy: the part size grows so that at most 10000 parts are
// needed; nothing when the part size would exceed 5 GiB.
struct CopyPlan {
  std::int64_t part_size = 0;
  std::int64_t count = 0;
};
std::optional<CopyPlan> plan_copy_parts(std::int64_t size, std::int64_t part_size);

}  // namespace qoz::nc
