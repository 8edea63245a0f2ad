// The translated request of one object-SDK operation, its per-attempt context, its body, and the
// response facts (RequestInfo) every output keeps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/rate_limiter.hpp"

namespace qoz::sdk {

enum class HttpMethod : std::uint8_t { get = 0, put = 1, post = 2, del = 3, head = 4 };

constexpr std::string_view method_name(HttpMethod m) noexcept {
  switch (m) {
    case HttpMethod::get: return "GET";
    case HttpMethod::put: return "PUT";
    case HttpMethod::post: return "POST";
    case HttpMethod::del: return "DELETE";
    case HttpMethod::head: return "HEAD";
  }
  return "GET";
}

// Header and query maps: names compared byte for byte (case matters), inserts replace.
using ParamMap = std::map<std::string, std::string, std::less<>>;

struct TransferOptions {
  std::optional<std::uint64_t> init_crc64;  // CRC-64 of the data before this body
  std::optional<std::uint64_t> crc64;       // written by the sender: CRC-64 of the bytes sent
  std::optional<std::uint64_t> body_crc64;  // the caller's CRC-64 of the body (then not computed again)
  std::shared_ptr<QozRateLimiter> rate_limiter;
  std::shared_ptr<TransferListener> listener;
};

struct QozRequest {
  std::string operation;  // "PutObjectFromFile", "CreateMultipartUpload", ...
  std::string bucket;
  std::string key;  // as the caller gave it; empty for bucket-level operations
  HttpMethod method = HttpMethod::get;
  ParamMap header;
  std::optional<ParamMap> query;
  std::optional<ParamMap> meta_headers;  // user-metadata headers, signed and sent
  std::int64_t attempt = 0;              // attempts made before this one
  bool check_crc64 = false;
  bool control_endpoint = false;
  std::optional<TransferOptions> transfer;
};

// One attempt's inputs and outputs, reset by the operation body before every attempt.
struct QozRequestContext {
  std::optional<std::string> request_url;  // out: the attempt's URL
  std::string host_override;               // in: Host instead of the computed one
  std::optional<ParamMap> extra_headers;   // in
  std::optional<ParamMap> extra_query;     // in
  std::int64_t content_length = -1;        // out: declared length, once the exchange finished
  std::optional<UtcTime> fixed_time;       // in: the signing time

  void reset_outputs() {
    request_url.reset();
    content_length = -1;
  }
};

// The body of a request, of one of the four kinds the senders know. The source yields the bytes;
// `length` is what the body knows of its own size (-1: unknown).
struct RequestBody {
  enum class Kind : std::uint8_t { bytes, buffer, stream, file };
  Kind kind = Kind::bytes;
  std::unique_ptr<http::BodySource> source;
  std::int64_t length = -1;

  static RequestBody bytes(std::string data);
  static RequestBody buffer(std::vector<http::Chunk> chunks);
  static RequestBody stream(std::unique_ptr<http::BodySource> source, std::int64_t length = -1);
};

// Response facts kept with every output.
struct RequestInfo {
  std::string request_id;  // "x-qoz-request-id"
  std::string id2;         // "x-qoz-id-2"
  HeaderMap header;        // every response header by lower-case name (last value wins; distinct
                           // repeats of the CRC-32C header joined by ", ")
  std::int64_t status_code = 0;
};

}  // namespace qoz::sdk
