#include "sdk/qoz/header_writers.hpp"

#include <fmt/format.h>

#include "base/time.hpp"

#include "sdk/qoz/constant.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/internal/request_helpers.hpp"

namespace qoz::sdk {

namespace {

// The header text rule of the parsers: the first value, readable and non-blank, else absent.
std::optional<std::string_view> header_text(std::span<const http::Header> headers,
                                            std::string_view name) {
  const std::string_view v = base::trim_ascii_space(get_header_str(headers, name));
  if (v.empty()) return std::nullopt;
  return v;
}

QozError parse_value_error(std::string_view text) {
  return client_error(fmt::format("parse value error with input {}", text));
}

}  // namespace

void set_http_meta_headers(ParamMap& header, bool disable_header_encoding, const HttpMetaFields& in) {
  if (in.content_length >= 0) header.insert_or_assign("Content-Length", std::to_string(in.content_length));
  insert_if_not_empty(header, "Cache-Control", in.cache_control);
  insert_if_not_empty(header, "Content-Type", in.content_type);
  insert_if_not_empty(header, "Content-Language", in.content_language);
  insert_if_not_empty(header, "Content-Encoding", in.content_encoding);
  if (!in.content_disposition.empty()) {
    header.insert_or_assign("Content-Disposition", disable_header_encoding
                                                       ? in.content_disposition
                                                       : encode_header_value(in.content_disposition));
  }
  if (in.expires) header.insert_or_assign("Expires", base::format_http_date(*in.expires));
}

void set_acl_headers(ParamMap& header, const AclFields& in) {
  if (in.acl) header.insert_or_assign("x-qoz-acl", std::string(to_string(*in.acl)));
  insert_if_not_empty(header, "x-qoz-grant-full-control", in.grant_full_control);
  insert_if_not_empty(header, "x-qoz-grant-read", in.grant_read);
  insert_if_not_empty(header, "x-qoz-grant-read-acp", in.grant_read_acp);
  insert_if_not_empty(header, "x-qoz-grant-write", in.grant_write);
  insert_if_not_empty(header, "x-qoz-grant-write-acp", in.grant_write_acp);
}

QozResult<void> set_sse_headers(ParamMap& header, const SseFields& in) {
  if (in.algorithm.empty()) return {};
  if (in.algorithm != "AES256" && in.algorithm != "kms") {
    return std::unexpected(client_error("invalid encryption-decryption algorithm"));
  }
  header.insert_or_assign("x-qoz-server-side-encryption", in.algorithm);
  insert_if_not_empty(header, "x-qoz-server-side-encryption-kms-key-id", in.kms_key_id);
  return {};
}

QozResult<void> set_ssec_headers(ParamMap& header, const SsecFields& in,
                                 bool server_side_algorithm_given) {
  if (in.algorithm.empty()) return {};
  if (in.algorithm != "AES256") {
    return std::unexpected(client_error("invalid encryption-decryption algorithm"));
  }
  if (server_side_algorithm_given) {
    return std::unexpected(client_error("both ssec and server side encryption are set"));
  }
  if (in.key.empty() || in.key_md5.empty()) {
    return std::unexpected(client_error("empty ssec key or ssec key md5"));
  }
  header.insert_or_assign("x-qoz-server-side-encryption-customer-algorithm", "AES256");
  header.insert_or_assign("x-qoz-server-side-encryption-customer-key", in.key);
  header.insert_or_assign("x-qoz-server-side-encryption-customer-key-md5", in.key_md5);
  return {};
}

void set_storage_class_headers(ParamMap& header, const StorageClassFields& in) {
  if (in.storage_class) {
    header.insert_or_assign("x-qoz-storage-class", std::string(to_string(*in.storage_class)));
  }
  insert_if_not_empty(header, "x-qoz-website-redirect-location", in.website_redirect_location);
}

QozResult<void> set_upload_id_and_part_number(ParamMap& query, std::string_view upload_id,
                                              std::int64_t part_number) {
  if (auto r = set_upload_id(query, upload_id); !r) return r;
  if (part_number < 0) return std::unexpected(client_error("invalid part number"));
  query.insert_or_assign("partNumber", std::to_string(part_number));
  return {};
}

void set_content_type_by_extension(QozRequest& request, bool enabled) {
  if (!enabled || request.key.empty() || request.header.contains("Content-Type")) return;
  if (!in_content_type_operations(request.operation)) return;
  const auto dot = request.key.rfind('.');
  if (dot == std::string::npos) return;
  const std::string ext = unicode_lower(std::string_view(request.key).substr(dot + 1));
  if (auto type = content_type_for_extension(ext)) {
    request.header.insert_or_assign("Content-Type", std::string(*type));
  }
}

QozResult<std::int64_t> read_part_number(const std::optional<ParamMap>& query) {
  if (!query) return 1;
  auto it = query->find("partNumber");
  if (it == query->end()) return 1;
  auto v = parse_decimal_i64(it->second);
  if (!v) return std::unexpected(parse_value_error(it->second));
  return *v;
}

QozResult<std::uint64_t> parse_crc64_header(std::span<const http::Header> headers) {
  auto text = header_text(headers, "x-qoz-hash-crc64ecma");
  if (!text) return 0;
  auto v = parse_decimal_u64(*text);
  if (!v) return std::unexpected(parse_value_error(*text));
  return *v;
}

QozResult<std::int64_t> parse_i64_header(std::span<const http::Header> headers, std::string_view name) {
  auto text = header_text(headers, name);
  if (!text) return 0;
  auto v = parse_decimal_i64(*text);
  if (!v) return std::unexpected(parse_value_error(*text));
  return *v;
}

QozResult<records::ErrorResponse> parse_error_response(std::string_view body) {
  auto decoded = records::decode_error_response(body);
  if (!decoded) {
    return std::unexpected(
        client_error_with_cause("parse json error", QozErrorCause::json(decoded.error().to_string())));
  }
  return std::move(*decoded);
}

}  // namespace qoz::sdk
