// WriteContext: the state one random read-write stream shares with all of its parts.
//
// What it owns: the object's identity (bucket, current key), the base object the content starts
// from, the open multipart upload, the stream status, the object size and modified flag, and the
// stream's io_lock. Positional reads and writes hold io_lock shared for their whole run; truncate,
// flush, close, close-and-invalidate and the forced recycle hold it exclusively.
//
// Locks: `cell_mutex_` is a plain mutex held only to copy or replace the cells below (status,
// key, upload id, idempotency id, base object, source limit); it is never held across a wait.
// `size` and `modified` are atomics.
//
// The source limit: bytes of the base object at or beyond it must never be read back, because a
// truncation cut them off. It starts at the base object's size, only goes down on truncation and is
// reset when a flush installs a new base object. New parts past it have no source, so after a
// truncate and a grow the grown range reads zeros.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/notify.hpp"
#include "base/rwlock.hpp"
#include "base/semaphore.hpp"
#include "base/task.hpp"
#include "nativeclient/services/buffer_pool.hpp"
#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/file_slot.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc::rw {

// The stream's log lines go to the native client's common target with the module as a field: the
// context's service calls (copy, put, part copy, multipart creation, completion and abort) under
// the context's module, everything else under the stream's.
inline constexpr std::string_view kStreamLogModule = "qoznativeclient_core::random_write_stream";
inline constexpr std::string_view kContextLogModule = "qoznativeclient_core::random_write_stream_context";
inline constexpr std::string_view kIdempotentKey = "nativeclient-idempotent-id";
inline constexpr std::int64_t kMaxParts = 10000;

// The object the stream's content is based on.
struct ObjectBase {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

// The record of a close: the committed object's entity tag and size.
struct CloseRecord {
  std::string etag;
  std::int64_t size = 0;
  UniTime time{};
  friend bool operator==(const CloseRecord&, const CloseRecord&) = default;
};

struct StreamStatus {
  enum class Kind : std::uint8_t { opened, closed, detached, aborted, invalid, pending_delete };
  Kind kind = Kind::opened;
  CloseRecord record;  // closed, detached
  std::string reason;  // aborted, invalid
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

// The condition sent with whole-object writes, multipart creation and completion:
//   no base object:  forbid_overwrite when the stream was opened as a new object or the write
//                    policy is "remote"; no If-Match;
//   a base object:   no forbid_overwrite; If-Match its entity tag only under the "remote" policy
//                    (under "local" the last writer wins).
struct WriteCondition {
  bool forbid_overwrite = false;
  std::string if_match;  // empty: none
};

// Further request options of a stream's uploads: the content type and canned ACL go with each put,
// copy and multipart creation; `src_sse` names the stored object's encryption in the service's
// copies from it (absent: the stream's own `sse`).
struct UploadOptions {
  std::optional<std::string> content_type;
  std::optional<std::string> canned_acl;
  std::optional<UniSse> src_sse;
};

// The context's recycle loop as its streams see it. A stream that has to give way so that local
// part files can be reclaimed pulls `trigger`, which runs a pass that may reclaim them by force
// from any stream of the context, and waits for `pass_done` (notified to all after every pass).
// `closing` is raised when the context's close begins, before it takes any stream: from then on
// the close deals with every stream, and a forced close leaves the stream alone.
struct RecycleSignal {
  base::Notify trigger;
  base::Notify pass_done;
  std::atomic<bool> running{false};  // a loop serves the trigger
  std::atomic<bool> closing{false};
};

// Tasks a stream's call started and left running when the call was dropped before it joined them
// (the producer of a streamed upload body: it is not cancelled with the call, and ends by itself
// at its next send). The context keeps them and joins them at its close, after its streams; the
// runtime's shutdown cancels them like any task. Finished ones are dropped as new ones come.
class LeftTasks {
 public:
  void keep(base::JoinHandle<void> task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const base::JoinHandle<void>& t) { return t.is_finished(); });
    tasks_.push_back(std::move(task));
  }
  // Every task kept so far; the keeper holds none afterwards.
  std::vector<base::JoinHandle<void>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<base::JoinHandle<void>> tasks_;
};

