// Object metadata from the headers of a GetObject or HeadObject answer, and the checksum
// accessors of listed entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "http/http_client.hpp"
#include "sdk/qoz/error.hpp"
#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/request.hpp"
#include "sdk/qoz/response.hpp"
#include "sdk/records/qoz_value_enums.hpp"

namespace qoz::sdk {

enum class ReplicationStatus : std::uint8_t { pending, complete, failed, replica };

struct RestoreParam {
  std::optional<UtcTime> request_date;
  std::int64_t expiry_days = 0;
  std::optional<RestoreTier> tier;
};

struct RestoreInfo {
  bool ongoing_request = false;
  std::optional<UtcTime> expiry_date;
  std::optional<RestoreParam> restore_param;
};

struct HeadObjectOutput {
  RequestInfo request_info;
  std::string etag;
  std::optional<UtcTime> last_modified;
  std::optional<UtcTime> last_modified_ns;
  bool delete_marker = false;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string version_id;
  std::string website_redirect_location;
  std::string object_type;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t content_length = -1;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<HttpDate> expires;
  std::optional<RestoreInfo> restore_info;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::optional<StorageClass> storage_class;
  std::optional<ReplicationStatus> replication_status;
  std::int64_t tagging_count = 0;
  std::int64_t symlink_target_size = -1;
  std::string expiration;
  bool is_directory = false;
  UserMeta meta;
};

QozResult<HeadObjectOutput> parse_object_meta_headers(std::span<const http::Header> headers, RequestInfo info,
                                                      UserMeta meta);

}  // namespace qoz::sdk
