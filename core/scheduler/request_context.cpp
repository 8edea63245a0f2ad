#include "core/scheduler/request_context.hpp"

#include "core/scheduler/fs_scheduler.hpp"

namespace qoz::fs {
namespace {
thread_local RequestContextPtr t_sync_context;
}  // namespace

void RequestContext::release() {
  active_.store(false);
  std::optional<base::SemaphorePermit> permit;
  {
    std::lock_guard lock(mutex_);
    permit.swap(permit_);
  }
}

std::shared_ptr<RequestContext> new_request_context(std::uint64_t scheduler_id, bool io_queue,
                                                    base::SemaphorePermit permit) {
  return std::make_shared<RequestContext>(scheduler_id, io_queue, std::move(permit));
}

void release_request_context(const RequestContextPtr& context) {
  if (context) context->release();
}

RequestContextPtr in_scheduler_context(const ContextCapture& capture) {
  const RequestContextPtr& candidate = capture ? *capture : t_sync_context;
  if (candidate && candidate->active()) return candidate;
  return nullptr;
}

bool is_current_scheduler(const FsScheduler& scheduler, const ContextCapture& capture) {
  const RequestContextPtr current = in_scheduler_context(capture);
  return current && current->scheduler_id() == scheduler.id();
}

bool current_scheduler_matches(const FsScheduler& scheduler, bool io_queue, const ContextCapture& capture) {
  const RequestContextPtr current = in_scheduler_context(capture);
  return current && current->scheduler_id() == scheduler.id() && current->io_queue() == io_queue;
}

ContextCapture capture_request_context(const ContextCapture& capture) {
  return ContextCapture(in_scheduler_context(capture));
}

RequestContextPtr install_sync_context(RequestContextPtr context) {
  return std::exchange(t_sync_context, std::move(context));
}

void restore_sync_context(RequestContextPtr previous) { t_sync_context = std::move(previous); }

}  // namespace qoz::fs
