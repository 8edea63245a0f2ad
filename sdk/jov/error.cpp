#include "sdk/jov/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qoz::jov {

namespace {

JovSdkError text_error(JovSdkErrorKind kind, std::string text) {
  JovSdkError out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

}  // namespace

JovSdkError JovSdkError::from_http(TransportError e) {
  JovSdkError out;
  out.kind = JovSdkErrorKind::Http;
  out.http = std::move(e);
  return out;
}

JovSdkError JovSdkError::json(std::string text) { return text_error(JovSdkErrorKind::Json, std::move(text)); }

JovSdkError JovSdkError::from_server(JovError e) {
  JovSdkError out;
  out.kind = JovSdkErrorKind::Server;
  out.server = std::move(e);
  return out;
}

JovSdkError JovSdkError::client(std::string text) { return text_error(JovSdkErrorKind::Client, std::move(text)); }

JovSdkError JovSdkError::invalid_response(std::string text) {
  return text_error(JovSdkErrorKind::InvalidResponse, std::move(text));
}

JovSdkError JovSdkError::max_retries_exceeded(std::uint32_t attempts, JovSdkError last) {
  JovSdkError out;
  out.kind = JovSdkErrorKind::MaxRetriesExceeded;
  out.attempts = attempts;
  out.last_error = std::make_shared<const JovSdkError>(std::move(last));
  return out;
}

std::string display_jov_error(const JovError& e) {
  std::string out = fmt::format("[{}] {}", e.code, e.message);
  if (e.request_id) out += fmt::format(" (request_id={})", *e.request_id);
  if (e.status) out += fmt::format(" (status={})", *e.status);
  return out;
}

std::string JovSdkError::display() const {
  switch (kind) {
    case JovSdkErrorKind::Http:
      return fmt::format("http error: {}", http.message);
    case JovSdkErrorKind::Json:
      return fmt::format("json error: {}", text);
    case JovSdkErrorKind::Server:
      return fmt::format("jov server error: {}", display_jov_error(server));
    case JovSdkErrorKind::Client:
      return fmt::format("client error: {}", text);
    case JovSdkErrorKind::InvalidResponse:
      return fmt::format("invalid response: {}", text);
    case JovSdkErrorKind::MaxRetriesExceeded:
      return fmt::format("max retries exceeded ({} attempts): {}", attempts,
                         last_error ? last_error->display() : std::string());
  }
  return {};
}

std::string error_chain_text(const JovSdkError& e) {
  if (e.kind == JovSdkErrorKind::Http) {
    std::vector<std::string_view> chain;
    chain.push_back(e.http.message);
    for (const std::string& cause : e.http.causes) {
      if (chain.size() == 8) break;
      chain.push_back(cause);
    }
    std::string joined;
    for (std::string_view piece : chain) {
      if (!joined.empty()) joined += " <- ";
      joined.append(piece);
    }
    if (chain.size() == 8 && e.http.causes.size() > 7) joined += " <- ...";
    return fmt::format("{}; curl={{timeout:{}, connect:{}, request:{}, body:{}, status:{}}}; source_chain={}",
                       e.display(), e.http.timeout, e.http.connect, e.http.request, e.http.body,
                       e.http.status, joined);
  }
  if (e.kind == JovSdkErrorKind::MaxRetriesExceeded && e.last_error) {
    return fmt::format("{}; source={}", e.display(), error_chain_text(*e.last_error));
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
    out.insert_or_assign(base::ascii_lower(name), value);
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
  return std::unexpected(JovSdkError::from_server(std::move(error)));
}

}  // namespace qoz::jov