// The shared services and settings a stream is built from (the context hands them out).
struct StreamSettings {
  ClientCoreRef client;
  std::string bucket;
  std::int64_t part_size = 8 << 20;
  // The context's staging folder. A part file goes into the folder of the stream's key at the time
  // it is made (`WriteContext::staging_dir`), created then; a rename moves no file already made.
  std::string staging_root;
  std::shared_ptr<QuotaLimiter> temp_quota;
  std::shared_ptr<FileSlotLru> file_slots;   // open staging files of the context (max_open_disk_files)
  std::shared_ptr<base::Semaphore> permits;  // request concurrency of the context
  // The client-wide pool a stream may take its permit from instead (null: none).
  std::shared_ptr<base::Semaphore> shared_permits;
  std::shared_ptr<RecycleSignal> recycle;    // may be null: no recycle loop to wake
  // Where a dropped call leaves the tasks it started (null: a stream of its own, outside a
  // context, keeps them in its WriteContext until it goes).
  std::shared_ptr<LeftTasks> left_tasks;
  // The stream's uploads may only replace the version it works over (If-Match on its entity tag)
  // and may not overwrite an object that appeared under the key meanwhile; without it the last
  // writer wins, except that an object opened as new never overwrites one.
  bool remote_write_policy = false;
  // The encryption and storage class every object, part and read of the stream carries.
  std::optional<UniSse> sse;
  std::optional<std::string> storage_class;
  // Attempts of an operation that gave way to reclaim local files: a write fails after them, a
  // flush stops giving way and streams the bodies its local files had no room for.
  int yield_retry_limit = 32;
  // The pause between two attempts of an operation that gave way (null: the runtime's timer).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> backoff_sleep;
  // A close only records that it was asked for; the context's flush loop commits the stream later.
  bool writeback_close = false;
  // The stream was opened for an object written anew (not on an existing object's content).
  bool new_object = false;
  // The number of the open (the part after '#' of the stream's id in its context).
  std::int64_t stream_number = 0;
  UploadOptions upload;
  // The recycle may drop the local files of uploaded parts, committed ones (read back from the
  // object) and ones in the open multipart upload (read back from it until it completes); without
  // it they keep their local files.
  bool recycle_local_cache = false;
  // Parts staged in memory: blocks of this pool (the client's memory-buffer pool and quota), taken
  // one for a part at its first local write when the part size is at most the block size, without
  // waiting and only while the pool's quota stays at most half used; other parts are staged in
  // files. Without a pool every part is.
  std::shared_ptr<BufferPool> memory_pool;
  // Headers and user metadata the stream starts with (the open's record merged over the context's
  // defaults); they travel with its writes and count as the stored object's own (version 0): an
  // unchanged object is not rewritten for them.
  std::optional<UniMetaParameters> default_attrs;
  // The context's stream setting (1) and stream flag, carried unchanged; no request depends on them.
  std::uint64_t stream_setting = 1;
  bool stream_flag = false;
};

class WriteContext;

// A flush that gave way because the temp-file quota had no room to make a part's bytes local: the
// operation releases the stream, wakes the recycle and tries again (never recorded on the stream).
UniError yield_for_gc();
bool is_yield_for_gc(const UniError& error);

// Armed around a step of the stream that must not be abandoned half-way: dropped while armed (its
// coroutine destroyed, or left by an exception), it fails the stream with
// "cancel-safety: {label} was cancelled or panicked".
class CancelSafetyGuard {
 public:
  CancelSafetyGuard(WriteContext& context, std::string_view label) : context_(&context), label_(label) {}
  ~CancelSafetyGuard();
  CancelSafetyGuard(const CancelSafetyGuard&) = delete;
  CancelSafetyGuard& operator=(const CancelSafetyGuard&) = delete;
  void disarm() noexcept { context_ = nullptr; }

 private:
  WriteContext* context_;
  std::string_view label_;
};

// Counts an exclusive operation of the stream in `busy` until it ends.
class BusyMark {
 public:
  explicit BusyMark(std::atomic<std::uint32_t>& busy) : busy_(busy) { busy_.fetch_add(1); }
  ~BusyMark() { busy_.fetch_sub(1); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::atomic<std::uint32_t>& busy_;
};

// Times one backend request of a stream from its construction; answered() counts the request and
// its duration on the stream once the answer arrived, whether it succeeded or failed. A request
// whose call is dropped before its answer (the caller's coroutine destroyed) counts nothing.
class RequestTally {
 public:
  explicit RequestTally(WriteContext& context);
  RequestTally(const RequestTally&) = delete;
  RequestTally& operator=(const RequestTally&) = delete;
  void answered() const;

 private:
  WriteContext& context_;
  std::chrono::steady_clock::time_point start_;
};

class WriteContext {
 public:
  WriteContext(StreamSettings settings, std::string key, std::optional<ObjectBase> base);

  const StreamSettings settings;
  std::int64_t part_size() const noexcept { return settings.part_size; }

