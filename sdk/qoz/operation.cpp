#include "sdk/qoz/operation.hpp"

#include "sdk/qoz/logging.hpp"

namespace qoz::sdk {

using base::log::kv;

namespace {
constexpr std::string_view kModule = "qv_qoz_sdk::asynchronous::qoz";
}  // namespace

void log_attempt(const QozRequest& request, const QozRequestContext& context, std::uint64_t cost_ms,
                 const QozError* error, std::int64_t high_latency_threshold_kb) {
  const bool slow = is_high_latency(high_latency_threshold_kb, cost_ms, context.content_length,
                                    request.operation);
  const std::string url = context.request_url.value_or(std::string());
  if (slow) {
    QLOG(warn, sdk_log_target(), error ? "high latency request failed" : "high latency request succeeded",
         kv("module", kModule), kv("operation", request.operation), kv("bucket", request.bucket), kv("key", request.key),
         kv("cost_ms", cost_ms), kv("bytes", context.content_length), kv("url", url),
         kv("error", error ? error->to_string() : std::string()));
    return;
  }
  if (error) {
    QLOG(warn, sdk_log_target(), "do request failed", kv("module", kModule), kv("operation", request.operation),
         kv("bucket", request.bucket), kv("key", request.key), kv("cost_ms", cost_ms),
         kv("url", url), kv("error", error->to_string()));
  } else {
    QLOG(debug, sdk_log_target(), "do request succeeded", kv("module", kModule), kv("operation", request.operation),
         kv("bucket", request.bucket), kv("key", request.key), kv("cost_ms", cost_ms), kv("url", url));
  }
}

}  // namespace qoz::sdk
