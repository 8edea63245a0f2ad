#include "platform/win/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace qoz::platform::win {
namespace {

// The signals the stop routine saw, for a forked child to wait on.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> signals;

  std::function<void(int)> routine() {
    return [this](int s) {
      std::lock_guard lock(mutex);
      signals.push_back(s);
      cv.notify_all();
    };
  }
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return signals.size() >= count; });
  }
};

// Runs in a forked child: every signal while attached reaches the stop routine, a repeated one
// too, and none ends the process; the child then ends by itself with 0.
[[noreturn]] void every_signal_asks_again() {
  auto signals = StopSignals::start();
  if (!signals) std::_Exit(2);
  Seen seen;
  (*signals)->attach(seen.routine());
  ::kill(::getpid(), SIGHUP);  // the terminal went away
  seen.wait_for(1);
  ::kill(::getpid(), SIGINT);  // Ctrl-C during the unmount
  seen.wait_for(2);
  ::kill(::getpid(), SIGTERM);
  seen.wait_for(3);
  signals->reset();
  std::_Exit(seen.signals == std::vector<int>{SIGHUP, SIGINT, SIGTERM} ? 0 : 3);
}

TEST(StopSignals, EverySignalWhileAttachedAsksForAStopAndNoneEndsTheProcess) {
  EXPECT_EXIT(every_signal_asks_again(), testing::ExitedWithCode(0), "");
}

// Before the routine is attached, and after it is detached, a signal ends the process at once as
// it would without us.
[[noreturn]] void signal_while_detached(bool was_attached) {
  auto signals = StopSignals::start();
  if (!signals) std::_Exit(2);
  Seen seen;
  if (was_attached) {
    (*signals)->attach(seen.routine());
    (*signals)->detach();
  }
  ::kill(::getpid(), SIGTERM);
  for (;;) ::pause();
}

TEST(StopSignals, WithoutARoutineASignalEndsTheProcess) {
  EXPECT_EXIT(signal_while_detached(false), testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(signal_while_detached(true), testing::KilledBySignal(SIGTERM), "");
}

// A signal the process was started with ignored (nohup) stays ignored.
[[noreturn]] void ignored_hang_up() {
  ::signal(SIGHUP, SIG_IGN);
  auto signals = StopSignals::start();
  if (!signals) std::_Exit(2);
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGTERM);  // pending signals are taken lowest first: a SIGHUP read would come first
  for (;;) ::pause();
}

TEST(StopSignals, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(ignored_hang_up(), testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace qoz::platform::win
