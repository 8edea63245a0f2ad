// The core's error value: an error number in the Windows C run-time numbering, or a text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace qoz::fs {

// Error numbers of the Windows C run-time numbering, plus ESTALE 116. These are our own
// constants: the <cerrno> macros differ on Linux, and the platform layer translates at its
// boundary.
namespace err {
inline constexpr std::int32_t eperm = 1;
inline constexpr std::int32_t enoent = 2;
inline constexpr std::int32_t esrch = 3;
inline constexpr std::int32_t eintr = 4;
inline constexpr std::int32_t eio = 5;
inline constexpr std::int32_t enxio = 6;
inline constexpr std::int32_t e2big = 7;
inline constexpr std::int32_t ebadf = 9;
inline constexpr std::int32_t eagain = 11;
inline constexpr std::int32_t enomem = 12;
inline constexpr std::int32_t eacces = 13;
inline constexpr std::int32_t efault = 14;
inline constexpr std::int32_t ebusy = 16;
inline constexpr std::int32_t eexist = 17;
inline constexpr std::int32_t exdev = 18;
inline constexpr std::int32_t enodev = 19;
inline constexpr std::int32_t enotdir = 20;
inline constexpr std::int32_t eisdir = 21;
inline constexpr std::int32_t einval = 22;
inline constexpr std::int32_t enfile = 23;
inline constexpr std::int32_t emfile = 24;
inline constexpr std::int32_t enotty = 25;
inline constexpr std::int32_t efbig = 27;
inline constexpr std::int32_t enospc = 28;
inline constexpr std::int32_t espipe = 29;
inline constexpr std::int32_t erofs = 30;
inline constexpr std::int32_t emlink = 31;
inline constexpr std::int32_t epipe = 32;
inline constexpr std::int32_t edom = 33;
inline constexpr std::int32_t erange = 34;
inline constexpr std::int32_t edeadlk = 36;
inline constexpr std::int32_t enametoolong = 38;
inline constexpr std::int32_t enolck = 39;
inline constexpr std::int32_t enosys = 40;
inline constexpr std::int32_t enotempty = 41;
inline constexpr std::int32_t eilseq = 42;
inline constexpr std::int32_t ealready = 103;
inline constexpr std::int32_t ecanceled = 105;
inline constexpr std::int32_t econnrefused = 107;
inline constexpr std::int32_t econnreset = 108;
inline constexpr std::int32_t einprogress = 112;
inline constexpr std::int32_t eloop = 114;
inline constexpr std::int32_t estale = 116;
inline constexpr std::int32_t enodata = 120;
inline constexpr std::int32_t enotconn = 126;
inline constexpr std::int32_t enotsup = 129;
inline constexpr std::int32_t eopnotsupp = 130;
inline constexpr std::int32_t eoverflow = 132;
inline constexpr std::int32_t etimedout = 138;
inline constexpr std::int32_t ewouldblock = 140;
}  // namespace err

class FsError {
 public:
  static FsError errno_value(std::int32_t number) { return FsError(number); }
  static FsError internal(std::string text) { return FsError(std::move(text)); }

  bool is_errno() const noexcept { return std::holds_alternative<std::int32_t>(value_); }
  bool is_internal() const noexcept { return !is_errno(); }
  // The error number; only for an errno value.
  std::int32_t number() const { return std::get<std::int32_t>(value_); }
  // The text; only for an internal value.
  const std::string& text() const { return std::get<std::string>(value_); }

  // "errno {}" or "internal error: {}".
  std::string display() const;
  // "Errno(2)" or "Internal(\"text\")".
  std::string debug() const;

  friend bool operator==(const FsError&, const FsError&) = default;

 private:
  explicit FsError(std::int32_t number) : value_(number) {}
  explicit FsError(std::string text) : value_(std::move(text)) {}

  std::variant<std::int32_t, std::string> value_;
};

// The failed result of an operation that ends with an error number.
inline std::unexpected<FsError> errno_error(std::int32_t number) {
  return std::unexpected(FsError::errno_value(number));
}

// Whether the error is the given error number.
inline bool is_errno(const FsError& error, std::int32_t number) { return error.is_errno() && error.number() == number; }

// The request is being given up (the scheduler is stopping): nothing more should be tried for it.
bool request_abandoned(const FsError& e);

// Failure of closing a native-client stream of a handle: the close task ended without a result
// (cancelled or panicked), or the close ran and failed. Both carry the stream's object key.
class StreamCloseError {
 public:
  enum class Kind : std::uint8_t { task_dropped, failed };

  static StreamCloseError task_dropped(std::string key) {
    return StreamCloseError(Kind::task_dropped, std::move(key), {});
  }
  static StreamCloseError failed(std::string key, std::string error) {
    return StreamCloseError(Kind::failed, std::move(key), std::move(error));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }
  // The close failure's text; empty for task_dropped.
  const std::string& error() const noexcept { return error_; }
  // "stream close task dropped for key={}" or "stream close failed for key={}: {}".
  std::string display() const;

  friend bool operator==(const StreamCloseError&, const StreamCloseError&) = default;

 private:
  StreamCloseError(Kind kind, std::string key, std::string error)
      : kind_(kind), key_(std::move(key)), error_(std::move(error)) {}

  Kind kind_;
  std::string key_;
  std::string error_;
};

// The inode table's failures, in their fixed order, each with one error number.
enum class InodeError : std::uint8_t {
  NoSpace,       // ENOSPC: the inode cap is reached
  Stale,         // ESTALE: the inode is no longer in the table
  NotDirectory,  // ENOTDIR
  NotFound,      // ENOENT: the directory carries an unlink mark
  Overflow,      // EOVERFLOW: a reference count would overflow
  Invalid,       // EINVAL: an unacceptable name or key
};

std::int32_t inode_error_errno(InodeError error) noexcept;
inline FsError to_fs_error(InodeError error) { return FsError::errno_value(inode_error_errno(error)); }
std::string_view inode_error_name(InodeError error) noexcept;

}  // namespace qoz::fs
