#include "emulator/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/time.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace {

constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Scope {
  std::string access_key_id;
  std::string date;
  std::string region;
};

std::expected<Scope, ServiceError> parse_credential(std::string_view credential, const SignatureDialect& d) {
  // access-key-id/date/region/SERVICE/TERMINATOR; the key id is everything before the last four parts.
  std::vector<std::string_view> parts;
  std::string_view rest = credential;
  for (int i = 0; i < 4; ++i) {
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) {
      return std::unexpected(errors::access_denied("malformed credential: " + std::string(credential)));
    }
    parts.push_back(rest.substr(slash + 1));
    rest = rest.substr(0, slash);
  }
  if (parts[0] != d.terminator || parts[1] != d.service || rest.empty()) {
    return std::unexpected(errors::access_denied("malformed credential scope: " + std::string(credential)));
  }
  return Scope{std::string(rest), std::string(parts[3]), std::string(parts[2])};
}

std::optional<std::chrono::system_clock::time_point> parse_signing_time(std::string_view t) {
  // %Y%m%dT%H%M%SZ
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 ||
      *mi > 59 || *s > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*s);
}

std::string canonical_query(const Pairs& query, bool skip_signature, const SignatureDialect& d) {
  const std::string signature_name = d.query_prefix + "Signature";
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, v] : query) {
    if (skip_signature && k == signature_name) continue;
    items.emplace_back(k, v);
  }
  if (d.sort_query_values) {
    // Ordered by encoded name, then by encoded value.
    for (auto& [k, v] : items) {
      k = uri_encode(k);
      v = uri_encode(v);
    }
    std::sort(items.begin(), items.end());
  } else {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, v] : items) {
      k = uri_encode(k);
      v = uri_encode(v);
    }
  }
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::vector<std::string> split_signed(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const auto semi = list.find(';');
    names.emplace_back(list.substr(0, semi));
    list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
  }
  return names;
}

const std::string* last_header(const Request& req, std::string_view lower_name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : req.headers) {
    if (base::iequals_ascii(n, lower_name)) found = &v;
  }
  return found;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string derive_signature(const std::string& secret, const std::string& date, const std::string& region,
                             const std::string& string_to_sign, const SignatureDialect& d) {
  auto view = [](const base::Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const auto k_date = base::hmac_sha256(d.key_prefix + secret, date);
  const auto k_region = base::hmac_sha256(view(k_date), region);
  const auto k_service = base::hmac_sha256(view(k_region), d.service);
  const auto k_signing = base::hmac_sha256(view(k_service), d.terminator);
  return base::hex_lower(base::hmac_sha256(view(k_signing), string_to_sign));
}

struct Parsed {
  Scope scope;
  std::string date_time;
  std::vector<std::string> signed_names;
  std::string signature;
  std::string token;  // as presented
  bool presigned = false;
  std::optional<std::int64_t> expires;
};

std::expected<Parsed, ServiceError> parse_header_form(const std::string& auth, const SignatureDialect& d) {
  const std::string_view kAlgorithm = d.algorithm;
  if (!auth.starts_with(kAlgorithm) || auth.size() <= kAlgorithm.size() || auth[kAlgorithm.size()] != ' ') {
    return std::unexpected(errors::access_denied("unsupported authorization type"));
  }
  Parsed p;
  std::string credential, signed_list;
  std::string_view rest = std::string_view(auth).substr(kAlgorithm.size() + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = base::trim_ascii_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::unexpected(errors::access_denied("malformed authorization"));
    const auto name = item.substr(0, eq);
    const auto value = item.substr(eq + 1);
    if (name == "Credential") credential = value;
    else if (name == "SignedHeaders") signed_list = value;
    else if (name == "Signature") p.signature = value;
    else return std::unexpected(errors::access_denied("malformed authorization"));
  }
  if (credential.empty() || signed_list.empty() || p.signature.empty()) {
    return std::unexpected(errors::access_denied("malformed authorization"));
  }
  auto scope = parse_credential(credential, d);
  if (!scope) return std::unexpected(scope.error());
  p.scope = *scope;
  p.signed_names = split_signed(signed_list);
  return p;
}

// The canonical request goes back in the error body; secret header values do not.
std::string mask_secrets(std::string canonical, const SignatureDialect& d) {
  const std::string kSecret[] = {d.header_prefix + "security-token:",
                                 d.header_prefix + "server-side-encryption-customer-key:",
                                 d.header_prefix + "copy-source-server-side-encryption-customer-key:"};
  std::size_t line = 0;
  while (line < canonical.size()) {
    auto end = canonical.find('\n', line);
    if (end == std::string::npos) end = canonical.size();
    for (const auto& prefix : kSecret) {
      if (std::string_view(canonical).substr(line, end - line).starts_with(prefix)) {
        const auto value = line + prefix.size();
        canonical.replace(value, end - value, "***");
        end = value + 3;
      }
    }
    line = end + 1;
  }
  return canonical;
}

}  // namespace

