// Console control on Linux: SIGHUP, SIGTERM, SIGINT and SIGQUIT (terminal closed, logoff or
// shutdown, Ctrl-C, Ctrl-backslash) call the stop routine once; a second one while stopping ends
// the process at once (exit code 1). The signals are blocked in every thread and read by one
// thread from a signalfd, so no work runs in a signal handler. Construct before any other thread
// starts so that every thread inherits the mask.
#pragma once

#include <csignal>
#include <thread>

#include <functional>

namespace qoz::platform::win {

class StopSignals {
 public:
  StopSignals();  // blocks the signals in the calling thread
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts the waiting thread; signals arriving before are held pending until then. `on_stop`
  // runs on that thread with the signal number and must not block.
  void attach(std::function<void(int)> on_stop);

 private:
  sigset_t set_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // written at destruction to end the thread
  std::thread thread_;
};

}  // namespace qoz::platform::win
