// PartWriteStream: one part of a random read-write stream and its local data.
//
// Local data is held in memory (one block of the stream's memory pool) or in a staging file, chosen
// when the part's first write or fill needs local data: memory when the part size is at most the
// pool's block size and the block is reserved without waiting while the pool's quota stays at most
// half used, else a file. The choice holds until the local data is released (release_local), which
// returns the block and its quota or removes the file. Both hold the same thing: the bytes of the
// ranges in `local`; nothing outside those ranges is ever read.
//
// A stream of part size P holds its object as parts numbered from 1; part n covers the object
// bytes [P(n-1), Pn), `start_offset` to `end_offset` inclusive. A part's bytes come, in this order
// of precedence, from its local data (`local`: part-offset ranges held in memory or in the staging
// file), from `zeroed` (ranges known to read as zeros without local bytes: the tail of a truncated
// part, and zero pieces of a fill), from its source (a range of a committed object, valid for part
// offsets below `source->length`), or read as zeros. `local` and `zeroed` never overlap.
//
// States: clean (no local change), dirty (written since clean), staged (kept and written like
// dirty, but passed over by the background flush; a write makes it dirty), uploaded (its content
// went into the object or the open multipart upload named by the upload record), failed (a local
// step or upload failed; the text is kept and returned by every later write; after a failed
// upload the local data stays, a failed local write drops it with its quota) and absent: an operation that changes a part holds its status from its check to
// its end (StatusHold), and one abandoned half-way (its coroutine destroyed) leaves the status
// absent; every later operation on the part then fails the stream ("... status is None").
//
// Locks, outermost first: `lock` (the status lock, an asynchronous reader-writer lock), then
// `data_lock`. Writes, truncation, uploads and recycles hold `lock` exclusively across the part's
// file and service calls. Reads hold it shared, so any number of reads of a part run together;
// among them `data_lock` orders the fill of remote bytes (exclusive) against reads of the local
// data (shared). A holder of `lock` exclusively needs no `data_lock`. No caller holds the locks of
// two parts at once. `release_notify` wakes every task waiting on it right after each release of
// `data_lock` (DataHold) and after every change of the local data. A fill never queues for
// `data_lock`: it checks under the shared lock whether bytes are missing, then only tries the
// exclusive lock; held by anyone, it waits for the next release and checks again, so a fill that
// another task has just made fetches nothing (fill_missing).
//
// Remote bytes are kept: a read of a part fills the gaps of the part's valid length from the part's
// source into the local data (where the local data has room, else the read is served straight from
// the service), so a later read of the same range stays local. Filled bytes are the source's own,
// so they change neither the state nor what an upload sends.
//
// Uploads send the part from its local data: the part is first filled whole (source bytes, then
// zeros), then a file part is sent by its path and a memory part from one copy of its bytes. When
// the local data has no room for the fill, the body is streamed instead: a plan of the local data
// (memory bytes copied), the source and zeros is taken under the part's lock and a producer task
// sends it through a bounded queue (part_upload_body.hpp), so no upload holds a whole part in
// memory. The forced uploads of a recycle never fill: whole local data is sent as it is, anything
// else is streamed.
//
// Memory and disk bound: a staging file charges the temp-file quota for each byte of the file
// when it is first written (rewrites charge nothing) and gives the charge back when the file is
// removed. A file that no stream can commit any more (a failed stream's, or a dropped part's
// unsaved data) stays on disk for recovery but gives its charge back (release_charge). A write that finds no room gives way (kYield)
// rather than wait, so that its stream can upload and recycle local files first. A memory part
// holds one block of the memory pool's quota until its data is released; it never waits for it:
// without room the part gets a file. Its bytes move to a file only when a stream that could not
// commit them is given up with them (keep_unsaved_memory_on_disk), so that they are kept on disk
// as a file part's are. Open staging files are bounded by the context's file-slot LRU from their
// creation on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/notify.hpp"
#include "base/rwlock.hpp"
#include "nativeclient/rw/part_upload_body.hpp"
#include "nativeclient/rw/remote_segment.hpp"
#include "nativeclient/rw/write_context.hpp"
#include "nativeclient/services/file_slot.hpp"

