// RandomWriteStreamContext: the owner of every random read-write stream of one native client.
//
// What it owns: the settings all its streams share (part size, staging folder, temp-file quota,
// request permits, write conditions), the live streams keyed by stream id "qoz://{bucket}/{key}#{n}",
// the streams that failed and wait for their multipart upload to be aborted, and two background
// loops, each a task whose handle the context keeps:
// - the flush loop (every `flush_interval`), over the opened streams that are not busy, starts
//   tasks across streams: in writeback-close mode the commit of a stream whose close was deferred
//   (one of them first each pass, in turn: rotate_flush_start); the push of attributes that changed
//   while the data did not; one upload per settled dirty part behind a stream's end into its
//   multipart upload, opened for them when the stream has none (each part task holds an upload
//   permit, waited for before it starts; the stream's io_lock is only tried). At most
//   `max_flush_once` tasks a pass; the pass then waits for all of them before the next tick, unless
//   the context closes: the loop then ends at once and the close joins the tasks still running;
// - the recycle loop (every `recycle_interval`, and at once when a stream pulls the trigger because
//   the temp-file quota has no room for it): aborts the failed streams (retired there by their
//   failure callback) and drops their local files, takes detached and failed streams out of the
//   registry and detaches streams closed longer than `recycle_closed_interval`, and, for streams
//   with `recycle_local_cache`, drops local files of parts uploaded longer ago than that; and, in a
//   pass started by the trigger while the quota is above its headroom target (limit - 2 x part
//   size), reclaims local files by force: with `recycle_local_cache`, those of every uploaded part,
//   then dirty parts of up to ten idle streams uploaded into their uploads; then, on any stream, up
//   to ten idle (or no longer open) streams committed whole and their local files dropped. Each
//   forced step runs its streams at once, in tasks the pass joins before it looks at the quota
//   again. Every pass ends by notifying its waiters.
//
// Registries: one plain mutex (shared with the streams' failure callbacks, which may outlive the
// context) guards the live map and the failed list; it is held only for map work, never across a
// wait. A stream that fails moves itself from the live map to the failed list.
//
// Failed streams: retiring one aborts its multipart upload and releases its parts' local data,
// unflushed parts included (no stream can commit them; the abort warns of them). A stream whose
// last flush fails at close keeps its staged data, and the close then keeps the whole folder.
//
// Close: `open_stream`, `load` and `load_for_read` refuse with "RandomWriteStreamContext is closed"
// from then on.
// The loops are told to stop (each ends at its next wait; a pass in progress runs to its end). Then
// the failed streams are aborted, all at once, and after them every live stream is closed and
// invalidated, all at once (a stream pending delete is aborted, never flushed: its object was
// unlinked). A stream a pass still works on is ordered against the close by the stream's own lock
// and status; a forced close that gets a stream's lock once the close has begun leaves the stream
// to the close. Every stream's abort or close runs to its end, never cut short, and the close waits
// for all of them: what bounds it is each stream's own work (its requests end by their timeouts and
// retry limits, its give-way rounds by yield_retry_limit, and the stream's locks and the upload
// permits are held only by other operations of streams, bounded the same way, and by a rename's
// rebind guard for that rename's requests). A failed last flush keeps the stream's staged data
// (memory parts move to files) and is answered as the close's error. Only then are the loops
// awaited, never cancelled, then the tasks the flush loop's last pass left running, then the
// producers of streamed upload bodies whose calls were dropped (each ends at its next send), and
// last the multipart aborts of retired streams, all to their end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/notify.hpp"
#include "base/task.hpp"
#include "nativeclient/rw/random_read_write_stream.hpp"
#include "nativeclient/rw/read_only_stream.hpp"

