// Counts of asynchronous requests that were accepted (the callback answered STATUS_PENDING) and
// not yet answered, with a way for plain threads to wait until none is left.
//
// Two kinds exist: one per mount (every accepted Read, Write and ReadDirectory; the unmount drain
// and the volume Flush wait on it) and one per open file (its own requests; the synchronous
// callbacks on that file and its Close wait on it).
//
// Protocol. try_add takes one count and hands it out as a PendingCount, which gives it back when
// destroyed (after the request's answer was sent). A count never goes below zero: only a
// PendingCount releases, exactly once. Every release that brings the count to zero wakes all
// waiters. The mutex is held only for one add, one release, or inside a wait; nothing that can
// fail runs under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qoz::app::surface {

class PendingCounter;

// One counted request; releases its count when destroyed or released.
class PendingCount {
 public:
  PendingCount() = default;
  PendingCount(PendingCount&& other) noexcept : counter_(std::move(other.counter_)) {}
  PendingCount& operator=(PendingCount&& other) noexcept;
  PendingCount(const PendingCount&) = delete;
  PendingCount& operator=(const PendingCount&) = delete;
  ~PendingCount() { release(); }

  void release() noexcept;
  bool counted() const noexcept { return counter_ != nullptr; }

 private:
  friend class PendingCounter;
  explicit PendingCount(std::shared_ptr<PendingCounter> counter) : counter_(std::move(counter)) {}
  std::shared_ptr<PendingCounter> counter_;
};

class PendingCounter : public std::enable_shared_from_this<PendingCounter> {
 public:
  static std::shared_ptr<PendingCounter> create() { return std::shared_ptr<PendingCounter>(new PendingCounter()); }

  // Nothing (and nothing added) when the count is already at the largest value.
  std::optional<PendingCount> try_add();
  // Blocks the calling thread until the count is zero; at once when it is.
  void wait_idle();
  std::uint64_t count() const;

 private:
  friend class PendingCount;
  PendingCounter() = default;
  void release_one() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::uint64_t count_ = 0;
};

}  // namespace qoz::app::surface
