// The attempt loop every operation body runs: send, read the answer, and on a failure ask the
// retry decision, wait and send again, at most max_retries + 1 times in all.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "sdk/qoz/client.hpp"
#include "sdk/qoz/response.hpp"
#include "sdk/qoz/retry.hpp"
#include "sdk/qoz/sender.hpp"

namespace qoz::sdk {


void log_attempt(const QozRequest& request, const QozRequestContext& context, std::uint64_t cost_ms,
                 const QozError* error, std::int64_t high_latency_threshold_kb);

// `make_body`: () -> QozResult<std::optional<RequestBody>>, called once per attempt (bodies are
// consumed by sending). `reader`: the operation's output reader for statuses up to 299.
template <class MakeBody, class Reader>
auto run_operation(QozSdkClient& client, QozRequest translated, MakeBody make_body, Reader reader,
                   QozRequestContext context = {})
    -> decltype(reader(QozRequest{}, http::Response{}, RequestInfo{}, UserMeta{})) {
  const auto config = client.config();
  std::int64_t attempt = 0;
  for (;;) {
    QozRequest request = translated;
    request.attempt = attempt;
    context.reset_outputs();
    const auto started = base::steady_now();
    std::optional<QozError> failure;
    auto body = make_body();
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto send = send_signed_request(client, std::move(*body), request, context);
    auto sent = co_await std::move(send);
    if (sent) {
      auto step = execute_request(std::move(request), std::move(*sent), reader);
      auto result = co_await std::move(step);
      if (result) {
        const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - started);
        log_attempt(translated, context, static_cast<std::uint64_t>(cost.count()), nullptr,
                    config->high_latency_threshold_kb);
        co_return result;
      }
      failure = std::move(result.error());
    } else {
      failure = std::move(sent.error());
    }
    failure->set_request_url(context.request_url.value_or(std::string()));
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(base::steady_now() - started);
    log_attempt(translated, context, static_cast<std::uint64_t>(cost.count()), &*failure,
                config->high_latency_threshold_kb);
    const RetryDecision decision =
        decide_retry(*failure, attempt, config->max_retries, translated.operation, config->retry_409_codes);
    if (!decision.retry) co_return std::unexpected(std::move(*failure));
    co_await sleep_before_retry(static_cast<std::uint32_t>(attempt), decision.delay_secs);
    ++attempt;
  }
}

}  // namespace qoz::sdk
