// A single-value channel: one sender, one receiver, one item.
//
//   auto [tx, rx] = make_oneshot<int>();
//   tx.send(42);                         // from anywhere; never waits
//   auto value = co_await rx.recv();     // 42, or ChannelError::closed if tx was dropped unsent
//
// send hands the item back when the receiver is already gone. A receiver cancelled while waiting
// may await recv() again; a value that reached it just before the cancellation is kept for that.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.hpp"
#include "base/wait_queue.hpp"

namespace qoz::base {

namespace detail {
template <class T>
class OneshotState final : public WaitOwner {
 public:
  ~OneshotState() {
    std::lock_guard lock(mutex_);
    abort_all(waiters_);
  }

  // False (the item stays in `item`) if the receiver is gone or a value was sent already.
  bool send(T& item) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || value_ || sender_gone_) return false;
    value_.emplace(std::move(item));
    sender_gone_ = true;
    wake_locked();
    return true;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    wake_locked();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  boost::asio::awaitable<std::expected<T, ChannelError>> recv() {
    {
      std::lock_guard lock(mutex_);
      if (ready_locked()) co_return take_locked();
    }
    WaitNode node;
    co_await wait(*this, node);
    std::lock_guard lock(mutex_);
    co_return take_locked();
  }

  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(mutex_);
    if (!ready_locked()) return std::unexpected(ChannelError::empty);
    return take_locked();
  }

 private:
  bool ready_locked() const noexcept { return value_.has_value() || sender_gone_; }

  std::expected<T, ChannelError> take_locked() {
    if (!value_) return std::unexpected(ChannelError::closed);
    T item = std::move(*value_);
    value_.reset();
    return item;
  }

  void wake_locked() noexcept {
    while (WaitNode* node = waiters_.pop_front()) grant(*node, WaitResult::granted, false);
  }

  std::optional<WaitResult> admit(WaitNode& node) override {
    if (ready_locked()) return WaitResult::granted;
    waiters_.push_back(node);
    return std::nullopt;
  }
  void withdraw(WaitNode& node) noexcept override { waiters_.remove(node); }

  std::optional<T> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  WaitList waiters_;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_sender();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Sends the value; hands it back if the receiver is gone (or this sender was used already).
  std::expected<void, T> send(T item) {
    if (!state_ || !state_->send(item)) return std::unexpected(std::move(item));
    state_.reset();
    return {};
  }
  bool receiver_gone() const { return !state_ || state_->receiver_gone(); }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The value; ChannelError::closed if the sender was dropped without sending (or it was taken).
  boost::asio::awaitable<std::expected<T, ChannelError>> recv() {
    if (!state_) co_return std::unexpected(ChannelError::closed);
    co_return co_await state_->recv();
  }
  std::expected<T, ChannelError> try_recv() {
    if (!state_) return std::unexpected(ChannelError::closed);
    return state_->try_recv();
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace qoz::base
