// Multi-producer multi-consumer channels for coroutines, bounded or unbounded, closable.
//
// - send waits while a bounded channel is full; senders and receivers are each served in FIFO
//   order. A send that fails (closed, or full for try_send) hands the item back in SendError.
// - close() refuses further sends; receivers still drain what is buffered, then get
//   ChannelError::closed. Senders waiting when the channel closes get their items back.
// - Cancellation: a cancelled receiver or sender leaves the queues as they were; an item handed to
//   a receiver that is cancelled before it resumed goes back to the front of the channel.
//
// Share the channel between producers and consumers (e.g. std::shared_ptr<Channel<T>>); it must
// outlive every operation on it.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/wait_queue.hpp"

namespace qoz::base {

enum class ChannelError : std::uint8_t {
  closed,  // closed (for receivers: closed and drained)
  full,    // try_send: a bounded channel has no room
  empty,   // try_recv: nothing buffered yet
};
std::string_view to_string(ChannelError error) noexcept;

template <class T>
struct SendError {
  ChannelError error;
  T item;  // the item that was not sent
};

template <class T>
class Channel final : private detail::WaitOwner {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A bounded channel holds at most `capacity` items (at least 1); kUnbounded has no limit.
  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Operations still waiting fail with operation_aborted.
  ~Channel() {
    std::lock_guard lock(mutex_);
    abort_all(receivers_);
    abort_all(senders_);
  }

  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    std::optional<detail::WaitResult> done;
    {
      std::lock_guard lock(mutex_);
      done = try_send_locked(item);
    }
    if (!done) {
      detail::WaitNode node;
      node.kind = kSend;
      node.item = &item;
      done = co_await detail::wait(*this, node);
    }
    if (*done == detail::WaitResult::closed) {
      co_return std::unexpected(SendError<T>{ChannelError::closed, std::move(item)});
    }
    co_return std::expected<void, SendError<T>>{};
  }

  std::expected<void, SendError<T>> try_send(T item) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(SendError<T>{ChannelError::closed, std::move(item)});
    if (!deliver_locked(item)) return std::unexpected(SendError<T>{ChannelError::full, std::move(item)});
    return {};
  }

  // The next item; ChannelError::closed once the channel is closed and drained.
  boost::asio::awaitable<std::expected<T, ChannelError>> recv() {
    std::optional<T> slot;
    std::optional<detail::WaitResult> done;
    {
      std::lock_guard lock(mutex_);
      done = try_recv_locked(slot);
    }
    if (!done) {
      detail::WaitNode node;
      node.kind = kRecv;
      node.item = &slot;
      done = co_await detail::wait(*this, node);
    }
    if (*done == detail::WaitResult::closed) co_return std::unexpected(ChannelError::closed);
    co_return std::move(*slot);
  }

  std::expected<T, ChannelError> try_recv() {
    std::lock_guard lock(mutex_);
    if (buffer_.empty()) return std::unexpected(closed_ ? ChannelError::closed : ChannelError::empty);
    return take_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    while (detail::WaitNode* node = receivers_.pop_front()) grant(*node, detail::WaitResult::closed);
    while (detail::WaitNode* node = senders_.pop_front()) grant(*node, detail::WaitResult::closed);
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  enum Kind : int { kSend, kRecv };

  std::optional<detail::WaitResult> try_send_locked(T& item) {
    if (closed_) return detail::WaitResult::closed;
    if (deliver_locked(item)) return detail::WaitResult::granted;
    return std::nullopt;
  }

  std::optional<detail::WaitResult> try_recv_locked(std::optional<T>& slot) {
    if (!buffer_.empty()) {
      slot.emplace(take_locked());
      return detail::WaitResult::granted;
    }
    if (closed_) return detail::WaitResult::closed;
    return std::nullopt;
  }

  std::optional<detail::WaitResult> admit(detail::WaitNode& node) override {
    if (node.kind == kSend) {
      auto done = try_send_locked(*static_cast<T*>(node.item));
      if (!done) senders_.push_back(node);
      return done;
    }
    auto done = try_recv_locked(*static_cast<std::optional<T>*>(node.item));
    if (!done) receivers_.push_back(node);
    return done;
  }

  void withdraw(detail::WaitNode& node) noexcept override {
    if (is_send(node)) {
      senders_.remove(node);
    } else {
      receivers_.remove(node);
    }
  }

  // A receiver cancelled after it was handed an item: the item goes back to the front.
  void revoke(detail::WaitNode& node) noexcept override {
    auto& slot = *static_cast<std::optional<T>*>(node.item);
    if (!slot) return;
    T item = std::move(*slot);
    slot.reset();
    if (detail::WaitNode* next = receivers_.pop_front()) {
      static_cast<std::optional<T>*>(next->item)->emplace(std::move(item));
      grant(*next, detail::WaitResult::granted);
    } else {
      buffer_.push_front(std::move(item));
    }
  }

  static bool is_send(const detail::WaitNode& node) noexcept { return node.kind == kSend; }

  // Hands `item` to the longest-waiting receiver or buffers it; false if the channel is full.
  bool deliver_locked(T& item) {
    if (detail::WaitNode* receiver = receivers_.pop_front()) {
      static_cast<std::optional<T>*>(receiver->item)->emplace(std::move(item));
      grant(*receiver, detail::WaitResult::granted);
      return true;
    }
    if (buffer_.size() >= capacity_ || !senders_.empty()) return false;
    buffer_.push_back(std::move(item));
    return true;
  }

  // Takes the front item and lets the longest-waiting sender fill the freed place.
  T take_locked() {
    T item = std::move(buffer_.front());
    buffer_.pop_front();
    if (!closed_ && buffer_.size() < capacity_) {
      if (detail::WaitNode* sender = senders_.pop_front()) {
        buffer_.push_back(std::move(*static_cast<T*>(sender->item)));
        grant(*sender, detail::WaitResult::granted, false);
      }
    }
    return item;
  }

  const std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> buffer_;
  detail::WaitList receivers_;
  detail::WaitList senders_;
};

}  // namespace qoz::base
