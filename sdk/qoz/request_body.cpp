#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

namespace {

// Reads a range of a local file in 1 MiB chunks.
class FileSource final : public http::BodySource {
 public:
  FileSource(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), remaining_(length) {}
  ~FileSource() override { ::close(fd_); }

  boost::asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (remaining_ == 0) co_return std::optional<http::Chunk>{};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kChunk));
    std::vector<std::byte> buf(want);
    const ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(offset_));
    if (n < 0) co_return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) {
      remaining_ = 0;  // the file shrank: the body reader reports the short body
      co_return std::optional<http::Chunk>{};
    }
    buf.resize(static_cast<std::size_t>(n));
    offset_ += static_cast<std::uint64_t>(n);
    remaining_ -= static_cast<std::uint64_t>(n);
    co_return std::optional<http::Chunk>{http::Chunk::from_vector(std::move(buf))};
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  int fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

}  // namespace

RequestBody RequestBody::bytes(std::string data) {
  RequestBody b;
  b.kind = Kind::bytes;
  b.length = static_cast<std::int64_t>(data.size());
  std::vector<http::Chunk> chunks;
  if (!data.empty()) chunks.push_back(http::Chunk::from_string(std::move(data)));
  b.source = http::make_chunks_source(std::move(chunks));
  return b;
}

RequestBody RequestBody::buffer(std::vector<http::Chunk> chunks) {
  RequestBody b;
  b.kind = Kind::buffer;
  std::int64_t total = 0;
  for (const auto& c : chunks) total += static_cast<std::int64_t>(c.bytes.size());
  b.length = total;
  b.source = http::make_chunks_source(std::move(chunks));
  return b;
}

RequestBody RequestBody::stream(std::unique_ptr<http::BodySource> source, std::int64_t length) {
  RequestBody b;
  b.kind = Kind::stream;
  b.length = length;
  b.source = std::move(source);
  return b;
}

QozResult<RequestBody> RequestBody::file(std::string path, std::uint64_t offset, std::int64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(client_error_with_cause(fmt::format("open file {} error", path),
                                                   QozErrorCause::io(std::strerror(errno))));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(client_error_with_cause(fmt::format("read file {} error", path),
                                                   QozErrorCause::io(std::strerror(err))));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t len = length < 0 ? size - start : std::min<std::uint64_t>(length, size - start);
  RequestBody b;
  b.kind = Kind::file;
  b.length = static_cast<std::int64_t>(len);
  b.source = std::make_unique<FileSource>(fd, start, len);
  return b;
}

}  // namespace qoz::sdk
