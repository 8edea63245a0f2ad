// The directory service behind the jov listener: routing, authentication, faults, the request
// log, and the spaces with their files, folders and multipart uploads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "emulator/blob.hpp"
#include "emulator/http_server.hpp"
#include "emulator/http_types.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "emulator/request_log.hpp"
#include "emulator/service.hpp"

namespace qoz::emulator::jov {

struct JovError {
  int status = 500;
  std::string code;
  std::string message;
};

using Meta = std::map<std::string, std::string>;

struct FileRecord {
  BlobPtr blob;
  Checksums sums;
  std::string etag;
  std::string content_type;
  Meta meta;
  std::int64_t created_at = 0;  // milliseconds since 1970
  std::int64_t updated_at = 0;
  std::string version_id;
};

struct FolderRecord {
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  Meta meta;  // the x-jov-meta-* headers sent when the folder was made
};

struct PartData {
  BlobPtr blob;
  Checksums sums;
  std::string etag;
  std::int64_t updated_at = 0;
};

struct UploadRecord {
  std::string path;
  std::string content_type;
  Meta meta;
  std::int64_t created_at = 0;
  std::map<int, PartData> parts;
};

struct SpaceRecord {
  JovSpaceSettings settings;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::map<std::string, FileRecord> files;      // by path, no leading or trailing "/"
  std::map<std::string, FolderRecord> folders;  // by path, no trailing "/"
  std::map<std::string, UploadRecord> uploads;  // by upload id
  std::uint64_t usage = 0;                      // bytes of all files
};

// What routing found in the request path.
struct Target {
  std::string instance;
  std::string space;
  std::string path;    // decoded file or folder path ("" for space requests)
  std::string action;  // "copy", "rename", … for "files/{path}:{action}"
};

class JovService {
 public:
  explicit JovService(JovEmulatorOptions options);

  Response handle(Request& req, BodyReader& body);
  void completed(const Request& req, const Response& resp, const ExchangeSummary& summary);
  void set_server(HttpServer* server) { server_.store(server, std::memory_order_release); }

  FaultTable& faults() { return faults_; }
  std::vector<RequestRecord> requests() const { return log_.snapshot(); }
  const RequestLog& request_log() const { return log_; }
  void clear_requests() { log_.clear(); }

  // Set-up and checks.
  bool create_space(const JovSpaceSettings& settings);
  bool put_file(const std::string& instance, const std::string& space, const std::string& path, std::string data);
  std::optional<std::string> file_data(const std::string& instance, const std::string& space,
                                       const std::string& path) const;
  bool folder_exists(const std::string& instance, const std::string& space, const std::string& path) const;
  std::uint64_t space_usage(const std::string& instance, const std::string& space) const;
  std::size_t open_uploads(const std::string& instance, const std::string& space) const;
  std::string issue_access_token(std::chrono::seconds lifetime);
  void expire_access_tokens();
  std::uint64_t tokens_issued() const { return tokens_issued_.load(); }

 private:
  using Result = std::expected<Response, JovError>;

  std::expected<Target, JovError> route(Request& req) const;
  std::expected<void, JovError> authenticate(const Request& req) const;
  Result dispatch(Request& req, const Target& target, BodyReader& body);
  Response error_response(const Request& req, const JovError& error, const std::string& request_id) const;
  Response fault_response(const Request& req, const FaultRule& rule, const std::string& request_id) const;
  // What a fault rule does to a real answer (wrong checksums, cut bodies).
  void damage(Response& resp, const FaultRule& rule) const;
  Response control(Request& req, BodyReader& body, const std::string& request_id);

  // Token endpoint.
  Result oauth_token(const Request& req, BodyReader& body);

  // Spaces.
  Result get_space(const Target& t);
  Result list_spaces(const Request& req, const Target& t);

  // Files and folders.
  Result get_file(const Request& req, const Target& t, bool head);
  Result put_file(const Request& req, const Target& t, BodyReader& body);
  Result delete_file(const Request& req, const Target& t);
  Result delete_folder(const Target& t);
  Result post_folder(const Request& req, const Target& t, BodyReader& body);
  Result list_files(const Request& req, const Target& t);
  Result copy_file(const Request& req, const Target& t, BodyReader& body);
  Result rename_file(const Request& req, const Target& t, BodyReader& body);
  Result set_meta(const Request& req, const Target& t, BodyReader& body);