namespace qoz::nc::rw {

struct ContextSettings {
  ClientCoreRef client;
  std::string staging_root;  // "{temp}/read_write_stream"
  std::int64_t part_size = 8 << 20;
  std::uint64_t temp_file_quota = 0;  // bytes; 0: unlimited
  // The client's temp-file quota, shared with its other local files; when set it replaces a quota
  // of temp_file_quota bytes of the context's own.
  std::shared_ptr<QuotaLimiter> shared_temp_quota;
  std::size_t request_concurrency = 16;
  // The encryption and storage class of every stream's writes and reads.
  std::optional<UniSse> sse;
  std::optional<std::string> storage_class;
  int yield_retry_limit = 32;
  // The pause between attempts of a stream operation that gave way (null: the runtime's timer).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> backoff_sleep;
  std::int64_t max_open_disk_files = 1024;
  // Zero turns a loop off.
  std::chrono::milliseconds flush_interval{std::chrono::seconds(30)};
  std::size_t max_flush_once = 10;
  std::chrono::milliseconds recycle_interval{std::chrono::seconds(60)};
  // A stream closed longer than this is detached by the recycle loop (its entry and local files
  // go; a later open starts a new stream). Zero keeps closed streams.
  std::chrono::seconds recycle_closed_interval{120};
  // Close only records the request; the flush loop commits the stream (needs the flush loop).
  bool writeback_close = false;
  // Writes go to the service's current object: a live stream on another version of the object is
  // replaced when it is opened again, and uploads are conditional (StreamSettings).
  bool remote_write_policy = false;
  // Request options and starting attributes of every stream.
  UploadOptions upload;
  std::optional<UniMetaParameters> default_attrs;
  // The recycle loop drops local files of uploaded parts (their bytes are read back from the object
  // or from the open multipart upload) by age and under quota pressure. Without it a stream keeps
  // them until it is committed whole by force, closed-and-invalidated or retired.
  bool recycle_local_cache = false;
  // Parts staged in memory while the pool allows (StreamSettings).
  std::shared_ptr<BufferPool> memory_pool;
  // Handed unchanged to every stream the context opens (StreamSettings), with the context's
  // stream setting.
  bool stream_flag = false;
  // Carried unchanged; nothing reads it.
  bool spare_flag = false;
};

// Where a stream opened for writing starts: as a new object, empty and with no base (its commit
// never overwrites an object stored under the key meanwhile when `fresh` is set), or on a base the
// caller knows. Neither asks the service anything. A new-object request is served by a live stream
// with a base, or by one without a base whose new-object flag is the request's.
//
// Request options over the context's (an open with `base` is for an existing object, any other
// for a new one): the open's `canned_acl` replaces the context's when it has one, and for an
// existing object in every case (absent stays absent); the context's content-type option is
// dropped for an existing object (its record's content type is the object's) and for a new one
// whose record names a content type. The record is merged over the context's default attributes
// field by field: its four other headers, user metadata and expiry replace the defaults', the
// metadata directive stays the default's, and its content type replaces the default's for an
// existing object, for a new one only when not empty. An open without a record merges an empty
// one; when that leaves nothing named the stream has no record at all. The record is what the
// object carries or is to be written with: it makes no metadata push due by itself.
struct OpenMode {
  bool fresh = false;  // without `base`: the new object's commit may not replace one
  std::optional<ObjectBase> base;
  std::optional<UniMetaParameters> attributes;
  std::optional<std::string> canned_acl;
};

// The request options and starting attributes of a stream opened with `mode` in a context of
// `upload` options and `default_attrs`.
struct MergedOpenOptions {
  UploadOptions upload;
  std::optional<UniMetaParameters> attrs;
};
MergedOpenOptions merge_open_options(const UploadOptions& upload, const std::optional<UniMetaParameters>& default_attrs,
                                     const OpenMode& mode);

// Whether a live stream (its base object and new-object flag) cannot serve an open request and a
// new stream must replace it. A new-object request is served by a stream with a base object, or
// by one without whose new-object flag equals the request's `fresh`. An existing-object request is always served unless
// `remote_write_policy`; then only by a stream on the same version (equal etag and size; an empty
// request matches a stream without a base object).
bool needs_new_stream(const OpenMode& request, const std::optional<ObjectBase>& live_base, bool live_new_object,
                      bool remote_write_policy);

// The stream registered for an identity, whether it was live already, and the base it records.
struct OpenedStream {
  RandomReadWriteStreamRef stream;
  bool reused = false;
  std::optional<ObjectBase> base;
};

// The flush loop's order in writeback-close mode: one stream with a pending writeback close is
// moved to the head (swapped with the first); over successive calls the head walks through those
// streams from the oldest request to the newest (ties by stream id), so a small max_flush_once
// serves each of them first in turn. `cursor` counts the rotations; nothing changes without a
// pending close.
void rotate_flush_start(std::vector<RandomReadWriteStreamRef>& streams, std::uint64_t& cursor);

// "qoz://{bucket}/{key}#{number}"
std::string stream_id(std::string_view bucket, std::string_view key, std::int64_t number);

// Staging files are held open through one LRU of `max_open_disk_files` handles (idle ones beyond it
// are closed and reopened on use); the soft limit of open files is raised at construction to fit it.
//
// Raises the soft RLIMIT_NOFILE towards the hard limit when `wanted` plus a reserve for sockets and
// the program's own files does not fit; answers the soft limit in force afterwards.
std::uint64_t raise_open_file_limit(std::int64_t wanted);

class RandomWriteStreamContext {
 public:
  // Refuses settings that cannot work: writeback close without the flush loop.
  static UniResult<std::shared_ptr<RandomWriteStreamContext>> create(ContextSettings settings);
  // Without the flush loop a writeback close is not deferred (the close commits at once).
  explicit RandomWriteStreamContext(ContextSettings settings);
  // Cancels the loops if close() was not awaited; streams are left as they are.
  ~RandomWriteStreamContext();
  RandomWriteStreamContext(const RandomWriteStreamContext&) = delete;
  RandomWriteStreamContext& operator=(const RandomWriteStreamContext&) = delete;

