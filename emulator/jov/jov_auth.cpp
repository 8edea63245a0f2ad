// Authentication: HMAC-SHA256 signatures and bearer tokens.
#include "emulator/jov/jov_service.hpp"

#include "base/clock.hpp"
#include "emulator/jov/jov_signature.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator::jov {
namespace json = boost::json;

namespace {

std::optional<std::chrono::system_clock::time_point> parse_x_date(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s};
}

JovError auth_error(int status, std::string code, std::string message) {
  return JovError{status, std::move(code), std::move(message)};
}

}  // namespace

std::expected<void, JovError> JovService::authenticate(const Request& req) const {
  const bool signatures = !options_.secret_access_key.empty();
  const bool bearer = !options_.refresh_token.empty();
  if (!signatures && !bearer) return {};
  const auto* auth = req.header("Authorization");
  if (auth == nullptr) return std::unexpected(auth_error(401, "AccessDenied", "the request is not authenticated"));
  const std::string_view value = *auth;
  if (const auto blank = value.find(' '); blank != std::string_view::npos && base::iequals_ascii(value.substr(0, blank), "Bearer")) {
    if (!bearer) return std::unexpected(auth_error(401, "InvalidToken", "bearer tokens are not accepted"));
    const auto token = std::string(base::trim_ascii_space(value.substr(blank + 1)));
    std::lock_guard lock(mutex_);
    const auto it = access_tokens_.find(token);
    if (it == access_tokens_.end()) return std::unexpected(auth_error(401, "InvalidToken", "unknown access token"));
    if (it->second <= base::steady_now()) {
      return std::unexpected(auth_error(401, "TokenExpired", "the access token has expired"));
    }
    return {};
  }
  if (!signatures) return std::unexpected(auth_error(401, "AccessDenied", "signed requests are not accepted"));
  AuthorizationHeader parsed;
  if (!parse_authorization(value, parsed)) {
    return std::unexpected(auth_error(403, "AuthorizationHeaderMalformed", "cannot read the Authorization header"));
  }
  if (parsed.access_key_id != options_.access_key_id) {
    return std::unexpected(auth_error(403, "InvalidAccessKeyId", "unknown access key id " + parsed.access_key_id));
  }
  if (parsed.service != kServiceWord || (!options_.region.empty() && parsed.region != options_.region)) {
    return std::unexpected(auth_error(403, "AuthorizationHeaderMalformed",
                                      "unexpected credential scope " + parsed.region + "/" + parsed.service));
  }
  const auto* x_date = req.header("x-date");
  if (x_date == nullptr) return std::unexpected(auth_error(403, "AccessDenied", "the x-date header is missing"));
  if (!x_date->starts_with(parsed.date) || parsed.date.size() != 8) {
    return std::unexpected(auth_error(403, "AuthorizationHeaderMalformed", "the scope date is not the x-date's"));
  }
  const auto when = parse_x_date(*x_date);
  if (!when) return std::unexpected(auth_error(403, "AccessDenied", "unreadable x-date " + *x_date));
  if (options_.max_clock_skew.count() > 0) {
    const auto skew = std::chrono::abs(base::system_now() - *when);
    if (skew > options_.max_clock_skew) {
      return std::unexpected(auth_error(403, "RequestTimeTooSkewed", "x-date is too far from the server time"));
    }
  }
  if (!options_.security_token.empty() && req.header_or("x-security-token") != options_.security_token) {
    return std::unexpected(auth_error(403, "InvalidSecurityToken", "the security token is missing or wrong"));
  }
  // The client signs the path before encoding: the received path decoded once, an action suffix
  // included as it stands. The canonical form encodes it again.
  const auto canonical = canonical_request(req.method, percent_decode(req.path), req.raw_query, req.headers,
                                           unsigned_payload_hash());
  if (canonical.signed_headers != parsed.signed_headers) {
    return std::unexpected(auth_error(403, "SignatureDoesNotMatch",
                                      "signed headers differ: expected " + canonical.signed_headers + ", got " +
                                          parsed.signed_headers + "; canonical request:\n" + canonical.text));
  }
  const auto to_sign = string_to_sign(*x_date, parsed.region, canonical.text);
  if (signature(options_.secret_access_key, *x_date, parsed.region, to_sign) != parsed.signature) {
    return std::unexpected(auth_error(403, "SignatureDoesNotMatch",
                                      "the signature does not match; canonical request:\n" + canonical.text));
  }
  return {};
}

}  // namespace qoz::emulator::jov
