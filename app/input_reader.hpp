// InputReader: a thread that reads one input descriptor (the worker's confirmation pipe, the
// console's standard input) and that its owner can always join.
//
// The thread runs `body` once. The body waits only through wait_readable(), which returns true
// once the descriptor has data or its end (a read then does not block), and pause(), which
// returns true once its time has passed; both return false once the owner is going away, and the
// body then returns at once without acting on anything. The destructor wakes a waiting body
// through an eventfd and joins the thread, so a reader never outlives its owner, whatever the
// other end of the descriptor does.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <thread>

#include <string_view>

#include "app/error.hpp"
#include "base/unique_fd.hpp"

namespace qoz::app {

class InputReader {
 public:
  using Body = std::function<void(const InputReader&)>;
  // `thread_name`: the reader thread's name (the kernel keeps its first 15 bytes).
  static std::expected<std::unique_ptr<InputReader>, AppError> start(int fd, Body body,
                                                                     std::string_view thread_name = {});

  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  ~InputReader();

  int fd() const noexcept { return fd_; }
  // For the body: true when fd() can be read without blocking, false when the owner is leaving.
  bool wait_readable() const;
  // For the body: waits `duration` without looking at fd(); false when the owner is leaving.
  bool pause(std::chrono::milliseconds duration) const;

 private:
  InputReader(int fd, base::UniqueFd wake) : fd_(fd), wake_(std::move(wake)) {}

  const int fd_;
  base::UniqueFd wake_;  // eventfd, written once by the destructor
  std::thread thread_;
};

}  // namespace qoz::app
