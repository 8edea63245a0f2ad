#include "tests/emulator/s3/s3_client.hpp"

#include <algorithm>

#include <curl/curl.h>

namespace qoz::emulator::s3test {

using testing::ascii_lower;
using testing::hex_sha256;
using testing::hmac_sha256;
using testing::to_hex;
using testing::uri_encode;

std::string S3Reply::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string{} : it->second;
}

std::vector<std::string> S3Reply::xml_all(const std::string& tag) const {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (auto pos = body.find(open); pos != std::string::npos; pos = body.find(open, pos)) {
    const auto end = body.find(close, pos);
    if (end == std::string::npos) break;
    out.push_back(body.substr(pos + open.size(), end - pos - open.size()));
    pos = end;
  }
  return out;
}

std::string S3Reply::xml(const std::string& tag) const {
  const auto all = xml_all(tag);
  return all.empty() ? std::string{} : all.front();
}

std::string canonical_query(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, v] : query) items.emplace_back(uri_encode(k), uri_encode(v));
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& [k, v] : items) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

S3Signature sign(const std::string& method, const std::string& canonical_uri, const std::string& canonical_query,
                 const Pairs& headers, const std::string& payload_hash, const S3Keys& keys, const std::string& date_time,
                 const std::string& service) {
  std::vector<std::pair<std::string, std::string>> lower;
  for (const auto& [n, v] : headers) lower.emplace_back(ascii_lower(n), v);
  std::sort(lower.begin(), lower.end());
  std::string block, names;
  for (const auto& [n, v] : lower) {
    block += n + ":" + v + "\n";
    names += (names.empty() ? "" : ";") + n;
  }
  S3Signature out;
  out.canonical_request =
      method + "\n" + canonical_uri + "\n" + canonical_query + "\n" + block + "\n" + names + "\n" + payload_hash;
  const auto date = date_time.substr(0, 8);
  const auto scope = date + "/" + keys.region + "/" + service + "/aws4_request";
  const auto to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" + hex_sha256(out.canonical_request);
  auto k = hmac_sha256("AWS4" + keys.secret_access_key, date);
  k = hmac_sha256(k, keys.region);
  k = hmac_sha256(k, service);
  k = hmac_sha256(k, "aws4_request");
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + keys.access_key_id + "/" + scope +
                      ", SignedHeaders=" + names + ", Signature=" + to_hex(hmac_sha256(k, to_sign));
  return out;
}

namespace {

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t write_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    static_cast<S3Reply*>(user)->headers.emplace(ascii_lower(line.substr(0, colon)), value);
  }
  return size * n;
}

struct Upload {
  const std::string* body;
  std::size_t pos = 0;
};

std::size_t read_body(char* out, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const auto count = std::min(size * n, u->body->size() - u->pos);
  std::copy_n(u->body->data() + u->pos, count, out);
  u->pos += count;
  return count;
}

}  // namespace

S3Client::S3Client(std::uint16_t port, std::optional<S3Keys> keys, std::string virtual_host)
    : port_(port), keys_(std::move(keys)), virtual_host_(std::move(virtual_host)), curl_(curl_easy_init()) {}

S3Client::~S3Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::string S3Client::host_for(const std::string& bucket) const {
  if (virtual_host_.empty() || bucket.empty()) return virtual_host_.empty() ? "127.0.0.1" : virtual_host_;
  return bucket + "." + virtual_host_;
}

std::string S3Client::path_for(const S3Call& call) const {
  std::string path = "/";
  if (virtual_host_.empty() && !call.bucket.empty()) path += call.bucket + (call.key.empty() ? "" : "/");
  return path + uri_encode(call.key, "/");
}

S3Reply S3Client::send(const S3Call& call) {
  const auto host = host_for(call.bucket) + ":" + std::to_string(port_);
  const auto path = path_for(call);
  const auto query = canonical_query(call.query);
  Pairs headers = call.headers;
  if (keys_) {
    const auto date_time = testing::signing_time_now();
    const auto hash = call.payload_hash.empty() ? hex_sha256(call.body) : call.payload_hash;
    Pairs signed_headers = call.headers;
    signed_headers.emplace_back("host", host);
    signed_headers.emplace_back("x-amz-date", date_time);
    signed_headers.emplace_back("x-amz-content-sha256", hash);
    const auto sig = sign(call.method, path, query, signed_headers, hash, *keys_, date_time);
    headers.emplace_back("x-amz-date", date_time);
    headers.emplace_back("x-amz-content-sha256", hash);
    headers.emplace_back("Authorization", sig.authorization);
  }
  return perform("http://" + host + path + (query.empty() ? "" : "?" + query), call, headers);
}

std::string S3Client::presign(const S3Call& call, int expires, const std::string& date_time) {
  const auto host = host_for(call.bucket) + ":" + std::to_string(port_);
  const auto path = path_for(call);
  Pairs query = call.query;
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential",
                     keys_->access_key_id + "/" + date_time.substr(0, 8) + "/" + keys_->region + "/s3/aws4_request");
  query.emplace_back("X-Amz-Date", date_time);
  query.emplace_back("X-Amz-Expires", std::to_string(expires));
  query.emplace_back("X-Amz-SignedHeaders", "host");
  const auto sig = sign(call.method, path, canonical_query(query), {{"host", host}}, "UNSIGNED-PAYLOAD", *keys_, date_time);
  const auto at = sig.authorization.rfind("Signature=");
  query.emplace_back("X-Amz-Signature", sig.authorization.substr(at + 10));
  return "http://" + host + path + "?" + canonical_query(query);
}

S3Reply S3Client::get_url(const std::string& url) { return perform(url, S3Call{}, {}); }

S3Reply S3Client::perform(const std::string& url, const S3Call& call, const Pairs& headers) {
  auto* curl = static_cast<CURL*>(curl_);
  S3Reply reply;
  curl_easy_reset(curl);
  const std::string any = "::127.0.0.1:" + std::to_string(port_);
  curl_slist* connect_to = curl_slist_append(nullptr, any.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");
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
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  const auto rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  curl_slist_free_all(connect_to);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace qoz::emulator::s3test
