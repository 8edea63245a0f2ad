// A clock whose time moves only when a test advances it. Install it with ScopedClock; sleeps and
// timers on the current clock then complete as virtual time passes:
//
//   VirtualClock vclock;
//   ScopedClock use(vclock);
//   ... start a task that sleeps 10 minutes ...
//   vclock.advance(10min);   // the sleep completes; its coroutine resumes on its executor
//
// Part of qoz_base_testing, which only test programs link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>

#include "base/clock.hpp"
#include "base/wait_queue.hpp"

namespace qoz::base {

class VirtualClock final : public Clock, private detail::WaitOwner {
 public:
  // Starts at the real clocks' current readings.
  VirtualClock();
  VirtualClock(SteadyTime steady_start, SystemTime system_start);
  // Sleepers still waiting fail with operation_aborted.
  ~VirtualClock() override;

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override;

  // Moves time forward by `d`, firing the due sleepers in deadline order (ties in the order they
  // started); time steps to each deadline as it fires. Fired sleepers resume on their own executors.
  void advance(Duration d);
  // Number of sleepers waiting for a deadline still in the future.
  std::size_t sleepers() const;
  // Parks the calling (test) thread until at least `count` sleepers wait, so that a test can
  // advance time only once tasks on other threads have reached their sleeps. False if that does
  // not happen within `limit` of real time.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Parks the calling (test) thread until no sleeper waits any more (every sleep fired or was
  // cancelled). False if that does not happen within `limit` of real time.
  bool wait_for_no_sleepers(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Parks the calling (test) thread until `ready(number of sleepers)` holds, checked now, whenever
  // the sleepers change and after each wake_watchers(). False if `limit` of real time passes first.
  // `ready` runs under the clock's lock: it must not call the clock.
  bool wait_until(const std::function<bool(std::size_t sleepers)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Makes parked wait_until() callers check their condition again (for conditions outside the clock).
  void wake_watchers();
  // The earliest deadline of a waiting sleeper, if any.
  std::optional<SteadyTime> next_deadline() const;

 private:
  std::optional<detail::WaitResult> admit(detail::WaitNode& node) override;
  void withdraw(detail::WaitNode& node) noexcept override;

  const SteadyTime steady_start_;
  const SystemTime system_start_;
  std::atomic<Duration::rep> elapsed_{0};
  std::multimap<SteadyTime, detail::WaitNode*> sleepers_;
  mutable std::condition_variable_any sleepers_changed_;
};

}  // namespace qoz::base
