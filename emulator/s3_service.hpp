// The S3 dialect of the object service: a second listener that serves the same store (same
// buckets, objects and uploads) with AWS4-HMAC-SHA256 signatures, "x-amz-" headers and XML bodies.
//
// It shares the Store with the qoz side and nothing else: routing, signature names, answer headers
// and error bodies are its own. Objects written here read back on the qoz side and the other way
// round. Only what mounting clients use is served; the rest answers NotImplemented.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "emulator/auth.hpp"
#include "emulator/http_server.hpp"
#include "emulator/http_types.hpp"
#include "emulator/store.hpp"

namespace qoz::emulator {

struct S3Settings {
  AuthSettings auth;
  std::string endpoint_host;  // "<bucket>.<endpoint_host>" addresses a bucket
  std::uint64_t min_part_size = 0;
};

class S3Service {
 public:
  S3Service(S3Settings settings, Store& store);

  Response handle(Request& req, BodyReader& body);
  void completed(const Request& req, const Response& resp, const ExchangeSummary& summary);
  void set_server(HttpServer*) {}

 private:
  using Result = std::expected<Response, ServiceError>;

  std::expected<void, ServiceError> route(Request& req, std::string& canonical_uri) const;
  Result dispatch(Request& req, BodyReader& body, const std::string& payload_hash);
  Response error_response(const Request& req, const ServiceError& error, const std::string& request_id) const;

  Result list_buckets();
  Result head_bucket(const Request& req);
  Result create_bucket(const Request& req, BodyReader& body, const std::string& payload_hash);
  Result list_objects(const Request& req, bool v2);
  Result get_object(const Request& req, bool head);
  Result put_object(const Request& req, BodyReader& body, const std::string& payload_hash);
  Result copy_object(const Request& req);
  Result delete_object(const Request& req);
  Result delete_objects(const Request& req, BodyReader& body, const std::string& payload_hash);
  Result create_multipart(const Request& req);
  Result upload_part(const Request& req, BodyReader& body, const std::string& payload_hash);
  Result upload_part_copy(const Request& req);
  Result complete_multipart(const Request& req, BodyReader& body, const std::string& payload_hash);
  Result abort_multipart(const Request& req);
  Result list_parts(const Request& req);

  // The body into a new blob; a stated SHA-256 must match what arrived.
  // `md5_hex` gets the body's MD5 (the ETag S3 clients expect).
  std::expected<BlobPtr, ServiceError> receive(const Request& req, BodyReader& body, const std::string& payload_hash,
                                               Checksums& sums, std::string& md5_hex);
  std::expected<std::string, ServiceError> receive_small(const Request& req, BodyReader& body,
                                                         const std::string& payload_hash);
  // The object "x-amz-copy-source" names, decoded ("/bucket/key" or "bucket/key", "?versionId=" refused).
  std::expected<ObjectPtr, ServiceError> copy_source(const Request& req) const;
  void object_headers(Response& resp, const ObjectRecord& rec) const;

  S3Settings settings_;
  Store& store_;
  std::atomic<std::uint64_t> request_counter_{0};
};

}  // namespace qoz::emulator