const SignatureDialect& qoz_dialect() {
  static const SignatureDialect dialect{.algorithm = "QOZ4-HMAC-SHA256",
                                        .service = "qoz",
                                        .terminator = "request",
                                        .key_prefix = "",
                                        .header_prefix = "x-qoz-",
                                        .query_prefix = "X-Qoz-",
                                        .header_payload_hash = false,
                                        .sort_query_values = false};
  return dialect;
}

std::expected<void, ServiceError> authenticate(const Request& req, const std::string& key,
                                               const AuthSettings& settings,
                                               std::chrono::system_clock::time_point now) {
  auto checked = authenticate_as(req, "/" + uri_encode(key, "/"), settings, now, qoz_dialect());
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::expected<std::string, ServiceError> authenticate_as(const Request& req, const std::string& canonical_uri,
                                                         const AuthSettings& settings,
                                                         std::chrono::system_clock::time_point now,
                                                         const SignatureDialect& d) {
  if (settings.credentials.empty()) return std::string("UNSIGNED-PAYLOAD");
  const std::string_view kAlgorithm = d.algorithm;
  const std::string date_header = d.header_prefix + "date";
  const std::string token_header = d.header_prefix + "security-token";
  const std::string hash_header = d.header_prefix + "content-sha256";
  auto q = [&](std::string_view name) {
    const auto* v = req.query_value(d.query_prefix + std::string(name));
    return v ? *v : std::string{};
  };

  Parsed p;
  const auto* auth = req.header("Authorization");
  if (auth != nullptr) {
    auto parsed = parse_header_form(*auth, d);
    if (!parsed) return std::unexpected(parsed.error());
    p = std::move(*parsed);
    const auto* date = req.header(date_header);
    if (date == nullptr) return std::unexpected(errors::access_denied("missing " + date_header));
    p.date_time = std::string(base::trim_ascii_space(*date));
    if (const auto* token = req.header(token_header)) p.token = *token;
  } else if (req.has_query(d.query_prefix + "Signature") || req.has_query(d.query_prefix + "Algorithm")) {
    p.presigned = true;
    if (q("Algorithm") != kAlgorithm) return std::unexpected(errors::access_denied("unsupported algorithm"));
    auto scope = parse_credential(q("Credential"), d);
    if (!scope) return std::unexpected(scope.error());
    p.scope = *scope;
    p.date_time = q("Date");
    p.signed_names = split_signed(q("SignedHeaders"));
    p.signature = q("Signature");
    p.token = q("Security-Token");
    p.expires = parse_i64(q("Expires"));
    if (!p.expires || *p.expires < 1 || p.signature.empty()) {
      return std::unexpected(errors::access_denied("malformed presigned request"));
    }
  } else {
    return std::unexpected(errors::access_denied("anonymous access is not allowed"));
  }

  const auto cred = std::find_if(settings.credentials.begin(), settings.credentials.end(),
                                 [&](const Credentials& c) { return c.access_key_id == p.scope.access_key_id; });
  if (cred == settings.credentials.end()) return std::unexpected(errors::invalid_access_key(p.scope.access_key_id));

  const auto signed_at = parse_signing_time(p.date_time);
  if (!signed_at) return std::unexpected(errors::access_denied("malformed signing time: " + p.date_time));
  if (p.date_time.substr(0, 8) != p.scope.date) {
    return std::unexpected(errors::access_denied("the credential date does not match the signing time"));
  }
  if (!settings.region.empty() && p.scope.region != settings.region) {
    return std::unexpected(errors::access_denied(fmt::format("wrong region {}, expected {}", p.scope.region,
                                                             settings.region)));
  }
  if (p.presigned) {
    if (now > *signed_at + std::chrono::seconds(*p.expires)) {
      return std::unexpected(errors::access_denied("Request has expired"));
    }
  } else if (settings.max_clock_skew.count() > 0) {
    const auto skew = now > *signed_at ? now - *signed_at : *signed_at - now;
    if (skew > settings.max_clock_skew) {
      return std::unexpected(errors::request_expired("The difference between the request time and the "
                                                     "server's time is too large."));
    }
  }
  if (!cred->security_token.empty() && !constant_time_equal(p.token, cred->security_token)) {
    return std::unexpected(errors::access_denied("invalid security token"));
  }

  if (std::find(p.signed_names.begin(), p.signed_names.end(), "host") == p.signed_names.end()) {
    return std::unexpected(errors::access_denied("the host header must be signed"));
  }
  if (!p.presigned) {
    // Every service header the request carries must be covered by the signature.
    for (const auto& [n, v] : req.headers) {
      const auto lower = base::ascii_lower(n);
      if (lower.starts_with(d.header_prefix) &&
          std::find(p.signed_names.begin(), p.signed_names.end(), lower) == p.signed_names.end()) {
        return std::unexpected(errors::access_denied("header " + lower + " is not signed"));
      }
    }
  }

  std::string headers_block;
  std::string payload_hash = p.presigned ? "UNSIGNED-PAYLOAD" : std::string(kEmptyHash);
  if (!p.presigned && d.header_payload_hash) {
    // This dialect signs the payload hash its client states: a hex SHA-256 of the body or
    // "UNSIGNED-PAYLOAD". The caller checks a stated hash against the body it receives.
    const auto* stated = last_header(req, hash_header);
    if (stated == nullptr) return std::unexpected(errors::access_denied("missing " + hash_header));
    payload_hash = std::string(base::trim_ascii_space(*stated));
    const bool hex = payload_hash.size() == 64 &&
                     payload_hash.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex && payload_hash != "UNSIGNED-PAYLOAD") {
      return std::unexpected(errors::access_denied(hash_header + " must be a lower-case hex SHA-256 or UNSIGNED-PAYLOAD"));
    }
  }
  for (const auto& name : p.signed_names) {
    const auto* value = last_header(req, name);
    if (value == nullptr) return std::unexpected(errors::access_denied("signed header " + name + " is missing"));
    const auto trimmed = base::trim_ascii_space(*value);
    if (p.presigned && name == hash_header && !trimmed.empty()) payload_hash = trimmed;
    headers_block += name;
    headers_block += ':';
    headers_block += trimmed;
    headers_block += '\n';
  }
  std::string signed_list;
  for (const auto& name : p.signed_names) {
    if (!signed_list.empty()) signed_list += ';';
    signed_list += name;
  }
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, canonical_uri,
                                            canonical_query(req.query, p.presigned, d), headers_block,
                                            signed_list, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/{}", p.scope.date, p.scope.region, d.service, d.terminator);
  const std::string string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, p.date_time, scope,
                                                 base::hex_lower(base::sha256(canonical)));
  const auto expected = derive_signature(cred->secret_access_key, p.scope.date, p.scope.region, string_to_sign, d);
  if (!constant_time_equal(expected, p.signature)) {
    auto e = errors::signature_mismatch();
    e.canonical_request = mask_secrets(canonical, d);
    e.string_to_sign = string_to_sign;
    e.signature_provided = p.signature;
    return std::unexpected(e);
  }
  return p.presigned ? std::string("UNSIGNED-PAYLOAD") : payload_hash;
}

}  // namespace qoz::emulator
