// RandomReadWriteStream: positional reads and writes, truncate, flush and close of one object,
// held as a row of parts (PartWriteStream) over a shared WriteContext.
//
// What callers can rely on:
// - Reads see every earlier write and truncate of the stream, flushed or not. Bytes never written
//   read as the base object's bytes; bytes past a truncation point, or never backed by the base
//   object, read as zeros (old bytes never come back after a truncate and a grow).
// - A flush commits the whole current content as the object: one put (or whole-object copy) for an
//   object of one part, otherwise a multipart upload in which untouched parts are copied on the
//   service and changed parts are uploaded whole (local bytes, gaps filled from the base object
//   first). Each uploaded body's CRC-64 is compared with the service's answer.
// - A write stages its bytes locally; it sends nothing itself (only when it must give way for room
//   does it have its own stream committed, below). Parts are sent by
//   a flush, close or close-and-invalidate, by the recycle's forced steps under temp-file quota
//   pressure, and by the context's flush pass, which uploads dirty parts behind the end once they
//   were left alone for a while (start_background_part_flush). A part written again after its
//   upload is dirty again and sent again, so the object always holds the last bytes written.
// - Writes give way when the temp-file quota has no room for a new part file: the stream then
//   commits its content and drops its local files (forced recycle) and the write goes on where it
//   stopped; at most `yield_retry_limit` rounds in a row that got it nowhere, with a growing
//   back-off (5 ms doubling up to 100 ms), before it fails.
// - A flush, close, close-and-invalidate or rebind that finds no room in the temp-file quota to make
//   a part's bytes local gives way: it releases the stream, wakes the context's recycle and tries
//   again after the same back-off, keeping what it sent already (an open multipart upload stays
//   open). After `yield_retry_limit` such attempts it stops waiting for room and streams the part's
//   body from its local bytes, the base object and zeros. A deferred close that gives way keeps its
//   request for the flush loop's next pass.
// - A read whose fill of a part's missing bytes finds no room in the temp-file quota gives way the
//   same way: it is read again after the back-off, and after `yield_retry_limit` attempts its
//   missing bytes come straight from the service without being kept.
// - A failed upload leaves the failing part `failed` with its local data on disk and the stream
//   aborted (invalid for an answer 412). No later commit of a failed stream can complete its
//   multipart upload, so a failed commit aborts it at once, parts read back from it brought home
//   first; it stays open, with a warning, only where that cannot be done. A refused creation or
//   completion of the multipart upload fails the commit only: the stream stays as it was and the
//   next commit tries again (a completion refused because the object changed or appeared meanwhile
//   abandons its upload the same way first). Close-and-invalidate of
//   an opened stream whose last flush fails reports that failure and keeps the unflushed data on
//   disk; a stream that had failed before is given up there (its data released with a warning,
//   its upload aborted), as its retirement would.
//
// Locks: the context's rebind_lock (a rebind exclusive, background uploads tried shared), then
// io_lock (writes and reads shared; truncate, flush, close, abort, pending-delete marks, rebinds
// and the forced recycle exclusive, each counted in `busy` first until it ends), then one part's
// lock at a time: writes, truncation and foreground uploads hold it exclusively, reads and
// background uploads shared, so reads of a part never queue behind each other or behind its
// background upload. A background upload takes the part's lock exclusively again only to record
// what it sent: a foreground upload of the part (flush, close, forced recycle) waits for the part's
// background upload to end before it takes the lock, so that one part is never sent by both. The
// part map is guarded by a plain mutex held only for map updates. Part uploads of one flush run as
// tasks under the context's permits.
// The flush pass takes a permit first, then io_lock shared (tried, never waited for) while it
// opens the multipart upload; `create_mutex_` serialises the openings of the upload, so that one
// request creates it.
// A PreRebindGuard holds io_lock exclusively for a caller that moves the stream's object (rename,
// unlink): meanwhile nothing of the stream reaches the service but what the caller does through
// the guard, and the context's background work skips the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "base/notify.hpp"
#include "base/rwlock.hpp"
#include "base/task.hpp"
#include "nativeclient/rw/part_write_stream.hpp"
#include "nativeclient/rw/write_context.hpp"

