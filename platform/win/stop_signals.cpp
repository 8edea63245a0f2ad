#include "platform/win/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/log.hpp"

namespace qoz::platform::win {

namespace {
constexpr const char* kTarget = "qoz_fsp::windows::console";
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  signal_fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

void StopSignals::attach(std::function<void(int)> on_stop) {
  thread_ = std::thread([this, on_stop = std::move(on_stop)] {
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      int s = static_cast<int>(info.ssi_signo);
      if (stopping) {
        QLOG(error, kTarget, "再次收到停止信号，立即结束进程", base::log::kv("signal", s));
        ::_exit(1);
      }
      stopping = true;
      QLOG(info, kTarget, "收到停止信号，开始正常卸载", base::log::kv("signal", s));
      on_stop(s);
    }
  });
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

}  // namespace qoz::platform::win
