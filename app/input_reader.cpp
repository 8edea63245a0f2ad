#include "app/input_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/thread_name.hpp"

namespace qoz::app {

std::expected<std::unique_ptr<InputReader>, AppError> InputReader::start(int fd, Body body,
                                                                         std::string_view thread_name) {
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return std::unexpected(AppError::from_errno(errno));
  std::unique_ptr<InputReader> reader(new InputReader(fd, std::move(wake)));
  try {
    reader->thread_ = std::thread([self = reader.get(), body = std::move(body), name = std::string(thread_name)] {
      if (!name.empty()) (void)base::set_current_thread_name(name);
      body(*self);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::from_errno(e.code().value()));
  }
  return reader;
}

bool InputReader::wait_readable() const {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // poll itself failing leaves the read to report the descriptor's own trouble.
    if (ready < 0) return true;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool InputReader::pause(std::chrono::milliseconds duration) const {
  const auto until = std::chrono::steady_clock::now() + duration;
  pollfd wake{wake_.get(), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int ready = ::poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return false;
    if (ready < 0 && errno != EINTR) {
      // The wait cannot be polled: it still lasts its time, and the owner's wake-up is seen at
      // the body's next wait.
      std::this_thread::sleep_for(left);
      return true;
    }
  }
}

InputReader::~InputReader() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  thread_.join();
}

}  // namespace qoz::app
