#include "sdk/jov/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/text.hpp"

namespace qoz::jov {

namespace {

std::string_view as_text(const std::array<std::uint8_t, 32>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_signed_header(std::string_view lowered) {
  return lowered == "host" || lowered == "x-date" || lowered == "x-security-token" ||
         lowered.starts_with("x-jov-");
}

std::string normalise_header_value(std::string_view value) {
  std::string out;
  for (std::string_view piece : base::split_unicode_space(value)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::string canonical_query(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(jov_uri_decode(key), jov_uri_decode(value));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += jov_uri_encode(key, true);
    out += '=';
    out += jov_uri_encode(value, true);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return base::hex_lower(base::sha256(bytes)); }

std::array<std::uint8_t, 32> jov_hmac_sha256(std::string_view key, std::string_view message) {
  return base::hmac_sha256(key, message);
}

std::string unsigned_payload_hash() { return sha256_hex("UNSIGNED-PAYLOAD"); }

std::string jov_uri_encode(std::string_view text, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                            b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved || (b == '/' && !encode_slash)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string jov_uri_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '+') {
      bytes += ' ';
    } else if (ch == '%' && i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 && base::hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 + base::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += ch;
    }
  }
  return base::utf8_lossy(bytes);
}


CanonicalRequest jov_canonical_request(std::string_view method, std::string_view url,
                                       std::string_view path, std::string_view x_date,
                                       const HeaderPairs& headers, std::string_view payload_hash) {
  const std::string_view date = x_date.substr(0, std::min<std::size_t>(8, x_date.size()));

  HeaderPairs kept;
  bool has_host = false, has_date = false;
  for (const auto& [name, value] : headers) {
    std::string lowered = base::ascii_lower(name);
    if (!is_signed_header(lowered)) continue;
    has_host = has_host || lowered == "host";
    has_date = has_date || lowered == "x-date";
    kept.emplace_back(std::move(lowered), normalise_header_value(value));
  }
  if (!has_host) {
    std::string_view authority = url;
    if (const std::size_t scheme = authority.find("://"); scheme != std::string_view::npos) {
      authority = authority.substr(scheme + 3);
    }
    authority = authority.substr(0, authority.find('/'));
    kept.emplace_back("host", std::string(authority));
  }
  if (!has_date) kept.emplace_back("x-date", std::string(x_date));
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : kept) {
    canonical_headers += name;
    canonical_headers += ':';
    canonical_headers += value;
    canonical_headers += '\n';
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::string canonical_uri = path.empty() ? std::string("/") : jov_uri_encode(path, false);

  CanonicalRequest out;
  out.x_date = std::string(x_date);
  out.date = std::string(date);
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, canonical_uri, canonical_query(url),
                                      canonical_headers, signed_headers, payload_hash);
  out.signed_headers = std::move(signed_headers);
  return out;
}

std::string jov_string_to_sign(std::string_view x_date, std::string_view date, std::string_view region,
                               std::string_view service, std::string_view canonical_request) {
  return fmt::format("HMAC-SHA256\n{}\n{}/{}/{}/request\n{}", x_date, date, region, service,
                     sha256_hex(canonical_request));
}

std::array<std::uint8_t, 32> jov_signing_key(std::string_view secret, std::string_view date,
                                             std::string_view region, std::string_view service) {
  const auto k1 = jov_hmac_sha256(secret, date);
  const auto k2 = jov_hmac_sha256(as_text(k1), region);
  const auto k3 = jov_hmac_sha256(as_text(k2), service);
  return jov_hmac_sha256(as_text(k3), "request");
}

std::string sign_jov_request(std::string_view method, std::string_view url, std::string_view path,
                             std::string_view x_date, const HeaderPairs& headers,
                             std::string_view payload_hash, std::string_view access_key_id,
                             std::string_view secret_access_key, std::string_view region,
                             std::string_view service) {
  const CanonicalRequest canonical = jov_canonical_request(method, url, path, x_date, headers, payload_hash);
  const std::string to_sign =
      jov_string_to_sign(canonical.x_date, canonical.date, region, service, canonical.canonical_request);
  const auto key = jov_signing_key(secret_access_key, canonical.date, region, service);
  const std::string signature = base::hex_lower(jov_hmac_sha256(as_text(key), to_sign));
  return fmt::format("HMAC-SHA256 Credential={}/{}/{}/{}/request, SignedHeaders={}, Signature={}",
                     access_key_id, canonical.date, region, service, canonical.signed_headers, signature);
}

}  // namespace qoz::jov
