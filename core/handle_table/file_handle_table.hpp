// The open-handle table: a number for every open file and directory of the mount and what that
// handle owns (a stream, a share in the inode's write session, or a directory state).
//
// What it owns: the handle map (number -> record), the per-inode handle sets (inode -> numbers in
// registration order, present only while non-empty), the next handle number (from 1, never
// reused), the open count (reserved slots plus registered handles) against the limit
// (max_open_fuse_handles, 0 = none), and the closed flag set once at shutdown.
//
// Admission: try_reserve_handle_slot refuses with EINTR once closed and EMFILE at the limit; the
// count is raised by compare-and-swap so concurrent reservations never exceed the limit. A
// reservation dropped unused gives its slot back; insert_handle consumes it.
//
// Records are shared: look-ups hand out a reference, so no map lock is held while a caller works
// on a record. The two map updates of register and remove are separate steps; a per-inode query
// may see a member whose record is gone (skipped) or miss a record not yet in its set.
//
// Ending resources: abort_handle (three forms) and close_handle_for_shutdown end one record's
// resource; shutdown_drain empties the table at unmount (sequential writes committed unless
// revoked, write sessions finished once each, readers and listings closed; every step bounded by
// 30 seconds); rebind_handles_for_rename moves handles to a renamed key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "core/bridge/streams.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"
#include "core/inode_table/write_session.hpp"

namespace qoz::fs {

enum class HandleKind : std::uint8_t {
  Reader = 0,
  ReaderSecondary = 1,
  SeqWrite = 2,
  RandomWrite = 3,
  Directory = 4,
  SessionReader = 5,
};

// The object key a stream is bound to; swapped whole by the rebind on rename.
class KeyCell {
 public:
  explicit KeyCell(std::string key) : key_(make_text(std::move(key))) {}
  std::string get() const { return *key_.load(); }
  void set(std::string key) { key_.store(make_text(std::move(key))); }

 private:
  std::atomic<SharedText> key_;
};

// A directory opened through opendir (form 2) may own a listing stream.
struct DirectoryState {
  std::string key;  // fixed at open
  std::shared_ptr<base::Mutex> mutex = std::make_shared<base::Mutex>();
  // Guarded by `mutex`.
  std::shared_ptr<bridge::ListStream> list_stream;
  // The directory's listing snapshot when it was opened (snapshot listing mode); never refreshed.
  std::shared_ptr<const ListingSnapshot> listing;
};

struct HandleResource {
  HandleKind kind = HandleKind::Reader;
  std::shared_ptr<KeyCell> key;                        // readers, SeqWrite
  std::shared_ptr<bridge::ReadStream> read_stream;     // readers; absent until opened
  std::string read_stream_key;                         // the key read_stream was opened on
  std::shared_ptr<bridge::WriteStream> write_stream;   // SeqWrite
  std::shared_ptr<InodeWriteSession> session;          // RandomWrite, SessionReader
  std::shared_ptr<DirectoryState> directory;           // Directory
  std::uint8_t directory_form = 2;                     // 1: the request surface's, 2: opendir's
};

struct HandleRecord {
  HandleResource resource;
  std::uint64_t ino = 0;
  std::atomic<std::uint64_t> write_generation{0};
  std::atomic<std::uint64_t> flushed_generation{0};
  std::int32_t open_flags = 0;
  bool created = false;
  std::atomic<bool> revoked{false};
  std::atomic<bool> dirty{false};

  // The key the handle names in close outcomes.
  std::string key() const;

  // The reader's stream, which a read may open late or replace (after the object changed) while
  // other reads of the handle use the old one: always read and replaced through these.
  std::shared_ptr<bridge::ReadStream> read_stream() const;
  // Each stream goes in with the key it was opened on.
  // Replaces the stream; returns the one it held.
  std::shared_ptr<bridge::ReadStream> exchange_read_stream(std::shared_ptr<bridge::ReadStream> stream,
                                                           std::string key);
  // Installs `stream` when the slot is empty; returns what the slot holds afterwards.
  std::shared_ptr<bridge::ReadStream> install_read_stream(std::shared_ptr<bridge::ReadStream> stream,
                                                          std::string key);
  // Replaces the stream only while the slot still holds `expected`; true when it did.
  bool replace_read_stream_if(const std::shared_ptr<bridge::ReadStream>& expected,
                              std::shared_ptr<bridge::ReadStream> stream, std::string key);
  // Replaces the stream only while the slot holds one opened on `old_key`, and answers the one it
  // held; an empty slot stays empty and answers a null stream; a stream on another key stays and
  // answers nothing.
  std::optional<std::shared_ptr<bridge::ReadStream>> replace_read_stream_on_key(
      std::string_view old_key, std::shared_ptr<bridge::ReadStream> stream, std::string key);

 private:
  mutable std::mutex read_stream_mutex_;
};

using HandleRecordRef = std::shared_ptr<HandleRecord>;

class FileHandleTable;

// One reserved open-handle slot.
class HandleSlotReservation {
 public:
  explicit HandleSlotReservation(std::shared_ptr<FileHandleTable> table) : table_(std::move(table)) {}
  HandleSlotReservation(HandleSlotReservation&&) noexcept = default;
  HandleSlotReservation& operator=(HandleSlotReservation&&) = delete;
  ~HandleSlotReservation();

