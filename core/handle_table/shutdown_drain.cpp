// The unmount drain of the handle table.
#include <map>

#include "base/log.hpp"
#include "core/handle_table/file_handle_table.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kTableTarget = "qoz_fuse_lite::file_handle_table";
constexpr std::string_view kWriteTarget = "qoz_fuse_lite::inode_write";
constexpr auto kDrainLimit = std::chrono::seconds(30);

struct SessionEntry {
  WriteEntityRef entity;
  bool abort = false;
  bool has_writer = false;
};

// Finishes one entity once; returns how it counts.
enum class Outcome { committed, released, failed, skipped };

Outcome finish_entry(const SessionEntry& entry, const boost::asio::any_io_executor& runtime) {
  auto& entity = *entry.entity;
  bool abort = entry.abort;
  if (!abort) {
    std::lock_guard lock(entity.mutex);
    abort = entity.counters.abort;
  }
  // Wait (bounded, real time) for another party that is finishing the entity.
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  FinishKind kind;
  {
    std::unique_lock lock(entity.mutex);
    while (entity.counters.state == entity_state::finishing) {
      if (entity.changed.wait_until(lock, deadline) == std::cv_status::timeout &&
          entity.counters.state == entity_state::finishing) {
        lock.unlock();
        QLOG(error, kTableTarget, "shutdown: random-write resource cleanup failed",
             base::log::kv("error", StreamCloseError::task_dropped(entity.key()).display()));
        return Outcome::failed;
      }
    }
    entity.counters.abort = entity.counters.abort || abort;
    kind = entity.counters.abort ? FinishKind::Abort : FinishKind::Close;
    if (entity.counters.state != entity_state::open) return Outcome::skipped;
    entity.counters.state = entity_state::finishing;
  }
  FinishResult first = inode_write::finish(entry.entity, runtime, kDrainLimit, kind);
  if (!first && kind == FinishKind::Abort) {
    QLOG(warn, kWriteTarget, "random-write abort failed", base::log::kv("key", entity.key()),
         base::log::kv("error", first.error().display()));
  }
  if (!first && kind == FinishKind::Close) {
    FinishResult fallback = inode_write::finish(entry.entity, runtime, kDrainLimit, FinishKind::Abort);
    if (!fallback) {
      QLOG(warn, kWriteTarget, "random-write cleanup abort failed", base::log::kv("key", entity.key()),
           base::log::kv("error", fallback.error().display()));
    }
  }
  finish_write_resource(entity);
  if (!first) {
    QLOG(error, kTableTarget, "shutdown: random-write resource cleanup failed",
         base::log::kv("error", first.error().display()));
    return Outcome::failed;
  }
  return abort || !entry.has_writer ? Outcome::released : Outcome::committed;
}

}  // namespace

DrainSummary shutdown_drain(FileHandleTable& table, const boost::asio::any_io_executor& runtime,
                            const std::vector<WriteEntityRef>& retained) {
  // 1. Take every handle out of the table.
  std::vector<std::pair<std::uint64_t, HandleRecordRef>> kept;
  for (std::uint64_t fh : table.all_handles()) {
    if (auto record = table.remove_handle(fh)) kept.emplace_back(fh, std::move(record));
  }
  // 2. One entry per write entity.
  std::vector<SessionEntry> sessions;
  std::map<const InodeWriteEntity*, std::size_t> index;
  auto entry_for = [&](const WriteEntityRef& entity) -> SessionEntry& {
    auto [it, inserted] = index.emplace(entity.get(), sessions.size());
    if (inserted) sessions.push_back(SessionEntry{entity});
    return sessions[it->second];
  };
  for (const auto& entity : retained) {
    auto& entry = entry_for(entity);
    entry.abort = true;
    entry.has_writer = true;
  }
  for (const auto& [fh, record] : kept) {
    const HandleKind kind = record->resource.kind;
    if ((kind != HandleKind::RandomWrite && kind != HandleKind::SessionReader) ||
        !record->resource.session) {
      continue;
    }
    auto& entry = entry_for(record->resource.session->entity());
    entry.abort = entry.abort || record->revoked.load();
    if (kind == HandleKind::RandomWrite) entry.has_writer = true;
  }
  DrainSummary summary;
  // 4. Each write entity once.
  for (const auto& entry : sessions) {
    switch (finish_entry(entry, runtime)) {
      case Outcome::committed:
        ++summary.committed;
        break;
      case Outcome::released:
        ++summary.released;
        break;
      case Outcome::failed:
        ++summary.failed;
        break;
      case Outcome::skipped:
        break;
    }
  }
  // 5. The handles' own streams.
  for (auto& [fh, record] : kept) {
    const HandleKind kind = record->resource.kind;
    if (kind == HandleKind::SeqWrite) {
      if (record->revoked.load()) {
        abort_handle_for_shutdown(record, runtime, kDrainLimit);
        ++summary.released;
      } else if (auto closed = close_handle_for_shutdown(record, runtime, kDrainLimit); closed) {
        ++summary.committed;
      } else {
        QLOG(error, kTableTarget, "shutdown: sequential write close failed", base::log::kv("fh", fh),
             base::log::kv("error", closed.error().display()));
        abort_handle_for_shutdown(record, runtime, kDrainLimit);
        ++summary.failed;
      }
    } else if (kind == HandleKind::RandomWrite || kind == HandleKind::SessionReader) {
      // Ended with its entity above.
    } else {
      if (auto closed = close_handle_for_shutdown(record, runtime, kDrainLimit); !closed) {
        QLOG(warn, kTableTarget, "shutdown: read/directory cleanup failed", base::log::kv("fh", fh),
             base::log::kv("error", closed.error().display()));
      }
      ++summary.released;
    }
    record.reset();
  }
  return summary;
}

}  // namespace qoz::fs