namespace qoz::nc::rw {

class RandomReadWriteStream;

// `move_registration` of a rebind: (old key, new key) moves the stream's entry in its context.
using RegistryMove = std::function<UniResult<void>(const std::string& old_key, const std::string& new_key)>;

// The stream held for a rebind (RandomReadWriteStream::async_pre_rebind_key): the stream's io_lock
// stays held exclusively until the guard is dropped. The guard's operations run one at a time.
class PreRebindGuard {
 public:
  PreRebindGuard(PreRebindGuard&&) noexcept = default;
  PreRebindGuard& operator=(PreRebindGuard&&) noexcept = default;
  ~PreRebindGuard() = default;

  // As RandomReadWriteStream::async_rebind_key, ..._mark_pending_delete and ..._abort, on the held
  // stream.
  boost::asio::awaitable<UniResult<void>> async_rebind_key(std::string new_key, std::optional<ObjectBase> new_base,
                                                           RegistryMove move_registration);
  boost::asio::awaitable<UniResult<void>> async_mark_pending_delete();
  boost::asio::awaitable<UniResult<void>> async_clear_pending_delete();
  boost::asio::awaitable<UniResult<void>> async_abort();
  // The object the stream's unchanged bytes come from, as it is now (a copy: later changes are not
  // seen in it).
  std::optional<ObjectBase> object_info() const;
  const std::shared_ptr<RandomReadWriteStream>& stream() const noexcept { return stream_; }

 private:
  friend class RandomReadWriteStream;
  PreRebindGuard(std::shared_ptr<RandomReadWriteStream> stream, base::WriteGuard rebind, base::WriteGuard held,
                 std::unique_ptr<BusyMark> busy)
      : stream_(std::move(stream)),
        rebind_(std::move(rebind)),
        held_(std::move(held)),
        busy_(std::move(busy)),
        op_mutex_(std::make_shared<base::Mutex>()) {}

  // Released in reverse order: busy first, then io_lock, then rebind_lock; the stream last.
  std::shared_ptr<RandomReadWriteStream> stream_;
  base::WriteGuard rebind_;
  base::WriteGuard held_;
  std::unique_ptr<BusyMark> busy_;
  std::shared_ptr<base::Mutex> op_mutex_;
};

class RandomReadWriteStream : public std::enable_shared_from_this<RandomReadWriteStream> {
 public:
  // `settings.client` must carry a metrics sink; without `file_slots` the stream keeps its own
  // unbounded list of open files.
  static std::shared_ptr<RandomReadWriteStream> create(StreamSettings settings, std::string key,
                                                       std::optional<ObjectBase> base);
  explicit RandomReadWriteStream(std::shared_ptr<WriteContext> context);
  // Writes the stream's audit line (its request count and their summed time).
  ~RandomReadWriteStream();

