#include "tests/emulator/test_client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qoz::emulator::testing {
namespace {

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t write_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reply->headers.emplace(ascii_lower(line.substr(0, colon)), trim(value));
  }
  return size * n;
}

struct Upload {
  const std::string* body;
  std::size_t pos = 0;
};

std::size_t read_body(char* out, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const auto count = std::min(size * n, up->body->size() - up->pos);
  std::memcpy(out, up->body->data() + up->pos, count);
  up->pos += count;
  return count;
}

}  // namespace

std::string Reply::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string{} : it->second;
}

std::string base64_md5(const std::string& data) {
  unsigned char d[MD5_DIGEST_LENGTH];
  EVP_Digest(data.data(), data.size(), d, nullptr, EVP_md5(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, d, sizeof d);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Signature sign(const std::string& method, const std::string& key, const Pairs& query, const Pairs& headers,
               const SignerKeys& keys, const std::string& date_time, const std::string& payload_hash) {
  std::map<std::string, std::string> lookup;
  std::vector<std::string> names;
  for (const auto& [n, v] : headers) {
    const auto l = ascii_lower(n);
    names.push_back(l);
    lookup[l] = trim(v);
  }
  std::sort(names.begin(), names.end());
  std::string canonical_headers, signed_headers;
  for (const auto& n : names) {
    if (n != "host" && n != "content-type" && !n.starts_with("x-qoz-")) continue;
    canonical_headers += n + ":" + lookup[n] + "\n";
    signed_headers += (signed_headers.empty() ? "" : ";") + n;
  }
  auto sorted = query;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_query;
  for (const auto& [k, v] : sorted) {
    canonical_query += (canonical_query.empty() ? "" : "&") + uri_encode(k) + "=" + uri_encode(v);
  }
  Signature s;
  s.canonical_request = method + "\n/" + uri_encode(key, "/") + "\n" + canonical_query + "\n" + canonical_headers +
                        "\n" + signed_headers + "\n" + payload_hash;
  const auto date = date_time.substr(0, 8);
  const auto scope = date + "/" + keys.region + "/qoz/request";
  s.string_to_sign = "QOZ4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + hex_sha256(s.canonical_request);
  std::string k = hmac_sha256(keys.secret_access_key, date);
  for (const char* part : {keys.region.c_str(), "qoz", "request"}) k = hmac_sha256(k, part);
  const auto raw = hmac_sha256(k, s.string_to_sign);
  s.signature = to_hex(raw);
  s.signed_headers = signed_headers;
  return s;
}

Client::Client(std::uint16_t port, std::string endpoint_host, std::optional<SignerKeys> keys)
    : port_(port), endpoint_host_(std::move(endpoint_host)), keys_(std::move(keys)), curl_(curl_easy_init()) {
  if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

Client::~Client() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  if (resolve_) curl_slist_free_all(static_cast<curl_slist*>(resolve_));
}

std::string Client::host_for(const std::string& bucket) const {
  return bucket.empty() ? endpoint_host_ : bucket + "." + endpoint_host_;
}

Reply Client::send(Call call, const std::function<void(Pairs&)>& tamper) {
  const auto host = host_for(call.bucket);
  Pairs headers = call.headers;
  if (keys_) {
    const auto when = fixed_time.empty() ? signing_time_now() : fixed_time;
    headers.emplace_back("Host", host);
    headers.emplace_back("x-qoz-date", when);
    if (!keys_->security_token.empty()) headers.emplace_back("x-qoz-security-token", keys_->security_token);
    const auto sig = sign(call.method, call.key, call.query, headers, *keys_, when);
    headers.emplace_back("Authorization", "QOZ4-HMAC-SHA256 Credential=" + keys_->access_key_id + "/" + when.substr(0, 8) +
                                              "/" + keys_->region + "/qoz/request, SignedHeaders=" + sig.signed_headers +
                                              ", Signature=" + sig.signature);
  }
  if (tamper) tamper(headers);
  std::string url = "http://" + host + ":" + std::to_string(port_);
  if (!call.key.empty()) url += "/" + uri_encode(call.key, "/");
  for (std::size_t i = 0; i < call.query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + call.query[i].first + "=" + uri_encode(call.query[i].second);
  }
  return perform(url, call, headers);
}

std::string Client::presign(const Call& call, std::int64_t expires, const std::string& date_time) {
  const auto host = host_for(call.bucket);
  Pairs query = call.query;
  const auto scope = date_time.substr(0, 8) + "/" + keys_->region + "/qoz/request";
  query.emplace_back("X-Qoz-Algorithm", "QOZ4-HMAC-SHA256");
  query.emplace_back("X-Qoz-Credential", keys_->access_key_id + "/" + scope);
  query.emplace_back("X-Qoz-Date", date_time);
  query.emplace_back("X-Qoz-Expires", std::to_string(expires));
  query.emplace_back("X-Qoz-SignedHeaders", "host");
  if (!keys_->security_token.empty()) query.emplace_back("X-Qoz-Security-Token", keys_->security_token);
  // Fetched without a Host header of its own, curl sends the host with the port.
  const auto sig = sign(call.method, call.key, query, {{"Host", host + ":" + std::to_string(port_)}}, *keys_, date_time,
                        "UNSIGNED-PAYLOAD");
  query.emplace_back("X-Qoz-Signature", sig.signature);
  std::string url = "http://" + host + ":" + std::to_string(port_);
  if (!call.key.empty()) url += "/" + uri_encode(call.key, "/");
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + uri_encode(query[i].first) + "=" + uri_encode(query[i].second);
  }
  return url;
}

Reply Client::get_url(const std::string& url, const std::string& method) {
  Call call;
  call.method = method;
  return perform(url, call, {});
}

Reply Client::perform(const std::string& url, const Call& call, const Pairs& headers) {
  auto* curl = static_cast<CURL*>(curl_);
  if (resolve_ == nullptr) {
    // Every host name of the test reaches the emulator on loopback.
    curl_slist* list = nullptr;
    const std::string any = "::127.0.0.1:" + std::to_string(port_);
    list = curl_slist_append(list, any.c_str());
    resolve_ = list;
  }
  Reply reply;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, static_cast<curl_slist*>(resolve_));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) {
    if (n == "Host" || n == "host") {
      list = curl_slist_append(list, ("Host: " + v).c_str());
      continue;
    }
    list = curl_slist_append(list, (v.empty() ? n + ";" : n + ": " + v).c_str());
  }
  // curl adds these on its own unless told otherwise.
  list = curl_slist_append(list, call.expect_continue ? "Expect: 100-continue" : "Expect:");
  list = curl_slist_append(list, "Accept:");
  bool has_type = false;
  for (const auto& [n, v] : headers) has_type |= ascii_lower(n) == "content-type";
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  Upload upload{&call.body};
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method == "PUT" || call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    if (call.chunked) {
      list = curl_slist_append(list, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const auto rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.connects);
  return reply;
}

}  // namespace qoz::emulator::testing
