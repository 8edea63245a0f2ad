#include "platform/win/stop_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

namespace qoz::platform::win {
namespace {

// Runs in a forked child: the first signal reaches the stop routine, the second ends the process.
[[noreturn]] void first_stops_second_ends() {
  StopSignals signals;
  std::mutex mutex;
  std::condition_variable cv;
  int seen = 0;
  signals.attach([&](int s) {
    std::lock_guard lock(mutex);
    seen = s;
    cv.notify_all();
  });
  ::kill(::getpid(), SIGTERM);
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return seen != 0; });
  }
  if (seen != SIGTERM) std::_Exit(3);
  ::kill(::getpid(), SIGINT);
  ::pause();
  std::_Exit(4);
}

TEST(StopSignals, FirstSignalRequestsAStopAndASecondEndsTheProcess) {
  EXPECT_EXIT(first_stops_second_ends(), testing::ExitedWithCode(1), "");
}

// A hang-up (terminal closed) is a stop request too, not the default end of the process.
[[noreturn]] void hang_up_reaches_the_routine() {
  StopSignals signals;
  std::mutex mutex;
  std::condition_variable cv;
  int seen = 0;
  signals.attach([&](int s) {
    std::lock_guard lock(mutex);
    seen = s;
    cv.notify_all();
  });
  ::kill(::getpid(), SIGHUP);
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return seen != 0; });
  std::_Exit(seen == SIGHUP ? 0 : 5);
}

TEST(StopSignals, HangUpReachesTheRoutine) {
  EXPECT_EXIT(hang_up_reaches_the_routine(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qoz::platform::win
