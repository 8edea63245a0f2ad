// One HTTP exchange as the service sees it: the request head, a reader for its body and the
// answer it builds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/blob.hpp"

namespace qoz::emulator {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "PUT", …
  std::string target;
  std::string path;       // percent-encoded, before "?"
  std::string raw_query;  // after "?"
  Pairs query;            // decoded, in order
  Pairs headers;          // names as received
  std::string host;       // Host without the port
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
  std::string peer;

  // Filled by routing.
  std::string bucket;
  std::string key;
  std::string operation;

  const std::string* header(std::string_view name) const;
  std::string header_or(std::string_view name, std::string_view fallback = {}) const;
  bool has_query(std::string_view name) const;
  const std::string* query_value(std::string_view name) const;
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to out.size() bytes; 0 at the end of the body; an error text when the body breaks off.
  virtual std::expected<std::size_t, std::string> read(std::span<char> out) = 0;
  virtual bool finished() const = 0;
  virtual std::uint64_t bytes_read() const = 0;
};

struct Response {
  int status = 200;
  Pairs headers;
  std::string body;
  // Object data: `length` bytes of `blob` from `offset`, sent after `body` (which is then empty).
  BlobPtr blob;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // HEAD: Content-Length as for the body, but nothing sent.
  bool head = false;
  std::optional<std::uint64_t> declared_length;  // for HEAD answers

  // Damage ordered by a fault rule.
  std::optional<std::uint64_t> truncate_at;
  bool corrupt = false;
  bool drop = false;  // close the connection without answering

  void set(std::string name, std::string value);
  std::uint64_t body_length() const { return blob ? length : body.size(); }
};

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
struct RangeNotSatisfiable {};
// The single range of a Range header against a body of `size` bytes. nullopt: no header or none
// usable (several ranges, another unit, bad numbers), so the whole body is served.
std::expected<std::optional<ByteRange>, RangeNotSatisfiable> parse_byte_range(const std::string* header,
                                                                              std::uint64_t size);
// Announces range support and, for a range, makes `resp` the partial answer (206 with
// Content-Range). Returns the first byte and the length of what is sent.
std::pair<std::uint64_t, std::uint64_t> answer_range(Response& resp, const std::optional<ByteRange>& range,
                                                     std::uint64_t size);

}  // namespace qoz::emulator
