#include "app/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qoz::app {

AppError AppError::from_errno(int code) {
  ErrorKind kind = ErrorKind::os;
  if (code == ENOENT || code == ECONNREFUSED) kind = ErrorKind::not_found;
  if (code == EAGAIN) kind = ErrorKind::busy;
  return AppError{kind, fmt::format("{} (os error {})", std::strerror(code), code), code};
}

}  // namespace qoz::app
