#include "sdk/records/qoz_object_records.hpp"

#include <array>

#include "sdk/records/field_matchers.hpp"
#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records {

namespace {

constexpr std::array<std::string_view, 8> kCopyKeys = {"ETag",     "LastModified", "Code", "Message",
                                                       "HostId",   "Resource",     "EC",   "Key"};
constexpr auto kCopyFieldKeys = keys_in_order(kCopyKeys);
std::size_t copy_index(std::string_view key) noexcept { return match_field(key, kCopyFieldKeys, kCopyKeys.size()); }
constexpr RecordShape kCopyShape{.name = "struct TempCopyResult", .keys = kCopyKeys, .field_index = &copy_index};

constexpr std::array<std::string_view, 4> kDeletedKeys = {"Key", "VersionId", "DeleteMarker",
                                                          "DeleteMarkerVersionId"};
constexpr auto kDeletedFieldKeys = keys_in_order(kDeletedKeys);
std::size_t deleted_index(std::string_view key) noexcept {
  return match_field(key, kDeletedFieldKeys, kDeletedKeys.size());
}
constexpr RecordShape kDeletedShape{.name = "struct Deleted", .keys = kDeletedKeys, .field_index = &deleted_index};

constexpr std::array<std::string_view, 4> kDeleteErrorKeys = {"Key", "VersionId", "Code", "Message"};
constexpr auto kDeleteErrorFieldKeys = keys_in_order(kDeleteErrorKeys);
std::size_t delete_error_index(std::string_view key) noexcept {
  return match_field(key, kDeleteErrorFieldKeys, kDeleteErrorKeys.size());
}
constexpr RecordShape kDeleteErrorShape{
    .name = "struct DeleteError", .keys = kDeleteErrorKeys, .field_index = &delete_error_index};

constexpr std::array<std::string_view, 2> kMultiKeys = {"Deleted", "Error"};
constexpr auto kMultiFieldKeys = keys_in_order(kMultiKeys);
std::size_t multi_index(std::string_view key) noexcept { return match_field(key, kMultiFieldKeys, kMultiKeys.size()); }
constexpr RecordShape kMultiShape{
    .name = "struct DeleteMultiObjectsOutput", .keys = kMultiKeys, .field_index = &multi_index};

constexpr std::array<std::string_view, 7> kStatusKeys = {"Key", "Size", "LastModified", "CRC32",
                                                         "CRC64", "ETag", "Type"};
constexpr RecordShape kStatusShape{.name = "struct GetFileStatusOutput",
                                   .keys = kStatusKeys,
                                   .field_index = &get_file_status_output_field_index};

constexpr std::array<std::string_view, 1> kTaggingKeys = {"TagSet"};
constexpr auto kTaggingFieldKeys = keys_in_order(kTaggingKeys);
std::size_t tagging_index(std::string_view key) noexcept {
  return match_field(key, kTaggingFieldKeys, kTaggingKeys.size());
}
constexpr RecordShape kTaggingShape{
    .name = "struct GetObjectTaggingOutput", .keys = kTaggingKeys, .field_index = &tagging_index};

// The tag set is read as one whole JSON value: what it holds besides the tags is dropped, but only
// after it has been read like any kept value, so a text that is not UTF-8 fails there too.

// A text when the value is a string, otherwise skipped; the last occurrence counts.
Status read_text_or_skip(JsonReader& r, std::optional<std::string>& out) {
  if (r.peek_value_start() != '"') {
    out.reset();
    return r.skip_value_checked();
  }
  std::string text;
  if (auto s = r.read_text(text); !s) return s;
  out = std::move(text);
  return {};
}

Status read_tag_element(JsonReader& r, std::vector<Tag>& out) {
  if (r.peek_value_start() != '{') return r.skip_value_checked();
  if (auto s = r.begin_object(); !s) return s;
  std::optional<std::string> key;
  std::optional<std::string> value;
  bool first = true;
  std::string name;
  for (;;) {
    auto more = r.next_key(first, name);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = r.member_colon(); !s) return s;
    if (name == "Key") {
      if (auto s = read_text_or_skip(r, key); !s) return s;
    } else if (name == "Value") {
      if (auto s = read_text_or_skip(r, value); !s) return s;
    } else if (auto s = r.skip_value_checked(); !s) {
      return s;
    }
  }
  if (auto s = r.end_object(); !s) return s;
  if (key && value) out.push_back(Tag{std::move(*key), std::move(*value)});
  return {};
}

