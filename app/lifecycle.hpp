// The lifecycle of one mount, as the control socket, the signal handler and the main thread see
// it. Any thread may request a stop (notify); only the mount's main thread acts on it.
//
// State, all behind one mutex in Shared:
//   state/version     — the published LifecycleState; every publish bumps the version and wakes
//                       every waiter (STOP handlers, the control server), even for the same value;
//   events            — a bounded queue (capacity 2) of booleans read by the main thread only:
//                       true = stop requested, false = the launcher's START was accepted;
//   receiver_alive    — false once the main thread's ControlChannel is gone;
//   wake_fd           — an eventfd the control server polls beside its socket; written on publish.
// stop_requested and start_acknowledged are atomics that only ever go from false to true.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace qoz::app {

enum class LifecycleState : std::uint8_t {
  finished_failed = 0,
  finished_ok = 1,
  starting = 2,
  ready = 3,
  stopping = 4,
};
constexpr bool is_final(LifecycleState s) noexcept {
  return s == LifecycleState::finished_failed || s == LifecycleState::finished_ok;
}
// The STATUS reply for a state, line feed included.
std::string_view status_reply(LifecycleState s) noexcept;

class LifecycleHandle {
 public:
  static LifecycleHandle create(bool background_worker);

  // Request a stop; callable from any thread, never waits for the main thread.
  void notify() const;
  bool stop_requested() const noexcept;
  LifecycleState state() const;
  std::uint64_t version() const;
  // Blocks until the version differs from `seen` or `deadline` passes; returns the current
  // state and version.
  std::pair<LifecycleState, std::uint64_t> wait_change(
      std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) const;
  // The START exchange: false when a stop was requested (reply INVALID), true otherwise; posts
  // the start event on the first call only. A post that does not fit is an error.
  enum class StartResult { invalid, started, post_failed };
  StartResult acknowledge_start() const;

  void mark_ready() const;
  // Publishes the final state once; later calls change nothing.
  void finish(bool ok) const;

  // The main thread's side of the event queue.
  std::optional<bool> next_event(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  void close_receiver() const;

  // The eventfd written on every publish (owned by the shared state).
  int wake_fd() const noexcept;

 private:
  struct Shared;
  explicit LifecycleHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void publish_locked(LifecycleState s) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qoz::app
