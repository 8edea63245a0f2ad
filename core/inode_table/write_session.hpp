// Inode write sessions: the shared write entity of an inode open for random writing, and the
// sessions its openers hold.
//
// One InodeWriteEntity owns the random read-write stream that stages the file's changes; every
// opener that needs the stream holds one InodeWriteSession on it. The stream is finished exactly
// once, by whoever ends the last session: closed normally, aborted when any party asked for an
// abort or when the last session was dropped without being released.
//
// Entity states (under the entity mutex): open -> finishing (exactly one party finishes) ->
// finished (stream ended, entity out of its registry). The abort and stopped flags, once set, are
// never cleared. The entity mutex is short and never held across a finish, an await or a
// blocking call; finish_write_resource releases it before taking the registry's mutex.
//
// Drop of the last session without a release hands the abort to a task on the entity's runtime
// (it never blocks the dropping thread, which may be a runtime worker; a task that throws is
// logged by the task layer). The mount's WriteCleanups owns that task: the unmount joins it before the runtime
// goes, so the abort always ends (bounded at 30 s) before the native client closes. Without a
// runtime or an owner, or when the task cannot start, the entity is retained: open, stopped and
// marked for abort, left in its registry for the unmount drain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "core/bridge/streams.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

enum class FinishKind : std::uint8_t { Close, Abort };
std::string_view finish_kind_name(FinishKind kind) noexcept;  // "Close", "Abort"

// Success (nothing to report) or why the stream could not be ended.
using FinishResult = std::expected<void, StreamCloseError>;

namespace entity_state {
inline constexpr std::uint8_t open = 0;
inline constexpr std::uint8_t finishing = 1;
inline constexpr std::uint8_t finished = 2;
}  // namespace entity_state

class InodeWriteEntity;

// The cleanups of abandoned opens of one mount: each runs as a task kept here until it ends.
// Finished tasks are let go at the next start, so the set holds only the cleanups still running
// (at most one per entity). join_blocking waits for every cleanup started, also those started
// while it waits; it parks the calling thread, so it is for a thread outside the runtime (the
// unmount, a test's end). Thread-safe.
class WriteCleanups {
 public:
  WriteCleanups();
  ~WriteCleanups();  // drops the handles of tasks still running: join first
  WriteCleanups(const WriteCleanups&) = delete;
  WriteCleanups& operator=(const WriteCleanups&) = delete;

  // Starts the abort of `entity` on `runtime`; false (nothing started) when the task cannot start.
  bool start(const boost::asio::any_io_executor& runtime, std::shared_ptr<InodeWriteEntity> entity);
  void join_blocking();
  // Test seam: the aborts started and not yet ended.
  std::size_t running() const;

 private:
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;
};

class InodeWriteEntity {
 public:
  // new_write_entity. `runtime`: where the stream's operations run; `cleanups`: who owns the
  // cleanup when its last session is dropped unreleased (without either, the entity is retained).
  static std::shared_ptr<InodeWriteEntity> create(
      SharedText key, std::shared_ptr<bridge::RandomReadWriteStream> stream,
      std::weak_ptr<WriteEntityRegistry> registry,
      std::optional<boost::asio::any_io_executor> runtime, std::shared_ptr<WriteCleanups> cleanups = nullptr);

  std::string key() const { return *key_.load(); }
  void set_key(std::string key) { key_.store(make_text(std::move(key))); }
  const std::shared_ptr<bridge::RandomReadWriteStream>& stream() const noexcept { return stream_; }
  const std::optional<boost::asio::any_io_executor>& runtime() const noexcept { return runtime_; }
  const std::weak_ptr<WriteEntityRegistry>& registry() const noexcept { return registry_; }
  const std::shared_ptr<WriteCleanups>& cleanups() const noexcept { return cleanups_; }

  // Under `mutex`.
  struct Counters {
    std::uint64_t sessions = 0;
    std::uint64_t writers = 0;
    std::uint8_t state = entity_state::open;
    bool abort = false;
    bool stopped = false;
    // Set by the rename code when the session may no longer commit.
    bool not_writable = false;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  Counters counters;
  // Notified (all waiters) whenever `changed` is: the coroutines' way to wait for a finish.
  base::Notify changed_async;

