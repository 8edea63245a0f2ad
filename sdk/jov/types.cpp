#include "sdk/jov/types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crc.hpp"
#include "base/run_blocking.hpp"
#include "base/unique_fd.hpp"
#include "base/text.hpp"

namespace qoz::jov {

namespace asio = boost::asio;

void HeaderMap::set(std::string name, std::string value) {
  for (auto& entry : entries_) {
    if (base::iequals_ascii(entry.first, name)) {
      entry.first = std::move(name);
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

const std::string* HeaderMap::find(std::string_view name) const noexcept {
  for (const auto& entry : entries_) {
    if (base::iequals_ascii(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

namespace {

struct ChunkRead {
  std::vector<std::byte> bytes;
  std::string error;
};

// Reads up to min(chunk, remaining) bytes, retrying interrupted reads.
ChunkRead read_file_chunk(int fd, std::uint64_t remaining, std::size_t chunk_size) {
  ChunkRead out;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining));
  out.bytes.resize(n);
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = ::read(fd, out.bytes.data() + filled, n - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      out.error = std::strerror(errno);
      out.bytes.clear();
      return out;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.bytes.resize(filled);
  return out;
}

class BlockingFileStream final : public http::BodySource {
 public:
  BlockingFileStream(std::shared_ptr<base::UniqueFd> file, std::uint64_t remaining, asio::any_io_executor blocking)
      : file_(std::move(file)), remaining_(remaining), blocking_(std::move(blocking)) {}

  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (!file_ || remaining_ == 0) {
      file_.reset();
      co_return std::optional<http::Chunk>{};
    }
    // The read task shares the file, so a dropped stream cannot close it under the read.
    auto job = [file = file_, remaining = remaining_] { return read_file_chunk(file->get(), remaining, kFileChunkSize); };
    ChunkRead read = co_await base::run_blocking(blocking_, std::move(job));
    if (!read.error.empty()) {
      file_.reset();
      co_return std::unexpected(std::move(read.error));
    }
    if (read.bytes.empty()) {
      file_.reset();
      co_return std::optional<http::Chunk>{};
    }
    remaining_ -= std::min<std::uint64_t>(remaining_, read.bytes.size());
    co_return http::Chunk::from_vector(std::move(read.bytes));
  }

 private:
  std::shared_ptr<base::UniqueFd> file_;
  std::uint64_t remaining_;
  asio::any_io_executor blocking_;
};

class BufferCrcStream final : public http::BodySource {
 public:
  BufferCrcStream(http::Chunk data, Crc64Cell cell) : data_(std::move(data)), cell_(std::move(cell)) {}

  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (done_) co_return std::optional<http::Chunk>{};
    done_ = true;
    if (cell_) cell_->store(base::crc64(data_.bytes));
    cell_.reset();
    co_return std::optional<http::Chunk>(std::move(data_));
  }

 private:
  http::Chunk data_;
  std::optional<Crc64Cell> cell_;
  bool done_ = false;
};

class LimitSource final : public http::BodySource {
 public:
  LimitSource(std::unique_ptr<http::BodySource> source, std::uint64_t limit)
      : source_(std::move(source)), remaining_(limit) {}

  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (remaining_ == 0) co_return std::optional<http::Chunk>{};
    auto item = co_await source_->next();
    if (!item || !*item) co_return item;
    http::Chunk chunk = std::move(**item);
    if (chunk.bytes.size() > remaining_) chunk.bytes = chunk.bytes.first(static_cast<std::size_t>(remaining_));
    remaining_ -= chunk.bytes.size();
    co_return std::optional<http::Chunk>(std::move(chunk));
  }

 private:
  std::unique_ptr<http::BodySource> source_;
  std::uint64_t remaining_;
};

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> body_content_length(const JovRequestBody& body,
                                                                   asio::any_io_executor blocking) {
  if (const auto* bytes = std::get_if<BytesBody>(&body)) co_return bytes->data.bytes.size();
  if (const auto* chunks = std::get_if<ChunksBody>(&body)) {
    std::uint64_t total = 0;
    for (const auto& c : chunks->chunks) total += c.bytes.size();
    co_return total;
  }
  if (const auto* file = std::get_if<FileBody>(&body)) {
    auto job = [path = file->path] {
      std::error_code ec;
      const auto n = std::filesystem::file_size(path, ec);
      return ec ? std::optional<std::uint64_t>{} : std::optional<std::uint64_t>{n};
    };
    const std::optional<std::uint64_t> size = co_await base::run_blocking(blocking, std::move(job));
    co_return size;
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::unique_ptr<http::BodySource>, std::string>> open_file_body(
    std::filesystem::path path, std::optional<std::uint64_t> limit, bool /*async_file_body*/,
    asio::any_io_executor blocking) {
  // Both modes read on the blocking executor here: the platform offers no asynchronous file reads.
  struct Opened {
    int fd = -1;
    std::string error;
  };
  auto job = [path] {
    Opened o;
    o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (o.fd < 0) o.error = std::strerror(errno);
    return o;
  };
  Opened opened = co_await base::run_blocking(blocking, std::move(job));
  if (opened.fd < 0) co_return std::unexpected(std::move(opened.error));
  auto file = std::make_shared<base::UniqueFd>(opened.fd);
  co_return std::make_unique<BlockingFileStream>(std::move(file),
                                                 limit.value_or(std::numeric_limits<std::uint64_t>::max()),
                                                 std::move(blocking));
}

std::unique_ptr<http::BodySource> buffer_crc_stream(http::Chunk data, Crc64Cell cell) {
  return std::make_unique<BufferCrcStream>(std::move(data), std::move(cell));
}

std::unique_ptr<http::BodySource> limit_source(std::unique_ptr<http::BodySource> source, std::uint64_t limit) {
  return std::make_unique<LimitSource>(std::move(source), limit);
}

}  // namespace qoz::jov
