#include "core/inode_table/write_session.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/race.hpp"
#include "base/task.hpp"
#include "core/scheduler/blocking_call.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

constexpr auto kAbandonedAbortLimit = std::chrono::seconds(30);
constexpr std::string_view kEntityStopped = "inode write entity stopped";

FinishResult map_stream_result(const InodeWriteEntity& entity, FinishKind kind,
                               const bridge::StreamValue<void>& result) {
  if (result) return {};
  return std::unexpected(StreamCloseError::failed(
      entity.key(), fmt::format("{}: {}", finish_kind_name(kind), result.error().debug.empty() ? result.error().message : result.error().debug)));
}

boost::asio::awaitable<bridge::StreamValue<void>> run_stream_op(
    std::shared_ptr<bridge::RandomReadWriteStream> stream, FinishKind kind) {
  if (kind == FinishKind::Abort) co_return co_await stream->async_abort();
  co_return co_await stream->async_close();
}

}  // namespace

std::string_view finish_kind_name(FinishKind kind) noexcept {
  return kind == FinishKind::Abort ? "Abort" : "Close";
}

std::shared_ptr<InodeWriteEntity> InodeWriteEntity::create(
    SharedText key, std::shared_ptr<bridge::RandomReadWriteStream> stream,
    std::weak_ptr<WriteEntityRegistry> registry, std::optional<boost::asio::any_io_executor> runtime,
    std::shared_ptr<WriteCleanups> cleanups) {
  std::shared_ptr<InodeWriteEntity> entity(new InodeWriteEntity());
  entity->key_.store(std::move(key));
  entity->stream_ = std::move(stream);
  entity->registry_ = std::move(registry);
  entity->runtime_ = std::move(runtime);
  entity->cleanups_ = std::move(cleanups);
  return entity;
}

InodeWriteEntity::Counters InodeWriteEntity::snapshot() const {
  std::lock_guard lock(mutex);
  return counters;
}

std::expected<std::shared_ptr<InodeWriteSession>, FsError> attach_write_session(
    const WriteEntityRef& entity, bool writer) {
  std::lock_guard lock(entity->mutex);
  auto& c = entity->counters;
  if (c.state != entity_state::open || c.stopped || c.abort) {
    return std::unexpected(FsError::internal(std::string(kEntityStopped)));
  }
  ++c.sessions;
  if (writer) ++c.writers;
  return std::make_shared<InodeWriteSession>(entity, writer);
}

bool is_entity_stopped(const FsError& error) { return !error.is_errno() && error.text() == kEntityStopped; }

void register_write_entity(Inode& inode, const WriteEntityRef& entity) {
  auto registry = inode.write_entities.get_or_set([] { return std::make_shared<WriteEntityRegistry>(); });
  std::lock_guard lock(registry->mutex);
  registry->entities.push_back(entity);
}

void finish_write_resource(InodeWriteEntity& entity) {
  // Finished (waiters woken) first, then out of the registry. Met between the two steps, the
  // entity reads as it did while finishing: the searches pass over it (it is not open), eviction
  // waits for it, and a new registration prunes it.
  {
    std::lock_guard lock(entity.mutex);
    entity.counters.state = entity_state::finished;
    entity.changed.notify_all();
    entity.changed_async.notify_all();
  }
  if (auto registry = entity.registry().lock()) {
    std::lock_guard lock(registry->mutex);
    std::erase_if(registry->entities, [&](const WriteEntityRef& e) { return e.get() == &entity; });
  }
}

void release_open_guard(InodeWriteEntity& entity) {
  std::lock_guard lock(entity.mutex);
  entity.counters.abort = true;
  entity.counters.stopped = true;
}

boost::asio::awaitable<FinishResult> finish_entity_async(WriteEntityRef entity, FinishKind kind,
                                                         std::optional<base::Duration> limit) {
  if (!entity->stream()) co_return FinishResult{};
  auto op = run_stream_op(entity->stream(), kind);
  const auto deadline = limit ? deadline_after(*limit) : std::nullopt;
  if (!deadline) co_return map_stream_result(*entity, kind, co_await std::move(op));
  // The step first: one that ends as the limit passes still counts.
  auto done = co_await work_before_deadline(std::move(op), *deadline);
  if (!done) co_return std::unexpected(StreamCloseError::task_dropped(entity->key()));
  co_return map_stream_result(*entity, kind, *done);
}

