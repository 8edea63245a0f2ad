// The directory service's HMAC-SHA256 request signatures, recomputed from a request as received.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qoz::emulator::jov {

// Bytes outside A-Z a-z 0-9 - . _ ~ (and "/" unless `encode_slash`) become "%XX", upper-case hex.
std::string uri_encode(std::string_view text, bool encode_slash);
// Query decoding: "+" is a blank, "%XX" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text);
// "a=1&b" → (a, 1), (b, ""), decoded with form_decode, in order, empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view raw_query);

// Pairs sorted by key then value, each side re-encoded with the slash encoded, joined with "&".
std::string canonical_query(std::string_view raw_query);

struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};

// `headers`: every header of the request in received order (any case); the signed ones are host,
// x-date, x-security-token and x-jov-*. `decoded_path` is the path before any encoding: the path of
// the request line decoded once.
CanonicalRequest canonical_request(std::string_view method, std::string_view decoded_path,
                                   std::string_view raw_query,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   std::string_view payload_hash);

std::string sha256_hex(std::string_view data);
// The hash of "UNSIGNED-PAYLOAD" that every request is signed with.
const std::string& unsigned_payload_hash();
std::string string_to_sign(std::string_view x_date, std::string_view region, std::string_view canonical_request);
std::string signature(std::string_view secret, std::string_view x_date, std::string_view region,
                      std::string_view string_to_sign);

// The parts of "HMAC-SHA256 Credential=AK/DATE/REGION/qoz/request, SignedHeaders=..., Signature=...".
struct AuthorizationHeader {
  std::string access_key_id;
  std::string date;
  std::string region;
  std::string service;
  std::string signed_headers;
  std::string signature;
};
bool parse_authorization(std::string_view value, AuthorizationHeader& out);

inline constexpr std::string_view kServiceWord = "qoz";

}  // namespace qoz::emulator::jov