  // This stream object's own identity (random UUID): two streams of one object differ.
  const std::string id;
  // Parts of the object the stream was opened over (0 without one).
  const std::uint64_t initial_part_count;
  // Unix seconds of the last write activity; the recycle loop's idle test reads it.
  std::atomic<std::int64_t> last_active_secs{0};
  void touch();
  // The exclusive operations that wait for or hold io_lock, or try it for a reclaim (the give-way
  // request), each counted by its BusyMark: while it is above 0 background work skips the stream,
  // and background part steps started with their give-way flag (the fill and upload of a
  // background flush) stand back. A count, not a flag: one holder leaving never clears the request
  // of another that still waits for or holds the stream.
  std::atomic<std::uint32_t> busy{0};
  // Guards no data: a rebind holds it for writing (outside io_lock) while it moves the stream;
  // each background flush tries it for reading and does nothing while it cannot have it.
  base::RwLock rebind_lock;
  // Set by every write, cleared by a successful flush.
  std::atomic<bool> has_written{false};

  std::atomic<std::int64_t> size{0};
  std::atomic<bool> modified{false};
  base::RwLock io_lock;

  std::string key() const;
  // The staging folder of the current key, where the next part file goes.
  std::string staging_dir() const;
  // Notes a folder a part file of the stream was made in; every folder noted so far.
  void note_staging_folder(const std::string& folder);
  std::vector<std::string> staging_folders() const;
  StreamStatus status() const;
  std::string upload_id() const;
  std::string idempotency_id() const;
  std::optional<ObjectBase> object_base() const;
  std::int64_t source_limit() const;

  // The attributes the object is written with (headers and user metadata) and their version; the
  // version the stored object carries is `synced_attrs_version`.
  struct Attrs {
    std::optional<UniMetaParameters> record;
    std::uint64_t version = 0;
  };
  Attrs attrs() const;
  // replace: the user metadata becomes `meta`; otherwise `meta` is merged into it. The version
  // grows only when the map changed (answered).
  bool update_attrs(bool replace, UniTextMap meta);
  std::atomic<std::uint64_t> synced_attrs_version{0};
  // The attributes version the open multipart upload was created with (0: none open).
  std::atomic<std::uint64_t> upload_attrs_version{0};
  // Whether the stored object lacks the current attributes: it is the object of the current key,
  // no multipart upload (which would carry them) is open, and the attributes are newer than what
  // was last sent.
  bool attrs_need_sync() const;

  // Unix milliseconds (at least 1) of a close deferred to the flush loop; 0 when none is pending.
  // Cleared by a successful close or flush, by an abort and when a failure is recorded.
  std::atomic<std::int64_t> writeback_requested_ms{0};
  // Clears the pending request as read now, with one compare-and-swap: a newer request stored
  // meanwhile stays pending for the flush loop.
  void clear_writeback_request();
  // The same for a request read earlier as `seen`: answers whether it was cleared (false when none
  // was pending or another request replaced it since).
  bool clear_writeback_request_seen(std::int64_t seen);

  // One permit for a unit of service work: from the context's pool or the client-wide one,
  // whichever grants first.
  boost::asio::awaitable<std::expected<base::SemaphorePermit, base::SemaphoreError>> acquire_upload_permit() const;

  // Every backend request of the stream and its parts, failed or not, and their summed duration.
  std::atomic<std::int64_t> request_count{0};
  std::atomic<std::int64_t> request_cost_ms{0};
  void count_request(std::chrono::steady_clock::duration took);

  // Called once when the stream enters aborted or invalid (set before the stream is shared); the
  // context moves the stream out of its live registry from it. Never called under a lock of this
  // context.
  std::function<void()> on_failure;

  void set_key(std::string key);
  void set_upload_id(std::string id);
  void renew_idempotency_id();
  // Installs the object a flush committed; the source limit becomes its size.
  void set_object_base(ObjectBase base);
  // The same object under another key (a rename moved it): key and etag change, size, CRC-64 and
  // the source limit stay. Nothing when there is no base object.
  void rename_object_base(std::string key, std::string etag);
  // Lowers the source limit to `size` (never raises it).
  void limit_source(std::int64_t size);

  // Opened/closed/pending-delete become aborted (or invalid); later failures change nothing.
  void record_stream_error(std::string text);
  void record_stream_invalid(std::string text);
  bool compare_and_set_status(const StreamStatus& expected, StreamStatus next);
  void set_status(StreamStatus next);
  // Detached, aborted or invalid refuse every operation with their texts.
  UniResult<void> ensure_attached() const;
  // The refusal at the entry of a write, read, truncate, flush or close: detached with its text,
  // aborted and invalid with "invalid write stream status" (their reason stays in the status).
  UniResult<void> check_entry() const;
  WriteCondition load_write_condition() const;

 private:
  void record_failure(StreamStatus::Kind kind, std::string text);

  mutable std::mutex cell_mutex_;
  std::string key_;
  std::vector<std::string> staging_folders_;
  StreamStatus status_;
  std::string upload_id_;
  std::string idempotency_id_;
  std::optional<ObjectBase> base_;
  std::int64_t source_limit_ = 0;
  Attrs attrs_;
};

}  // namespace qoz::nc::rw
