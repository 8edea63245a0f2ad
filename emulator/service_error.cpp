#include "emulator/service_error.hpp"

namespace qoz::emulator::errors {
namespace {

ServiceError make(int status, std::string code, std::string ec, std::string message,
                  std::string key = {}) {
  ServiceError e;
  e.status = status;
  e.code = std::move(code);
  e.ec = std::move(ec);
  e.message = std::move(message);
  e.key = std::move(key);
  return e;
}

}  // namespace

// The ec values: the client distinguishes a missing bucket ("0006-00000001") from a missing key
// (any other 404 ec), an over-long key ("0017-00000002"), too much metadata ("0005-00000013") and
// an unknown upload ("0019-00000001").
ServiceError no_such_bucket(const std::string& bucket) {
  return make(404, "NoSuchBucket", "0006-00000001", "The specified bucket does not exist: " + bucket);
}
ServiceError no_such_key(const std::string& key) {
  return make(404, "NoSuchKey", "0026-00000001", "The specified key does not exist.", key);
}
ServiceError no_such_upload(const std::string& upload_id) {
  return make(404, "NoSuchUpload", "0019-00000001",
              "The specified multipart upload does not exist: " + upload_id);
}
ServiceError bucket_exists(const std::string& bucket) {
  return make(409, "BucketAlreadyExists", "0006-00000002", "The bucket already exists: " + bucket);
}
ServiceError bucket_not_empty(const std::string& bucket) {
  return make(409, "BucketNotEmpty", "0006-00000003", "The bucket is not empty: " + bucket);
}
ServiceError invalid_bucket_name(const std::string& bucket) {
  return make(400, "InvalidBucketName", "0006-00000004", "The bucket name is not valid: " + bucket);
}
ServiceError key_too_long(const std::string& key) {
  return make(400, "KeyTooLong", "0017-00000002", "The object key is longer than 1024 bytes.", key);
}
ServiceError invalid_argument(const std::string& message) {
  return make(400, "InvalidArgument", "0005-00000001", message);
}
ServiceError precondition_failed(const std::string& message) {
  return make(412, "PreconditionFailed", "0026-00000002", message);
}
ServiceError not_modified() { return make(304, "NotModified", "0026-00000003", "Not modified."); }
ServiceError invalid_range(const std::string& message) {
  return make(416, "InvalidRange", "0026-00000004", message);
}
ServiceError object_exists(const std::string& key) {
  return make(409, "ObjectAlreadyExists", "0026-00000005",
              "The object exists and overwriting it is forbidden.", key);
}
ServiceError position_not_equal(const std::string& key) {
  return make(409, "PositionNotEqualToLength", "0026-00000006",
              "The append offset is not the object's length.", key);
}
ServiceError not_appendable(const std::string& key) {
  return make(409, "ObjectNotAppendable", "0026-00000007", "The object is not appendable.", key);
}
ServiceError invalid_part(const std::string& message) {
  return make(400, "InvalidPart", "0019-00000002", message);
}
ServiceError entity_too_small(const std::string& message) {
  return make(400, "EntityTooSmall", "0019-00000003", message);
}
ServiceError bad_digest(const std::string& message) {
  return make(400, "BadDigest", "0005-00000002", message);
}
ServiceError missing_length() {
  return make(411, "MissingContentLength", "0005-00000003", "The request needs a Content-Length.");
}
ServiceError incomplete_body(const std::string& message) {
  return make(400, "IncompleteBody", "0005-00000004", message);
}
ServiceError malformed_body(const std::string& message) {
  return make(400, "MalformedBody", "0005-00000005", message);
}
ServiceError metadata_too_large() {
  return make(400, "MetadataTooLarge", "0005-00000013", "The user metadata is too large.");
}
ServiceError directory_not_empty(const std::string& key) {
  return make(409, "DirectoryNotEmpty", "0026-00000008", "The directory is not empty.", key);
}
ServiceError method_not_allowed(const std::string& message) {
  return make(405, "MethodNotAllowed", "0005-00000006", message);
}
ServiceError not_implemented(const std::string& message) {
  return make(501, "NotImplemented", "0005-00000007", message);
}
ServiceError access_denied(const std::string& message) {
  return make(403, "AccessDenied", "0002-00000001", message);
}
ServiceError invalid_access_key(const std::string& access_key_id) {
  return make(403, "InvalidAccessKeyId", "0002-00000002",
              "The access key id does not exist: " + access_key_id);
}
ServiceError signature_mismatch() {
  return make(403, "SignatureDoesNotMatch", "0002-00000003",
              "The request signature we calculated does not match the signature you provided.");
}
ServiceError request_expired(const std::string& message) {
  return make(403, "RequestTimeTooSkewed", "0002-00000004", message);
}
ServiceError internal(const std::string& message) {
  return make(500, "InternalError", "0001-00000001", message);
}

}  // namespace qoz::emulator::errors
