#include "sdk/records/jov_multipart_records.hpp"

#include <array>

#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records::jov {

namespace {

constexpr std::array<std::string_view, 4> kInitKeys = {"InstanceID", "SpaceID", "FilePath", "UploadId"};
constexpr auto kInitFieldKeys = keys_in_order(kInitKeys);
std::size_t init_field_index(std::string_view key) noexcept {
  return match_field(key, kInitFieldKeys, kInitKeys.size());
}
constexpr RecordShape kInitShape{.name = "struct InitiateMultipartUploadOutput",
                                 .keys = kInitKeys,
                                 .field_index = &init_field_index,
                                 .required = 0b1100,
                                 .array_form = "struct InitiateMultipartUploadOutput with 4 elements"};

constexpr std::array<std::string_view, 6> kPartKeys = {"InstanceID", "SpaceID", "FilePath",
                                                       "PartNumber", "ETag",    "HashCrc64Ecma"};
constexpr auto kPartFieldKeys = keys_in_order(kPartKeys);
std::size_t part_field_index(std::string_view key) noexcept {
  return match_field(key, kPartFieldKeys, kPartKeys.size());
}
constexpr RecordShape kPartShape{.name = "struct UploadPartOutput",
                                 .keys = kPartKeys,
                                 .field_index = &part_field_index,
                                 .required = 0b11100,
                                 .array_form = "struct UploadPartOutput with 6 elements"};

constexpr std::array<std::string_view, 7> kPartCopyKeys = {"InstanceID", "SpaceID",   "FilePath",
                                                       "PartNumber", "ETag",      "UpdatedAt",
                                                       "CopySourceVersionID"};
constexpr auto kPartCopyFieldKeys = keys_in_order(kPartCopyKeys);
constexpr RecordShape kPartCopyShape{.name = "struct UploadPartCopyOutput",
                                 .keys = kPartCopyKeys,
                                 .field_index = &upload_part_copy_output_field_index,
                                 .required = 0b1100,
                                 .array_form = "struct UploadPartCopyOutput with 7 elements"};

constexpr std::array<std::string_view, 9> kCompleteKeys = {"InstanceID", "SpaceID",       "FilePath",
                                                           "Size",       "Etag",          "Meta",
                                                           "HashCrc64Ecma", "CreatedAt", "UpdatedAt"};
constexpr auto kCompleteFieldKeys = keys_in_order(kCompleteKeys);
std::size_t complete_field_index(std::string_view key) noexcept {
  return match_field(key, kCompleteFieldKeys, kCompleteKeys.size());
}
constexpr RecordShape kCompleteShape{.name = "struct CompleteMultipartUploadOutput",
                                     .keys = kCompleteKeys,
                                     .field_index = &complete_field_index,
                                     .required = 0b100,
                                     .array_form = "struct CompleteMultipartUploadOutput with 9 elements"};

constexpr std::array<std::string_view, 3> kAbortKeys = {"InstanceID", "SpaceID", "FilePath"};
constexpr auto kAbortFieldKeys = keys_in_order(kAbortKeys);
std::size_t abort_field_index(std::string_view key) noexcept {
  return match_field(key, kAbortFieldKeys, kAbortKeys.size());
}
constexpr RecordShape kAbortShape{
    .name = "struct AbortMultipartUploadOutput", .keys = kAbortKeys, .field_index = &abort_field_index};

Status decode_init(JsonReader& reader, InitiateMultipartUploadOutput& out) {
  std::string* const fields[] = {&out.instance_id, &out.space_id, &out.file_path, &out.upload_id};
  return decode_record(reader, kInitShape,
                       [&](std::size_t index, JsonReader& r) { return r.read_text(*fields[index]); });
}

Status decode_part(JsonReader& reader, UploadPartOutput& out) {
  return decode_record(reader, kPartShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.file_path);
      case 3: return r.read_i32(out.part_number);
      case 4: return r.read_text(out.etag);
      default: return r.read_u64(out.hash_crc64_ecma);
    }
  });
}

Status decode_part_copy(JsonReader& reader, UploadPartCopyOutput& out) {
  return decode_record(reader, kPartCopyShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.file_path);
      case 3: return r.read_i32(out.part_number);
      case 4: return r.read_text(out.etag);
      case 5: return r.read_i64(out.updated_at);
      default: return r.read_text(out.copy_source_version_id);
    }
  });
}

Status decode_complete(JsonReader& reader, CompleteMultipartUploadOutput& out) {
  return decode_record(reader, kCompleteShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.file_path);
      case 3: return r.read_i64(out.size);
      case 4: return r.read_text(out.etag);
      case 5: return deserialize_optional_meta(r, out.meta);
      case 6: return r.read_u64(out.hash_crc64_ecma);
      case 7: return r.read_i64(out.created_at);
      default: return r.read_i64(out.updated_at);
    }
  });
}

Status decode_abort(JsonReader& reader, AbortMultipartUploadOutput& out) {
  std::string* const fields[] = {&out.instance_id, &out.space_id, &out.file_path};
  return decode_record(reader, kAbortShape,
                       [&](std::size_t index, JsonReader& r) { return r.read_text(*fields[index]); });
}

}  // namespace

std::size_t upload_part_copy_output_field_index(std::string_view key) noexcept {
  return match_field(key, kPartCopyFieldKeys, kPartCopyKeys.size());
}

Decoded<InitiateMultipartUploadOutput> deserialize_initiate_multipart_upload_output(std::string_view body) {
  return decode_document<InitiateMultipartUploadOutput>(body, decode_init);
}

Decoded<UploadPartOutput> deserialize_upload_part_output(std::string_view body) {
  return decode_document<UploadPartOutput>(body, decode_part);
}

Decoded<UploadPartCopyOutput> deserialize_upload_part_copy_output(std::string_view body) {
  return decode_document<UploadPartCopyOutput>(body, decode_part_copy);
}

Decoded<CompleteMultipartUploadOutput> deserialize_jov_complete_multipart_upload_output(std::string_view body) {
  return decode_document<CompleteMultipartUploadOutput>(body, decode_complete);
}

Decoded<AbortMultipartUploadOutput> deserialize_abort_multipart_upload_output(std::string_view body) {
  return decode_document<AbortMultipartUploadOutput>(body, decode_abort);
}

}  // namespace qoz::sdk::records::jov