namespace qoz::nc::rw {

// An ordered set of disjoint [start, end) ranges.
class RangeSet {
 public:
  void add(std::int64_t start, std::int64_t end);
  void cut_from(std::int64_t end);  // forget everything at or beyond `end`
  void remove(std::int64_t start, std::int64_t end);
  void clear() noexcept { ranges_.clear(); }
  bool empty() const noexcept { return ranges_.empty(); }
  // Whether [start, end) is covered with no gap.
  bool covers(std::int64_t start, std::int64_t end) const;
  std::int64_t covered_bytes() const;
  const std::map<std::int64_t, std::int64_t>& ranges() const noexcept { return ranges_; }

 private:
  std::map<std::int64_t, std::int64_t> ranges_;  // start -> end
};

// Part offsets [0, length) of this part are the object `key` (entity tag `etag`, `object_size`
// bytes in all) at the part's start offset; or, with an upload id, part `part_number` (entity tag
// `etag`) of that open multipart upload of `key` from its first byte (a part whose local file was
// dropped after it was uploaded there).
struct PartSource {
  std::string key;
  std::string etag;
  std::int64_t length = 0;
  std::string upload_id;
  std::int64_t part_number = 0;
  // The whole object's size (with an upload id: the uploaded part's); 0 when not known (the
  // part's start plus `length`, or `length`, stands in).
  std::int64_t object_size = 0;
  bool in_upload() const noexcept { return !upload_id.empty(); }
};

struct UploadRecord {
  std::string key;
  std::string upload_id;  // empty: written as the whole object
  std::string etag;
  std::int64_t length = 0;
  UniTime time{};  // when the upload was recorded
  bool sent_clean = false;  // the part was clean when sent: the bytes uploaded are its source's
};

enum class PartState : std::uint8_t { failed, clean, dirty, staged, uploaded, absent };

class PartWriteStream;

// The refusal of an operation `op` that finds a part's status absent: the stream fails with
// "{op}: status is None, likely cancelled".
UniError absent_part_status(WriteContext& context, std::string_view op);

// Held by an operation that changes a part, from its check of the status to its end: dropped
// without done() (the operation abandoned half-way) it leaves the part's status absent.
class StatusHold {
 public:
  explicit StatusHold(PartWriteStream& part) noexcept : part_(&part) {}
  ~StatusHold();
  StatusHold(const StatusHold&) = delete;
  StatusHold& operator=(const StatusHold&) = delete;
  void done() noexcept { part_ = nullptr; }

 private:
  PartWriteStream* part_;
};

// Local steps that gave way to reclaim local files answer this instead of an error.
struct Yield {};

class PartWriteStream {
 public:
  PartWriteStream(std::shared_ptr<WriteContext> context, std::int64_t number);
  ~PartWriteStream();
  PartWriteStream(const PartWriteStream&) = delete;
  PartWriteStream& operator=(const PartWriteStream&) = delete;

  // Bytes for part offset `at` onwards, written into a new staging file.
  struct Piece {
    std::int64_t at = 0;
    std::span<const std::byte> bytes;
  };

  const std::shared_ptr<WriteContext> context;
  const std::int64_t part_number;
  const std::int64_t start_offset;
  const std::int64_t end_offset;  // inclusive
  base::RwLock lock;
  base::RwLock data_lock;
  base::Notify release_notify;

  // A hold of `data_lock` that wakes the waiters of `release_notify` once it is released, however
  // its holder ends (a cancelled one included), so that no fill waiting for the lock is left behind.
  template <bool Exclusive>
  class DataHold {
   public:
    DataHold(base::RwLockGuard<Exclusive> guard, base::Notify& notify) noexcept
        : guard_(std::move(guard)), notify_(&notify) {}
    DataHold(DataHold&&) noexcept = default;
    DataHold& operator=(DataHold&& other) noexcept {
      if (this != &other) {
        unlock();
        guard_ = std::move(other.guard_);
        notify_ = other.notify_;
      }
      return *this;
    }
    ~DataHold() { unlock(); }
    void unlock() noexcept {
      if (!guard_) return;
      guard_.unlock();
      notify_->notify_all();
    }

   private:
    base::RwLockGuard<Exclusive> guard_;
    base::Notify* notify_;
  };
  // `data_lock` held shared (waits as long as needed).
  boost::asio::awaitable<DataHold<false>> read_data();

  // ---- guarded by `lock` (exclusive to change)
  PartState state = PartState::clean;
  std::string failure;
  UploadRecord upload;
  std::uint32_t write_count = 0;
  UniTime last_write_time{};
  // ---- guarded by `lock` exclusively, or by `lock` shared and `data_lock` (exclusive to change)
  std::optional<PartSource> source;
  RangeSet local;
  RangeSet zeroed;

