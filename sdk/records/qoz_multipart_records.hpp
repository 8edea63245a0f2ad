// Object-service multipart replies: creation, completion and the listing of unfinished uploads,
// with their element records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/records/json_reader.hpp"
#include "sdk/records/qoz_listing_records.hpp"

namespace qoz::sdk::records {

struct CreateMultipartUploadOutput {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::string encoding_type;
  // Not in the body: from the reply headers.
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string sse_kms_key_id;
};

struct UploadedPart {
  std::int64_t part_number = 0;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::string> last_modified;
};

struct CompleteMultipartUploadOutput {
  std::string bucket;
  std::string key;
  std::string etag;
  std::string location;
  std::optional<std::vector<UploadedPart>> completed_parts;
  // Not in the body.
  std::string version_id;
  std::string callback_result;
  std::string server_side_encryption;
  std::string sse_kms_key_id;
  std::uint64_t hash_crc64ecma = 0;
};

struct ListedUpload {
  std::string key;
  std::string upload_id;
  Owner owner;
  std::optional<StorageClass> storage_class;
  std::optional<std::string> initiated;
  std::optional<UtcInstant> initiated_time;  // not in the body
};

struct ListMultipartUploadsOutput {
  std::string bucket;
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
  std::int64_t max_uploads = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::vector<ListedUpload> uploads;
};

// "Bucket" … "Uploads" by index; 12 for any other key.
std::size_t list_multipart_uploads_output_field_index(std::string_view key) noexcept;

Status deserialize_uploaded_part(JsonReader& reader, UploadedPart& out);
Status deserialize_listed_upload(JsonReader& reader, ListedUpload& out);

Decoded<CreateMultipartUploadOutput> deserialize_create_multipart_upload_output(std::string_view body);
Decoded<CompleteMultipartUploadOutput> deserialize_complete_multipart_upload_output(std::string_view body);
Decoded<ListMultipartUploadsOutput> deserialize_list_multipart_uploads_output(std::string_view body);

}  // namespace qoz::sdk::records