  // The live stream of this id, or a new one: on the object's current content (no base object when
  // the object does not exist), or, `fresh`, a new object. A live stream that failed is replaced by
  // a new one. A live stream of the identity is reused unless needs_new_stream says it cannot serve
  // the request: it holds another handle's changes, which a new stream would hide. A stream that
  // must be replaced is refused while busy or with a pending writeback close; otherwise it is
  // given up (its unflushed data stays on disk) and a new one takes its place.
  boost::asio::awaitable<UniResult<OpenedStream>> open_stream_with(std::string bucket, std::string key,
                                                                   std::int64_t number, OpenMode mode);
  // The same: the stream for (bucket, key, number) and `request`, with its base and whether it
  // was live already.
  boost::asio::awaitable<UniResult<OpenedStream>> open_stream(std::string bucket, std::string key,
                                                              std::int64_t number, OpenMode request);
  // The live, attached stream of this id, or null.
  UniResult<RandomReadWriteStreamRef> load(const std::string& bucket, const std::string& key, std::int64_t number = 0);
  // The same stream behind a read-only view, for readers other than its writer; null as load.
  UniResult<std::shared_ptr<ReadOnlyRandomStream>> load_for_read(const std::string& bucket, const std::string& key,
                                                                 std::int64_t number = 0);
  // Moves the stream registered under `old_key` to `new_key` (and on to that key): refused with
  // "new key {} already exists" when another live stream holds the new id. With `held`, the guard
  // the caller holds on that stream does the rebind.
  boost::asio::awaitable<UniResult<void>> rebind_key(std::string bucket, std::string old_key, std::string new_key,
                                                     std::optional<ObjectBase> new_base, std::int64_t number = 0,
                                                     PreRebindGuard* held = nullptr);
  // A stream's failure callback: the stream registered under the id, when it has failed (aborted or
  // invalid) and is the one of write-context id `uid`, leaves the live map for the failed list; any
  // other registration stays as it is.
  void retire_failed_stream(const std::string& bucket, const std::string& key, std::int64_t number,
                            const std::string& uid);
  // Takes `stream` out of the registry when it is the one registered under the id (failed or not).
  void remove_if_registered(const std::string& bucket, const std::string& key, std::int64_t number,
                            const RandomReadWriteStreamRef& stream);
  // A second close answers at once. With `remove_stream_folder`, the staging folder is deleted, but
  // only when every stream closed cleanly: staged data of a failed flush stays on disk.
  boost::asio::awaitable<UniResult<void>> close(bool remove_stream_folder = false);

  const std::shared_ptr<QuotaLimiter>& temp_quota() const noexcept { return quota_; }
  const ContextSettings& settings() const noexcept { return settings_; }
  // The value every stream of the context is given (StreamSettings::stream_setting).
  static constexpr std::uint64_t kStreamSetting = 1;
  // Test seam: wakes the recycle loop as a stream that gives way does (its retry_backoff), for a
  // pass that may reclaim local files by force.
  void trigger_recycle() { recycle_->trigger.notify_one(); }
  // Test seam: one pass of the flush loop run on demand, answered once every task it started has
  // ended. Only for a context whose flush loop is off; the pass applies the loop's age rule with
  // the context's flush_interval (zero: every dirty part behind a stream's end last written before
  // now is due). False, with nothing done, while the loop runs.
  boost::asio::awaitable<bool> run_flush_pass();
  // Test seam: streams waiting in the failed list.
  std::size_t failed_stream_count();

