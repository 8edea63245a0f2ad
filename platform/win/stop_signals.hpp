// Console control on Linux: SIGHUP, SIGTERM, SIGINT and SIGQUIT (terminal closed, logoff or
// shutdown, Ctrl-C, Ctrl-backslash). While a stop routine is attached, every such signal calls it
// (stop requests are idempotent, so a second Ctrl-C during a long unmount only asks again and the
// unmount completes); while none is attached (before `attach`, after `detach`) a signal has its
// default action and ends the process at once. A signal the process was started with ignored
// (nohup) stays ignored.
//
// The signals are blocked in every thread and read by one thread from a signalfd, so no work runs
// in a signal handler. Start before any other thread so that every thread inherits the mask.
#pragma once

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qoz::platform::win {

class StopSignals {
 public:
  // Blocks the signals in the calling thread and starts the thread that reads them; the errno of
  // the signalfd, eventfd or thread that could not be made (the mask is then restored).
  static std::expected<std::unique_ptr<StopSignals>, int> start();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a signal calls `on_stop` (on the reading thread, with the signal number); it must
  // not block.
  void attach(std::function<void(int)> on_stop);
  // From now on a signal ends the process again.
  void detach();

 private:
  StopSignals() = default;
  void read_signals();

  sigset_t set_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // written at destruction to end the thread
  std::mutex mutex_;
  std::function<void(int)> on_stop_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace qoz::platform::win
