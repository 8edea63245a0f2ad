// Test-side S3 client over libcurl with its own AWS4-HMAC-SHA256 signer, written from the signing
// rules; it shares no code with the emulator.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/emulator/client_support.hpp"

namespace qoz::emulator::s3test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct S3Keys {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region = "us-east-1";
};

struct S3Call {
  std::string method = "GET";
  std::string bucket;  // path-style unless the client uses virtual hosts
  std::string key;
  Pairs query;  // unencoded
  Pairs headers;
  std::string body;
  // "x-amz-content-sha256": "" signs the body's hash, else this value as it stands.
  std::string payload_hash;
};

struct S3Reply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
  std::string header(const std::string& lower_name) const;
  // Text of the first <tag>…</tag> of the body.
  std::string xml(const std::string& tag) const;
  std::vector<std::string> xml_all(const std::string& tag) const;
};

// The Authorization value and the canonical request for a request with these (already encoded)
// parts; `headers` are the signed ones, names in any case.
struct S3Signature {
  std::string canonical_request;
  std::string authorization;
};
S3Signature sign(const std::string& method, const std::string& canonical_uri, const std::string& canonical_query,
                 const Pairs& headers, const std::string& payload_hash, const S3Keys& keys, const std::string& date_time,
                 const std::string& service = "s3");
// Canonical query text of unencoded pairs: encoded, sorted by name then value.
std::string canonical_query(const Pairs& query);

class S3Client {
 public:
  // Without keys requests go unsigned; `virtual_host` names buckets "<bucket>.<host>".
  S3Client(std::uint16_t port, std::optional<S3Keys> keys, std::string virtual_host = {});
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  S3Reply send(const S3Call& call);
  // A presigned URL of a GET (or `method`) valid for `expires` seconds.
  std::string presign(const S3Call& call, int expires, const std::string& date_time);
  S3Reply get_url(const std::string& url);

 private:
  std::string host_for(const std::string& bucket) const;
  std::string path_for(const S3Call& call) const;
  S3Reply perform(const std::string& url, const S3Call& call, const Pairs& headers);

  std::uint16_t port_;
  std::optional<S3Keys> keys_;
  std::string virtual_host_;
  void* curl_ = nullptr;
};

}  // namespace qoz::emulator::s3test
