// QOZ4-HMAC-SHA256 request signing: signing time and scope, canonical headers, canonical request,
// string to sign and the derived signature. Every byte here is part of the wire contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sdk/qoz/request.hpp"

namespace qoz::sdk {

inline constexpr std::string_view kSigningAlgorithm = "QOZ4-HMAC-SHA256";
// Hex SHA-256 of empty input: the payload hash of every request the sender signs.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigningTime {
  std::string date_time;  // "%Y%m%dT%H%M%SZ"
  std::string date;       // "%Y%m%d"
  std::string scope;      // date/region/qoz/request
};

struct CanonicalHeaders {
  std::string canonical;       // "name:value\n" per signed header, names in byte order
  std::string signed_headers;  // names joined by ';'
  std::string content_sha256;  // trimmed "x-qoz-content-sha256", when signed
};

SigningTime sign_date_and_scope(std::string_view region, std::optional<UtcTime> fixed_time);

CanonicalHeaders canonical_headers(const ParamMap& headers, const ParamMap* meta_headers,
                                   bool sign_all_headers);

// Rewrites every value of `query` into its percent-encoded form (keys stay as they are).
std::string build_canonical_request(std::string_view method, std::string_view path,
                                    ParamMap* query, std::string_view canonical,
                                    std::string_view signed_headers, std::string_view payload_hash);

std::string build_string_to_sign(std::string_view date_time, std::string_view scope,
                                 std::string_view canonical_request);

std::string derive_signature(std::string_view string_to_sign, std::string_view date,
                             std::string_view region, std::string_view secret_access_key);

}  // namespace qoz::sdk
