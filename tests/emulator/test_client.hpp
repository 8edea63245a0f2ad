// Test-side HTTP client over libcurl and an independent QOZ4-HMAC-SHA256 signer written from the
// signing rules, sharing no code with the emulator or the SDK.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/emulator/client_support.hpp"

namespace qoz::emulator::testing {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Call {
  std::string method = "GET";
  std::string bucket;  // virtual host "<bucket>.<endpoint>"; empty: the endpoint host itself
  std::string key;     // unencoded
  Pairs query;         // unencoded names and values
  Pairs headers;
  std::string body;
  bool chunked = false;  // send the body with chunked transfer coding
  bool expect_continue = false;
};

struct Reply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // transport failure text
  long connects = 0;

  std::string header(const std::string& lower_name) const;
  bool has(const std::string& lower_name) const { return headers.contains(lower_name); }
};

struct SignerKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;
  std::string region = "r1";
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
};

std::string base64_md5(const std::string& data);
std::string base64(const std::string& data);

Signature sign(const std::string& method, const std::string& key, const Pairs& query, const Pairs& headers,
               const SignerKeys& keys, const std::string& date_time,
               const std::string& payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

class Client {
 public:
  Client(std::uint16_t port, std::string endpoint_host, std::optional<SignerKeys> keys);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Signs (unless anonymous), sends and answers. `tamper` runs on the signed headers before sending.
  Reply send(Call call, const std::function<void(Pairs&)>& tamper = {});
  // A presigned URL for the call (method, key, query), valid `expires` seconds from `date_time`.
  std::string presign(const Call& call, std::int64_t expires, const std::string& date_time);
  Reply get_url(const std::string& url, const std::string& method = "GET");

  std::string host_for(const std::string& bucket) const;
  std::string fixed_time;  // when set, the signing time of every request

 private:
  Reply perform(const std::string& url, const Call& call, const Pairs& headers);
  std::uint16_t port_;
  std::string endpoint_host_;
  std::optional<SignerKeys> keys_;
  void* curl_;
  void* resolve_ = nullptr;
};

}  // namespace qoz::emulator::testing
