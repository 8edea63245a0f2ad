// Writers of the recurring request-header groups of the write operations, the automatic
// Content-Type step, and the response-header parsers of the output readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/qoz/error.hpp"
#include "sdk/qoz/request.hpp"
#include "sdk/records/qoz_value_enums.hpp"
#include "sdk/records/error_response.hpp"

namespace qoz::sdk {

struct HttpMetaFields {
  std::int64_t content_length = -1;
  std::string cache_control;
  std::string content_type;
  std::string content_language;
  std::string content_encoding;
  std::string content_disposition;
  std::optional<HttpDate> expires;
};

struct AclFields {
  std::optional<CannedAcl> acl;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
};

struct SseFields {
  std::string algorithm;
  std::string kms_key_id;
};

struct SsecFields {
  std::string algorithm;
  std::string key;
  std::string key_md5;
};

struct StorageClassFields {
  std::optional<StorageClass> storage_class;
  std::string website_redirect_location;
};

void set_http_meta_headers(ParamMap& header, bool disable_header_encoding, const HttpMetaFields& in);
void set_acl_headers(ParamMap& header, const AclFields& in);
QozResult<void> set_sse_headers(ParamMap& header, const SseFields& in);
// `server_side_algorithm_given`: the write inputs pass whether an SSE algorithm is also set; the
// upload-part inputs have none and pass false.
QozResult<void> set_ssec_headers(ParamMap& header, const SsecFields& in,
                                 bool server_side_algorithm_given = false);
void set_storage_class_headers(ParamMap& header, const StorageClassFields& in);
QozResult<void> set_upload_id_and_part_number(ParamMap& query, std::string_view upload_id,
                                              std::int64_t part_number);

// Adds "Content-Type" from the key's extension to qualifying requests that carry none.
void set_content_type_by_extension(QozRequest& request, bool enabled);

// Response-header parsers (first value; absent, unreadable or blank counts as absent: 0).
QozResult<std::int64_t> read_part_number(const std::optional<ParamMap>& query);
QozResult<std::uint64_t> parse_crc64_header(std::span<const http::Header> headers);
QozResult<std::int64_t> parse_i64_header(std::span<const http::Header> headers, std::string_view name);

// The error body, or "parse json error" with a JsonError cause.
QozResult<records::ErrorResponse> parse_error_response(std::string_view body);

}  // namespace qoz::sdk
