// The mark of a running scheduled request: which scheduler admitted it, the concurrency permit it
// holds and whether it still runs. A nested submit that finds an active context of its own
// scheduler runs inline instead of waiting for a second permit.
//
// Where the current context lives: synchronous requests put theirs in the calling thread's slot
// (install_sync_context / restore_sync_context, always paired around one body). Asynchronous work
// carries its captured value explicitly (ContextCapture) instead of a hidden task-local: a capture
// holding an explicit empty value means "outside any request", whatever the polling thread's slot
// holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/semaphore.hpp"

namespace qoz::fs {

class RequestContext {
 public:
  RequestContext(std::uint64_t scheduler_id, bool io_queue, base::SemaphorePermit permit)
      : scheduler_id_(scheduler_id), io_queue_(io_queue), permit_(std::move(permit)) {}

  std::uint64_t scheduler_id() const noexcept { return scheduler_id_; }
  bool io_queue() const noexcept { return io_queue_; }
  bool active() const noexcept { return active_.load(); }

  // Marks the context inactive and returns its permit. Idempotent.
  void release();

 private:
  const std::uint64_t scheduler_id_;
  const bool io_queue_;
  std::atomic<bool> active_{true};
  std::mutex mutex_;
  std::optional<base::SemaphorePermit> permit_;
};

using RequestContextPtr = std::shared_ptr<RequestContext>;

// What asynchronous work captured where it was created: nothing (not in a scope: consult the
// thread's slot), or a value that may be empty (explicitly outside any request).
using ContextCapture = std::optional<RequestContextPtr>;

std::shared_ptr<RequestContext> new_request_context(std::uint64_t scheduler_id, bool io_queue,
                                                    base::SemaphorePermit permit);
void release_request_context(const RequestContextPtr& context);
// The current active context: the capture's value when in a scope, else the thread's slot.
RequestContextPtr in_scheduler_context(const ContextCapture& capture = std::nullopt);
// The capture asynchronous work created here should carry (an explicit, possibly empty value).
ContextCapture capture_request_context(const ContextCapture& capture = std::nullopt);

RequestContextPtr install_sync_context(RequestContextPtr context);
void restore_sync_context(RequestContextPtr previous);

}  // namespace qoz::fs