FinishResult inode_write::finish(const WriteEntityRef& entity,
                                 const boost::asio::any_io_executor& runtime,
                                 std::optional<base::Duration> hard_limit, FinishKind kind) {
  if (!entity->stream()) return {};
  auto stream = entity->stream();
  auto outcome = blocking_call(runtime, "inode_write::finish", hard_limit,
                               [&](ContextCapture) { return run_stream_op(stream, kind); });
  if (!outcome) return std::unexpected(StreamCloseError::task_dropped(entity->key()));
  return map_stream_result(*entity, kind, *outcome);
}

namespace {

// Steps 1 to 4 of a release: whether this release finishes the entity, and with which kind.
std::optional<FinishKind> begin_release(InodeWriteSession& session, bool set_abort, bool abort_once) {
  if (!session.take_release()) return std::nullopt;
  auto& entity = *session.entity();
  std::lock_guard lock(entity.mutex);
  auto& c = entity.counters;
  const std::uint64_t before = c.sessions;
  if (c.sessions > 0) --c.sessions;
  if (session.writer() && c.writers > 0) --c.writers;
  if (set_abort) c.abort = true;
  const FinishKind kind = c.abort || abort_once ? FinishKind::Abort : FinishKind::Close;
  if (before != 1 || c.state != entity_state::open) return std::nullopt;
  c.state = entity_state::finishing;
  return kind;
}

void log_release_outcome(InodeWriteEntity& entity, FinishKind kind, const FinishResult& result) {
  if (!result && kind == FinishKind::Abort) {
    QLOG(warn, kInodeWriteLog, "random-write abort failed", base::log::kv("key", entity.key()),
         base::log::kv("error", result.error().display()));
  }
}

void log_fallback(InodeWriteEntity& entity, const FinishResult& fallback) {
  if (!fallback) {
    QLOG(warn, kInodeWriteLog, "random-write cleanup abort failed", base::log::kv("key", entity.key()),
         base::log::kv("error", fallback.error().display()));
  }
}

// The abort of a write entity whose last session went away without finishing it. It runs as a
// task of the runtime the entity's stream lives on, owned by the mount's WriteCleanups (joined at
// unmount); either way the entity ends stopped and finished (the guard runs as the task unwinds,
// also when the runtime's shutdown cancels it).
boost::asio::awaitable<void> abandoned_open_cleanup(WriteEntityRef entity) {
  struct Finish {
    WriteEntityRef entity;
    ~Finish() {
      {
        std::lock_guard lock(entity->mutex);
        entity->counters.abort = true;
        entity->counters.stopped = true;
        entity->counters.not_writable = true;
      }
      finish_write_resource(*entity);
    }
  } finish{entity};
  if (!entity->stream()) co_return;
  auto outcome = co_await finish_entity_async(entity, FinishKind::Abort, kAbandonedAbortLimit);
  if (!outcome) {
    QLOG(warn, kInodeWriteLog, "abandoned open cleanup failed", base::log::kv("key", entity->key()),
         base::log::kv("outcome", outcome.error().display()));
  }
}

void retain_for_shutdown(InodeWriteEntity& entity) {
  std::lock_guard lock(entity.mutex);
  entity.counters.state = entity_state::open;
  entity.counters.abort = true;
  entity.counters.stopped = true;
  entity.changed.notify_all();
  entity.changed_async.notify_all();
}

}  // namespace

boost::asio::awaitable<std::optional<FinishResult>> abort_random_write(
    InodeWriteSession& session, std::uint8_t disposition, std::optional<base::Duration> limit) {
  auto kind = begin_release(session, disposition == kReleaseAbort, disposition == kReleaseAbortOnce);
  if (!kind) co_return std::nullopt;
  auto entity = session.entity();
  FinishResult result = co_await finish_entity_async(entity, *kind, limit);
  log_release_outcome(*entity, *kind, result);
  if (!result && *kind == FinishKind::Close) {
    log_fallback(*entity, co_await finish_entity_async(entity, FinishKind::Abort, limit));
  }
  finish_write_resource(*entity);
  co_return result;
}

std::optional<FinishResult> abort_random_write_blocking(InodeWriteSession& session, bool abort,
                                                        const boost::asio::any_io_executor& runtime,
                                                        std::optional<base::Duration> hard_limit) {
  auto kind = begin_release(session, abort, false);
  if (!kind) return std::nullopt;
  auto entity = session.entity();
  FinishResult result = inode_write::finish(entity, runtime, hard_limit, *kind);
  log_release_outcome(*entity, *kind, result);
  if (!result && *kind == FinishKind::Close) {
    log_fallback(*entity, inode_write::finish(entity, runtime, hard_limit, FinishKind::Abort));
  }
  finish_write_resource(*entity);
  return result;
}