  // The idle span after which the recycle may commit an open stream by force.
  static constexpr std::chrono::seconds kForceIdle{1};
  // Streams a forced step of one recycle pass takes at most.
  static constexpr std::size_t kForceStreams = 10;

  struct Registries {
    std::mutex mutex;
    std::map<std::string, RandomReadWriteStreamRef> streams;
    std::vector<RandomReadWriteStreamRef> invalid;
  };

 private:
  enum class Wake : std::uint8_t { stop, timer, trigger };
  boost::asio::awaitable<void> flush_loop();
  boost::asio::awaitable<void> recycle_loop();
  // Starts the pass's tasks (into flush_pass_tasks_).
  boost::asio::awaitable<void> flush_pass();
  // Waits until the pass's tasks have ended (true), or until the context closes (false: the tasks
  // still running stay in flush_pass_tasks_).
  boost::asio::awaitable<bool> join_pass_tasks();
  boost::asio::awaitable<void> recycle_round(bool triggered);
  // The recycle's forced steps while the quota is above `target`: each picks at most
  // kForceStreams of `live` (in its order) and runs them at once, all ended before the next look
  // at the quota.
  boost::asio::awaitable<void> force_reclaim(const std::vector<RandomReadWriteStreamRef>& live, std::uint64_t target);
  // Aborts streams that left the registry, all at once; their multipart aborts run on in abort_tasks_.
  boost::asio::awaitable<void> retire(std::vector<RandomReadWriteStreamRef> streams);
  // Drops local files of uploaded parts older than `min_age` (0: all) of those `streams` that have
  // `recycle_local_cache`, every stream at once; answers how many once all have ended.
  boost::asio::awaitable<std::size_t> recycle_part_caches(const std::vector<RandomReadWriteStreamRef>& streams,
                                                          std::chrono::seconds min_age);
  // The flush pass's candidates: the registered streams not busy now, in the registry's order.
  std::vector<RandomReadWriteStreamRef> flush_candidates();
  // Takes detached and failed streams out of the live map, detaches streams closed longer than the
  // closed interval (out too), and answers the rest (only with `collect`; else none) and the number
  // of open or pending-delete ones.
  std::pair<std::vector<RandomReadWriteStreamRef>, std::size_t> sweep(std::vector<RandomReadWriteStreamRef>& removed,
                                                                     bool collect);
  // Sleeps until `deadline`, or less when `early` (may be null) fires first.
  boost::asio::awaitable<Wake> pause(std::chrono::steady_clock::time_point deadline, base::Notify* early);

  const ContextSettings settings_;
  const std::shared_ptr<QuotaLimiter> quota_;
  const std::shared_ptr<base::Semaphore> permits_;
  const std::shared_ptr<FileSlotLru> file_slots_;
  base::Notify shutdown_;
  // Shared with the streams, which pull the trigger when they must give way (they may outlive us).
  const std::shared_ptr<RecycleSignal> recycle_ = std::make_shared<RecycleSignal>();
  const bool writeback_close_;
  std::atomic<bool> closed_{false};
  std::uint64_t flush_cursor_ = 0;  // rotate_flush_start's; the flush loop's own

  // Shared with the streams' failure callbacks.
  const std::shared_ptr<Registries> reg_ = std::make_shared<Registries>();
  // Multipart aborts of retired streams, each a task of its own; under reg_->mutex, joined by close.
  std::vector<base::JoinHandle<void>> abort_tasks_;
  // Tasks dropped calls of the streams left running (the producers of streamed upload bodies),
  // joined by close after the streams, and by the destructor; the streams may outlive us.
  const std::shared_ptr<LeftTasks> left_tasks_ = std::make_shared<LeftTasks>();

  // The tasks the flush loop's pass started: the loop's own while it runs; once it has ended, the
  // close's (or the destructor's), which join them.
  std::vector<base::JoinHandle<void>> flush_pass_tasks_;

  base::JoinHandle<void> flush_task_;
  base::JoinHandle<void> recycle_task_;
};

}  // namespace qoz::nc::rw
