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

// `key` is the decoded object key the request addresses ("" for bucket and service requests).
std::expected<void, ServiceError> authenticate(const Request& req, const std::string& key,
                                               const AuthSettings& settings,
                                               std::chrono::system_clock::time_point now);

}  // namespace qoz::emulator
