#include "platform/win/stop_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qoz::platform::win {

namespace {

// Ends the process the way the signal would have with nobody waiting for it.
[[noreturn]] void end_by_default(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // not reached: the default action of each of these ends the process
}

}  // namespace

std::expected<std::unique_ptr<StopSignals>, int> StopSignals::start() {
  std::unique_ptr<StopSignals> signals(new StopSignals());
  sigemptyset(&signals->set_);
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    struct sigaction current{};
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&signals->set_, s);
  }
  pthread_sigmask(SIG_BLOCK, &signals->set_, nullptr);
  // From here the destructor restores the mask and closes what was made.
  signals->signal_fd_ = ::signalfd(-1, &signals->set_, SFD_CLOEXEC);
  if (signals->signal_fd_ < 0) return std::unexpected(errno);
  signals->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signals->wake_fd_ < 0) return std::unexpected(errno);
  try {
    signals->thread_ = std::thread([raw = signals.get()] { raw->read_signals(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().value());
  }
  return signals;
}

void StopSignals::read_signals() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) return;
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int s = static_cast<int>(info.ssi_signo);
    std::lock_guard lock(mutex_);
    if (!on_stop_) end_by_default(s);
    on_stop_(s);
  }
}

void StopSignals::attach(std::function<void(int)> on_stop) {
  std::lock_guard lock(mutex_);
  on_stop_ = std::move(on_stop);
}

void StopSignals::detach() {
  std::lock_guard lock(mutex_);
  on_stop_ = nullptr;
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // A signal that came after the thread ended now has its default action.
  pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
}

}  // namespace qoz::platform::win
