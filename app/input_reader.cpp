#include "app/input_reader.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
