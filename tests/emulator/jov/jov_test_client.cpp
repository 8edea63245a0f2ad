#include "tests/emulator/jov/jov_test_client.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <curl/curl.h>

namespace qoz::emulator::jovtest {

using testing::ascii_lower;
using testing::hmac_sha256;
using testing::to_hex;
using testing::uri_encode;

namespace {

std::string collapse(const std::string& v) {
  std::string out;
  bool blank = false;
  for (const char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string query_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else out.push_back(s[i]);
  }
  return out;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<JovReply*>(user)->body.append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string line(data, size * n);
  auto* reply = static_cast<JovReply*>(user);
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    reply->headers.emplace(ascii_lower(line.substr(0, colon)), value);
  }
  return size * n;
}

// "%" with two hex digits becomes its byte; everything else, "+" included, stays.
std::string decode_once(const std::string& text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string JovReply::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string{} : it->second;
}

std::string JovReply::error_code() const {
  boost::system::error_code ec;
  const auto doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return {};
  const auto* e = doc.as_object().if_contains("Error");
  if (e == nullptr || !e->is_object()) return {};
  const auto* code = e->as_object().if_contains("Code");
  return code && code->is_string() ? std::string(code->as_string()) : std::string{};
}

std::string form_encode(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == ' ') out.push_back('+');
    else out += uri_encode(std::string(1, ch));
  }
  return out;
}

JovSignature sign(const std::string& method, const std::string& path, const std::string& query, const Pairs& headers,
                  const JovKeys& keys, const std::string& x_date) {
  Pairs kept;
  for (const auto& [n, v] : headers) {
    const auto name = ascii_lower(n);
    if (name == "host" || name == "x-date" || name == "x-security-token" || name.starts_with("x-jov-")) {
      kept.emplace_back(name, collapse(v));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canon_headers, signed_headers;
  for (const auto& [n, v] : kept) {
    canon_headers += n + ":" + v + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + n;
  }
  Pairs q;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    auto amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const auto piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      q.emplace_back(query_decode(piece.substr(0, eq)), eq == std::string::npos ? "" : query_decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  std::sort(q.begin(), q.end());
  std::string canon_query;
  for (const auto& [k, v] : q) canon_query += (canon_query.empty() ? "" : "&") + uri_encode(k) + "=" + uri_encode(v);
  const auto payload = hex_sha256("UNSIGNED-PAYLOAD");
  JovSignature s;
  s.canonical_request = method + "\n" + (path.empty() ? "/" : uri_encode(path, "/")) + "\n" + canon_query + "\n" +
                        canon_headers + "\n" + signed_headers + "\n" + payload;
  s.signed_headers = signed_headers;
  const auto date = x_date.substr(0, 8);
  const auto scope = date + "/" + keys.region + "/qoz/request";
  const auto to_sign = "HMAC-SHA256\n" + x_date + "\n" + scope + "\n" + hex_sha256(s.canonical_request);
  const auto key = hmac_sha256(hmac_sha256(hmac_sha256(hmac_sha256(keys.secret_access_key, date), keys.region), "qoz"), "request");
  const auto sig = hmac_sha256(key, to_sign);
  s.authorization = "HMAC-SHA256 Credential=" + keys.access_key_id + "/" + scope + ", SignedHeaders=" + signed_headers +
                    ", Signature=" + to_hex(sig);
  return s;
}

JovClient::JovClient(std::uint16_t port, std::optional<JovKeys> keys) : port_(port), keys_(std::move(keys)) {
  curl_ = curl_easy_init();
}

JovClient::~JovClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

JovReply JovClient::send(const JovCall& call) {
  auto* curl = static_cast<CURL*>(curl_);
  curl_easy_reset(curl);
  std::string query;
  for (const auto& [k, v] : call.query) query += (query.empty() ? "" : "&") + form_encode(k) + "=" + form_encode(v);
  const auto url = "http://127.0.0.1:" + std::to_string(port_) + call.path + (query.empty() ? "" : "?" + query);
  Pairs headers = call.headers;
  headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port_));
  if (!bearer_token.empty()) {
    headers.emplace_back("Authorization", "Bearer " + bearer_token);
  } else if (keys_) {
    const auto x_date = fixed_x_date.empty() ? signing_time_now() : fixed_x_date;
    headers.emplace_back("x-date", x_date);
    if (!keys_->security_token.empty()) headers.emplace_back("x-security-token", keys_->security_token);
    auto keys = *keys_;
    if (!secret_override.empty()) keys.secret_access_key = secret_override;
    headers.emplace_back("Authorization", sign(call.method, decode_once(call.path), query, headers, keys, x_date).authorization);
  }
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");
  JovReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  const auto rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::string files_path(const std::string& instance, const std::string& space, const std::string& path) {
  return "/v1/instances/" + uri_encode(instance, "/") + "/spaces/" + uri_encode(space, "/") + "/files/" +
         uri_encode(path, "/");
}

std::string folders_path(const std::string& instance, const std::string& space, const std::string& path) {
  return "/v1/instances/" + uri_encode(instance, "/") + "/spaces/" + uri_encode(space, "/") + "/folders/" +
         uri_encode(path, "/");
}

}  // namespace qoz::emulator::jovtest
