// Directory-service answers of file upload, rename, copy and metadata update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/records/json_reader.hpp"
#include "sdk/records/jov_response_info.hpp"

namespace qoz::sdk::records::jov {

struct PutFileOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t size = 0;
  std::string etag;  // key "Etag"
  TextMap meta;
  std::uint64_t hash_crc64_ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string version_id;
  JovResponseInfo response_info;
};

struct RenameFileOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int64_t updated_at = 0;
  JovResponseInfo response_info;
};

struct CopyFileOutput {
  std::string copy_to_instance_id;
  std::string copy_to_space_id;
  std::string copy_to_file_path;
  std::string status;
  std::int64_t copy_at = 0;
  JovResponseInfo response_info;
};

struct SetMetaOutput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t updated_at = 0;
  JovResponseInfo response_info;
};

std::size_t put_file_output_field_index(std::string_view key) noexcept;

Decoded<PutFileOutput> deserialize_put_file_output(std::string_view body);
Decoded<RenameFileOutput> deserialize_rename_file_output(std::string_view body);
Decoded<CopyFileOutput> deserialize_copy_file_output(std::string_view body);
Decoded<SetMetaOutput> deserialize_set_meta_output(std::string_view body);

}  // namespace qoz::sdk::records::jov
