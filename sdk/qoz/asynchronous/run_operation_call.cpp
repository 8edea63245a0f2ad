#include "sdk/qoz/asynchronous/run_operation_call.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "sdk/qoz/input_descriptor.hpp"
#include "sdk/qoz/logging.hpp"
#include "sdk/qoz/reader/file_body_reader.hpp"
#include "sdk/qoz/retry.hpp"
#include "sdk/qoz/sender.hpp"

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
         kv("module", kRunnerModule));
  } else {
    QLOG(warn, sdk_log_target(), fmt::format("do {} failed, cost: {} ms", description, cost_ms),
         kv("module", kRunnerModule));
  }
}

boost::asio::awaitable<std::optional<QozError>> run_operation_attempts(QozSdkClient& client, CallShape call,
                                                                       const TranslateAttempt& translate,
                                                                       OutputSlot& slot) {
  const auto config = client.config();
  auto described = describe_input(call.operation, call.shape, call.bucket, call.key, config->is_custom_domain);
  if (!described) co_return std::move(described.error());
  const std::string description = described->call_name();
  std::int64_t attempt = 0;
  for (;;) {
    const auto started = base::steady_now();
    QozRequestContext context;
    if (call.options) apply_common_options(*call.options, context);
    std::optional<QozError> failure;
    bool done = false;
    std::string operation(call.operation);
    auto translated = translate(*config);
    if (translated) {
      auto open_step = open_translated_file_body(translated->body, translated->request, client.blocking_executor());
      auto opened = co_await std::move(open_step);
      if (!opened) translated = std::unexpected(std::move(opened.error()));
    }
    if (!translated) {
      failure = std::move(translated.error());
    } else {
      operation = translated->request.operation;
      translated->request.attempt = attempt;
      QozRequest request = std::move(translated->request);
      auto send = send_signed_request(client, std::move(translated->body), request, context);
      auto sent = co_await std::move(send);
      if (!sent) {
        failure = std::move(sent.error());
      } else {
        http::Response response = std::move(*sent);
        ResponseHeaderWalk walk = walk_response_headers(response);
        if (response.status <= 299) {
          auto read = slot.read(std::move(request), std::move(response), std::move(walk.info), std::move(walk.meta));
          failure = co_await std::move(read);
          done = !failure;
        } else {
          auto build = server_error_from_response(request.method, std::move(response), std::move(walk));
          failure = co_await std::move(build);
        }
      }
    }
    const auto cost = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - started).count());
    const bool slow = is_high_latency(config->high_latency_threshold_kb, cost, context.content_length, operation);
    if (done) {
      const RequestInfo& info = slot.request_info();
      log_operation_attempt(description, cost, slow, nullptr, info.status_code, info.request_id);
      co_return std::nullopt;
    }
    log_operation_attempt(description, cost, slow, &*failure, 0, {});
    const RetryDecision decision =
        decide_retry(*failure, attempt, config->max_retries, operation, config->retry_409_codes);
    if (!decision.retry) {
      if (context.request_url) failure->set_request_url(*context.request_url);
      co_return std::move(failure);
    }
    co_await sleep_before_retry(static_cast<std::uint32_t>(attempt), decision.delay_secs);
    ++attempt;
  }
}

}  // namespace qoz::sdk
