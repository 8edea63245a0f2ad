// Directory-service answers of the multipart calls: initiate, upload part, upload part by copy,
// complete and abort.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/records/json_reader.hpp"
#include "sdk/records/jov_response_info.hpp"

namespace qoz::sdk::records::jov {

struct InitiateMultipartUploadOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::string upload_id;  // required, key "UploadId"
  JovResponseInfo response_info;
};

struct UploadPartOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;        // required
  std::int32_t part_number = 0;  // required
  std::string etag;             // required, key "ETag"
  std::uint64_t hash_crc64_ecma = 0;
  JovResponseInfo response_info;
};

struct UploadPartCopyOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;        // required
  std::int32_t part_number = 0;  // required
  std::string etag;             // key "ETag"
  std::int64_t updated_at = 0;
  std::string copy_source_version_id;
  JovResponseInfo response_info;
};

struct CompleteMultipartUploadOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t size = 0;
  std::string etag;  // key "Etag"
  TextMap meta;
  std::uint64_t hash_crc64_ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  JovResponseInfo response_info;
};

struct AbortMultipartUploadOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  JovResponseInfo response_info;
};

std::size_t upload_part_copy_output_field_index(std::string_view key) noexcept;

Decoded<InitiateMultipartUploadOutput> deserialize_initiate_multipart_upload_output(std::string_view body);
Decoded<UploadPartOutput> deserialize_upload_part_output(std::string_view body);
Decoded<UploadPartCopyOutput> deserialize_upload_part_copy_output(std::string_view body);
Decoded<CompleteMultipartUploadOutput> deserialize_jov_complete_multipart_upload_output(std::string_view body);
Decoded<AbortMultipartUploadOutput> deserialize_abort_multipart_upload_output(std::string_view body);

}  // namespace qoz::sdk::records::jov
