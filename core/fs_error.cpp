#include "core/fs_error.hpp"

#include <fmt/format.h>

namespace qoz::fs {

std::string FsError::display() const {
  if (is_errno()) return fmt::format("errno {}", number());
  return fmt::format("internal error: {}", text());
}

std::string FsError::debug() const {
  if (is_errno()) return fmt::format("Errno({})", number());
  std::string quoted = "\"";
  for (char c : text()) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return fmt::format("Internal({})", quoted);
}

}  // namespace qoz::fs
