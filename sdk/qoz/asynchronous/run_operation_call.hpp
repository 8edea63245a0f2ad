// The operation runner of every object-storage call: check the input once, then per attempt
// translate, send signed, read the answer, write one log line, and on a failure ask the retry
// decision and wait before the next attempt. Included only by the operation sources.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "sdk/qoz/client.hpp"
#include "sdk/qoz/input_descriptor.hpp"
#include "sdk/qoz/object/inputs.hpp"
#include "sdk/qoz/reader/file_body_reader.hpp"
#include "sdk/qoz/request/translators.hpp"
#include "sdk/qoz/response.hpp"
#include "sdk/qoz/retry.hpp"
#include "sdk/qoz/sender.hpp"

namespace qoz::sdk {

// The module path every attempt line carries; the target is sdk_log_target().
inline constexpr std::string_view kRunnerModule = "qv_qoz_sdk::asynchronous::qoz";

// What the runner knows of a call before the first attempt.
struct CallShape {
  std::string_view operation;
  InputShape shape;
  std::string_view bucket;
  std::string_view key;
  const CommonRequestOptions* options;
};

// Writes the one log line of an attempt. `status`/`request_id` come from the output on success.
void log_operation_attempt(const std::string& description, std::uint64_t cost_ms, bool high_latency,
                           const QozError* error, std::int64_t status, std::string_view request_id);

void apply_common_options(const CommonRequestOptions& options, QozRequestContext& context);

// `translate`: (const QozClientConfig&) -> Translation. `reader`: an output reader.
template <class Output, class Translate, class Reader>
boost::asio::awaitable<QozResult<Output>> run_operation_call(QozSdkClient& client, CallShape call,
                                                             Translate translate, Reader reader) {
  const auto config = client.config();
  auto described = describe_input(call.operation, call.shape, call.bucket, call.key, config->is_custom_domain);
  if (!described) co_return std::unexpected(std::move(described.error()));
  const std::string description = described->call_name();
  std::int64_t attempt = 0;
  for (;;) {
    const auto started = base::steady_now();
    QozRequestContext context;
    if (call.options) apply_common_options(*call.options, context);
    std::optional<QozError> failure;
    std::optional<Output> output;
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
        auto step = execute_request(std::move(request), std::move(*sent), reader);
        auto result = co_await std::move(step);
        if (result) {
          output.emplace(std::move(*result));
        } else {
          failure = std::move(result.error());
        }
      }
    }
    const auto cost = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - started).count());
    const bool slow = is_high_latency(config->high_latency_threshold_kb, cost, context.content_length, operation);
    if (output) {
      log_operation_attempt(description, cost, slow, nullptr, output->request_info.status_code,
                            output->request_info.request_id);
      co_return std::move(*output);
    }
    log_operation_attempt(description, cost, slow, &*failure, 0, {});
    const RetryDecision decision =
        decide_retry(*failure, attempt, config->max_retries, operation, config->retry_409_codes);
    if (!decision.retry) {
      if (context.request_url) failure->set_request_url(*context.request_url);
      co_return std::unexpected(std::move(*failure));
    }
    co_await sleep_before_retry(static_cast<std::uint32_t>(attempt), decision.delay_secs);
    ++attempt;
  }
}

}  // namespace qoz::sdk
