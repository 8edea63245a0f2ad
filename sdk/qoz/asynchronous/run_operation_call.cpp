#include "sdk/qoz/asynchronous/run_operation_call.hpp"

#include "sdk/qoz/logging.hpp"

namespace qoz::sdk {

using base::log::kv;

void apply_common_options(const CommonRequestOptions& options, QozRequestContext& context) {
  context.host_override = options.host_override;
  context.extra_headers = options.extra_headers;
  context.extra_query = options.extra_query;
  context.fixed_time = options.request_date;
}

void log_operation_attempt(const std::string& description, std::uint64_t cost_ms, bool high_latency,
                           const QozError* error, std::int64_t status, std::string_view request_id) {
  if (!error) {
    if (high_latency) {
      QLOG(warn, sdk_log_target(),
           fmt::format("high latency request {} succeed, http status: {}, request id: {}, cost: {} ms",
                       description, status, request_id, cost_ms),
           kv("module", kRunnerModule));
    } else {
      QLOG(info, sdk_log_target(),
           fmt::format("do {} succeed, http status: {}, request id: {}, cost: {} ms", description, status,
                       request_id, cost_ms),
           kv("module", kRunnerModule));
    }
    return;
  }
  if (const QozServerError* server = error->server()) {
    if (high_latency) {
      QLOG(warn, sdk_log_target(),
           fmt::format("high latency request {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
                       description, server->status_code, server->request_id, server->ec, cost_ms),
           kv("module", kRunnerModule));
      return;
    }
    const std::string text = fmt::format("do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
                                         description, server->status_code, server->request_id, server->ec, cost_ms);
    if (server->status_code >= 500) {
      QLOG(info, sdk_log_target(), text, kv("module", kRunnerModule));
    } else {
      QLOG(warn, sdk_log_target(), text, kv("module", kRunnerModule));
    }
    return;
  }
  if (high_latency) {
    QLOG(warn, sdk_log_target(), fmt::format("high latency request {} failed, cost: {} ms", description, cost_ms),
         kv("module", kRunnerModule), kv("error", error->to_string()));
  } else {
    QLOG(warn, sdk_log_target(), fmt::format("do {} failed, cost: {} ms", description, cost_ms),
         kv("module", kRunnerModule), kv("error", error->to_string()));
  }
}

}  // namespace qoz::sdk
