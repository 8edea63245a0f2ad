// I/O-style error value: a kind with a message, or an operating-system error code. Its display
// text is all that a user sees of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qoz::platform {

enum class IoErrorKind : std::uint8_t { invalid_input, invalid_data, other, os };

class IoError {
 public:
  static IoError invalid_input(std::string message);
  static IoError invalid_data(std::string message);
  static IoError other(std::string message);
  // An error number of this system (errno); the text is the system's own.
  static IoError from_errno(int code);
  // A Windows error code reported by one of the platform's Windows stand-ins.
  static IoError from_win32(std::uint32_t code);

  IoErrorKind kind() const noexcept { return kind_; }
  // The operating-system code, for the os kind only.
  std::optional<std::int64_t> raw_os_error() const noexcept { return os_code_; }
  const std::string& message() const noexcept { return message_; }
  // The text shown to the user.
  std::string display() const;

 private:
  IoError(IoErrorKind kind, std::string message, std::optional<std::int64_t> os_code)
      : kind_(kind), message_(std::move(message)), os_code_(os_code) {}

  IoErrorKind kind_;
  std::string message_;
  std::optional<std::int64_t> os_code_;
};

}  // namespace qoz::platform