  boost::asio::awaitable<UniResult<void>> async_write(std::int64_t offset, std::span<const std::byte> data);
  boost::asio::awaitable<UniResult<std::string>> async_read(std::int64_t offset, std::int64_t length);
  boost::asio::awaitable<UniResult<void>> async_truncate(std::int64_t size);
  boost::asio::awaitable<UniResult<CloseRecord>> async_flush();
  // In writeback-close mode (settings.writeback_close) the close only records its time and answers
  // an empty etag with the current size; the context's flush loop commits the stream later
  // (background_writeback_close). Otherwise it commits the content and the stream becomes closed.
  // A stream pending delete refuses ("pending delete status cannot be closed"); so does one an
  // unlink marked while the close waited for it, unless the close is deferred.
  boost::asio::awaitable<UniResult<CloseRecord>> async_close();
  // The deferred close of the flush loop: answers true when a pending request was served (the
  // stream is closed now), false when none was pending or the stream is pending delete (its request
  // stays). A failure fails the stream (aborted, or invalid on an answer 412).
  boost::asio::awaitable<UniResult<bool>> background_writeback_close();
  // A stream closed earlier than `closed_for` ago becomes detached (final: its data is committed and
  // later users open a new stream). Never waits: false when the stream is busy or not closed.
  bool try_detach_closed(std::chrono::seconds closed_for);
  // A new stream displaces this one in its context: opened or pending delete becomes aborted with
  // `reason`, closed becomes detached. Never waits: refused while an operation holds the stream or
  // is queued for it ("cannot replace a busy write stream"), and while a writeback close is pending
  // (the deferred commit would be lost).
  UniResult<void> replace_stream(const std::string& reason);
  // The context is closing: an opened stream is flushed (its attributes pushed) and becomes
  // invalid, and every part's local data goes; a failed (aborted or invalid) stream is given up as
  // async_abort does; one pending delete is discarded. Always success, except for an opened stream
  // whose flush failed: its unflushed data stays on disk (the unsaved bytes of memory parts moved to
  // files), it becomes invalid and the flush's error is answered.
  boost::asio::awaitable<UniResult<void>> async_close_and_invalid();

