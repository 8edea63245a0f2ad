// Stop signals of a mount: SIGHUP, SIGTERM, SIGINT and SIGQUIT start a clean stop through the
// lifecycle; a second one while stopping ends the process at once (exit code 1). The signals are
// blocked in every thread and read by one thread from a signalfd, so no work runs in a signal
// handler. Construct before any other thread starts so the mask is inherited.
#pragma once

#include <csignal>
#include <thread>

#include "app/lifecycle.hpp"

namespace qoz::app {

class StopSignals {
 public:
  StopSignals();  // blocks the signals in the calling thread
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts the waiting thread; signals arriving before are held pending until then.
  void attach(LifecycleHandle handle);

 private:
  sigset_t set_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // written at destruction to end the thread
  std::thread thread_;
};

}  // namespace qoz::app
