#include "core/fs_error.hpp"

#include <fmt/format.h>

namespace qoz::fs {

bool request_abandoned(const FsError& e) {
  return e.is_errno() && (e.number() == err::eintr || e.number() == err::ecanceled);
}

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

std::string StreamCloseError::display() const {
  if (kind_ == Kind::task_dropped) return fmt::format("stream close task dropped for key={}", key_);
  return fmt::format("stream close failed for key={}: {}", key_, error_);
}

std::int32_t inode_error_errno(InodeError error) noexcept {
  switch (error) {
    case InodeError::NoSpace:
      return err::enospc;
    case InodeError::Stale:
      return err::estale;
    case InodeError::NotDirectory:
      return err::enotdir;
    case InodeError::NotFound:
      return err::enoent;
    case InodeError::Overflow:
      return err::eoverflow;
    case InodeError::Invalid:
      return err::einval;
  }
  return err::eio;
}

std::string_view inode_error_name(InodeError error) noexcept {
  switch (error) {
    case InodeError::NoSpace:
      return "NoSpace";
    case InodeError::Stale:
      return "Stale";
    case InodeError::NotDirectory:
      return "NotDirectory";
    case InodeError::NotFound:
      return "NotFound";
    case InodeError::Overflow:
      return "Overflow";
    case InodeError::Invalid:
      return "Invalid";
  }
  return "Unknown";
}

}  // namespace qoz::fs
