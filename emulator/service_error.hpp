// The service's error answers: HTTP status, "Code", "EC" and message.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qoz::emulator {

struct ServiceError {
  int status = 500;
  std::string code;
  std::string ec;
  std::string message;
  std::string key;  // "Key" of the error body, when the error names an object
  // Signature failures add the server's reading of the request to the body.
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature_provided;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer
};

namespace errors {

ServiceError no_such_bucket(const std::string& bucket);
ServiceError no_such_key(const std::string& key);
ServiceError no_such_upload(const std::string& upload_id);
ServiceError bucket_exists(const std::string& bucket);
ServiceError bucket_not_empty(const std::string& bucket);
ServiceError invalid_bucket_name(const std::string& bucket);
ServiceError key_too_long(const std::string& key);
ServiceError invalid_argument(const std::string& message);
ServiceError precondition_failed(const std::string& message);
ServiceError not_modified();
ServiceError invalid_range(const std::string& message);
ServiceError object_exists(const std::string& key);
ServiceError position_not_equal(const std::string& key);
ServiceError not_appendable(const std::string& key);
ServiceError invalid_part(const std::string& message);
ServiceError entity_too_small(const std::string& message);
ServiceError bad_digest(const std::string& message);
ServiceError missing_length();
ServiceError incomplete_body(const std::string& message);
ServiceError malformed_body(const std::string& message);
ServiceError metadata_too_large();
ServiceError directory_not_empty(const std::string& key);
ServiceError method_not_allowed(const std::string& message);
ServiceError not_implemented(const std::string& message);
ServiceError access_denied(const std::string& message);
ServiceError invalid_access_key(const std::string& access_key_id);
ServiceError signature_mismatch();
ServiceError request_expired(const std::string& message);
ServiceError internal(const std::string& message);

}  // namespace errors
}  // namespace qoz::emulator