 private:
  friend std::uint64_t insert_handle(HandleSlotReservation reservation, HandleRecordRef record);
  std::shared_ptr<FileHandleTable> table_;
  bool consumed_ = false;
};

struct DrainSummary {
  std::uint64_t committed = 0;
  std::uint64_t failed = 0;
  std::uint64_t released = 0;
  friend bool operator==(const DrainSummary&, const DrainSummary&) = default;
};

class FileHandleTable : public std::enable_shared_from_this<FileHandleTable> {
 public:
  static std::shared_ptr<FileHandleTable> create(std::uint32_t limit);
  ~FileHandleTable();

  bool closed() const noexcept { return closed_.load(); }
  void close() noexcept { closed_.store(true); }
  std::uint64_t open_count() const noexcept { return open_count_.load(); }
  std::uint32_t limit() const noexcept { return limit_; }

  // EINTR (closed) or EMFILE (limit reached), as error numbers.
  std::expected<HandleSlotReservation, std::int32_t> try_reserve_handle_slot();
  // Registers without touching the open count (the caller holds a reservation).
  std::uint64_t register_handle(HandleRecordRef record);
  // Removes the record and the number from its inode's handle set (remove_handle_owner).
  HandleRecordRef remove_handle(std::uint64_t fh);
  // Drops every occurrence of `fh` from the handle set of `ino`, and the set once it is empty;
  // a number the set does not hold changes nothing.
  void remove_handle_owner(std::uint64_t ino, std::uint64_t fh);

  HandleRecordRef lookup_handle(std::uint64_t fh) const;
  // Puts `record` under `fh` (for the same inode; the inode's handle set is not touched) when
  // `replace(current)` agrees; the record it replaced, or nothing (fh not registered, or refused).
  HandleRecordRef exchange_record(std::uint64_t fh, HandleRecordRef record,
                                  const std::function<bool(const HandleRecord&)>& replace = {});
  HandleRecordRef read_handle(std::uint64_t fh) const { return lookup_handle(fh); }
  bool handle_belongs_to(std::uint64_t fh, std::uint64_t ino) const;
  std::vector<std::uint64_t> all_handles() const;

  std::vector<std::uint64_t> handles_for_inode(std::uint64_t ino) const;
  std::uint64_t open_handle_count(std::uint64_t ino) const;
  bool inode_has_writer_handle(std::uint64_t ino) const;
  bool inode_has_seq_write_handle(std::uint64_t ino) const;
  bool inode_has_dirty_writer(std::uint64_t ino) const;
  bool inode_has_non_directory_handle(std::uint64_t ino) const;
  std::vector<std::uint64_t> reader_handles_of_inode(std::uint64_t ino) const;
  void revoke_inode_handles(std::uint64_t ino);
  void clear_inode_handles_flag(std::uint64_t ino);

 private:
  friend class HandleSlotReservation;
  explicit FileHandleTable(std::uint32_t limit);
  template <class Pred>
  bool any_member(std::uint64_t ino, Pred pred) const;

  struct Maps;
  std::unique_ptr<Maps> maps_;
  std::atomic<std::uint64_t> next_handle_{1};
  std::atomic<std::uint64_t> open_count_{0};
  const std::uint32_t limit_;
  std::atomic<bool> closed_{false};
};

std::uint64_t insert_handle(HandleSlotReservation reservation, HandleRecordRef record);

// Ending one record's resource (the table is not touched).
boost::asio::awaitable<void> abort_handle(HandleRecordRef record);
// The same for a platform thread (never a runtime worker): the stream call runs through
// blocking_call ("fh_table::blocking_call") without a hard timeout.
void abort_handle_blocking(const HandleRecordRef& record, const boost::asio::any_io_executor& runtime);
void abort_handle_for_shutdown(const HandleRecordRef& record,
                               const boost::asio::any_io_executor& runtime,
                               std::optional<base::Duration> hard_timeout);
std::expected<void, StreamCloseError> close_handle_for_shutdown(
    const HandleRecordRef& record, const boost::asio::any_io_executor& runtime,
    std::optional<base::Duration> hard_timeout);

// Empties the table at unmount and ends every resource it held (see the header comment).
// `retained`: write entities the inode layer retained for shutdown.
DrainSummary shutdown_drain(FileHandleTable& table, const boost::asio::any_io_executor& runtime,
                            const std::vector<WriteEntityRef>& retained);

// Moves the inode's handles and write sessions from `old_key` to `new_key`; returns
// (rebound, revoked).
std::pair<std::uint64_t, std::uint64_t> rebind_handles_for_rename(FileHandleTable& table,
                                                                  std::uint64_t ino,
                                                                  const std::string& old_key,
                                                                  const std::string& new_key,
                                                                  const Inode* inode);

}  // namespace qoz::fs
