#include "sdk/records/qoz_multipart_records.hpp"

#include <array>

#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records {

namespace {

#define QOZ_RECORD_SHAPE(Id, RecordName, ...)                                          \
  constexpr std::array<std::string_view, std::initializer_list<std::string_view>{      \
                                             __VA_ARGS__}.size()>                      \
      k##Id##Keys = {__VA_ARGS__};                                                      \
  constexpr auto k##Id##FieldKeys = keys_in_order(k##Id##Keys);                         \
  std::size_t Id##_index(std::string_view key) noexcept {                               \
    return match_field(key, k##Id##FieldKeys, k##Id##Keys.size());                      \
  }                                                                                     \
  constexpr RecordShape k##Id##Shape{.name = RecordName, .keys = k##Id##Keys, .field_index = &Id##_index};

QOZ_RECORD_SHAPE(create, "struct CreateMultipartUploadOutput", "Bucket", "Key", "UploadId", "EncodingType")
QOZ_RECORD_SHAPE(part, "struct UploadedPart", "PartNumber", "ETag", "Size", "LastModified")
QOZ_RECORD_SHAPE(complete, "struct CompleteMultipartUploadOutput", "Bucket", "Key", "ETag", "Location",
                 "CompletedParts")
QOZ_RECORD_SHAPE(upload, "struct ListedUpload", "Key", "UploadId", "Owner", "StorageClass", "Initiated")
QOZ_RECORD_SHAPE(uploads, "struct ListMultipartUploadsOutput", "Bucket", "Prefix", "KeyMarker",
                 "UploadIdMarker", "MaxUploads", "Delimiter", "IsTruncated", "EncodingType",
                 "NextKeyMarker", "NextUploadIdMarker", "CommonPrefixes", "Uploads")

#undef QOZ_RECORD_SHAPE

}  // namespace

std::size_t list_multipart_uploads_output_field_index(std::string_view key) noexcept {
  return uploads_index(key);
}

Status deserialize_uploaded_part(JsonReader& reader, UploadedPart& out) {
  return decode_record(reader, kpartShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return read_isize(r, out.part_number);
      case 1: return r.read_text(out.etag);
      case 2: return r.read_i64(out.size);
      default: return read_optional_text(r, out.last_modified);
    }
  });
}

Status deserialize_listed_upload(JsonReader& reader, ListedUpload& out) {
  return decode_record(reader, kuploadShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.key);
      case 1: return r.read_text(out.upload_id);
      case 2: return deserialize_owner(r, out.owner);
      case 3: return deserialize_optional_storage_class(r, out.storage_class);
      default: return read_optional_text(r, out.initiated);
    }
  });
}

Decoded<CreateMultipartUploadOutput> deserialize_create_multipart_upload_output(std::string_view body) {
  return decode_document<CreateMultipartUploadOutput>(body, [](JsonReader& reader, CreateMultipartUploadOutput& out) {
    std::string* const fields[] = {&out.bucket, &out.key, &out.upload_id, &out.encoding_type};
    return decode_record(reader, kcreateShape,
                         [&](std::size_t index, JsonReader& r) { return r.read_text(*fields[index]); });
  });
}

Decoded<CompleteMultipartUploadOutput> deserialize_complete_multipart_upload_output(std::string_view body) {
  return decode_document<CompleteMultipartUploadOutput>(
      body, [](JsonReader& reader, CompleteMultipartUploadOutput& out) {
        std::string* const texts[] = {&out.bucket, &out.key, &out.etag, &out.location};
        return decode_record(reader, kcompleteShape, [&](std::size_t index, JsonReader& r) -> Status {
          if (index < 4) return r.read_text(*texts[index]);
          auto null = r.take_null();
          if (!null) return std::unexpected(std::move(null.error()));
          if (*null) {
            out.completed_parts.reset();
            return {};
          }
          std::vector<UploadedPart> parts;
          if (auto s = read_record_list(r, parts, deserialize_uploaded_part); !s) return s;
          out.completed_parts = std::move(parts);
          return {};
        });
      });
}

Decoded<ListMultipartUploadsOutput> deserialize_list_multipart_uploads_output(std::string_view body) {
  return decode_document<ListMultipartUploadsOutput>(body, [](JsonReader& reader, ListMultipartUploadsOutput& out) {
    return decode_record(reader, kuploadsShape, [&](std::size_t index, JsonReader& r) -> Status {
      switch (index) {
        case 0: return r.read_text(out.bucket);
        case 1: return r.read_text(out.prefix);
        case 2: return r.read_text(out.key_marker);
        case 3: return r.read_text(out.upload_id_marker);
        case 4: return read_isize(r, out.max_uploads);
        case 5: return r.read_text(out.delimiter);
        case 6: return r.read_bool(out.is_truncated);
        case 7: return r.read_text(out.encoding_type);
        case 8: return r.read_text(out.next_key_marker);
        case 9: return r.read_text(out.next_upload_id_marker);
        case 10: return deserialize_common_prefixes(r, out.common_prefixes);
        default: return read_record_list(r, out.uploads, deserialize_listed_upload);
      }
    });
  });
}

}  // namespace qoz::sdk::records
