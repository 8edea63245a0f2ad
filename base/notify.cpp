#include "base/notify.hpp"

namespace qoz::base {

Notify::~Notify() {
  std::lock_guard lock(mutex_);
  abort_all(waiters_);
}

boost::asio::awaitable<void> Notify::notified() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  return wait_since(generation);
}

boost::asio::awaitable<void> Notify::wait_since(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) co_return;
    if (stored_wakeup_) {
      stored_wakeup_ = false;
      co_return;
    }
  }
  detail::WaitNode node;
  node.amount = generation;
  co_await detail::wait(*this, node);
}

bool Notify::has_waiters() const {
  std::lock_guard lock(mutex_);
  return !waiters_.empty();
}

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  notify_one_locked();
}

void Notify::notify_one_locked() noexcept {
  if (detail::WaitNode* next = waiters_.pop_front()) {
    next->kind = kByOne;
    grant(*next, detail::WaitResult::granted);
  } else {
    stored_wakeup_ = true;
  }
}

void Notify::notify_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  while (detail::WaitNode* next = waiters_.pop_front()) {
    next->kind = kByAll;
    grant(*next, detail::WaitResult::granted, false);
  }
}

std::optional<detail::WaitResult> Notify::admit(detail::WaitNode& node) {
  if (node.amount != generation_) return detail::WaitResult::granted;
  if (stored_wakeup_) {
    stored_wakeup_ = false;
    return detail::WaitResult::granted;
  }
  waiters_.push_back(node);
  return std::nullopt;
}

void Notify::withdraw(detail::WaitNode& node) noexcept { waiters_.remove(node); }

void Notify::revoke(detail::WaitNode& node) noexcept {
  if (node.kind == kByOne) notify_one_locked();
}

}  // namespace qoz::base
