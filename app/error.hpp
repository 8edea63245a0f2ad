// The program's error value: a display text shown after "错误：", and a kind that callers test
// (the start wait retries "no mount yet" and "busy", for example).
#pragma once

#include <string>

namespace qoz::app {

enum class ErrorKind { other, invalid_input, invalid_data, timed_out, not_found, busy, already_exists, unexpected_eof, os };

struct AppError {
  ErrorKind kind = ErrorKind::other;
  std::string text;
  int os_code = 0;

  static AppError make(ErrorKind kind, std::string text) { return AppError{kind, std::move(text), 0}; }
  // The system's text for an error number; ENOENT and ECONNREFUSED read as not_found.
  static AppError from_errno(int code);
  const std::string& display() const noexcept { return text; }
};

}  // namespace qoz::app