  // Quota pressure: an open stream is committed with the forced uploads (no temp-file quota taken)
  // and closed, then every part's local data goes; a closed, detached or failed one only has its
  // local data dropped; one pending delete is left alone. Never waits: success with nothing done
  // when another operation holds the stream, or when a part upload gave way (a warning). Once the
  // context's close has begun it does nothing: the close deals with the stream, and keeps the data
  // of one it could not flush.
  boost::asio::awaitable<UniResult<void>> force_async_close_and_recycle();
  // A closed (or detached) stream that its owner lets go: the local copies of its committed parts
  // (memory, staging files) are released, as the recycle does for closed streams it detaches.
  // Nothing for a stream in another state; answers whether the stream was closed.
  boost::asio::awaitable<bool> release_closed();
  // The dirty parts behind the part holding the end that a background flush may upload, in part
  // order: last written more than 2 x `interval` ago, or more than `interval` ago when their local
  // and zero ranges add up to `threshold` bytes. Zero `interval`: every dirty part behind the end.
  // Waits for each part's lock and, when its ranges decide (last written between one and two
  // intervals ago), for its data lock; the caller holds no stream lock and no permit meanwhile. With
  // `try_lock`, a part map held by another user answers nullopt at once.
  boost::asio::awaitable<std::optional<std::vector<PartRef>>> select_background_flush(std::chrono::milliseconds interval,
                                                                                      std::int64_t threshold,
                                                                                      bool try_lock);
  // Starts the background upload of one selected part: an upload permit (waited for), then io_lock
  // only tried; the stream must still be opened and not busy; its multipart upload is opened when
  // none is (a failed opening is logged and leaves the stream as it was); io_lock is released and
  // one task is started that holds the permit through the part's upload (background_part_flush;
  // its failure is counted and logged by the task). Nullopt when nothing was started: the caller
  // leaves the stream's other parts for a later pass.
  boost::asio::awaitable<std::optional<base::JoinHandle<void>>> start_background_part_flush(PartRef part);
  // Test seam: awaited by a background part upload between its read of the stream's upload id and
  // its use of it; set only by tests, before the upload starts. A commit that completes the upload
  // in that gap (the upload then stands back) cannot be placed there from outside: a test changes
  // the open upload here instead.
  std::function<boost::asio::awaitable<void>()> after_upload_id_read;
  // Status queries and the unconditional failure of the operation set; none of them waits.
  // Test seam (failing a stream from outside): opened or pending delete becomes aborted with
  // `reason`; a failed stream keeps its first failure. Answers true when the stream was closed or
  // detached (its data is committed).
  bool set_status_unless_final(std::string reason);
  // Not detached, aborted or invalid.
  bool is_attached() const;
  bool is_open() const;
  // Test seam: whether the stream is marked pending delete.
  bool is_pending_delete() const;
  // Test seam: closed, earlier than `span` ago.
  bool is_closed_longer_than(std::chrono::seconds span) const;
  // recycle_uploaded_part_local_cache of parts of any age (nothing without `recycle_local_cache`);
  // stops at the first part found with its status absent.
  boost::asio::awaitable<UniResult<std::size_t>> force_recycle_uploaded_part_local_cache();
  // Answers nullopt when another operation held the stream (or was queued for it) and nothing was done.
  boost::asio::awaitable<std::optional<UniResult<void>>> try_force_recycle();
  // Whether a part holds local data (a file or memory); a part held elsewhere is not looked at.
  bool has_local_files();
  // The folders holding the stream's part files (a rename leaves earlier files in the old key's
  // folder). A part busy elsewhere may hold a file in any folder the stream used: then all of them.
  std::vector<std::string> local_file_folders();
  // Whether the recycle may commit the stream and drop its local files to win back quota: any
  // stream but an open one (never one pending delete), and an open one that is not busy, holds
  // data and saw no write for `idle`.
  bool can_force_close(std::chrono::seconds idle) const;
  // Only for a stream with `recycle_local_cache` (any other keeps every local copy and answers 0):
  // drops the local data of uploaded parts whose upload was recorded more than `closed_for` ago
  // (0 or less: nothing), whether their content is committed as the object (read back from it
  // afterwards) or sits in the open multipart upload (read back from there until it completes);
  // the parts stay uploaded with their records. Parts whose lock is held are skipped. Answers how
  // many were dropped; a part found with its status absent fails the stream and the call.
  boost::asio::awaitable<UniResult<std::size_t>> recycle_uploaded_part_local_cache(std::chrono::seconds closed_for);
  // Gives the stream up: aborted (unless already closed or detached), the local data of every part
  // released (no stream can commit it any more: files and their temp-file quota go, unflushed data
  // is logged as released), and, unless the stream was closed or detached, its open multipart
  // upload aborted (a failure is logged; the abort itself always succeeds).
  boost::asio::awaitable<UniResult<void>> async_abort();
  // The context's retirement of a stream that left its registry (failed, detached or replaced): the
  // abort above (marked busy while it waits for the stream).
  // With `aborts`, the abort of the multipart upload runs in a task of its own (under a permit),
  // whose handle is appended there for the caller to join; without, it is awaited.
  boost::asio::awaitable<UniResult<void>> background_async_abort(std::vector<base::JoinHandle<void>>* aborts = nullptr);
  // Quota pressure, for an open stream with `recycle_local_cache` while the temp-file quota holds
  // more than `target` bytes: of the dirty parts with local data last written more than `idle`
  // ago, the four written longest ago go into the stream's multipart upload (opened for them when
  // none is) with the forced uploads, and their local files are dropped (read back from the
  // upload), stopping once the quota is at or under `target`. Skips a busy stream; answers the
  // number of local files dropped.
  boost::asio::awaitable<UniResult<std::size_t>> force_upload_part_and_recycle_local_cache(std::chrono::seconds idle,
                                                                                            std::uint64_t target);

  // User metadata of the object: replaced whole, or merged into the current map. The object gets
  // it with its next write, or by a metadata request after the next flush or close.
  boost::asio::awaitable<UniResult<void>> async_update_attr(bool replace, UniTextMap meta);
  // The merge and the replacement above under their own names.
  boost::asio::awaitable<UniResult<void>> async_set_attr(UniTextMap meta);
  boost::asio::awaitable<UniResult<void>> async_replace_attr(UniTextMap meta);
  std::optional<UniTextMap> async_get_meta() const;
  // The flush loop's test: an open, idle stream with nothing written since its last flush whose
  // stored object lacks its current attributes (no upload open that would carry them).
  bool should_sync_attrs() const;
  // Pushes those attributes under a permit, when the stream's lock is free (else nothing).
  boost::asio::awaitable<UniResult<void>> background_attr_sync();

