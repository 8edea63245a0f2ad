// Internal machinery shared by the toolkit's primitives (Mutex, RwLock, Semaphore, Notify,
// channels, the virtual clock, join handles): a waiter node that lives in the waiting coroutine's
// frame, an intrusive FIFO list of such nodes, and `wait`, which parks a coroutine on a node.
//
// Protocol. A primitive derives from WaitOwner and guards its state with `mutex_`. `wait` calls the
// owner's `admit` under that mutex: either the node is satisfied at once, or `admit` puts it in one
// of the owner's lists. The owner later takes it out and calls `grant`. If the waiting coroutine is
// cancelled (through its cancellation slot) while the node is queued, the owner's `withdraw` unlinks
// it and wakes whoever can now proceed, so nothing is left behind; if the cancellation arrives after
// a revocable grant but before the coroutine resumed, `revoke` gives the grant back. Either way the
// waiter then fails with asio's operation_aborted, the same error a cancelled timer reports, unless
// the cancellation asked to abandon it (see abandon.hpp): then the waiting coroutine is dropped
// without an exception, its frames destroyed on its executor.
//
// Cancellation must be emitted on the waiting coroutine's executor (tasks run on their own strand,
// see task.hpp), the rule every Asio operation has.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace qoz::base::detail {

enum class WaitResult : std::uint8_t { granted, closed };

class WaitOwner;

class WaitNode {
 public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Free for the owner: what the waiter asks for and where items are exchanged.
  std::size_t amount = 0;
  int kind = 0;
  void* item = nullptr;

 private:
  friend class WaitList;
  friend class WaitMutex;
  friend class WaitOwner;
  friend struct WaitAccess;
  friend boost::asio::awaitable<WaitResult> wait(WaitOwner& owner, WaitNode& node);

  enum State : std::uint8_t { idle, queued, granted, closed, aborted, delivered };
  static constexpr std::size_t kHandlerSize = 64;

  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  WaitOwner* owner_ = nullptr;
  std::atomic<std::uint8_t> state_{idle};
  // Set by a cancellation that abandons the waiter, before the state leaves queued/granted.
  std::atomic<bool> abandon_{false};
  bool revocable_ = true;
  std::uint8_t final_ = idle;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_slot slot_;
  void (*resume_)(WaitNode&, bool invoke) = nullptr;
  alignas(std::max_align_t) unsigned char handler_[kHandlerSize];
};

// Intrusive FIFO of waiter nodes; no allocation.
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }
  void push_back(WaitNode& node) noexcept;
  void remove(WaitNode& node) noexcept;
  WaitNode* pop_front() noexcept;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The lock of a WaitOwner. Grants made while it is held are delivered once it is released, so that
// no waiter is resumed, or destroyed by an executor that is shutting down, under the owner's lock.
class WaitMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() noexcept;

 private:
  friend class WaitOwner;
  friend struct WaitAccess;
  std::mutex mutex_;
  WaitList pending_;
};

class WaitOwner {
 public:
  WaitOwner() = default;
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;

 protected:
  ~WaitOwner() = default;

  // With mutex_ held: satisfy the node now (return the result) or queue it (return nullopt).
  virtual std::optional<WaitResult> admit(WaitNode& node) = 0;
  // With mutex_ held: a queued node was cancelled; unlink it and wake whoever can now proceed.
  virtual void withdraw(WaitNode& node) noexcept = 0;
  // With mutex_ held: a node granted revocably was cancelled before it resumed; take the grant back.
  virtual void revoke(WaitNode& /*node*/) noexcept {}

  // With mutex_ held, the node out of every list: resume its coroutine with `result` (once mutex_
  // is released). A revocable grant is handed back through `revoke` if the waiter is cancelled, or
  // its executor drops it, before it resumes.
  static void grant(WaitNode& node, WaitResult result, bool revocable = true) noexcept;
  // With mutex_ held, the node out of every list: fail its coroutine with operation_aborted (used
  // when the owner is destroyed with waiters left).
  static void abort(WaitNode& node) noexcept;
  // Fails every node of `list` with operation_aborted.
  static void abort_all(WaitList& list) noexcept;

  mutable WaitMutex mutex_;

 private:
  friend struct WaitAccess;
  friend boost::asio::awaitable<WaitResult> wait(WaitOwner& owner, WaitNode& node);
};

// Parks the calling coroutine on `node` until `owner` grants it. Throws
// boost::system::system_error(operation_aborted) if the coroutine is cancelled first, or never
// returns (the coroutine is dropped) if that cancellation abandons it.
boost::asio::awaitable<WaitResult> wait(WaitOwner& owner, WaitNode& node);

}  // namespace qoz::base::detail
