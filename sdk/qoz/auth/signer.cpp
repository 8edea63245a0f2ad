#include "sdk/qoz/auth/signer.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {

namespace {

bool is_signed_name(std::string_view lower, bool sign_all) {
  return sign_all || lower == "host" || lower == "content-type" || lower.starts_with("x-qoz-");
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// is_signed_name of the name's lower case, for an ASCII name, without making the lower case.
bool is_signed_ascii_name(std::string_view name) {
  return base::iequals_ascii(name, "host") || base::iequals_ascii(name, "content-type") ||
         (name.size() >= 6 && base::iequals_ascii(name.substr(0, 6), "x-qoz-"));
}

std::string_view as_text(const base::Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace

SigningTime sign_date_and_scope(std::string_view region, std::optional<UtcTime> fixed_time) {
  const auto when = fixed_time ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(*fixed_time)
                               : base::system_now();
  // Requests come many to the second: the text of this thread's last second is reused.
  thread_local std::optional<std::chrono::sys_seconds> t_second;
  thread_local std::string t_text;
  const auto second = std::chrono::floor<std::chrono::seconds>(when);
  if (t_second != second) {
    t_text = base::format_signing_time(when);
    t_second = second;
  }
  SigningTime t;
  t.date_time = t_text;
  t.date = t.date_time.substr(0, 8);
  t.scope.reserve(region.size() + 21);
  t.scope.append(t.date).append("/").append(region).append("/qoz/request");
  return t;
}

CanonicalHeaders canonical_headers(const ParamMap& headers, const ParamMap* meta_headers,
                                   bool sign_all_headers) {
  // Names that differ only in letter case sign as one name, once per spelling, all with the value
  // recorded last (headers after meta headers).
  struct Entry {
    std::string name;
    std::string_view value;
    std::size_t order;
  };
  std::vector<Entry> entries;
  entries.reserve(headers.size() + (meta_headers ? meta_headers->size() : 0));
  auto record = [&](const ParamMap& map) {
    for (const auto& [name, value] : map) {
      if (!sign_all_headers && is_ascii(name) && !is_signed_ascii_name(name)) continue;
      std::string lower = unicode_lower(name);
      if (!is_signed_name(lower, sign_all_headers)) continue;
      entries.push_back(Entry{std::move(lower), std::string_view(value), entries.size()});
    }
  };
  if (meta_headers) record(*meta_headers);
  record(headers);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.name != b.name ? a.name < b.name : a.order < b.order;
  });

  CanonicalHeaders out;
  std::size_t bytes = 0;
  for (const auto& e : entries) bytes += 2 * e.name.size() + e.value.size() + 3;
  out.canonical.reserve(bytes);
  out.signed_headers.reserve(bytes);
  for (std::size_t group = 0; group < entries.size();) {
    std::size_t end = group + 1;
    while (end < entries.size() && entries[end].name == entries[group].name) ++end;
    const std::string& name = entries[group].name;
    const std::string_view value = base::trim_unicode_space(entries[end - 1].value);
    if (name == "x-qoz-content-sha256") out.content_sha256 = std::string(value);
    for (; group < end; ++group) {
      out.signed_headers.append(name).push_back(';');
      out.canonical.append(name).append(":").append(value).push_back('\n');
    }
  }
  if (!out.signed_headers.empty()) out.signed_headers.pop_back();
  return out;
}

std::string build_canonical_request(std::string_view method, std::string_view path,
                                    ParamMap* query, std::string_view canonical,
                                    std::string_view signed_headers, std::string_view payload_hash) {
  std::string out;
  out.reserve(path.size() * 2 + 64 + canonical.size() + signed_headers.size());
  out.append(method).push_back('\n');
  out.push_back('/');
  out.append(uri_encode(path, "/")).push_back('\n');
  if (query && !query->empty()) {
    // ParamMap is ordered by the unencoded key's bytes already.
    bool first = true;
    for (auto& [key, value] : *query) {
      if (!first) out.push_back('&');
      first = false;
      std::string encoded = uri_encode(value);
      out.append(uri_encode(key)).append("=").append(encoded);
      value = std::move(encoded);
    }
  }
  out.push_back('\n');
  out.append(canonical).push_back('\n');
  out.append(signed_headers).push_back('\n');
  out.append(payload_hash);
  return out;
}

std::string build_string_to_sign(std::string_view date_time, std::string_view scope,
                                 std::string_view canonical_request) {
  std::string out;
  out.reserve(date_time.size() + scope.size() + 19 + 64);
  out.append(kSigningAlgorithm).push_back('\n');
  out.append(date_time).push_back('\n');
  out.append(scope).push_back('\n');
  out.append(hex_sha256(canonical_request));
  return out;
}

std::string derive_signature(std::string_view string_to_sign, std::string_view date,
                             std::string_view region, std::string_view secret_access_key) {
  // Each key of the chain lives only in this call and is wiped before it returns.
  base::Sha256Digest k_date = base::hmac_sha256(secret_access_key, date);
  base::Sha256Digest k_region = base::hmac_sha256(as_text(k_date), region);
  base::Sha256Digest k_service = base::hmac_sha256(as_text(k_region), "qoz");
  base::Sha256Digest signing_key = base::hmac_sha256(as_text(k_service), "request");
  std::string signature = base::hex_lower(base::hmac_sha256(as_text(signing_key), string_to_sign));
  for (auto* key : {&k_date, &k_region, &k_service, &signing_key}) OPENSSL_cleanse(key->data(), key->size());
  return signature;
}

}  // namespace qoz::sdk
