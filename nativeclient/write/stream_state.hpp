// The state a write stream shares with its background tasks, and the tasks' entry points.
//
// Ownership: WriteStreamShared is shared by the stream and every task; the part queue, the store,
// the permits and the finish signal belong to one pipeline generation (open, or the last flush)
// and are shared by that generation's tasks. The writer state (WriteStreamImpl::writer) is touched
// only under the stream's writer mutex; the tasks never take it.
//
// Failures travel only through abort(): the first reason is kept, abort_notify wakes every wait
// and request raced against it, and every stage then releases what it receives.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "nativeclient/services/store.hpp"
#include "nativeclient/write/write_stream.hpp"

namespace qoz::nc::write {

inline constexpr std::string_view kModule = "qoznativeclient_core::write_stream";
inline constexpr std::string_view kIdempotentKey = "nativeclient-idempotent-id";
inline constexpr std::string_view kMismatchCounter = "qozclient.write.mismatch.crc";
inline constexpr std::uint64_t kQueueWindow = 100 * 1024 * 1024;

// A value replaced whole and read without holding anything across the read.
template <class T>
class Cell {
 public:
  explicit Cell(T value = T{}) : value_(std::make_shared<const T>(std::move(value))) {}
  explicit Cell(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_ = std::move(next);
  }
  // Stores `value` only while the cell still holds `initial`; true when it did.
  bool store_if(const std::shared_ptr<const T>& initial, T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    if (value_ != initial) return false;
    value_ = std::move(next);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

struct WriteTarget {
  std::string bucket;
  std::string key;
  UniWriteOptions options;
  std::optional<UniMetaParameters> attributes;
};

struct WriteStreamShared {
  ClientCoreRef client;
  WriteTarget target;
  std::int64_t retry_limit = 0;
  bool crc64_enabled = false;
  bool object_existed = false;  // an object was stored under the key before the stream opened

  std::shared_ptr<const std::string> initial_abort_reason = std::make_shared<const std::string>();
  Cell<std::string> abort_reason{initial_abort_reason};
  std::shared_ptr<base::Notify> abort_notify = std::make_shared<base::Notify>();

  std::atomic<std::uint32_t> request_count{0};
  std::atomic<std::uint64_t> request_cost{0};

  Cell<ObjectResult> object_result{};
  // How the object that the new upload copies from (or reads its tail of) is encrypted: the
  // continued object's encryption from the open; after a flush, the stream's own.
  Cell<std::optional<UniSse>> source_sse{};
  Cell<std::string> upload_id{};
  Cell<std::string> idempotent_id{};
  std::atomic<bool> check_crc64{false};
  std::atomic<std::uint8_t> append_mode{0};

  base::Mutex parts_mutex;
  std::optional<PartMap> uploaded_parts;  // under parts_mutex
  std::size_t parts_hint = 16;

  bool has_abort_reason() const { return !abort_reason.load()->empty(); }
  std::string load_abort_reason() const { return *abort_reason.load(); }
  bool is_append_mode() const { return append_mode.load() == 1; }
  bool is_result_published() const { return object_result.load()->published; }
  void publish(std::string etag, std::optional<std::uint32_t> crc32c, std::int64_t size, std::uint64_t crc64) {
    object_result.store(ObjectResult{std::move(etag), crc32c, size, crc64, true});
  }
  // Records the first reason, wakes every waiter, and gives up an open multipart upload.
  boost::asio::awaitable<void> abort(std::string reason);
  // Records the reason without a request (the drop of the stream); true when it was the first.
  bool abort_quietly(std::string reason);
  // Adds one completed request and its whole milliseconds since `start`.
  void count_request(base::SteadyTime start);
  boost::asio::awaitable<void> report_crc_mismatch();
  Cancellation cancellation();
};

// The one-shot start signals of a generation: state 1 (multipart needed) or 2 (closing), and
// init_done (the upload start is settled). Each changes once from 0; only the winner wakes.
struct FinishSignal {
  std::atomic<std::uint8_t> state{0};
  std::atomic<std::uint8_t> init_done{0};
  base::Notify state_changed;
  base::Notify init_changed;

  void signal_finish(std::uint8_t value);
  void signal_init_done();
  boost::asio::awaitable<std::uint8_t> wait_state();
  boost::asio::awaitable<void> wait_init_done();
};

struct PartQueue {
  explicit PartQueue(std::int64_t part_size);
  base::Channel<WritePart> channel;
  std::atomic<std::uint64_t> sent_parts{0};
  std::atomic<bool> closed{false};
  void close() {
    bool expected = false;
    if (closed.compare_exchange_strong(expected, true)) channel.close();
  }
};

std::size_t queue_capacity(std::int64_t part_size);

// The small operations on the shared state; none of them waits or takes a lock of its own.
inline void set_upload_id(WriteStreamShared& shared, std::string upload_id) { shared.upload_id.store(std::move(upload_id)); }
inline std::string load_upload_id(const WriteStreamShared& shared) { return *shared.upload_id.load(); }
// A new time-ordered id for the next object the stream makes.
void renew_idempotent_id(WriteStreamShared& shared);
inline std::string load_object_etag(const WriteStreamShared& shared) { return shared.object_result.load()->etag; }
inline std::int64_t load_object_size(const WriteStreamShared& shared) { return shared.object_result.load()->size; }
inline void publish_object_result(WriteStreamShared& shared, std::string etag, std::optional<std::uint32_t> crc32c,
                                  std::int64_t size, std::uint64_t crc64) {
  shared.publish(std::move(etag), crc32c, size, crc64);
}
inline bool is_crc64_checked(const WriteStreamShared& shared) { return shared.check_crc64.load(); }
// Appends from now on; a stream already appending stays so.
inline void set_append_mode(WriteStreamShared& shared) {
  std::uint8_t expected = 0;
  shared.append_mode.compare_exchange_strong(expected, 1);
}
// A copy of the options every put, multipart start and append of the target is made with.
inline UniWriteOptions clone_target_options(const WriteTarget& target) { return target.options; }
// The attributes of an object whose stream was given none.
inline UniMetaParameters default_object_attributes() { return UniMetaParameters{}; }

// A generation's empty part queue, holding ceil(100 MiB / part_size) parts.
std::shared_ptr<PartQueue> new_part_queue(std::int64_t part_size);
// Closes the queue once: queued parts stay receivable, sends fail and give the part back.
inline void close_part_queue(PartQueue& queue) { queue.close(); }

// What the tasks of one generation share.
struct Generation {
  std::shared_ptr<WriteStreamShared> shared;
  std::shared_ptr<PartQueue> part_queue;
  std::shared_ptr<Store> store;
  SharedSemaphore upload_permits;
  SharedSemaphore shared_upload_limiter;
  std::shared_ptr<FinishSignal> finish_signal;
};

boost::asio::awaitable<void> dispatch_part_task(Generation generation);
boost::asio::awaitable<void> upload_task(Generation generation);
// Completes the open multipart upload, if any (success at once without one).
boost::asio::awaitable<UniResult<void>> complete_upload(std::shared_ptr<WriteStreamShared> shared);
// After a CRC-64 mismatch: deletes the object the stream itself created (`creates`), on the
// condition that it is still the one with `etag`; an object that existed before is left, and so is
// any object when no etag is known.
boost::asio::awaitable<void> remove_wrong_object(WriteStreamShared& shared, bool creates, std::string etag);
// 100 ms x 2^attempt, at most 10 s.
base::Duration retry_pause(std::int64_t attempt);

// Writer state, under WriteStreamImpl::writer_mutex.
struct ObjectWriter {
  std::shared_ptr<WriteStreamShared> shared;
  std::optional<std::string> staging_folder;
  std::optional<WritePart> current_part;
  std::shared_ptr<PartQueue> part_queue;
  std::shared_ptr<Store> store;
  SharedSemaphore upload_permits;
  SharedSemaphore shared_upload_limiter;
  std::shared_ptr<BufferPool> buffer_pool;
  std::shared_ptr<QuotaLimiter> write_quota;
  std::shared_ptr<FinishSignal> finish_signal;
  std::optional<base::JoinHandle<void>> dispatch_task;
  std::optional<base::JoinHandle<void>> upload_task;
  std::int64_t next_write_offset = 0;
  std::int64_t part_size = 0;
  std::int64_t max_size = 0;
  std::int64_t upload_concurrency = 3;
  bool carry_over_existing = false;

  Generation generation() const {
    return {shared, part_queue, store, upload_permits, shared_upload_limiter, finish_signal};
  }
};

// Gives the writer a new, empty part queue for its part size (a new generation after a flush).
void recreate_part_queue(ObjectWriter& w);

// Appends all of `data` to the writer's current part, queueing every part that becomes full; the
// count taken (all of it) or the first failure. A failure ("allocate buffer is aborted", "fill
// is not supported since upload_part_context is empty", "dispatch current part failed", which also
// aborts the stream) gives the current part's buffers back and leaves the writer without one.
boost::asio::awaitable<UniResult<std::uint64_t>> dispatch_current_part(ObjectWriter& w, std::span<const std::byte> data);

struct WriteStreamImpl {
  std::string id;
  std::string bucket;
  std::string key;
  std::shared_ptr<WriteStreamShared> shared;
  std::atomic<bool> closed{false};
  std::atomic<std::int64_t> current_size{0};
  base::Mutex writer_mutex;
  ObjectWriter writer;  // under writer_mutex

  // The one close's outcome, for every caller of close.
  Cell<std::optional<UniResult<void>>> close_outcome{};
  base::Notify close_done;
  std::optional<base::JoinHandle<void>> close_task;
};

}  // namespace qoz::nc::write