  // Holds changes the service does not have yet (dirty or staged).
  bool holds_changes() const noexcept { return state == PartState::dirty || state == PartState::staged; }
  // A successful write: dirty, one more write, now.
  void mark_written();

  // Writes `data` at part offset `at` into the staging file, making it first (quota permitting).
  // A failure other than Yield drops the part's local data (file, memory, ranges and their quota).
  boost::asio::awaitable<std::expected<void, std::variant<Yield, UniError>>> write_local(std::int64_t at,
                                                                                       std::span<const std::byte> data);
  // Reads part offsets [at, at + out.size()) into `out`: local bytes, zero ranges, then the source,
  // then zeros. The caller holds `lock` shared (or exclusively); source bytes of [0, valid) missing
  // locally are filled into the local data first (under `data_lock`), `valid` being the part's
  // length inside the object. When the local data has no room for the fill (what was filled
  // stays), the read answers yield_for_gc() with `give_way`, and otherwise reads the missing bytes
  // straight from the source. A stream found failed (or detached) under `data_lock` fails the read
  // with its reason.
  boost::asio::awaitable<UniResult<void>> read(std::int64_t at, std::span<std::byte> out, std::int64_t valid,
                                               bool give_way);
  // Makes [0, length) local: source bytes where the source reaches, zeros beyond (with
  // `materialize_zero`, written as local bytes; without it recorded as zero ranges). Answers false
  // when the local data had no room (what was filled stays), an error when the source or the local
  // file failed (a failed local write drops the local data, and fails the stream when that data
  // held changes). The caller holds `lock` exclusively, or `data_lock` exclusively.
  boost::asio::awaitable<UniResult<bool>> fill(std::int64_t length, bool materialize_zero);
  // How fill_missing() ended when it did not fail.
  enum class FillOutcome : std::uint8_t {
    filled,      // [0, length) is as asked: nothing was missing, or the fill made it so
    stood_back,  // `give_way`, and an exclusive operation of the stream wanted it: nothing was done
    no_room,     // the local data had no room for the bytes (what was filled stays)
  };
  // fill() for a caller holding `lock` shared, when `missing` (asked under `data_lock` held
  // shared, about the whole window [0, length)) says bytes are missing; `filled` at once when none
  // are. The exclusive `data_lock` is only tried: held by anyone, the call waits for its next
  // release and starts again with the check. With `give_way` (the background flush), each start
  // first stands back at once while the stream's exclusive operations want it; once the lock is
  // taken the fill runs to its end (its local writes still give way on a full temp-file quota:
  // `no_room`).
  boost::asio::awaitable<UniResult<FillOutcome>> fill_missing(std::int64_t length, bool materialize_zero,
                                                              bool give_way, const std::function<bool()>& missing);
  // A rename moved the base object: a part sourced from it reads from `key` (entity tag `etag`).
  boost::asio::awaitable<void> replace_part_source(std::string key, std::string etag);
  // The part's first `length` bytes uploaded as part `part_number` of `upload_id` under `key`, or
  // as the whole object `key`; `crc` receives the CRC-64 of the bytes sent. The bytes are made local
  // first; where the temp-file quota has no room for them the body is streamed from local data,
  // source and zeros, or, with `give_way`, nothing is sent and the answer is yield_for_gc().
  boost::asio::awaitable<UniResult<UniUploadPartOutput>> upload_part(std::string key, std::string upload_id,
                                                                     std::int64_t length, std::uint64_t& crc,
                                                                     bool give_way = false);
  boost::asio::awaitable<UniResult<UniPutObjectOutput>> put_object(std::string key, std::int64_t length,
                                                                   UniWriteOptions options,
                                                                   std::optional<UniMetaParameters> meta,
                                                                   std::uint64_t& crc, bool give_way = false);
  // The uploads of a forced recycle, which must not spend the temp-file quota they are meant to
  // free: nothing is added to the local data. A part upload sends the local bytes when they hold
  // all of [0, length); otherwise, and always for the put, the body is streamed from the local
  // ranges, the source and zeros.
  boost::asio::awaitable<UniResult<UniUploadPartOutput>> upload_part_forced(std::string key, std::string upload_id,
                                                                            std::int64_t length, std::uint64_t& crc);
  boost::asio::awaitable<UniResult<UniPutObjectOutput>> put_object_forced(std::string key, std::int64_t length,
                                                                          UniWriteOptions options,
                                                                          std::optional<UniMetaParameters> meta,
                                                                          std::uint64_t& crc);
  // Forgets bytes at or beyond part offset `length` (local and source); they read as zeros.
  void truncate_to(std::int64_t length);
  // Removes the staging file or frees the memory, and gives the quota back; answers whether there
  // was local data.
  boost::asio::awaitable<bool> release_local();
  // Whether the part holds local data (a staging file or memory).
  bool has_file() const noexcept { return writer_ != nullptr || memory_.has_value(); }
  // The staging file's path (empty without one).
  const std::string& file_path() const noexcept { return path_; }
  // For a stream given up with changes no commit has: a memory part that may hold such changes
  // (may_hold_unsaved_data) writes its local bytes into a new staging file and gives its block
  // back, so that they stay on disk as a file part's do (charged to the temp-file quota when it has
  // room, kept all the same when not). Answers false (and keeps the memory) when the file cannot be
  // made or written; true otherwise.
  boost::asio::awaitable<bool> keep_unsaved_memory_on_disk();
  // After the object was committed: the part's bytes are now that object's range, the object
  // being `object_size` bytes (below 0: it ends with the part's `length` bytes).
  void mark_completed(const std::string& key, const std::string& etag, std::int64_t length,
                      std::int64_t object_size = -1);
  // The part's upload record for a completion, read under `lock` shared: an uploaded part answers
  // it; any other state refuses ("status is not uploaded"), an absent one fails the stream.
  boost::asio::awaitable<UniResult<UploadRecord>> get_uploaded_part();
  // Upload `upload_id` was completed as the object `key` (entity tag `etag`) of `size` bytes: a part
  // uploaded into it now reads from that object. Takes `lock` exclusively; a part in any other
  // state, or uploaded elsewhere, is left alone; an absent one is skipped with a warning.
  boost::asio::awaitable<void> mark_part_completed(const std::string& upload_id, const std::string& key,
                                                   const std::string& etag, std::int64_t size);
  // Gives the temp-file quota charge of the staging file back without removing the file: for data
  // kept on disk that no stream can commit any more. Answers the bytes given back.
  std::int64_t release_charge() noexcept;
  // A failed step: the part keeps its data and the text.
  void set_failed(std::string text);
  // The stream's id in its context ("qoz://{bucket}/{key}#{number}", current key), as messages
  // name it.
  std::string stream_id() const;

