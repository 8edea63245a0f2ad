// Request bodies of the directory-service SDK, the header map requests are built in, and the cell
// an upload body publishes the CRC-64 of its bytes in.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"

namespace qoz::jov {

// Headers of a request in insertion order; setting a name replaces its earlier value (names
// compare without regard to ASCII case).
class HeaderMap {
 public:
  void set(std::string name, std::string value);
  const std::string* find(std::string_view name) const noexcept;
  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// CRC-64 of the bytes an upload body produced in the current attempt.
class Crc64Cell {
 public:
  Crc64Cell() : value_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  std::uint64_t load() const noexcept { return value_->load(std::memory_order_acquire); }
  void store(std::uint64_t v) const noexcept { value_->store(v, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

struct BytesBody {
  http::Chunk data;
};
struct ChunksBody {
  std::vector<http::Chunk> chunks;
};
struct FileBody {
  std::filesystem::path path;
};
// One-shot: sent once, never retried.
struct StreamBody {
  std::unique_ptr<http::BodySource> source;
};
// JSON documents of the adapter's requests; absent means no body.
struct RawBody {
  std::optional<std::string> bytes;
};

using JovRequestBody = std::variant<BytesBody, ChunksBody, FileBody, StreamBody, RawBody>;

inline constexpr std::size_t kFileChunkSize = 65536;

// Length of an upload body: Bytes and Chunks from their data, File from the file system (absent
// when that fails), Stream never.
boost::asio::awaitable<std::optional<std::uint64_t>> body_content_length(const JovRequestBody& body,
                                                                          boost::asio::any_io_executor blocking);

// Opens the local file for one attempt; read from byte 0, at most `limit` bytes, in pieces of
// 64 KiB on the blocking executor. The error is the I/O error's text.
boost::asio::awaitable<std::expected<std::unique_ptr<http::BodySource>, std::string>> open_file_body(
    std::filesystem::path path, std::optional<std::uint64_t> limit, bool async_file_body,
    boost::asio::any_io_executor blocking);

// Yields the buffer once, after storing the CRC-64 of all of it in the cell.
std::unique_ptr<http::BodySource> buffer_crc_stream(http::Chunk data, Crc64Cell cell);

// Yields the source's chunks until `limit` bytes have passed, cutting the chunk that crosses it.
std::unique_ptr<http::BodySource> limit_source(std::unique_ptr<http::BodySource> source, std::uint64_t limit);

}  // namespace qoz::jov
