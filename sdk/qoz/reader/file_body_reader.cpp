#include "sdk/qoz/reader/file_body_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qoz::sdk {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileBodyReader final : public http::BodySource {
 public:
  FileBodyReader(int fd, std::uint64_t offset, std::optional<std::uint64_t> expected)
      : file_(fd), position_(offset), expected_(expected) {}

  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (done_) co_return std::optional<http::Chunk>{};
    if (expected_ && delivered_ >= *expected_) {
      finish();
      co_return std::optional<http::Chunk>{};
    }
    std::size_t want = kFileBodyChunk;
    if (expected_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *expected_ - delivered_));
    std::vector<std::byte> buffer(want);
    std::size_t filled = 0;
    while (filled < want) {
      const ssize_t n = ::pread(file_.get(), buffer.data() + filled, want - filled,
                                static_cast<off_t>(position_ + filled));
      if (n < 0) {
        if (errno == EINTR) continue;
        const std::string text = std::strerror(errno);
        finish();
        co_return std::unexpected(text);
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (filled == 0) {
      finish();
      if (expected_ && delivered_ < *expected_) {
        co_return std::unexpected(fmt::format("premature end, expected {}, actual {}", *expected_, delivered_));
      }
      co_return std::optional<http::Chunk>{};
    }
    buffer.resize(filled);
    delivered_ += filled;
    position_ += filled;
    co_return std::optional<http::Chunk>{http::Chunk::from_vector(std::move(buffer))};
  }

 private:
  void finish() {
    done_ = true;
    file_.reset();
  }

  FileDescriptor file_;
  std::uint64_t position_;
  std::optional<std::uint64_t> expected_;
  std::uint64_t delivered_ = 0;
  bool done_ = false;
};

}  // namespace

QozResult<RequestBody> open_file_body_at(const std::string& path, std::int64_t offset, std::int64_t limit) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(client_error_with_cause("open file error", QozErrorCause::io(std::strerror(errno))));
  }
  std::optional<std::uint64_t> size;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  if (offset < 0) return std::unexpected(client_error("invalid offset for file stream"));
  if (size && *size < static_cast<std::uint64_t>(offset)) {
    return std::unexpected(client_error("offset exceeds file size"));
  }
  std::optional<std::uint64_t> expected;
  if (size) expected = *size - static_cast<std::uint64_t>(offset);
  if (limit >= 0) {
    expected = expected ? std::min<std::uint64_t>(*expected, static_cast<std::uint64_t>(limit))
                        : static_cast<std::uint64_t>(limit);
  }
  RequestBody body;
  body.kind = RequestBody::Kind::file;
  body.length = expected ? static_cast<std::int64_t>(*expected) : -1;
  body.source = std::make_unique<FileBodyReader>(file.release(), static_cast<std::uint64_t>(offset), expected);
  return body;
}

}  // namespace qoz::sdk
