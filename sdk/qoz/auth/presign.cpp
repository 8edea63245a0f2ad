#include "sdk/qoz/auth/presign.hpp"

#include <fmt/format.h>

#include "sdk/qoz/auth/signer.hpp"
#include "sdk/qoz/endpoint.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {

QozResult<PresignUrlOutput> presign_url(const QozClientConfig& config, std::string_view access_key_id,
                                        std::string_view secret_access_key,
                                        std::string_view security_token, const PresignUrlInput& input,
                                        std::optional<UtcTime> now) {
  const std::string bucket(base::trim_unicode_space(input.bucket));
  const bool custom_domain = input.is_custom_domain.value_or(config.is_custom_domain);
  if (!custom_domain) {
    if (auto r = check_bucket_name(bucket); !r) return std::unexpected(std::move(r.error()));
  }
  std::string scheme;
  std::string domain;
  if (!input.alternative_endpoint.empty()) {
    auto parsed = parse_endpoint(input.alternative_endpoint);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    scheme = std::move(parsed->scheme);
    domain = std::move(parsed->domain);
  }
  PresignUrlOutput out;
  const std::string base_url = build_url(config, bucket, input.key, scheme, domain, true, custom_domain);
  if (access_key_id.empty() || secret_access_key.empty()) {
    out.url = base_url;
    return out;
  }
  const SigningTime time = sign_date_and_scope(config.region, now);
  out.headers = input.headers;
  out.headers.insert_or_assign("Host", build_request_host(config, bucket, domain, custom_domain));
  const CanonicalHeaders ch = canonical_headers(out.headers, nullptr, input.sign_all_headers);
  const std::string_view payload =
      ch.content_sha256.empty() ? kUnsignedPayload : std::string_view(ch.content_sha256);

  ParamMap params = input.query;
  params.insert_or_assign("X-Qoz-Algorithm", std::string(kSigningAlgorithm));
  params.insert_or_assign("X-Qoz-Credential", fmt::format("{}/{}", access_key_id, time.scope));
  params.insert_or_assign("X-Qoz-Date", time.date_time);
  params.insert_or_assign("X-Qoz-Expires", std::to_string(input.expires >= 1 ? input.expires : 3600));
  params.insert_or_assign("X-Qoz-SignedHeaders", ch.signed_headers);
  if (!security_token.empty()) params.insert_or_assign("X-Qoz-Security-Token", std::string(security_token));

  const std::string creq = build_canonical_request(method_name(input.method), input.key, &params,
                                                   ch.canonical, ch.signed_headers, payload);
  const std::string sts = build_string_to_sign(time.date_time, time.scope, creq);
  params.insert_or_assign("X-Qoz-Signature", derive_signature(sts, time.date, config.region, secret_access_key));

  out.url = base_url;
  out.url.push_back('?');
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out.url.push_back('&');
    first = false;
    out.url.append(uri_encode(name)).append("=").append(value);  // values already encoded
  }
  return out;
}

}  // namespace qoz::sdk
