#include "sdk/records/jov_file_records.hpp"

#include <array>

#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records::jov {

namespace {

constexpr std::array<std::string_view, 12> kFileInfoKeys = {
    "InstanceID", "SpaceID", "FilePath", "FileType", "StorageClass", "Meta",
    "HashCrc64Ecma", "HashCrc32c", "Size", "Etag", "CreatedAt", "UpdatedAt"};
constexpr auto kFileInfoFieldKeys = [] {
  std::array<FieldKey, kFileInfoKeys.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {kFileInfoKeys[i], i};
  return out;
}();
constexpr RecordShape kFileInfoShape{.name = "struct FileInfo",
                                     .keys = kFileInfoKeys,
                                     .field_index = &file_info_field_index,
                                     .required = 1u << 2,
                                     .array_form = "struct FileInfo with 12 elements"};

constexpr std::array<std::string_view, 2> kFolderInfoKeys = {"Folder", "UpdatedAt"};
constexpr std::array<FieldKey, 2> kFolderInfoFieldKeys = {{{"Folder", 0}, {"UpdatedAt", 1}}};
std::size_t folder_info_field_index(std::string_view key) noexcept {
  return match_field(key, kFolderInfoFieldKeys, kFolderInfoKeys.size());
}
constexpr RecordShape kFolderInfoShape{
    .name = "struct FolderInfo", .keys = kFolderInfoKeys, .field_index = &folder_info_field_index};

constexpr std::array<std::string_view, 8> kListKeys = {"Prefix",    "Marker",      "MaxKeys", "NextMarker",
                                                       "Delimiter", "IsTruncated", "Folders", "Files"};
constexpr auto kListFieldKeys = [] {
  std::array<FieldKey, kListKeys.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {kListKeys[i], i};
  return out;
}();
constexpr RecordShape kListShape{
    .name = "struct ListFilesOutput", .keys = kListKeys, .field_index = &list_files_output_field_index};

constexpr std::array<std::string_view, 3> kDeleteKeys = {"InstanceID", "SpaceID", "FolderPath"};
constexpr std::array<FieldKey, 3> kDeleteFieldKeys = {{{"InstanceID", 0}, {"SpaceID", 1}, {"FolderPath", 2}}};
std::size_t delete_folder_field_index(std::string_view key) noexcept {
  return match_field(key, kDeleteFieldKeys, kDeleteKeys.size());
}
constexpr RecordShape kDeleteShape{
    .name = "struct DeleteFolderOutput", .keys = kDeleteKeys, .field_index = &delete_folder_field_index};

constexpr std::array<std::string_view, 4> kRenameFolderKeys = {"InstanceID", "SpaceID", "FolderPath", "UpdatedAt"};
constexpr std::array<FieldKey, 4> kRenameFolderFieldKeys = {
    {{"InstanceID", 0}, {"SpaceID", 1}, {"FolderPath", 2}, {"UpdatedAt", 3}}};
std::size_t rename_folder_field_index(std::string_view key) noexcept {
  return match_field(key, kRenameFolderFieldKeys, kRenameFolderKeys.size());
}
constexpr RecordShape kRenameFolderShape{
    .name = "struct RenameFolderOutput", .keys = kRenameFolderKeys, .field_index = &rename_folder_field_index};

Status decode_list(JsonReader& reader, ListFilesOutput& out) {
  return decode_record(reader, kListShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.prefix);
      case 1: return r.read_text(out.marker);
      case 2: return r.read_i32(out.max_keys);
      case 3: return r.read_text(out.next_marker);
      case 4: return r.read_text(out.delimiter);
      case 5: return r.read_bool(out.is_truncated);
      case 6: return read_record_list(r, out.folders, deserialize_folder_info);
      default: return read_record_list(r, out.files, deserialize_file_info);
    }
  });
}

Status decode_delete(JsonReader& reader, DeleteFolderOutput& out) {
  std::string* const fields[] = {&out.instance_id, &out.space_id, &out.folder_path};
  return decode_record(reader, kDeleteShape,
                       [&](std::size_t index, JsonReader& r) { return r.read_text(*fields[index]); });
}

Status decode_rename(JsonReader& reader, RenameFolderOutput& out) {
  return decode_record(reader, kRenameFolderShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.folder_path);
      default: return r.read_i64(out.updated_at);
    }
  });
}

}  // namespace

std::size_t file_info_field_index(std::string_view key) noexcept {
  return match_field(key, kFileInfoFieldKeys, kFileInfoKeys.size());
}

std::size_t list_files_output_field_index(std::string_view key) noexcept {
  return match_field(key, kListFieldKeys, kListKeys.size());
}

Status deserialize_file_info(JsonReader& reader, FileInfo& out) {
  return decode_record(reader, kFileInfoShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.file_path);
      case 3: return r.read_text(out.file_type);
      case 4: return r.read_text(out.storage_class);
      case 5: return deserialize_optional_meta(r, out.meta);
      case 6: return r.read_u64(out.hash_crc64_ecma);
      case 7: return r.read_optional_u32(out.hash_crc32c);
      case 8: return r.read_i64(out.size);
      case 9: return r.read_text(out.etag);
      case 10: return r.read_i64(out.created_at);
      default: return r.read_i64(out.updated_at);
    }
  });
}

Status deserialize_folder_info(JsonReader& reader, FolderInfo& out) {
  return decode_record(reader, kFolderInfoShape, [&](std::size_t index, JsonReader& r) -> Status {
    return index == 0 ? r.read_text(out.folder) : r.read_i64(out.updated_at);
  });
}

Decoded<ListFilesOutput> deserialize_list_files_output(std::string_view body) {
  return decode_document<ListFilesOutput>(body, decode_list);
}

Decoded<DeleteFolderOutput> deserialize_delete_folder_output(std::string_view body) {
  return decode_document<DeleteFolderOutput>(body, decode_delete);
}

Decoded<RenameFolderOutput> deserialize_rename_folder_output(std::string_view body) {
  return decode_document<RenameFolderOutput>(body, decode_rename);
}

}  // namespace qoz::sdk::records::jov