InodeWriteSession::~InodeWriteSession() {
  if (!take_release()) return;
  auto entity = entity_;
  {
    std::lock_guard lock(entity->mutex);
    auto& c = entity->counters;
    const std::uint64_t before = c.sessions;
    if (c.sessions > 0) --c.sessions;
    if (writer_ && c.writers > 0) --c.writers;
    if (before != 1 || c.state != entity_state::open) return;
    c.state = entity_state::finishing;
  }
  if (entity->runtime() && entity->cleanups() && entity->cleanups()->start(*entity->runtime(), entity)) return;
  retain_for_shutdown(*entity);
}

struct WriteCleanups::Tasks {
  mutable std::mutex mutex;
  std::vector<base::JoinHandle<void>> running;  // under mutex
};

WriteCleanups::WriteCleanups() : tasks_(std::make_unique<Tasks>()) {}
WriteCleanups::~WriteCleanups() = default;

bool WriteCleanups::start(const boost::asio::any_io_executor& runtime, std::shared_ptr<InodeWriteEntity> entity) {
  std::lock_guard lock(tasks_->mutex);
  std::erase_if(tasks_->running, [](const base::JoinHandle<void>& task) { return task.is_finished(); });
  try {
    tasks_->running.push_back(base::spawn(runtime, abandoned_open_cleanup(std::move(entity))));
    return true;
  } catch (const std::exception& e) {
    QLOG(warn, kInodeWriteLog, "failed to start abandoned open cleanup; retaining for shutdown",
         base::log::kv("error", e.what()));
    return false;
  }
}

void WriteCleanups::join_blocking() {
  for (;;) {
    std::vector<base::JoinHandle<void>> tasks;
    {
      std::lock_guard lock(tasks_->mutex);
      tasks.swap(tasks_->running);
    }
    if (tasks.empty()) return;
    // A cleanup that threw has been logged by the task layer ("task panicked", with its error).
    for (auto& task : tasks) (void)task.join_blocking();
  }
}

std::size_t WriteCleanups::running() const {
  std::lock_guard lock(tasks_->mutex);
  return static_cast<std::size_t>(std::count_if(tasks_->running.begin(), tasks_->running.end(),
                                                [](const base::JoinHandle<void>& task) { return !task.is_finished(); }));
}

WriteEntityRef find_active_write_entity(const Inode& inode, const std::string& key) {
  auto registry = inode.write_entities.get();
  if (!registry) return nullptr;
  std::lock_guard lock(registry->mutex);
  // Oldest first: the newest live entity of a key may be a metadata write's or a truncate's own
  // stream, registered beside the file's without stopping it. Taking it would leave the file's
  // handles outside the active entity: a rename's commit, a truncate through the writer's handle
  // and a new opener would all miss the stream the writers write.
  for (const auto& entity : registry->entities) {
    if (entity->key() != key) continue;
    auto c = entity->snapshot();
    if (c.state == entity_state::open && !c.stopped && c.sessions != 0) return entity;
  }
  return nullptr;
}

WriteEntityRef find_session_for_key(const Inode& inode, const std::string& key) {
  // Only whether one holds a live session counts here; any live entity of the key answers so.
  return find_active_write_entity(inode, key);
}

boost::asio::awaitable<bool> wait_finishing_write_entities(const Inode& inode, std::string key, base::Duration limit) {
  const base::SteadyTime deadline = base::steady_now() + limit;
  for (;;) {
    WriteEntityRef finishing;
    if (auto registry = inode.write_entities.get()) {
      std::lock_guard lock(registry->mutex);
      for (const auto& entity : registry->entities) {
        if (entity->key() == key && entity->snapshot().state == entity_state::finishing) {
          finishing = entity;
          break;
        }
      }
    }
    if (!finishing) co_return true;
    auto woken = finishing->changed_async.notified();  // registered before the state is read again
    if (finishing->snapshot().state != entity_state::finishing) continue;
    if (base::steady_now() >= deadline) co_return false;
    auto which = co_await base::race(std::move(woken), base::sleep_until(deadline));
    if (which.index() == 1) co_return false;
  }
}

std::vector<WriteEntityRef> retained_write_entities(const Inode& inode) {
  std::vector<WriteEntityRef> out;
  auto registry = inode.write_entities.get();
  if (!registry) return out;
  std::lock_guard lock(registry->mutex);
  for (const auto& entity : registry->entities) {
    auto c = entity->snapshot();
    if (c.state == entity_state::open && c.stopped && c.abort && c.sessions == 0) out.push_back(entity);
  }
  return out;
}

}  // namespace qoz::fs