Status read_tags_array(JsonReader& r, std::vector<Tag>& out) {
  out.clear();
  if (r.peek_value_start() != '[') return r.skip_value_checked();
  if (auto s = r.begin_array(); !s) return s;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = read_tag_element(r, out); !s) return s;
  }
  return r.end_array();
}

}  // namespace

Decoded<TempCopyResult> deserialize_temp_copy_result(std::string_view body) {
  return decode_document<TempCopyResult>(body, [](JsonReader& reader, TempCopyResult& out) {
    std::string* const fields[] = {&out.etag,    &out.last_modified, &out.code, &out.message,
                                   &out.host_id, &out.resource,      &out.ec,   &out.key};
    return decode_record(reader, kCopyShape,
                         [&](std::size_t index, JsonReader& r) { return r.read_text(*fields[index]); });
  });
}

Status deserialize_deleted(JsonReader& reader, Deleted& out) {
  return decode_record(reader, kDeletedShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.key);
      case 1: return r.read_text(out.version_id);
      case 2: return r.read_bool(out.delete_marker);
      default: return r.read_text(out.delete_marker_version_id);
    }
  });
}

Status deserialize_delete_error(JsonReader& reader, DeleteError& out) {
  std::string* const fields[] = {&out.key, &out.version_id, &out.code, &out.message};
  return decode_record(reader, kDeleteErrorShape,
                       [&](std::size_t index, JsonReader& r) { return r.read_text(*fields[index]); });
}

Decoded<DeleteMultiObjectsOutput> deserialize_delete_multi_objects_output(std::string_view body) {
  return decode_document<DeleteMultiObjectsOutput>(body, [](JsonReader& reader, DeleteMultiObjectsOutput& out) {
    return decode_record(reader, kMultiShape, [&](std::size_t index, JsonReader& r) -> Status {
      if (index == 0) return read_record_list(r, out.deleted, deserialize_deleted);
      return read_record_list(r, out.errors, deserialize_delete_error);
    });
  });
}

Decoded<GetFileStatusOutput> deserialize_get_file_status_output(std::string_view body) {
  return decode_document<GetFileStatusOutput>(body, [](JsonReader& reader, GetFileStatusOutput& out) {
    return decode_record(reader, kStatusShape, [&](std::size_t index, JsonReader& r) -> Status {
      switch (index) {
        case 0: return r.read_text(out.key);
        case 1: return r.read_i64(out.size);
        case 2: return read_optional_text(r, out.last_modified_text);
        case 3: return r.read_text(out.crc32);
        case 4: return r.read_text(out.crc64);
        case 5: return r.read_text(out.etag);
        default: return r.read_text(out.object_type);
      }
    });
  });
}

Status deserialize_tag_set(JsonReader& reader, std::vector<Tag>& out) {
  out.clear();
  const char c = reader.peek_value_start();
  if (c == 'n') {
    auto null = reader.take_null();
    if (!null) return std::unexpected(std::move(null.error()));
    return {};
  }
  if (c != '{') return reader.skip_value_checked();
  if (auto s = reader.begin_object(); !s) return s;
  bool first = true;
  std::string name;
  for (;;) {
    auto more = reader.next_key(first, name);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = reader.member_colon(); !s) return s;
    if (name == "Tags") {
      if (auto s = read_tags_array(reader, out); !s) return s;
    } else if (auto s = reader.skip_value_checked(); !s) {
      return s;
    }
  }
  return reader.end_object();
}

Decoded<GetObjectTaggingOutput> deserialize_get_object_tagging_output(std::string_view body) {
  return decode_document<GetObjectTaggingOutput>(body, [](JsonReader& reader, GetObjectTaggingOutput& out) -> Status {
    if (reader.peek_value_start() == '[') {
      if (auto s = reader.begin_array(); !s) return s;
      bool first = true;
      auto more = reader.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        return std::unexpected(
            reader.error_consumed("invalid length 0, expected struct GetObjectTaggingOutput with 1 element"));
      }
      if (auto s = deserialize_tag_set(reader, out.tag_set); !s) return s;
      return reader.end_array();
    }
    return decode_record(reader, kTaggingShape,
                         [&](std::size_t, JsonReader& r) { return deserialize_tag_set(r, out.tag_set); });
  });
}

}  // namespace qoz::sdk::records
