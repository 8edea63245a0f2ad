#include "sdk/qoz/reader/file_body_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/run_blocking.hpp"
#include "base/unique_fd.hpp"

namespace qoz::sdk {

namespace asio = boost::asio;

namespace {

struct OpenedFile {
  std::shared_ptr<base::UniqueFd> file;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> expected;  // the size at opening minus the offset
  std::optional<std::uint64_t> limit;     // the most bytes the body sends
};

// Where reading stops: the expected length or the limit, whichever comes first.
std::optional<std::uint64_t> send_length(const OpenedFile& opened) {
  if (opened.expected && opened.limit) return std::min(*opened.expected, *opened.limit);
  return opened.expected ? opened.expected : opened.limit;
}

// Blocking: opens the file, reads its size and fixes the expected length.
QozResult<OpenedFile> open_file(const std::string& path, std::int64_t offset, std::int64_t limit) {
  auto file = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file->get() < 0) {
    return std::unexpected(client_error_with_cause("open file error", QozErrorCause::io(std::strerror(errno))));
  }
  std::optional<std::uint64_t> size;
  struct stat st {};
  if (::fstat(file->get(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  if (offset < 0) return std::unexpected(client_error("invalid offset for file stream"));
  if (size && *size < static_cast<std::uint64_t>(offset)) {
    return std::unexpected(client_error("offset exceeds file size"));
  }
  std::optional<std::uint64_t> expected;
  if (size) expected = *size - static_cast<std::uint64_t>(offset);
  std::optional<std::uint64_t> cap;
  if (limit >= 0) cap = static_cast<std::uint64_t>(limit);
  return OpenedFile{std::move(file), static_cast<std::uint64_t>(offset), expected, cap};
}

struct ChunkRead {
  std::vector<std::byte> bytes;
  std::string error;  // empty on success
};

// Blocking: fills up to `want` bytes from `position`, fewer only at the end of the file.
ChunkRead read_chunk(int fd, std::uint64_t position, std::size_t want) {
  ChunkRead out;
  out.bytes.resize(want);
  std::size_t filled = 0;
  while (filled < want) {
    const ssize_t n = ::pread(fd, out.bytes.data() + filled, want - filled, static_cast<off_t>(position + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.bytes.resize(filled);
  return out;
}

class FileBodyReader final : public http::BodySource {
 public:
  FileBodyReader(OpenedFile opened, asio::any_io_executor blocking)
      : file_(std::move(opened.file)),
        position_(opened.offset),
        expected_(opened.expected),
        stop_(send_length(opened)),
        blocking_(std::move(blocking)) {}

  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (!file_) co_return std::optional<http::Chunk>{};
    if (stop_ && delivered_ >= *stop_) {
      file_.reset();
      co_return std::optional<http::Chunk>{};
    }
    std::size_t want = kFileBodyChunk;
    if (stop_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *stop_ - delivered_));
    // The job shares the descriptor, so a reader dropped mid-read cannot close it under the read.
    auto job = [file = file_, position = position_, want] { return read_chunk(file->get(), position, want); };
    ChunkRead read = co_await base::run_blocking(blocking_, std::move(job));
    if (!read.error.empty()) {
      file_.reset();
      co_return std::unexpected(std::move(read.error));
    }
    if (read.bytes.empty()) {
      file_.reset();
      if (expected_ && delivered_ < *expected_) {
        co_return std::unexpected(fmt::format("premature end, expected {}, actual {}", *expected_, delivered_));
      }
      co_return std::optional<http::Chunk>{};
    }
    delivered_ += read.bytes.size();
    position_ += read.bytes.size();
    co_return std::optional<http::Chunk>{http::Chunk::from_vector(std::move(read.bytes))};
  }

 private:
  std::shared_ptr<base::UniqueFd> file_;  // null once the body ended or failed
  std::uint64_t position_;
  // The size at opening minus the offset: the file ending before it fails the body, with this
  // length in the text, whatever the limit.
  std::optional<std::uint64_t> expected_;
  std::optional<std::uint64_t> stop_;
  std::uint64_t delivered_ = 0;
  asio::any_io_executor blocking_;
};

// What a translation step knows of a file body before it is opened.
class UnopenedFileBody final : public http::BodySource {
 public:
  UnopenedFileBody(std::string path, std::int64_t offset, std::int64_t limit, bool set_content_length)
      : path(std::move(path)), offset(offset), limit(limit), set_content_length(set_content_length) {}

  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    co_return std::unexpected(std::string("file body was not opened"));
  }

  std::string path;
  std::int64_t offset;
  std::int64_t limit;
  bool set_content_length;
};

RequestBody file_request_body(OpenedFile opened, asio::any_io_executor blocking) {
  RequestBody body;
  body.kind = RequestBody::Kind::file;
  const auto length = send_length(opened);
  body.length = length ? static_cast<std::int64_t>(*length) : -1;
  body.source = std::make_unique<FileBodyReader>(std::move(opened), std::move(blocking));
  return body;
}

}  // namespace

asio::awaitable<QozResult<RequestBody>> open_file_body_at(std::string path, std::int64_t offset, std::int64_t limit,
                                                          asio::any_io_executor blocking) {
  auto job = [path = std::move(path), offset, limit] { return open_file(path, offset, limit); };
  QozResult<OpenedFile> opened = co_await base::run_blocking(blocking, std::move(job));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return file_request_body(std::move(*opened), std::move(blocking));
}

asio::awaitable<QozResult<RequestBody>> open_file_body(std::string path, asio::any_io_executor blocking) {
  auto step = open_file_body_at(std::move(path), 0, -1, std::move(blocking));
  co_return co_await std::move(step);
}

RequestBody unopened_file_body(std::string path, std::int64_t offset, std::int64_t limit, bool set_content_length) {
  RequestBody body;
  body.kind = RequestBody::Kind::file;
  body.source = std::make_unique<UnopenedFileBody>(std::move(path), offset, limit, set_content_length);
  return body;
}

asio::awaitable<QozResult<void>> open_translated_file_body(std::optional<RequestBody>& body, QozRequest& request,
                                                           asio::any_io_executor blocking) {
  if (!body || body->kind != RequestBody::Kind::file) co_return QozResult<void>{};
  const auto* unopened = dynamic_cast<const UnopenedFileBody*>(body->source.get());
  if (!unopened) co_return QozResult<void>{};
  const bool set_content_length = unopened->set_content_length;
  auto step = open_file_body_at(unopened->path, unopened->offset, unopened->limit, std::move(blocking));
  auto opened = co_await std::move(step);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (set_content_length && opened->length >= 0) {
    request.header.insert_or_assign("Content-Length", std::to_string(opened->length));
  }
  body = std::move(*opened);
  co_return QozResult<void>{};
}

}  // namespace qoz::sdk
