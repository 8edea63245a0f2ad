// The OAuth token endpoint and the access tokens it issues.
#include "emulator/jov/jov_service.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

JovService::Result JovService::oauth_token(const Request& req, BodyReader& body) {
  auto doc = receive_json(req, body);
  if (!doc) return std::unexpected(doc.error());
  auto text = [&](std::string_view key) -> std::string {
    const auto* v = doc->if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string{};
  };
  if (text("grant_type") != "refresh_token") {
    return json_response(400, json::object{{"error", "unsupported_grant_type"},
                                           {"error_description", "only refresh_token is supported"}});
  }
  if (options_.refresh_token.empty() || text("refresh_token") != options_.refresh_token) {
    return json_response(400, json::object{{"error", "invalid_grant"},
                                           {"error_description", "the refresh token is not valid"}});
  }
  const auto lifetime = options_.access_token_lifetime;
  json::object answer{{"access_token", issue_access_token(lifetime)}, {"refresh_token", options_.refresh_token}};
  if (!options_.omit_expires_in) answer["expires_in"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lifetime.count()));
  answer["token_type"] = "Bearer";
  ++tokens_issued_;
  return json_response(200, answer);
}

std::string JovService::issue_access_token(std::chrono::seconds lifetime) {
  auto token = fmt::format("at-{:016x}-{}", static_cast<std::uint64_t>(now_ms()), ++id_counter_);
  const auto now = base::steady_now();
  std::lock_guard lock(mutex_);
  std::erase_if(access_tokens_, [&](const auto& entry) { return entry.second + std::chrono::hours(1) < now; });
  access_tokens_[token] = now + lifetime;
  return token;
}

void JovService::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  const auto now = base::steady_now();
  for (auto& [token, expiry] : access_tokens_) expiry = std::min(expiry, now);
}

}  // namespace qoz::emulator::jov
