#include "nativeclient/services/request_metrics.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/secret_mask.hpp"
#include "nativeclient/services/common.hpp"
#include "nativeclient/services/transfer_metrics.hpp"

namespace qoz::nc {
namespace {

constexpr std::string_view kRequestMetricsModule = "qoznativeclient_core::metrics";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool secret_header(std::string_view name) {
  const std::string n = lower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie") return true;
  if (n.find("security-token") != std::string::npos || n.find("customer-key") != std::string::npos) return true;
  return base::log::is_secret_field_name(n);
}

// Debug escaping of a text in double quotes.
void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void audit_line(std::string_view action, std::string_view bucket, std::optional<std::string_view> key,
                const UniResponseInfo& info) {
  if (!base::log::enabled(base::log::Level::debug, kAuditTarget)) return;
  const std::string headers = audit_headers_text(info.header);
  const std::string message =
      key ? fmt::format("{} for bucket {} with key {}, request_id {}, headers {}", action, bucket, *key,
                        info.request_id, headers)
          : fmt::format("{} for bucket {}, request_id {}, headers {}", action, bucket, info.request_id, headers);
  QLOG(debug, kAuditTarget, message, base::log::kv("module", kRequestMetricsModule));
}

// Steps 1 and 2: the audit line of a success and the outcome counter.
boost::asio::awaitable<void> account_outcome(const ClientCore& client, std::string_view action,
                                             std::string_view bucket, std::optional<std::string_view> key,
                                             RequestOutcome outcome) {
  if (const auto* const* info = std::get_if<const UniResponseInfo*>(&outcome)) {
    audit_line(action, bucket, key, **info);
    const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
    co_await client.metrics->counter("uniclient.req.succeed", 1, labels);
    co_return;
  }
  const UniError& error = *std::get<const UniError*>(outcome);
  if (const auto* c = error.client()) {
    const MetricLabel labels[] = {{"action", action},
                                  {"bucket", bucket},
                                  {"error_type", "client"},
                                  {"client_error_kind", client_error_kind(*c)}};
    co_await client.metrics->counter("uniclient.req.failed", 1, labels);
    co_return;
  }
  const auto& s = *error.server();
  const std::string status = fmt::format("{}", s.status_code);
  const MetricLabel labels[] = {
      {"action", action}, {"bucket", bucket}, {"status_code", status}, {"ec", s.ec}, {"error_type", "server"}};
  co_await client.metrics->counter("uniclient.req.failed", 1, labels);
}

}  // namespace

std::string audit_headers_text(const UniHeaderMap& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ", ";
    first = false;
    quoted(out, name);
    out += ": ";
    quoted(out, secret_header(name) ? base::log::kRedacted : std::string_view(value));
  }
  out += '}';
  return out;
}

std::string_view client_error_kind(const UniClientError& error) noexcept {
  if (!error.cause) return "basic";
  switch (error.cause->kind) {
    case UniErrorCause::Kind::url_parse: return "url_parse";
    case UniErrorCause::Kind::date_time_parse: return "date_time_parse";
    case UniErrorCause::Kind::http_request: return "http_request";
    case UniErrorCause::Kind::io: return "io";
    case UniErrorCause::Kind::json: return "json";
    case UniErrorCause::Kind::other: return "basic";
  }
  return "basic";
}

boost::asio::awaitable<void> record_request_metrics(const ClientCore& client, std::string_view action,
                                                    std::string_view bucket, std::optional<std::string_view> key,
                                                    std::int64_t start_ms, RequestOutcome outcome) {
  co_await account_outcome(client, action, bucket, key, outcome);
  const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
  const std::int64_t elapsed = wall_clock_ms() - start_ms;
  co_await client.metrics->histogram("uniclient.req.latency", elapsed, labels);
}

boost::asio::awaitable<void> record_request_metrics_with_traffic(const ClientCore& client, std::string_view action,
                                                                 std::string_view bucket,
                                                                 std::optional<std::string_view> key,
                                                                 std::int64_t start_ms, RequestOutcome outcome,
                                                                 std::int64_t bytes, bool is_write) {
  co_await account_outcome(client, action, bucket, key, outcome);
  if (std::holds_alternative<const UniResponseInfo*>(outcome) && bytes > 0) {
    const MetricLabel labels[] = {{"action", action}, {"bucket", bucket}};
    co_await client.metrics->counter("uniclient.req.traffic", static_cast<std::uint64_t>(bytes), labels);
  }
  co_await record_transfer_metrics(*client.metrics, action, bucket, start_ms, bytes, is_write, false);
}

}  // namespace qoz::nc
