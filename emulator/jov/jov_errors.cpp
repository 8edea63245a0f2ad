// The service's error envelopes and the error records the operations return.
#include "emulator/jov/jov_service.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace qoz::emulator::jov {
namespace json = boost::json;

namespace err {
JovError no_such_instance(const std::string& i) { return {404, "NoSuchInstance", "instance not found: " + i}; }
JovError no_such_space(const std::string& s) { return {404, "NoSuchSpace", "space not found: " + s}; }
JovError no_such_file(const std::string& p) { return {404, "NoSuchFile", "file not found: " + p}; }
JovError no_such_folder(const std::string& p) { return {404, "NoSuchFolder", "folder not found: " + p}; }
JovError no_such_upload(const std::string& u) { return {404, "NoSuchUpload", "multipart upload not found: " + u}; }
JovError invalid_argument(const std::string& m) { return {400, "InvalidArgument", m}; }
JovError precondition_failed(const std::string& m) { return {412, "PreconditionFailed", m}; }
JovError file_exists(const std::string& p) { return {409, "FileAlreadyExists", "file already exists: " + p}; }
JovError folder_exists(const std::string& p) { return {409, "FolderAlreadyExists", "folder already exists: " + p}; }
JovError folder_not_empty(const std::string& p) { return {409, "FolderNotEmpty", "folder is not empty: " + p}; }
JovError path_conflict(const std::string& m) { return {409, "PathConflict", m}; }
JovError quota_exceeded(std::uint64_t quota) {
  return {403, "QuotaExceeded", fmt::format("the space quota of {} bytes would be exceeded", quota)};
}
JovError invalid_range(const std::string& m) { return {416, "InvalidRange", m}; }
JovError invalid_part(const std::string& m) { return {400, "InvalidPart", m}; }
JovError incomplete_body(const std::string& m) { return {400, "IncompleteBody", m}; }
JovError method_not_allowed(const std::string& m) { return {405, "MethodNotAllowed", m}; }
JovError internal(const std::string& m) { return {500, "InternalError", m}; }
}  // namespace err

Response JovService::error_response(const Request& req, const JovError& e, const std::string& request_id) const {
  Response resp;
  resp.status = e.status;
  if (req.method == "HEAD") {
    resp.head = true;
    resp.declared_length = 0;
    resp.set("x-jov-error-code", e.code);
    return resp;
  }
  json::object inner{{"Code", e.code}, {"Message", e.message}, {"RequestId", request_id}};
  resp = json_response(e.status, json::object{{"Error", std::move(inner)}});
  return resp;
}

}  // namespace qoz::emulator::jov
