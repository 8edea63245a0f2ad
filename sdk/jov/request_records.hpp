// JSON request bodies and query lists of the directory service's calls that the backend adapter
// assembles itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qoz::jov {

using QueryList = std::vector<std::pair<std::string, std::string>>;
using MetaMap = std::map<std::string, std::string>;

struct UploadPartCopyRequest {
  std::string from_path;
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  std::optional<std::string> range;
};

struct CompletedPart {
  std::int32_t part_number = 0;
  std::string etag;
};

struct CompleteMultipartUploadRequest {
  std::string upload_id;
  std::vector<CompletedPart> parts;
};

struct InitiateMultipartUploadRequest {
  std::optional<std::string> content_type;
  std::optional<MetaMap> meta;
};

struct SetFileMetaRequest {
  std::optional<std::string> content_type;
  std::optional<MetaMap> meta;
  std::optional<std::int64_t> modify_time;
};

struct CopyFileRequest {
  std::string copy_to_space_id;
  std::string copy_to_path;
  bool auto_rename = false;
};

struct RenameFileRequest {
  std::string new_file_path;
  bool forbid_overwrite = false;
};

struct RenameFolderRequest {
  std::string new_folder_path;
  bool forbid_overwrite = false;
};

// Compact JSON, keys in the service's order, absent optional members left out.
std::string to_json(const UploadPartCopyRequest& r);
std::string to_json(const CompleteMultipartUploadRequest& r);
std::string to_json(const InitiateMultipartUploadRequest& r);
std::string to_json(const SetFileMetaRequest& r);
std::string to_json(const CopyFileRequest& r);
std::string to_json(const RenameFileRequest& r);
std::string to_json(const RenameFolderRequest& r);

struct ListFilesQuery {
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::int32_t> limit;
  std::optional<std::string> marker;
};

struct ListSpacesQuery {
  std::optional<std::int32_t> limit;
  std::optional<std::string> marker;
  std::optional<std::string> owner_type;
  std::optional<std::string> owner_id;
};

QueryList list_files_query(const ListFilesQuery& q);
QueryList list_spaces_query(const ListSpacesQuery& q);

}  // namespace qoz::jov
