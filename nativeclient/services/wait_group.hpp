// WaitGroup: one task waits until a set of tasks it started has finished.
//
// Protocol. The starter calls add() once before it spawns each task it will wait for; each task
// calls done() when it ends (DoneGuard does so on every path, cancellation included). done() that
// brings the count from 1 to 0 wakes every waiter. wait() takes its wake-up handle before it reads
// the count, so a done() between the read and the sleep is never missed. More done() than add()
// is a programming error and ends the process. A dropped wait() leaves the group unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/notify.hpp"

namespace qoz::nc {

class WaitGroup {
 public:
  static std::shared_ptr<WaitGroup> create() { return std::make_shared<WaitGroup>(); }

  void add() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }
  void done();
  boost::asio::awaitable<void> wait();
  std::int64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

  // Calls done() when destroyed; movable into the spawned task.
  class DoneGuard {
   public:
    explicit DoneGuard(std::shared_ptr<WaitGroup> group) noexcept : group_(std::move(group)) {}
    DoneGuard(DoneGuard&&) noexcept = default;
    DoneGuard& operator=(DoneGuard&&) = delete;
    ~DoneGuard() {
      if (group_) group_->done();
    }

   private:
    std::shared_ptr<WaitGroup> group_;
  };

 private:
  std::atomic<std::int64_t> count_{0};
  base::Notify notify_;
};

}  // namespace qoz::nc
