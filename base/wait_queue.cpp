#include "base/wait_queue.hpp"

#include "base/abandon.hpp"

#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qoz::base::detail {

void WaitList::push_back(WaitNode& node) noexcept {
  node.prev_ = tail_;
  node.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
}

void WaitList::remove(WaitNode& node) noexcept {
  if (node.prev_ != nullptr) {
    node.prev_->next_ = node.next_;
  } else {
    head_ = node.next_;
  }
  if (node.next_ != nullptr) {
    node.next_->prev_ = node.prev_;
  } else {
    tail_ = node.prev_;
  }
  node.prev_ = node.next_ = nullptr;
}

WaitNode* WaitList::pop_front() noexcept {
  WaitNode* node = head_;
  if (node != nullptr) remove(*node);
  return node;
}

// Hand-over. A resumed waiter may destroy the owner at once (the last user of a semaphore, a
// joiner dropping its task, a loop destroyed once its coroutine is done), and with it the node and
// the executor it was resumed on. So a releaser touches neither the owner nor the waiter's
// executor once the waiter can run: grants are delivered after the owner's lock is released, and
// a delivery that starts on the waiter's executor before the releaser has returned from queuing it
// waits for that (a few instructions) before it resumes the waiter. The releaser's last touch is
// the kHanded bit it sets in the node's state; the delivery waits for it.

namespace {
// Set in WaitNode::state_ next to the state proper once the releaser is done with the node.
constexpr std::uint8_t kHanded = 0x80;
constexpr std::uint8_t kStateMask = 0x7f;

// The WaitMutex whose grants this thread is delivering right now (its owner is alive meanwhile).
thread_local const WaitMutex* t_delivering = nullptr;

// The deliveries this thread is queuing right now, innermost first. An executor that is shutting
// down destroys a delivery inside the call that queues it: that drop marks its entry, so that the
// releaser neither waits for itself nor touches the node, which the drop may have destroyed.
struct Handing {
  const WaitNode* node;
  bool dropped;
  Handing* outer;
};
thread_local Handing* t_handing = nullptr;
}  // namespace

struct WaitAccess {
  // Runs on the waiter's executor: detaches the cancellation hook and resumes the coroutine, or
  // (if the posted work is discarded, e.g. at executor shutdown) destroys the handler.
  class Deliver {
   public:
    explicit Deliver(WaitNode* node) noexcept : node_(node) {}
    Deliver(Deliver&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    Deliver& operator=(Deliver&&) = delete;
    ~Deliver() {
      if (node_ == nullptr) return;
      wait_handed(*node_);
      // Dropped unrun while its owner is still delivering (the executor is shutting down): the
      // grant goes back to the owner before the waiter's frame is destroyed.
      if (t_delivering == &node_->owner_->mutex_) hand_back(*node_);
      node_->resume_(*node_, false);
    }
    void operator()() {
      WaitNode* node = std::exchange(node_, nullptr);
      wait_handed(*node);
      node->slot_.clear();
      node->final_ = node->state_.exchange(WaitNode::delivered, std::memory_order_acq_rel) & kStateMask;
      // An abandoned waiter is dropped, not resumed: destroying its handler unwinds its frames.
      const bool drop = node->final_ == WaitNode::aborted && node->abandon_.load(std::memory_order_relaxed);
      node->resume_(*node, !drop);
    }

   private:
    // Returns once the releaser that queued this delivery is done with the node and the executor.
    static void wait_handed(WaitNode& node) noexcept {
      for (Handing* h = t_handing; h != nullptr; h = h->outer) {
        if (h->node == &node) {
          h->dropped = true;  // dropped inside the releaser's own call: it touches nothing more
          return;
        }
      }
      while ((node.state_.load(std::memory_order_acquire) & kHanded) == 0) std::this_thread::yield();
    }

    WaitNode* node_;
  };

  struct CancelHook {
    WaitNode* node;
    void operator()(boost::asio::cancellation_type_t type) const noexcept {
      auto state = node->state_.load(std::memory_order_acquire) & kStateMask;
      if (state != WaitNode::queued && state != WaitNode::granted) return;
      WaitOwner& owner = *node->owner_;
      std::lock_guard lock(owner.mutex_);
      state = node->state_.load(std::memory_order_acquire) & kStateMask;
      if (state == WaitNode::queued) {
        owner.withdraw(*node);
        node->abandon_.store(abandon_requested(type), std::memory_order_relaxed);
        WaitOwner::abort(*node);
      } else if (state == WaitNode::granted && node->revocable_) {
        // Read only if the exchange below succeeds; the delivery reads it after seeing `aborted`.
        node->abandon_.store(abandon_requested(type), std::memory_order_relaxed);
        if (take_back(*node)) owner.revoke(*node);
      }
    }
  };

