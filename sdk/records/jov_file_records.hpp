// Directory-service records of files and folders: the listing page with its file and folder
// entries, and the answers of folder deletion and folder rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/records/json_reader.hpp"
#include "sdk/records/jov_response_info.hpp"

namespace qoz::sdk::records::jov {

struct FileInfo {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::string file_type;
  std::string storage_class;
  TextMap meta;
  std::uint64_t hash_crc64_ecma = 0;
  std::optional<std::uint32_t> hash_crc32c;
  std::int64_t size = 0;
  std::string etag;  // key "Etag"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct FolderInfo {
  std::string folder;
  std::int64_t updated_at = 0;
};

struct ListFilesOutput {
  std::string prefix;
  std::string marker;
  std::int32_t max_keys = 0;
  std::string next_marker;
  std::string delimiter;
  bool is_truncated = false;
  std::vector<FolderInfo> folders;
  std::vector<FileInfo> files;
  JovResponseInfo response_info;
};

struct DeleteFolderOutput {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  JovResponseInfo response_info;
};

struct RenameFolderOutput {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  std::int64_t updated_at = 0;
  JovResponseInfo response_info;
};

std::size_t file_info_field_index(std::string_view key) noexcept;
std::size_t list_files_output_field_index(std::string_view key) noexcept;

Status deserialize_file_info(JsonReader& reader, FileInfo& out);
Status deserialize_folder_info(JsonReader& reader, FolderInfo& out);

Decoded<ListFilesOutput> deserialize_list_files_output(std::string_view body);
Decoded<DeleteFolderOutput> deserialize_delete_folder_output(std::string_view body);
Decoded<RenameFolderOutput> deserialize_rename_folder_output(std::string_view body);

}  // namespace qoz::sdk::records::jov