 private:
  // Source bytes [at, at + out.size()) straight into `out`.
  boost::asio::awaitable<UniResult<void>> read_source(std::int64_t at, std::span<std::byte> out);
  // Part offsets [at, at + out.size()) into `out` as the local data has them now (the caller holds
  // `data_lock`): local bytes, and in the gaps the source's bytes where `gaps_from_source` and the
  // source reach, else zeros.
  boost::asio::awaitable<UniResult<void>> read_held(std::int64_t at, std::span<std::byte> out, bool gaps_from_source);
  // Local bytes [at, at + out.size()) (all inside one local range).
  boost::asio::awaitable<UniResult<void>> read_local(std::int64_t at, std::span<std::byte> out);
  // A fill's local store failed with `error`, which is handed back. A part without local data (its
  // creation failed) is left as it is. Otherwise the local data is dropped (file, memory, ranges
  // and their quota), and the stream fails when that data held changes the service does not have.
  // The caller holds `data_lock` (or `lock`) exclusively.
  boost::asio::awaitable<UniError> drop_after_failed_store(UniError error);
  // A fill's way out after a failed store: no room (Yield) answers false, an error is handed back
  // after drop_after_failed_store. The fill's remote reader is closed and its close awaited first,
  // so that nothing it reads ahead outlives the fill; only where the local data could not be made
  // at all is it just dropped.
  boost::asio::awaitable<UniResult<bool>> after_failed_store(std::optional<RemoteRange>& reader,
                                                             std::variant<Yield, UniError> failure);
  // Whether the local data only repeats bytes the part reads from its source anyway: a clean part,
  // or an uploaded one whose source is what it was uploaded as.
  bool local_data_repeats_source() const noexcept;
  // Whether the local data may hold bytes the service does not keep yet (a dirty, staged or failed
  // part, one whose status was lost, or one sent only into a multipart upload nobody completed):
  // such data is kept on disk when the part goes.
  bool may_hold_unsaved_data() const noexcept {
    if (state == PartState::uploaded) return !upload.upload_id.empty();
    return state != PartState::clean;
  }
  // Writes source or zero bytes into the local data (no state change); Yield when it has no room.
  boost::asio::awaitable<std::expected<void, std::variant<Yield, UniError>>> store(std::int64_t at,
                                                                                 std::span<const std::byte> data);
  // How an upload gets its body: `fill` makes the part local first and streams it when there is
  // no room; `give_way` answers yield_for_gc() instead of streaming; `forced` never fills (the
  // local data when it holds the whole part, else a stream); `forced_stream` always streams (the
  // forced put of a whole object).
  enum class BodyMode : std::uint8_t { fill, give_way, forced, forced_stream };
  // Whether the local data holds all of [0, length) (zero ranges do not count).
  bool part_locally_complete(std::int64_t length) const;
  // The plan of a streamed body of [0, length), read under `lock` (held by the caller): the local
  // ranges (memory bytes copied, or ranges of the part file and its path), the source's ranges
  // and segment, and zeros, in part order.
  ForceRecycleBodyPlan part_file_body(std::int64_t length) const;
  // The body of an upload of [0, length): the file, one memory copy, or a stream. `op` ("upload
  // part", "put object") names the upload in the error of a part whose ranges are local but that
  // holds neither memory nor a file.
  struct Body;
  boost::asio::awaitable<UniResult<Body>> body_for_upload(std::int64_t length, BodyMode mode, std::string_view op);
  // The local data as the body; it holds all of [0, length).
  boost::asio::awaitable<UniResult<Body>> local_body(std::int64_t length, std::string_view op);
  // Sends the body of [0, length) with `send`. A streamed body broken off by the service, or by
  // the connection when the request is `repeatable` (may be repeated after a lost answer), and
  // not by a failure of its own, is sent again from a new body, a few times. A failure is logged
  // by `log_failure` (told whether the body was streamed). `op` as for body_for_upload.
  template <class T, class Send, class LogFailure>
  boost::asio::awaitable<UniResult<T>> send_body(std::int64_t length, std::uint64_t& crc, BodyMode mode,
                                                 std::string_view op, bool repeatable, Send send,
                                                 LogFailure log_failure);
  boost::asio::awaitable<UniResult<UniUploadPartOutput>> upload_part_with(std::string key, std::string upload_id,
                                                                          std::int64_t length, std::uint64_t& crc,
                                                                          BodyMode mode);
  boost::asio::awaitable<UniResult<UniPutObjectOutput>> put_object_with(std::string key, std::int64_t length,
                                                                        UniWriteOptions options,
                                                                        std::optional<UniMetaParameters> meta,
                                                                        std::uint64_t& crc, BodyMode mode);
  // Takes the block of a memory part (never waits): only for a part size of at most the pool's
  // block size, and only while the pool's quota stays at most half used; false otherwise.
  bool take_memory();
  void free_memory() noexcept;
  void copy_to_memory(std::int64_t at, std::span<const std::byte> data) noexcept;
  void copy_from_memory(std::int64_t at, std::span<std::byte> out) const noexcept;
  // Removes the staging file and gives its quota back; answers whether there was one.
  boost::asio::awaitable<bool> remove_file();
  // Creates the staging file holding `pieces` (temp-file quota permitting); without the file
  // nothing is left on disk and nothing stays charged. `keep` makes the file even without room
  // (the bytes are then not charged): for unsaved bytes that would otherwise be lost.
  boost::asio::awaitable<std::expected<void, std::variant<Yield, UniError>>> open_file(std::vector<Piece> pieces = {},
                                                                                     bool keep = false);
  // Writes into the staging file, charging the bytes never written before.
  boost::asio::awaitable<std::expected<void, std::variant<Yield, UniError>>> write_file(std::int64_t at,
                                                                                      std::span<const std::byte> data);

  // The staging file: one writer slot and a small pool of reader slots, all entered in the
  // context's LRU of open files, which closes idle handles beyond its capacity.
  std::shared_ptr<FileSlot> writer_;
  std::shared_ptr<LocalReaderPool> readers_;
  std::string path_;
  RangeSet written_;                // file bytes written, each charged once to the temp-file quota
  std::int64_t reserved_bytes_ = 0;  // the charge, given back when the file is removed
  // A memory part: one block of the memory pool holding part offsets [0, its length); its length is
  // the highest end written, bytes below it that were never written are zero.
  std::optional<PoolBuffer> memory_;
};

using PartRef = std::shared_ptr<PartWriteStream>;

}  // namespace qoz::nc::rw
