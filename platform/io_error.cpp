#include "platform/io_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace qoz::platform {

IoError IoError::invalid_input(std::string message) {
  return IoError(IoErrorKind::invalid_input, std::move(message), std::nullopt);
}

IoError IoError::invalid_data(std::string message) {
  return IoError(IoErrorKind::invalid_data, std::move(message), std::nullopt);
}

IoError IoError::other(std::string message) {
  return IoError(IoErrorKind::other, std::move(message), std::nullopt);
}

IoError IoError::from_errno(int code) {
  return IoError(IoErrorKind::os, std::system_category().message(code), code);
}

IoError IoError::from_win32(std::uint32_t code) {
  return IoError(IoErrorKind::os, fmt::format("Windows error {}", code), code);
}

std::string IoError::display() const {
  if (os_code_) return fmt::format("{} (os error {})", message_, *os_code_);
  return message_;
}

}  // namespace qoz::platform
