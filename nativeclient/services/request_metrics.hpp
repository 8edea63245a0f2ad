// Request accounting: every backend call ends with one audit line (successes only, at debug level
// under the audit target), one outcome counter ("uniclient.req.succeed", or "uniclient.req.failed"
// with the error's labels) and one latency sample ("uniclient.req.latency", or for uploads the
// size-class write histogram plus traffic). It never changes the call's result and never fails.
//
// The audit line shows the response headers in debug-map form; values of headers that carry
// credentials or session material (authorization, cookies, tokens, customer keys) are shown as
// "<redacted>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/client_core.hpp"

namespace qoz::nc {

// The outcome of one call, lent for the accounting: the response fields of a success, or the error.
using RequestOutcome = std::variant<const UniResponseInfo*, const UniError*>;

template <class T>
RequestOutcome outcome_of(const UniResult<T>& result) {
  if (result) return static_cast<const UniResponseInfo*>(&*result);
  return &result.error();
}

// "{"name": "value", ...}" with secret values redacted.
std::string audit_headers_text(const UniHeaderMap& headers);
// "url_parse", "date_time_parse", "http_request", "io", "json" or "basic".
std::string_view client_error_kind(const UniClientError& error) noexcept;

boost::asio::awaitable<void> record_request_metrics(const ClientCore& client, std::string_view action,
                                                    std::string_view bucket, std::optional<std::string_view> key,
                                                    std::int64_t start_ms, RequestOutcome outcome);

boost::asio::awaitable<void> record_request_metrics_with_traffic(const ClientCore& client, std::string_view action,
                                                                 std::string_view bucket,
                                                                 std::optional<std::string_view> key,
                                                                 std::int64_t start_ms, RequestOutcome outcome,
                                                                 std::int64_t bytes, bool is_write);

}  // namespace qoz::nc
