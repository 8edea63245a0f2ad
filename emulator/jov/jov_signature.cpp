#include "emulator/jov/jov_signature.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "emulator/text_util.hpp"

namespace qoz::emulator::jov {

namespace {

// Runs of white space become one blank; leading and trailing white space goes.
std::string normalise_value(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && base::is_ascii_space(value[i])) ++i;
    const auto start = i;
    while (i < value.size() && !base::is_ascii_space(value[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(value.substr(start, i - start));
    }
  }
  return out;
}

bool text_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace

std::string uri_encode(std::string_view text, bool encode_slash) {
  return emulator::uri_encode(text, encode_slash ? std::string_view{} : std::string_view{"/"});
}

std::string form_decode(std::string_view text) {
  std::string blanks(text);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return percent_decode(blanks);
}

std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    const auto piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string canonical_query(std::string_view raw_query) {
  if (const auto hash = raw_query.find('#'); hash != std::string_view::npos) raw_query = raw_query.substr(0, hash);
  auto pairs = parse_form_query(raw_query);
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += uri_encode(k, true);
    out.push_back('=');
    out += uri_encode(v, true);
  }
  return out;
}

CanonicalRequest canonical_request(std::string_view method, std::string_view decoded_path,
                                   std::string_view raw_query,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   std::string_view payload_hash) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : headers) {
    auto n = base::ascii_lower(name);
    if (n != "host" && n != "x-date" && n != "x-security-token" && !n.starts_with("x-jov-")) continue;
    kept.emplace_back(std::move(n), text_value(value) ? normalise_value(value) : std::string{});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  CanonicalRequest out;
  for (const auto& [n, v] : kept) {
    canonical_headers += fmt::format("{}:{}\n", n, v);
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers += n;
  }
  const auto uri = decoded_path.empty() ? std::string("/") : uri_encode(decoded_path, false);
  out.text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, uri, canonical_query(raw_query), canonical_headers,
                         out.signed_headers, payload_hash);
  return out;
}

std::string sha256_hex(std::string_view data) { return base::hex_lower(base::sha256(data)); }

const std::string& unsigned_payload_hash() {
  static const std::string hash = sha256_hex("UNSIGNED-PAYLOAD");
  return hash;
}

std::string string_to_sign(std::string_view x_date, std::string_view region, std::string_view canonical_request) {
  const auto date = x_date.substr(0, 8);
  return fmt::format("HMAC-SHA256\n{}\n{}/{}/{}/request\n{}", x_date, date, region, kServiceWord,
                     sha256_hex(canonical_request));
}

std::string signature(std::string_view secret, std::string_view x_date, std::string_view region,
                      std::string_view string_to_sign) {
  auto as_view = [](const base::Sha256Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const auto k1 = base::hmac_sha256(secret, x_date.substr(0, 8));
  const auto k2 = base::hmac_sha256(as_view(k1), region);
  const auto k3 = base::hmac_sha256(as_view(k2), kServiceWord);
  const auto key = base::hmac_sha256(as_view(k3), "request");
  return base::hex_lower(base::hmac_sha256(as_view(key), string_to_sign));
}

bool parse_authorization(std::string_view value, AuthorizationHeader& out) {
  constexpr std::string_view kScheme = "HMAC-SHA256 ";
  if (!value.starts_with(kScheme)) return false;
  value.remove_prefix(kScheme.size());
  std::string credential;
  bool have_headers = false;
  bool have_signature = false;
  while (!value.empty()) {
    while (!value.empty() && (value.front() == ' ' || value.front() == ',')) value.remove_prefix(1);
    const auto comma = value.find(',');
    const auto item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (item.empty()) continue;
      return false;
    }
    const auto name = item.substr(0, eq);
    const auto v = item.substr(eq + 1);
    if (name == "Credential") {
      credential = std::string(v);
    } else if (name == "SignedHeaders") {
      out.signed_headers = std::string(v);
      have_headers = true;
    } else if (name == "Signature") {
      out.signature = std::string(v);
      have_signature = true;
    }
  }
  // AK/DATE/REGION/SERVICE/request; the key id itself may not hold "/".
  std::vector<std::string> parts;
  std::string_view rest = credential;
  while (true) {
    const auto slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 5 || parts[4] != "request" || !have_headers || !have_signature) return false;
  out.access_key_id = parts[0];
  out.date = parts[1];
  out.region = parts[2];
  out.service = parts[3];
  return true;
}

}  // namespace qoz::emulator::jov