  static void hand_back(WaitNode& node) noexcept {
    WaitOwner& owner = *node.owner_;
    std::lock_guard lock(owner.mutex_);
    if (node.revocable_ && take_back(node)) owner.revoke(node);
  }

  // granted → aborted, keeping the kHanded bit (the releaser may be setting it meanwhile); false
  // if the node is no longer granted.
  static bool take_back(WaitNode& node) noexcept {
    std::uint8_t expected = node.state_.load(std::memory_order_acquire);
    while ((expected & kStateMask) == WaitNode::granted) {
      const auto aborted = static_cast<std::uint8_t>(WaitNode::aborted | (expected & kHanded));
      if (node.state_.compare_exchange_weak(expected, aborted, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }

  // Deferred, not posted: when the grant comes from a handler on the same pool (an unlock, a send),
  // the waiter resumes on this thread right after it instead of waking another thread. Setting
  // kHanded is the releaser's last touch of anything the waiter may destroy.
  static void post(WaitNode& node) noexcept {
    Handing handing{&node, false, t_handing};
    t_handing = &handing;
    boost::asio::defer(node.executor_, Deliver(&node));
    t_handing = handing.outer;
    if (!handing.dropped) node.state_.fetch_or(kHanded, std::memory_order_release);
  }

  template <class Handler>
  static void resume(WaitNode& node, bool invoke) {
    auto* stored = std::launder(reinterpret_cast<Handler*>(node.handler_));
    // Move the handler out first: resuming (or destroying) it may destroy the frame holding `node`.
    Handler handler(std::move(*stored));
    stored->~Handler();
    if (invoke) std::move(handler)();
  }

  struct Initiate {
    WaitOwner* owner;
    WaitNode* node;

    template <class Handler>
    void operator()(Handler&& handler) const {
      using H = std::decay_t<Handler>;
      static_assert(sizeof(H) <= WaitNode::kHandlerSize, "waiter handler does not fit its node");
      static_assert(alignof(H) <= alignof(std::max_align_t));
      node->executor_ = boost::asio::get_associated_executor(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      new (node->handler_) H(std::forward<Handler>(handler));
      node->resume_ = &resume<H>;
      std::lock_guard lock(owner->mutex_);
      if (auto result = owner->admit(*node)) {
        WaitOwner::grant(*node, *result, false);
        return;
      }
      node->state_.store(WaitNode::queued, std::memory_order_release);
      if (slot.is_connected()) {
        node->slot_ = slot;
        slot.template emplace<CancelHook>(CancelHook{node});
      }
    }
  };
};

void WaitMutex::unlock() noexcept {
  WaitList ready = std::exchange(pending_, WaitList());
  mutex_.unlock();
  if (ready.empty()) return;
  const WaitMutex* outer = std::exchange(t_delivering, this);
  while (WaitNode* node = ready.pop_front()) WaitAccess::post(*node);
  t_delivering = outer;
}

void WaitOwner::grant(WaitNode& node, WaitResult result, bool revocable) noexcept {
  node.revocable_ = revocable;
  node.state_.store(result == WaitResult::granted ? WaitNode::granted : WaitNode::closed,
                    std::memory_order_release);
  node.owner_->mutex_.pending_.push_back(node);
}

void WaitOwner::abort(WaitNode& node) noexcept {
  node.state_.store(WaitNode::aborted, std::memory_order_release);
  node.owner_->mutex_.pending_.push_back(node);
}

void WaitOwner::abort_all(WaitList& list) noexcept {
  while (WaitNode* node = list.pop_front()) abort(*node);
}

boost::asio::awaitable<WaitResult> wait(WaitOwner& owner, WaitNode& node) {
  node.owner_ = &owner;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      WaitAccess::Initiate{&owner, &node}, boost::asio::use_awaitable);
  switch (node.final_) {
    case WaitNode::granted:
      co_return WaitResult::granted;
    case WaitNode::closed:
      co_return WaitResult::closed;
    default:
      throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace qoz::base::detail