  // Multipart uploads.
  Result initiate_multipart(const Request& req, const Target& t, BodyReader& body);
  Result upload_part(const Request& req, const Target& t, BodyReader& body);
  Result upload_part_copy(const Request& req, const Target& t, BodyReader& body);
  Result complete_multipart(const Request& req, const Target& t, BodyReader& body);
  Result abort_multipart(const Request& req, const Target& t);

  // Helpers (the caller holds mutex_ where a SpaceRecord is involved).
  std::expected<SpaceRecord*, JovError> find_space(const std::string& instance, const std::string& space);
  std::expected<BlobPtr, JovError> receive(const Request& req, BodyReader& body, Checksums& sums) const;
  std::expected<boost::json::object, JovError> receive_json(const Request& req, BodyReader& body) const;
  std::string next_version_id();
  std::string next_upload_id();

  JovEmulatorOptions options_;
  BlobFactory blobs_{{}};
  FaultTable faults_;
  // Set once the listener runs; its first requests may already be served (no pause without it).
  std::atomic<HttpServer*> server_{nullptr};
  std::atomic<std::uint64_t> request_counter_{0};
  std::atomic<std::uint64_t> id_counter_{0};
  std::atomic<std::uint64_t> tokens_issued_{0};

  mutable std::mutex mutex_;  // spaces and tokens
  std::map<std::string, std::map<std::string, SpaceRecord>> instances_;
  std::map<std::string, std::chrono::steady_clock::time_point> access_tokens_;  // token → expiry

  RequestLog log_;
};

// Shared by the operation files.
std::int64_t now_ms();
std::string file_etag(const Checksums& sums, std::size_t parts = 0);
bool etag_matches(std::string_view condition, const std::string& etag);
std::string folder_key(std::string_view path);  // without trailing "/"
std::string lowest_parent(std::string_view path);
// Creates every parent folder of `path` (a file or folder path) that is missing.
void make_parents(SpaceRecord& space, std::string_view path, std::int64_t now);
// The open upload `upload_id` of the file `path`.
std::expected<UploadRecord*, JovError> find_upload(SpaceRecord& space, const std::string& upload_id,
                                                   const std::string& path);
// A file or folder occupies `path` or one of its parents is a file.
std::optional<JovError> path_conflict_for_file(const SpaceRecord& space, const std::string& path);
// Puts `rec` at `path` in place of the file there once the write conditions (If-Match,
// If-None-Match), the folders on the path and the quota allow it; it keeps the old creation time.
std::expected<const FileRecord*, JovError> store_file(SpaceRecord& space, const Request& req, const std::string& path,
                                                      FileRecord rec, std::int64_t now);
// The answer body of an upload: where the file went and what was stored.
boost::json::object written_file_json(const Target& t, const FileRecord& stored);
void file_headers(Response& resp, const FileRecord& rec);
void folder_headers(Response& resp, const FolderRecord& rec);
// The user metadata of a request: its x-jov-meta-* headers, names lower-cased without the prefix.
Meta meta_from_headers(const Request& req);
Response json_response(int status, const boost::json::object& body);
// A "Meta" object of header-safe names (lower-cased) and values; null gives an empty map.
std::expected<Meta, JovError> meta_from_json(const boost::json::value& value);

namespace err {
JovError no_such_instance(const std::string& instance);
JovError no_such_space(const std::string& space);
JovError no_such_file(const std::string& path);
JovError no_such_folder(const std::string& path);
JovError no_such_upload(const std::string& upload_id);
JovError invalid_argument(const std::string& message);
JovError precondition_failed(const std::string& message);
JovError file_exists(const std::string& path);
JovError folder_exists(const std::string& path);
JovError folder_not_empty(const std::string& path);
JovError path_conflict(const std::string& message);
JovError quota_exceeded(std::uint64_t quota);
JovError invalid_range(const std::string& message);
JovError invalid_part(const std::string& message);
JovError incomplete_body(const std::string& message);
JovError method_not_allowed(const std::string& message);
JovError internal(const std::string& message);
}  // namespace err

}  // namespace qoz::emulator::jov