  // The object was unlinked while open: opened or closed becomes pending delete (writes and reads
  // go on; close refuses and the context's close discards the stream instead of flushing it).
  boost::asio::awaitable<UniResult<void>> async_mark_pending_delete();
  // The unlink did not happen after all: pending delete becomes opened again (an opened stream
  // stays as it is); a failed or detached stream refuses.
  boost::asio::awaitable<UniResult<void>> async_clear_pending_delete();

  // Moves the stream to `new_key` (a rename or an unlink moved its object). With `new_base` (the
  // object's key and etag after the move; an empty etag keeps the current one) the bytes the
  // stream has not changed come from there. A multipart upload open under the old key is
  // abandoned: the parts already uploaded into it become dirty again (their data is still local
  // or comes from the moved object) and the upload is aborted (a failed abort is only logged).
  // `move_registration` (old key, new key) moves the stream's entry in its context; its refusal
  // ends the rebind with the key unchanged. A request that changes nothing returns at once.
  // Refused: an empty key ("new key is empty"), a detached, failed or invalid stream.
  // Refused too while a writeback close is pending ("cannot rebind a write stream with a pending
  // writeback close").
  using RegistryMove = rw::RegistryMove;
  boost::asio::awaitable<UniResult<void>> async_rebind_key(std::string new_key, std::optional<ObjectBase> new_base,
                                                           RegistryMove move_registration);
  // Holds the stream for a rebind: waits for its exclusive operations to end, then keeps them
  // (and the context's background work) away until the guard is dropped. Refused while a writeback
  // close is pending, and for a detached ("write stream detached from context, please reload from
  // context"), aborted or invalid ("invalid write stream status") stream, before anything moved.
  boost::asio::awaitable<UniResult<PreRebindGuard>> async_pre_rebind_key();

  std::int64_t size() const noexcept { return context_->size.load(); }
  // Test seam: the highest part number in the part map (set back to the last part by a truncate).
  std::int64_t max_part_number();
  StreamStatus status() const { return context_->status(); }
  const std::shared_ptr<WriteContext>& write_context() const noexcept { return context_; }

 private:
  // Parts first..last, made where missing.
  std::vector<PartRef> parts_for_range(std::int64_t first, std::int64_t last);
  // Parts 1..L for the current size, and the parts above L taken out of the map.
  std::pair<std::vector<PartRef>, std::vector<PartRef>> parts_up_to();
  void reopen_if_closed();
  // The flush body; the caller holds io_lock exclusively. With `give_way`, a part whose bytes the
  // temp-file quota has no room to make local stops the flush with yield_for_gc() (nothing is
  // recorded, the parts already sent stay uploaded); without, its body is streamed.
  boost::asio::awaitable<UniResult<CloseRecord>> front_flush(bool give_way = false);
  // The attempts of a flush or close: the status gate, then `step` under busy and io_lock held
  // exclusively, the gate passed again; a step that gave way (yield_for_gc) releases both, waits
  // retry_backoff and starts over, told whether it may give way again.
  boost::asio::awaitable<UniResult<CloseRecord>> gated_attempts(
      std::function<boost::asio::awaitable<UniResult<CloseRecord>>(bool give_way)> step);
  // Front flush, attribute push and opened -> closed; the caller holds io_lock exclusively.
  boost::asio::awaitable<UniResult<CloseRecord>> close_step(bool give_way);
  boost::asio::awaitable<UniResult<CloseRecord>> flush_single(const PartRef& part, std::int64_t length, bool give_way);
  boost::asio::awaitable<UniResult<CloseRecord>> flush_single_locked(PartWriteStream& part, std::int64_t length,
                                                                     bool give_way);
  boost::asio::awaitable<UniResult<CloseRecord>> flush_multipart(const std::vector<PartRef>& parts, bool give_way);
  // One part's send in a commit's parallel sends. `stood_back`: the part sent nothing because the
  // stream had already failed (another part's failure, whose text the refusal repeats).
  struct PartSendOutcome {
    UniResult<void> result;
    bool stood_back = false;
  };
  // Uploads one part into the open upload. Without `length`, the part's length in the object is
  // read once the part's lock is held (writes beside the caller may still grow the part until
  // then, and an upload of fewer bytes than the part holds must not mark it uploaded). With
  // `background` a failure leaves the part as it was (dirty, for the next commit) instead of failed.
  // A stream found failed once the part's lock is held stands back: a background upload of the
  // part that failed meanwhile may have dropped its changes with its local data.
  boost::asio::awaitable<PartSendOutcome> flush_part(PartRef part, std::optional<std::int64_t> length,
                                                     std::string upload_id, bool background = false,
                                                     bool give_way = false);
  // A background upload of a whole part behind the end into `upload_id`: made under the part's
  // lock held shared (reads of the part go on), it stands back (success, part unchanged) while an
  // exclusive operation wants the stream, when another background upload of the part is under
  // way, when `upload_id` is no longer the stream's open upload once the part is marked, or when a
  // write came before the upload was recorded;
  // without local room for the part's bytes it answers yield_for_gc(); a failure leaves the part
  // dirty.
  boost::asio::awaitable<UniResult<void>> background_upload(PartRef part, std::string upload_id);
  // A background upload of a part is marked from before its first look at `busy` until its outcome
  // is recorded. An exclusive operation that sends a part (with `busy` raised) first waits until no
  // background upload of that part is marked: an upload that saw `busy` clear may be on the wire,
  // and the part is then found uploaded (or as it was, when the upload stood back or failed), never
  // sent a second time beside it. A part has one mark at most: a second background upload of it
  // finds the mark taken (`held()` false) and stands back.
  class BackgroundUploadMark {
   public:
    BackgroundUploadMark(RandomReadWriteStream& stream, std::int64_t part_number);
    ~BackgroundUploadMark();
    BackgroundUploadMark(const BackgroundUploadMark&) = delete;
    BackgroundUploadMark& operator=(const BackgroundUploadMark&) = delete;
    bool held() const noexcept { return held_; }

