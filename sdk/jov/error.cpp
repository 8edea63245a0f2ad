#include "sdk/jov/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "http/http_client.hpp"

namespace qoz::jov {

TransportError transport_error_from(const http::Error& e) {
  TransportError t;
  t.message = e.to_string();
  t.timeout = e.is_timeout();
  t.connect = e.is_connect();
  t.request = e.kind == http::ErrorKind::send;
  t.body = e.kind == http::ErrorKind::body;
  return t;
}

JovSdkError JovSdkError::max_retries_exceeded(std::uint32_t attempts, JovSdkError last) {
  return JovMaxRetriesExceeded{attempts, std::make_shared<const JovSdkError>(std::move(last))};
}

std::string display_jov_error(const JovError& e) {
  std::string out = fmt::format("[{}] {}", e.code, e.message);
  if (e.request_id) out += fmt::format(" (request_id={})", *e.request_id);
  if (e.status) out += fmt::format(" (status={})", *e.status);
  return out;
}

std::string JovSdkError::display() const {
  struct Display {
    std::string operator()(const TransportError& e) const { return fmt::format("http error: {}", e.message); }
    std::string operator()(const JovJsonError& e) const { return fmt::format("json error: {}", e.text); }
    std::string operator()(const JovError& e) const {
      return fmt::format("jov server error: {}", display_jov_error(e));
    }
    std::string operator()(const JovClientError& e) const { return fmt::format("client error: {}", e.text); }
    std::string operator()(const JovInvalidResponse& e) const { return fmt::format("invalid response: {}", e.text); }
    std::string operator()(const JovMaxRetriesExceeded& e) const {
      return fmt::format("max retries exceeded ({} attempts): {}", e.attempts, e.last_error->display());
    }
  };
  return std::visit(Display{}, value_);
}

std::string error_chain_text(const JovSdkError& e) {
  if (const TransportError* http = e.http()) {
    std::vector<std::string_view> chain;
    chain.push_back(http->message);
    for (const std::string& cause : http->causes) {
      if (chain.size() == 8) break;
      chain.push_back(cause);
    }
    std::string joined;
    for (std::string_view piece : chain) {
      if (!joined.empty()) joined += " <- ";
      joined.append(piece);
    }
    if (chain.size() == 8 && http->causes.size() > 7) joined += " <- ...";
    return fmt::format("{}; curl={{timeout:{}, connect:{}, request:{}, body:{}, status:{}}}; source_chain={}",
                       e.display(), http->timeout, http->connect, http->request, http->body, http->status, joined);
  }
  if (const JovMaxRetriesExceeded* retries = e.max_retries()) {
    return fmt::format("{}; source={}", e.display(), error_chain_text(*retries->last_error));
  }
  return e.display();
}

std::string truncate_body_text(std::string_view body) {
  std::string out = base::utf8_lossy(body.substr(0, std::min(body.size(), kMessageBodyLimit)));
  if (body.size() > kMessageBodyLimit) out += "...(truncated)";
  return out;
}

std::optional<std::string> request_id_from_headers(const ResponseHeaders& headers) {
  for (std::string_view name : {"x-jov-request-id", "x-request-id", "X-Request-Id"}) {
    for (const auto& [header, value] : headers) {
      if (!base::iequals_ascii(header, name)) continue;
      if (base::is_header_text(value)) return value;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> header_map(const ResponseHeaders& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    if (!base::is_header_text(value)) continue;
    std::string lower = base::ascii_lower(name);
    // A repeated checksum header keeps every distinct value, joined as HTTP combines field lines,
    // so that a reader sees the conflict instead of whichever value came last.
    if (lower == "x-jov-file-hash-crc32c") {
      auto [it, inserted] = out.try_emplace(std::move(lower), value);
      if (!inserted && it->second != value) it->second.append(", ").append(value);
      continue;
    }
    out.insert_or_assign(std::move(lower), value);
  }
  return out;
}

JovResponseInfo response_info_from_headers(std::uint16_t status, const ResponseHeaders& headers) {
  JovResponseInfo info;
  info.request_id = request_id_from_headers(headers).value_or(std::string());
  info.headers = header_map(headers);
  info.status = status;
  return info;
}

}  // namespace qoz::jov

namespace qoz::jov {

std::expected<void, JovSdkError> parse_jov_error_response(std::uint16_t status, const ResponseHeaders& headers,
                                                          std::string_view body) {
  if (status < 400) return {};
  const std::optional<std::string> header_request_id = request_id_from_headers(headers);
  JovError error;
  bool decoded = false;
  if (auto envelope = sdk::records::jov::deserialize_error_envelope(body); envelope && envelope->error) {
    error = std::move(*envelope->error);
    decoded = true;
  } else if (auto bare = sdk::records::jov::deserialize_jov_error(body)) {
    error = std::move(*bare);
    decoded = true;
  }
  if (!decoded) {
    error.code = "UnknownError";
    error.message = truncate_body_text(body);
    error.request_id = header_request_id;
  } else if (!error.request_id) {
    error.request_id = header_request_id;
  }
  error.status = status;
  error.headers = header_map(headers);
  return std::unexpected(JovSdkError(std::move(error)));
}

}  // namespace qoz::jov
