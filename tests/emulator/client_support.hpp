// Encoding, digests and signing times for the test-side clients, written from the signing rules
// with OpenSSL and bitwise loops so that they share no code with the emulator or the SDKs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qoz::emulator::testing {

// Every byte outside A-Z a-z 0-9 - . _ ~ (and outside `keep`) becomes "%XX" (upper-case hex).
std::string uri_encode(const std::string& text, const std::string& keep = "");
std::string to_hex(std::string_view bytes);  // lower-case
std::string hmac_sha256(const std::string& key, const std::string& data);  // raw bytes
std::string hex_sha256(const std::string& data);
std::uint64_t crc64_xz(const std::string& data);  // ECMA-182 reflected, bitwise
std::string ascii_lower(std::string text);
// The current UTC time as "YYYYMMDDTHHMMSSZ".
std::string signing_time_now();

}  // namespace qoz::emulator::testing
