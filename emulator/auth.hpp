// Checks QOZ4-HMAC-SHA256 signatures: the "Authorization" header form and the presigned query
// form, recomputed from the request as received.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"
#include "emulator/http_types.hpp"
#include "emulator/service_error.hpp"

namespace qoz::emulator {

struct AuthSettings {
  std::vector<Credentials> credentials;  // empty: anonymous mode
  std::string region;                    // empty: any region
  std::chrono::seconds max_clock_skew{0};
};

// The names one dialect of the HMAC-SHA256 signing scheme uses.
struct SignatureDialect {
  std::string algorithm;      // "QOZ4-HMAC-SHA256"
  std::string service;        // fourth part of the credential scope
  std::string terminator;     // fifth part of the credential scope
  std::string key_prefix;     // put before the secret when the signing key is derived
  std::string header_prefix;  // lower case, e.g. "x-qoz-"
  std::string query_prefix;   // presigned parameters, e.g. "X-Qoz-"
  // The header form signs the "<prefix>content-sha256" header's value (required) as the payload
  // hash; otherwise the hash of an empty payload is signed.
  bool header_payload_hash = false;
  // Repeated query names are ordered by value in the canonical query (else kept in order).
  bool sort_query_values = false;
};

// Checks a request in `dialect` whose canonical URI is `canonical_uri` (already encoded). Answers
// the payload hash the signature covers: "UNSIGNED-PAYLOAD" or a hex SHA-256 the body must have.
std::expected<std::string, ServiceError> authenticate_as(const Request& req, const std::string& canonical_uri,
                                                         const AuthSettings& settings,
                                                         std::chrono::system_clock::time_point now,
                                                         const SignatureDialect& dialect);

// `key` is the decoded object key the request addresses ("" for bucket and service requests).
std::expected<void, ServiceError> authenticate(const Request& req, const std::string& key,
                                               const AuthSettings& settings,
                                               std::chrono::system_clock::time_point now);

}  // namespace qoz::emulator
