#include "sdk/records/jov_file_outputs.hpp"

#include <array>

#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records::jov {

namespace {

constexpr std::array<std::string_view, 10> kPutKeys = {"InstanceID", "SpaceID",       "FilePath",  "Size",
                                                       "Etag",       "Meta",          "HashCrc64Ecma",
                                                       "CreatedAt",  "UpdatedAt",     "VersionId"};
constexpr auto kPutFieldKeys = keys_in_order(kPutKeys);
constexpr RecordShape kPutShape{.name = "struct PutFileOutput",
                                .keys = kPutKeys,
                                .field_index = &put_file_output_field_index,
                                .required = 1u << 2,
                                .array_form = "struct PutFileOutput with 10 elements"};

constexpr std::array<std::string_view, 4> kRenameKeys = {"InstanceID", "SpaceID", "FilePath", "UpdatedAt"};
constexpr auto kRenameFieldKeys = keys_in_order(kRenameKeys);
std::size_t rename_field_index(std::string_view key) noexcept {
  return match_field(key, kRenameFieldKeys, kRenameKeys.size());
}
constexpr RecordShape kRenameShape{
    .name = "struct RenameFileOutput", .keys = kRenameKeys, .field_index = &rename_field_index};

constexpr std::array<std::string_view, 5> kCopyKeys = {"CopyToInstanceId", "CopyToSpaceId", "CopyToFilePath",
                                                       "Status", "CopyAt"};
constexpr auto kCopyFieldKeys = keys_in_order(kCopyKeys);
std::size_t copy_field_index(std::string_view key) noexcept {
  return match_field(key, kCopyFieldKeys, kCopyKeys.size());
}
constexpr RecordShape kCopyShape{.name = "struct CopyFileOutput", .keys = kCopyKeys, .field_index = &copy_field_index};

constexpr auto kSetMetaFieldKeys = keys_in_order(kRenameKeys);
std::size_t set_meta_field_index(std::string_view key) noexcept {
  return match_field(key, kSetMetaFieldKeys, kRenameKeys.size());
}
constexpr RecordShape kSetMetaShape{.name = "struct SetMetaOutput",
                                    .keys = kRenameKeys,
                                    .field_index = &set_meta_field_index,
                                    .required = 1u << 2,
                                    .array_form = "struct SetMetaOutput with 4 elements"};

Status decode_put(JsonReader& reader, PutFileOutput& out) {
  return decode_record(reader, kPutShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.file_path);
      case 3: return r.read_i64(out.size);
      case 4: return r.read_text(out.etag);
      case 5: return deserialize_optional_meta(r, out.meta);
      case 6: return r.read_u64(out.hash_crc64_ecma);
      case 7: return r.read_i64(out.created_at);
      case 8: return r.read_i64(out.updated_at);
      default: return r.read_text(out.version_id);
    }
  });
}

template <class R>
Status decode_path_record(JsonReader& reader, const RecordShape& shape, R& out) {
  return decode_record(reader, shape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.file_path);
      default: return r.read_i64(out.updated_at);
    }
  });
}

Status decode_copy(JsonReader& reader, CopyFileOutput& out) {
  return decode_record(reader, kCopyShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.copy_to_instance_id);
      case 1: return r.read_text(out.copy_to_space_id);
      case 2: return r.read_text(out.copy_to_file_path);
      case 3: return r.read_text(out.status);
      default: return r.read_i64(out.copy_at);
    }
  });
}

}  // namespace

std::size_t put_file_output_field_index(std::string_view key) noexcept {
  return match_field(key, kPutFieldKeys, kPutKeys.size());
}

Decoded<PutFileOutput> deserialize_put_file_output(std::string_view body) {
  return decode_document<PutFileOutput>(body, decode_put);
}

Decoded<RenameFileOutput> deserialize_rename_file_output(std::string_view body) {
  return decode_document<RenameFileOutput>(
      body, [](JsonReader& r, RenameFileOutput& out) { return decode_path_record(r, kRenameShape, out); });
}

Decoded<CopyFileOutput> deserialize_copy_file_output(std::string_view body) {
  return decode_document<CopyFileOutput>(body, decode_copy);
}

Decoded<SetMetaOutput> deserialize_set_meta_output(std::string_view body) {
  return decode_document<SetMetaOutput>(
      body, [](JsonReader& r, SetMetaOutput& out) { return decode_path_record(r, kSetMetaShape, out); });
}

}  // namespace qoz::sdk::records::jov
