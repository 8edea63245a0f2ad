// The write-operation input records shared by the put and append operations (their request
// translators build on these fields).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sdk/qoz/internal/encoding.hpp"
#include "sdk/qoz/rate_limiter.hpp"
#include "sdk/qoz/value_enums.hpp"

namespace qoz::sdk {

using UserMetadata = std::map<std::string, std::string, std::less<>>;

struct PutObjectBasicInput {
  std::string bucket;
  std::string key;
  std::int64_t content_length = -1;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<UtcTime> expires;
  std::optional<CannedAcl> acl;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::optional<StorageClass> storage_class;
  std::string website_redirect_location;
  UserMetadata meta;
  std::string content_md5;
  std::string content_sha256;
  std::string callback;
  std::string callback_var;
  bool forbid_overwrite = false;
  std::string if_match;
  std::string if_none_match;
  std::string tagging;
  std::int64_t traffic_limit = 0;    // 0 or less: not set
  std::int64_t object_expires = -1;  // negative: not set
  std::string notification_custom_parameters;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::shared_ptr<TransferListener> data_transfer_listener;
  std::shared_ptr<QozRateLimiter> rate_limiter;
};

struct AppendObjectBasicInput {
  std::string bucket;
  std::string key;
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<UtcTime> expires;
  std::optional<CannedAcl> acl;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::optional<StorageClass> storage_class;
  std::string website_redirect_location;
  UserMetadata meta;
  std::string if_match;
  std::string if_none_match;
  std::string notification_custom_parameters;
  std::int64_t traffic_limit = 0;
  std::int64_t object_expires = -1;
  std::uint64_t pre_hash_crc64 = 0;
  std::shared_ptr<QozRateLimiter> rate_limiter;
  std::shared_ptr<TransferListener> data_transfer_listener;
};

// The request fields of an append or modify call as those of a whole-object put: the HTTP
// metadata, ACL, storage-class, user-metadata, traffic-limit, object-expiry and notification
// fields carry over; the append conditions and the offset do not.
PutObjectBasicInput to_put_object_basic_input(const AppendObjectBasicInput& append);

}  // namespace qoz::sdk
