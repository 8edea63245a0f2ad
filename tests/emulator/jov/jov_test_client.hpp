// Test-side client of the directory service over libcurl, with a small HMAC-SHA256 signer written
// from the signing rules; it shares no code with the emulator or the SDK.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/emulator/client_support.hpp"

namespace qoz::emulator::jovtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct JovCall {
  std::string method = "GET";
  std::string path;  // "/v1/…" as it goes on the wire (pieces encoded by files_path and friends), signed decoded once
  Pairs query;       // unencoded, sent form-encoded in this order
  Pairs headers;
  std::string body;
};

struct JovReply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // transport failure text

  std::string header(const std::string& lower_name) const;
  bool has(const std::string& lower_name) const { return headers.contains(lower_name); }
  // "Code" of the error envelope {"Error":{…}}, empty when the body is not one.
  std::string error_code() const;
};

struct JovKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;
  std::string region = "cn-beijing";
};

std::string form_encode(const std::string& text);
using testing::crc64_xz;
using testing::hex_sha256;
using testing::signing_time_now;

struct JovSignature {
  std::string canonical_request;
  std::string signed_headers;
  std::string authorization;
};
// `path` is the path before encoding (the wire path decoded once), `query` the wire query text
// (after "?"), `headers` every header that goes out.
JovSignature sign(const std::string& method, const std::string& path, const std::string& query, const Pairs& headers,
                  const JovKeys& keys, const std::string& x_date);

enum class Auth { none, signature, bearer };

class JovClient {
 public:
  JovClient(std::uint16_t port, std::optional<JovKeys> keys);
  ~JovClient();
  JovClient(const JovClient&) = delete;
  JovClient& operator=(const JovClient&) = delete;

  JovReply send(const JovCall& call);
  std::string bearer_token;  // used instead of the signature when not empty
  std::string fixed_x_date;  // when set, the x-date of every signed request
  std::string secret_override;  // signs with this secret when set

 private:
  std::uint16_t port_;
  std::optional<JovKeys> keys_;
  void* curl_ = nullptr;
};

// "/v1/instances/{i}/spaces/{s}/files/{path}" and friends, each piece percent-encoded with its "/" kept;
// an action goes after it as ":name", unencoded.
std::string files_path(const std::string& instance, const std::string& space, const std::string& path);
std::string folders_path(const std::string& instance, const std::string& space, const std::string& path);

}  // namespace qoz::emulator::jovtest