  // A flush of the stream failed: the stream lost its staged writes and answers every later call
  // with an error, so the handles of this entity read the object the service stores instead.
  // Only this entity's stream is dead; a later entity of the same inode starts sound.
  std::atomic<bool> commit_failed{false};

  // A copy of the counters, taken under the mutex (tests, diagnostics).
  Counters snapshot() const;

 private:
  InodeWriteEntity() = default;
  std::atomic<SharedText> key_;
  std::shared_ptr<bridge::RandomReadWriteStream> stream_;
  std::weak_ptr<WriteEntityRegistry> registry_;
  std::optional<boost::asio::any_io_executor> runtime_;
  std::shared_ptr<WriteCleanups> cleanups_;
};

using WriteEntityRef = std::shared_ptr<InodeWriteEntity>;

// One opener's hold on an entity. Dropping it without release runs the drop behaviour above.
class InodeWriteSession {
 public:
  InodeWriteSession(WriteEntityRef entity, bool writer) : entity_(std::move(entity)), writer_(writer) {}
  InodeWriteSession(const InodeWriteSession&) = delete;
  InodeWriteSession& operator=(const InodeWriteSession&) = delete;
  ~InodeWriteSession();

  const WriteEntityRef& entity() const noexcept { return entity_; }
  bool writer() const noexcept { return writer_; }
  // Marks the session released; true for the first caller only.
  bool take_release() noexcept { return !released_.exchange(true); }

 private:
  WriteEntityRef entity_;
  std::atomic<bool> released_{false};
  const bool writer_;
};

// Attaches a session, refused with "inode write entity stopped" when the entity is not open,
// stopped or marked for abort (is_entity_stopped tells that refusal).
std::expected<std::shared_ptr<InodeWriteSession>, FsError> attach_write_session(
    const WriteEntityRef& entity, bool writer);
bool is_entity_stopped(const FsError& error);
// Test seam: registers the entity in the inode's registry (created on first use).
void register_write_entity(Inode& inode, const WriteEntityRef& entity);

void finish_write_resource(InodeWriteEntity& entity);
// Test seam: sets the entity's abort and stopped marks.
void release_open_guard(InodeWriteEntity& entity);

boost::asio::awaitable<FinishResult> finish_entity_async(WriteEntityRef entity, FinishKind kind,
                                                         std::optional<base::Duration> limit);
namespace inode_write {
// Blocking finish through blocking_call (label "inode_write::finish").
FinishResult finish(const WriteEntityRef& entity, const boost::asio::any_io_executor& runtime,
                    std::optional<base::Duration> hard_limit, FinishKind kind);
}  // namespace inode_write

// Release dispositions.
inline constexpr std::uint8_t kReleaseClose = 0;
inline constexpr std::uint8_t kReleaseAbort = 1;
inline constexpr std::uint8_t kReleaseAbortOnce = 2;

// Releases the session; the finish result when this release ended the entity, else nothing.
boost::asio::awaitable<std::optional<FinishResult>> abort_random_write(
    InodeWriteSession& session, std::uint8_t disposition, std::optional<base::Duration> limit);
std::optional<FinishResult> abort_random_write_blocking(InodeWriteSession& session, bool abort,
                                                        const boost::asio::any_io_executor& runtime,
                                                        std::optional<base::Duration> hard_limit);

// The oldest entity registered for `key` that is open, not stopped and has sessions: the file's
// own, which its handles write through. A file's stream stops every older entity of its key when
// it is registered, so any live entity registered after it is a stream of one operation's own (a
// metadata write, a truncate) beside it, which none of the file's handles belongs to.
WriteEntityRef find_active_write_entity(const Inode& inode, const std::string& key);
// Whether an entity registered for exactly `key` holds a session: open, not stopped, with
// sessions (the entity found, or null). An entity that is finishing, stopped or of another key
// holds none.
WriteEntityRef find_session_for_key(const Inode& inode, const std::string& key);
// Waits, at most `limit`, until no entity of the key is finishing (another handle's close still
// ending its stream: the native client hands that live stream to a new opener, which cannot join
// it). True when none is left finishing.
boost::asio::awaitable<bool> wait_finishing_write_entities(const Inode& inode, std::string key, base::Duration limit);

// The entities of an inode that were retained for the unmount drain.
std::vector<WriteEntityRef> retained_write_entities(const Inode& inode);

}  // namespace qoz::fs