   private:
    RandomReadWriteStream& stream_;
    std::int64_t part_number_;
    bool held_ = false;
  };
  boost::asio::awaitable<void> settle_background_upload(std::int64_t part_number);
  // The same for the background uploads of every part.
  boost::asio::awaitable<void> settle_background_uploads();
  // A commit that sends nothing (every current part reads the stored object) with a multipart
  // upload open: the upload holds only parts a truncate removed, which nobody wants. It is aborted
  // once no background upload is in flight; a failed abort is logged and keeps the upload id for
  // the next commit or the stream's abort. The caller holds io_lock exclusively.
  boost::asio::awaitable<void> abort_upload_of_removed_parts();
  // The task of one part of a background flush: the part's flush, its failure counted
  // ("qozclient.background.flush.failed") and logged; the permit is released when it ends.
  boost::asio::awaitable<void> background_part_task(std::shared_ptr<RandomReadWriteStream> self, PartRef part,
                                                    base::SemaphorePermit permit);
  // The background flush of one part into the upload the stream holds when it starts (none: nothing
  // is done). Success without an upload while a rebind holds the stream, when an exclusive operation
  // comes, or when a commit completed that upload first. A failure is recorded on the stream,
  // except yield_for_gc() (no local room for the part's bytes), which is only answered.
  boost::asio::awaitable<UniResult<void>> background_part_flush(PartRef part);
  // flush_part's body; the caller holds the part's lock and the status hold.
  boost::asio::awaitable<UniResult<void>> flush_part_locked(PartWriteStream& part, std::optional<std::int64_t> length,
                                                            std::string upload_id, bool background, bool give_way);
  // Opens the stream's multipart upload (create request with the current attributes and write
  // condition); the caller holds io_lock and a permit. Logs a failure, records nothing.
  boost::asio::awaitable<UniResult<std::string>> create_upload();
  // Opens the multipart upload for a commit when none is open (a refusal for good fails the stream).
  boost::asio::awaitable<UniResult<void>> open_upload_for_commit();
  // Writes the whole object as a copy of `base` (unchanged bytes), conditional on its version;
  // answers the object written.
  boost::asio::awaitable<UniResult<ObjectBase>> copy_base_object(const std::string& key, const ObjectBase& base,
                                                                 std::int64_t length, const WriteCondition& condition);
  boost::asio::awaitable<UniResult<UniCompleteMultipartUploadOutput>> complete(std::vector<UniCompletedPart> list,
                                                                               std::int64_t total);
  // After a commit that failed the stream (a part refused), or whose completion was refused for good
  // (the stream stays as it was): the open upload can never become the object, so its parts are
  // brought home, owed again, and it is aborted; the stream keeps its local data. Kept (with a
  // warning) while a part's bytes live only in it. The caller holds io_lock for writing and one
  // permit (for the abort's request).
  boost::asio::awaitable<void> abandon_failed_upload();
  // A failed background upload: counted ("qozclient.background.flush.failed") and warned.
  boost::asio::awaitable<void> report_background_flush_failure(const UniError& error);
  // Completes the stream's upload from the records of `parts` (all uploaded into it) as `key`,
  // marks them completed and answers the commit's record; a completion refused for good abandons
  // the upload (the stream stays as it was).
  boost::asio::awaitable<UniResult<CloseRecord>> complete_uploaded_parts(const std::vector<PartRef>& parts,
                                                                         const std::string& key);
  // Drops the local data of `parts` (an uploaded part is clean again), the parts at once, each in
  // a task of its own, all joined; answers how many of them held changes never committed. A part
  // found with its status absent fails the stream and is logged with the caller's `line` form.
  enum class ReleaseLine : std::uint8_t { recycle, close_and_invalid };
  boost::asio::awaitable<std::size_t> release_all(const std::vector<PartRef>& parts,
                                                  ReleaseLine line = ReleaseLine::recycle);
  // close-and-invalidate after a failed flush: memory parts holding unsaved changes move to files,
  // the stream becomes invalid (unless failed already), no close stays pending; answers `failure`.
  // io_lock held.
  boost::asio::awaitable<UniResult<void>> keep_unflushed_data(UniError failure);
  // Pushes attributes the stored object lacks: after a commit (taking a permit), or from the
  // background push, which holds its permit and leaves them to an open upload's completion.
  enum class AttrPush : std::uint8_t { after_commit, background };
  boost::asio::awaitable<UniResult<void>> set_object_meta(AttrPush push = AttrPush::after_commit);
  boost::asio::awaitable<UniResult<void>> force_recycle_locked();
  // The commit of a forced close: front_flush's steps with every part sent by
  // front_flush_for_force_recycle. The caller holds io_lock exclusively.
  boost::asio::awaitable<UniResult<CloseRecord>> force_front_flush();
  // Uploads the part's first `length` bytes into the open upload (or, with none open, part 1 as the
  // whole object) without adding to its local data, and records the outcome: uploaded, or failed
  // (the stream too: aborted, invalid on an answer 412); a part that gave way stays as it was.
  boost::asio::awaitable<UniResult<void>> front_flush_for_force_recycle(PartRef part, std::int64_t length);
  // front_flush_for_force_recycle, telling a part that stood back from one that failed itself.
  boost::asio::awaitable<PartSendOutcome> send_part_for_force_recycle(PartRef part, std::int64_t length);
  // Its body; the caller holds the part's lock exclusively and the status hold.
  boost::asio::awaitable<UniResult<void>> do_front_flush_for_force_recycle(PartWriteStream& part,
                                                                           std::int64_t length);
  // With `recycle_local_cache`, drops the local data of an uploaded part, committed or in the open
  // upload (recorded before `uploaded_before` when given), and keeps its status; its lock is only
  // tried. Answers whether it did; an absent status fails the stream with `op` in the reason.
  boost::asio::awaitable<UniResult<bool>> recycle_uploaded_part(
      PartWriteStream& part, std::string_view op = "recycle_all_uploaded_part_local_cache",
      std::optional<UniTime> uploaded_before = std::nullopt);
  std::vector<PartRef> all_parts();
  // As all_parts(), without waiting for the part map: none while another holds it.
  std::optional<std::vector<PartRef>> try_all_parts();
  // A part read back from the open upload gets its bytes into its local file (the caller holds its
  // lock and is about to abandon the upload).
  boost::asio::awaitable<UniResult<void>> keep_upload_sourced_part(PartWriteStream& part, bool give_way = false);
  // Before a rebind (io_lock held exclusively): a detached, aborted or invalid stream refuses; with
  // recycle_local_cache and an open upload, parts read back from the upload of an opened or
  // pending-delete stream take their bytes home. With `give_way`, no room for them answers
  // yield_for_gc() (parts already home stay so).
  boost::asio::awaitable<UniResult<void>> prepare_rebind(bool give_way);
  // Parts uploaded into `upload_id`, which is about to be aborted, are dirty again: the next commit
  // sends them anew.
  boost::asio::awaitable<void> owe_uploaded_parts_again(const std::string& upload_id);
  void record_failure(const UniError& error);
  // The bodies of the rebind, the pending-delete mark and the abort; the caller holds io_lock
  // exclusively.
  friend class PreRebindGuard;
  // True when the stream already stands for this key and base: a rebind has nothing to do.
  bool rebind_unchanged(const std::string& new_key, const std::optional<ObjectBase>& new_base) const;
  boost::asio::awaitable<UniResult<void>> rebind_locked(std::string new_key, std::optional<ObjectBase> new_base,
                                                        RegistryMove move_registration);
  boost::asio::awaitable<UniResult<void>> mark_pending_delete_locked();
  boost::asio::awaitable<UniResult<void>> clear_pending_delete_locked();
  boost::asio::awaitable<UniResult<void>> abort_locked(std::string_view reason = "invoke async_abort",
                                                       std::vector<base::JoinHandle<void>>* aborts = nullptr,
                                                       ReleaseLine line = ReleaseLine::recycle);
  // The pause between two attempts of an operation that gave way: wakes the context's recycle
  // (and waits, bounded, for its pass), then sleeps 5 ms << min(attempt, 5), at most 100 ms, and
  // counts the attempt. Without a counter it only wakes the recycle.
  boost::asio::awaitable<void> retry_backoff(int* attempt);
  // One attempt of async_read over [offset, offset + length), length > 0. With `give_way`, a part
  // whose fill finds no room in the temp-file quota answers yield_for_gc() (what was filled stays);
  // without it the missing bytes are read straight from the service.
  boost::asio::awaitable<UniResult<std::string>> read_attempt(std::int64_t offset, std::int64_t length, bool give_way);
  // Whether an attempt numbered `attempt` may still give way (after the context's yield_retry_limit
  // attempts the flushes stream the bodies and a read takes its missing bytes straight from the
  // service, instead of waiting longer for room).
  bool may_give_way(int attempt) const noexcept { return attempt < context_->settings.yield_retry_limit; }

  const std::shared_ptr<WriteContext> context_;
  std::mutex map_mutex_;
  std::map<std::int64_t, PartRef> parts_;  // guarded by map_mutex_
  // The highest part number the map may hold: raised when a part is made, set to the part count
  // of the size by parts_up_to. Guarded by map_mutex_.
  std::int64_t max_part_number_ = 0;
  int writeback_yields_ = 0;  // deferred-close passes in a row that gave way; under io_lock
  base::Mutex create_mutex_;  // one opening of the multipart upload at a time under io_lock shared

  // Marked background uploads (BackgroundUploadMark), one per part at most, behind a plain mutex
  // held only to update or test them; `ended` is notified to all as each ends.
  struct BackgroundUploads {
    std::mutex mutex;
    std::set<std::int64_t> parts;
    base::Notify ended;
  } background_uploads_;
};

using RandomReadWriteStreamRef = std::shared_ptr<RandomReadWriteStream>;

}  // namespace qoz::nc::rw
