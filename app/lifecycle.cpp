#include "app/lifecycle.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log.hpp"

namespace qoz::app {

struct LifecycleHandle::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable event_ready;
  LifecycleState state = LifecycleState::starting;
  std::uint64_t version = 0;
  std::deque<bool> events;
  bool receiver_alive = true;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> start_acknowledged{false};
  int wake_fd = -1;
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {
constexpr std::size_t kEventCapacity = 2;
}

std::string_view status_reply(LifecycleState s) noexcept {
  switch (s) {
    case LifecycleState::finished_failed: return "FAILED\n";
    case LifecycleState::finished_ok: return "OK\n";
    case LifecycleState::starting: return "STARTING\n";
    case LifecycleState::ready: return "READY\n";
    case LifecycleState::stopping: return "STOPPING\n";
  }
  return "FAILED\n";
}

LifecycleHandle LifecycleHandle::create(bool background_worker) {
  auto shared = std::make_shared<Shared>();
  shared->start_acknowledged = !background_worker;
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return LifecycleHandle(std::move(shared));
}

void LifecycleHandle::publish_locked(LifecycleState s) const {
  shared_->state = s;
  ++shared_->version;
  if (shared_->wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake_fd, &one, sizeof one);
  }
}

void LifecycleHandle::notify() const {
  shared_->stop_requested = true;
  bool delivered = true;
  {
    std::lock_guard lock(shared_->mutex);
    if (!is_final(shared_->state)) publish_locked(LifecycleState::stopping);
    if (!shared_->receiver_alive) {
      delivered = false;
    } else if (shared_->events.size() < kEventCapacity) {
      shared_->events.push_back(true);
    }
  }
  shared_->changed.notify_all();
  shared_->event_ready.notify_all();
  if (!delivered) QLOG(debug, "qoz_fsp::lifecycle", "挂载主线程已退出");
}

bool LifecycleHandle::stop_requested() const noexcept { return shared_->stop_requested; }

LifecycleState LifecycleHandle::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

std::uint64_t LifecycleHandle::version() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->version;
}

std::pair<LifecycleState, std::uint64_t> LifecycleHandle::wait_change(
    std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(shared_->mutex);
  auto pred = [&] { return shared_->version != seen; };
  if (deadline) {
    shared_->changed.wait_until(lock, *deadline, pred);
  } else {
    shared_->changed.wait(lock, pred);
  }
  return {shared_->state, shared_->version};
}

LifecycleHandle::StartResult LifecycleHandle::acknowledge_start() const {
  if (shared_->stop_requested) return StartResult::invalid;
  if (shared_->start_acknowledged.exchange(true)) return StartResult::started;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive || shared_->events.size() >= kEventCapacity) {
      return StartResult::post_failed;
    }
    shared_->events.push_back(false);
  }
  shared_->event_ready.notify_all();
  return StartResult::started;
}

void LifecycleHandle::mark_ready() const {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state != LifecycleState::starting) return;
    publish_locked(LifecycleState::ready);
  }
  shared_->changed.notify_all();
}

void LifecycleHandle::finish(bool ok) const {
  {
    std::lock_guard lock(shared_->mutex);
    if (is_final(shared_->state)) return;
    publish_locked(ok ? LifecycleState::finished_ok : LifecycleState::finished_failed);
  }
  shared_->changed.notify_all();
}

std::optional<bool> LifecycleHandle::next_event(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(shared_->mutex);
  auto pred = [&] { return !shared_->events.empty(); };
  if (deadline) {
    if (!shared_->event_ready.wait_until(lock, *deadline, pred)) return std::nullopt;
  } else {
    shared_->event_ready.wait(lock, pred);
  }
  bool value = shared_->events.front();
  shared_->events.pop_front();
  return value;
}

void LifecycleHandle::close_receiver() const {
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = false;
  shared_->events.clear();
}

int LifecycleHandle::wake_fd() const noexcept { return shared_->wake_fd; }

}  // namespace qoz::app
