#include "emulator/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/time.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator {
namespace {

constexpr std::string_view kAlgorithm = "QOZ4-HMAC-SHA256";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Scope {
  std::string access_key_id;
  std::string date;
  std::string region;
};

std::expected<Scope, ServiceError> parse_credential(std::string_view credential) {
  // access-key-id/date/region/qoz/request; the key id is everything before the last four parts.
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
  if (parts[0] != "request" || parts[1] != "qoz" || rest.empty()) {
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

std::string canonical_query(const Pairs& query, bool skip_signature) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, v] : query) {
    if (skip_signature && k == "X-Qoz-Signature") continue;
    items.emplace_back(k, v);
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out += '&';
    out += uri_encode(k);
    out += '=';
    out += uri_encode(v);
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
                             const std::string& string_to_sign) {
  auto view = [](const base::Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const auto k_date = base::hmac_sha256(secret, date);
  const auto k_region = base::hmac_sha256(view(k_date), region);
  const auto k_service = base::hmac_sha256(view(k_region), "qoz");
  const auto k_signing = base::hmac_sha256(view(k_service), "request");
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

std::expected<Parsed, ServiceError> parse_header_form(const std::string& auth) {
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
  auto scope = parse_credential(credential);
  if (!scope) return std::unexpected(scope.error());
  p.scope = *scope;
  p.signed_names = split_signed(signed_list);
  return p;
}

// The canonical request goes back in the error body; secret header values do not.
std::string mask_secrets(std::string canonical) {
  static constexpr std::string_view kSecret[] = {"x-qoz-security-token:", "x-qoz-server-side-encryption-customer-key:",
                                                 "x-qoz-copy-source-server-side-encryption-customer-key:"};
  std::size_t line = 0;
  while (line < canonical.size()) {
    auto end = canonical.find('\n', line);
    if (end == std::string::npos) end = canonical.size();
    for (const auto prefix : kSecret) {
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

std::expected<void, ServiceError> authenticate(const Request& req, const std::string& key,
                                               const AuthSettings& settings,
                                               std::chrono::system_clock::time_point now) {
  if (settings.credentials.empty()) return {};

  Parsed p;
  const auto* auth = req.header("Authorization");
  if (auth != nullptr) {
    auto parsed = parse_header_form(*auth);
    if (!parsed) return std::unexpected(parsed.error());
    p = std::move(*parsed);
    const auto* date = req.header("x-qoz-date");
    if (date == nullptr) return std::unexpected(errors::access_denied("missing x-qoz-date"));
    p.date_time = std::string(base::trim_ascii_space(*date));
    if (const auto* token = req.header("x-qoz-security-token")) p.token = *token;
  } else if (req.has_query("X-Qoz-Signature") || req.has_query("X-Qoz-Algorithm")) {
    p.presigned = true;
    auto q = [&](std::string_view name) {
      const auto* v = req.query_value(name);
      return v ? *v : std::string{};
    };
    if (q("X-Qoz-Algorithm") != kAlgorithm) return std::unexpected(errors::access_denied("unsupported algorithm"));
    auto scope = parse_credential(q("X-Qoz-Credential"));
    if (!scope) return std::unexpected(scope.error());
    p.scope = *scope;
    p.date_time = q("X-Qoz-Date");
    p.signed_names = split_signed(q("X-Qoz-SignedHeaders"));
    p.signature = q("X-Qoz-Signature");
    p.token = q("X-Qoz-Security-Token");
    p.expires = parse_i64(q("X-Qoz-Expires"));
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
      if (lower.starts_with("x-qoz-") &&
          std::find(p.signed_names.begin(), p.signed_names.end(), lower) == p.signed_names.end()) {
        return std::unexpected(errors::access_denied("header " + lower + " is not signed"));
      }
    }
  }

  std::string headers_block;
  std::string payload_hash = p.presigned ? "UNSIGNED-PAYLOAD" : std::string(kEmptyHash);
  for (const auto& name : p.signed_names) {
    const auto* value = last_header(req, name);
    if (value == nullptr) return std::unexpected(errors::access_denied("signed header " + name + " is missing"));
    const auto trimmed = base::trim_ascii_space(*value);
    if (p.presigned && name == "x-qoz-content-sha256" && !trimmed.empty()) payload_hash = trimmed;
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
  const std::string canonical = fmt::format("{}\n/{}\n{}\n{}\n{}\n{}", req.method, uri_encode(key, "/"),
                                            canonical_query(req.query, p.presigned), headers_block,
                                            signed_list, payload_hash);
  const std::string scope = fmt::format("{}/{}/qoz/request", p.scope.date, p.scope.region);
  const std::string string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, p.date_time, scope,
                                                 base::hex_lower(base::sha256(canonical)));
  const auto expected = derive_signature(cred->secret_access_key, p.scope.date, p.scope.region, string_to_sign);
  if (!constant_time_equal(expected, p.signature)) {
    auto e = errors::signature_mismatch();
    e.canonical_request = mask_secrets(canonical);
    e.string_to_sign = string_to_sign;
    e.signature_provided = p.signature;
    return std::unexpected(e);
  }
  return {};
}

}  // namespace qoz::emulator
