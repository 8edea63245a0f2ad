// The object-storage service behind the HTTP server: routing of a request to its operation,
// fault injection, signature checks, the operations themselves and the request log.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "emulator/auth.hpp"
#include "emulator/emulator.hpp"
#include "emulator/http_server.hpp"
#include "emulator/http_types.hpp"
#include "emulator/request_body.hpp"
#include "emulator/request_log.hpp"
#include "emulator/store.hpp"

namespace qoz::emulator {

class FaultTable final : public Faults {
 public:
  void add(FaultRule rule) override;
  void script(std::vector<FaultRule> answers) override;
  void clear() override;
  std::size_t pending() const override;
  // The rule for this request, used up by one; nullopt when none applies.
  std::optional<FaultRule> take(const Request& req);

 private:
  struct Entry {
    FaultRule rule;
    std::optional<std::regex> key_regex;
  };
  mutable std::mutex mutex_;
  std::deque<FaultRule> script_;
  std::vector<Entry> rules_;
};

// Adds the rule's extra headers and the damage it orders to an answer; `wrong_crc64` spoils the
// value of the header named `crc64_header`.
void damage_answer(Response& resp, const FaultRule& rule, std::string_view crc64_header);

class Service {
 public:
  Service(EmulatorOptions options, std::unique_ptr<Store> store);

  Response handle(Request& req, BodyReader& body);
  void completed(const Request& req, const Response& resp, const ExchangeSummary& summary);
  void set_server(HttpServer* server) { server_.store(server, std::memory_order_release); }

  FaultTable& faults() { return faults_; }
  Store& store() { return *store_; }
  // A hierarchical bucket keeps a folder for every parent of a stored key; whatever writes a key
  // there, a request or the direct set-up of a test, makes its parents.
  bool hierarchical(const std::string& bucket) const;
  void make_parents(const std::string& bucket, const std::string& key);
  std::vector<RequestRecord> requests() const { return log_.snapshot(); }
  void clear_requests() { log_.clear(); }

 private:
  using Result = std::expected<Response, ServiceError>;

  // Routing.
  std::expected<void, ServiceError> route(Request& req) const;
  Response control(Request& req, BodyReader& body);
  Result dispatch(Request& req, BodyReader& body);
  Response error_response(const Request& req, const ServiceError& error) const;
  Response fault_response(const Request& req, const FaultRule& rule) const;

  // Buckets.
  Result list_buckets(const Request& req);
  Result create_bucket(const Request& req);
  Result head_bucket(const Request& req);
  Result delete_bucket(const Request& req);

  // Objects.
  Result get_object(const Request& req, bool head);
  Result put_object(const Request& req, BodyReader& body);
  Result delete_object(const Request& req);
  Result copy_object(const Request& req);
  Result append_object(const Request& req, BodyReader& body, bool modify);
  Result rename_object(const Request& req);
  Result set_object_meta(const Request& req);
  Result get_file_status(const Request& req);
  Result put_symlink(const Request& req);
  Result get_symlink(const Request& req);
  Result get_tagging(const Request& req);
  Result put_tagging(const Request& req, BodyReader& body);
  Result delete_tagging(const Request& req);

  // Listings and batches.
  Result list_objects_v2(const Request& req);
  Result list_object_versions(const Request& req);
  Result delete_multi_objects(const Request& req, BodyReader& body);

  // Multipart.
  Result create_multipart(const Request& req);
  Result upload_part(const Request& req, BodyReader& body);
  Result upload_part_copy(const Request& req);
  Result complete_multipart(const Request& req, BodyReader& body);
  Result abort_multipart(const Request& req);
  Result list_multipart_uploads(const Request& req);

  // Helpers shared by the operations.
  std::expected<BlobPtr, ServiceError> receive(const Request& req, BodyReader& body, Checksums& sums);
  std::expected<HttpMeta, ServiceError> meta_from_headers(const Request& req, bool with_user_meta) const;
  void object_headers(Response& resp, const ObjectRecord& rec) const;
  // The customer key a request presents (headers with `prefix` "x-qoz-" or "x-qoz-copy-source-")
  // must be the one the object or upload was written with.
  std::expected<void, ServiceError> check_customer_key(const Request& req, const HttpMeta& stored,
                                                       std::string_view prefix) const;
  // Puts the new contents `rec` at the request's key once the write conditions hold (refused
  // contents are discarded), then makes the parents of a key in a hierarchical bucket.
  std::expected<void, ServiceError> store_new_object(const Request& req, const std::shared_ptr<ObjectRecord>& rec);

  EmulatorOptions options_;
  AuthSettings auth_;
  std::unique_ptr<Store> store_;
  FaultTable faults_;
  // Set once the listener runs; its first requests may already be served (no pause without it).
  std::atomic<HttpServer*> server_{nullptr};
  std::atomic<std::uint64_t> request_counter_{0};
  RequestLog log_;
};

// Shared by the operation files.
std::string format_rfc3339_ms(SystemTime t);
bool etag_matches(std::string_view list, const std::string& etag);
void encryption_headers(Response& resp, const HttpMeta& meta);
// If-Match, If-None-Match and x-qoz-forbid-overwrite of a write against the current record.
std::expected<void, ServiceError> check_write_conditions(const Request& req, const ObjectPtr& current);
std::string new_request_id(std::uint64_t counter);

// Whether `host` is "localhost" or an IP address: a host that names no bucket.
bool ip_literal(const std::string& host);

// An unread request body up to this size is read off the connection before the answer, so that
// the connection stays usable; a longer one closes it.
inline constexpr std::uint64_t kDrainLimit = 1 << 20;

}  // namespace qoz::emulator
