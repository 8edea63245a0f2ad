#include "core/sync/copy_delete_retries.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;
using base::log::kv;

enum class Attempt { deleted, retargeted, owed };

// One conditional delete of an owed copy; on an etag mismatch the copy's current etag replaces
// the owed one (in the list and in `owed`) for the next attempt.
awaitable<Attempt> attempt_delete(const FuseDispatcher& d, CopyDeleteRetries::Owed& owed) {
  auto deleted = co_await d.bridge->delete_object(owed.key, owed.etag);
  if (deleted || is_errno(deleted.error(), err::enoent)) {
    QLOG(info, kCoreSyncLog, "hidden copy deleted on a later attempt", kv("key", owed.key));
    d.copy_delete_retries->settle(owed);
    co_return Attempt::deleted;
  }
  if (is_errno(deleted.error(), err::estale)) {
    auto status = co_await d.bridge->get_file_status(owed.key);
    if (status && !*status) {
      d.copy_delete_retries->settle(owed);
      co_return Attempt::deleted;
    }
    if (status && (*status)->etag && *(*status)->etag != owed.etag) {
      QLOG(debug, kCoreSyncLog, "hidden copy rewritten since its delete was owed", kv("key", owed.key));
      d.copy_delete_retries->retarget(owed, *(*status)->etag);
      owed.etag = *(*status)->etag;
      co_return Attempt::retargeted;
    }
  }
  QLOG(debug, kCoreSyncLog, "hidden copy delete still failing", kv("key", owed.key), kv("error", deleted.error().display()));
  co_return Attempt::owed;
}

awaitable<void> retry_loop(FuseDispatcher d) {
  auto& owed = *d.copy_delete_retries;
  base::Duration backoff = kCopyDeleteRetryFirst;
  for (;;) {
    auto woken = owed.added().notified();  // registered before the check: no wake-up is lost
    if (owed.pending() == 0) {
      co_await std::move(woken);
      backoff = kCopyDeleteRetryFirst;
      continue;
    }
    co_await base::sleep_for(backoff);
    const std::size_t left = co_await retry_copy_deletes_once(d);
    backoff = left == 0 ? base::Duration(kCopyDeleteRetryFirst)
                        : std::min<base::Duration>(backoff * 2, kCopyDeleteRetryMax);
  }
}

}  // namespace

void CopyDeleteRetries::add(std::string key, std::string etag) {
  {
    std::lock_guard lock(mutex_);
    owed_[std::move(key)] = std::move(etag);
  }
  added_.notify_one();
}

void CopyDeleteRetries::settle(const Owed& owed) {
  std::lock_guard lock(mutex_);
  if (auto it = owed_.find(owed.key); it != owed_.end() && it->second == owed.etag) owed_.erase(it);
}

void CopyDeleteRetries::retarget(const Owed& owed, std::string etag) {
  std::lock_guard lock(mutex_);
  if (auto it = owed_.find(owed.key); it != owed_.end() && it->second == owed.etag) it->second = std::move(etag);
}

std::vector<CopyDeleteRetries::Owed> CopyDeleteRetries::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<Owed> out;
  out.reserve(owed_.size());
  for (const auto& [key, etag] : owed_) out.push_back(Owed{key, etag});
  return out;
}

std::size_t CopyDeleteRetries::pending() const {
  std::lock_guard lock(mutex_);
  return owed_.size();
}

awaitable<std::size_t> retry_copy_deletes_once(FuseDispatcher d) {
  if (!d.copy_delete_retries) co_return 0;
  for (auto entry : d.copy_delete_retries->snapshot()) {
    // A copy found rewritten is tried once more at once, with its current etag.
    for (int tries = 0; tries < 2; ++tries) {
      if (co_await attempt_delete(d, entry) != Attempt::retargeted) break;
    }
  }
  const std::size_t left = d.copy_delete_retries->pending();
  if (left != 0) {
    QLOG(warn, kCoreSyncLog, "hidden copies still to be deleted, retried later", kv("count", left));
  }
  co_return left;
}

base::JoinHandle<void> spawn_copy_delete_retries(const FuseDispatcher& d) {
  return base::spawn(d.bridge->runtime(), retry_loop(d));
}

std::vector<CopyDeleteRetries::Owed> finish_copy_deletes_at_unmount(FuseDispatcher d) {
  if (!d.copy_delete_retries) return {};
  for (int round = 0; round < kCopyDeleteUnmountRounds && d.copy_delete_retries->pending() != 0; ++round) {
    (void)base::spawn(d.bridge->runtime(), retry_copy_deletes_once(d)).join_blocking();
  }
  return d.copy_delete_retries->snapshot();
}

}  // namespace qoz::fs
