#include "sdk/records/qoz_listing_records.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/time.hpp"
#include "sdk/records/field_matchers.hpp"
#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records {

namespace {

constexpr std::array<std::string_view, 1> kOwnerKeys = {"ID"};
constexpr auto kOwnerFieldKeys = keys_in_order(kOwnerKeys);
std::size_t owner_field_index(std::string_view key) noexcept {
  return match_field(key, kOwnerFieldKeys, kOwnerKeys.size());
}
constexpr RecordShape kOwnerShape{.name = "struct Owner", .keys = kOwnerKeys, .field_index = &owner_field_index};

constexpr std::array<std::string_view, 2> kMetaItemKeys = {"Key", "Value"};
constexpr auto kMetaItemFieldKeys = keys_in_order(kMetaItemKeys);
std::size_t meta_item_field_index(std::string_view key) noexcept {
  return match_field(key, kMetaItemFieldKeys, kMetaItemKeys.size());
}
constexpr RecordShape kMetaItemShape{
    .name = "struct MetaItem", .keys = kMetaItemKeys, .field_index = &meta_item_field_index};

constexpr std::array<std::string_view, 11> kListedObjectKeys = {
    "Key", "LastModified", "ETag", "Size", "Owner", "StorageClass", "HashCrc64ecma", "UserMeta",
    "Type", "HashCrc32c", "IsDir"};
constexpr RecordShape kListedObjectShape{.name = "struct ListedObject",
                                         .keys = kListedObjectKeys,
                                         .field_index = &listed_object_field_index};

constexpr std::array<std::string_view, 3> kPrefixKeys = {"Prefix", "LastModified", "Content"};
constexpr auto kPrefixFieldKeys = keys_in_order(kPrefixKeys);
std::size_t prefix_field_index(std::string_view key) noexcept {
  return match_field(key, kPrefixFieldKeys, kPrefixKeys.size());
}
constexpr RecordShape kPrefixShape{
    .name = "struct ListedCommonPrefix", .keys = kPrefixKeys, .field_index = &prefix_field_index};

constexpr std::array<std::string_view, 12> kType2Keys = {
    "Name", "Prefix", "StartAfter", "ContinuationToken", "MaxKeys", "Delimiter", "IsTruncated",
    "EncodingType", "KeyCount", "NextContinuationToken", "CommonPrefixes", "Contents"};
constexpr RecordShape kType2Shape{.name = "struct ListObjectsType2Output",
                                  .keys = kType2Keys,
                                  .field_index = &list_objects_type2_output_field_index};

constexpr std::array<std::string_view, 11> kVersionKeys = {
    "Key", "LastModified", "ETag", "IsLatest", "Size", "Owner", "StorageClass", "VersionId",
    "HashCrc64ecma", "UserMeta", "Type"};
constexpr RecordShape kVersionShape{.name = "struct ListedObjectVersion",
                                    .keys = kVersionKeys,
                                    .field_index = &listed_object_version_field_index};

constexpr std::array<std::string_view, 5> kMarkerKeys = {"Key", "LastModified", "IsLatest", "Owner",
                                                         "VersionId"};
constexpr auto kMarkerFieldKeys = keys_in_order(kMarkerKeys);
std::size_t marker_field_index(std::string_view key) noexcept {
  return match_field(key, kMarkerFieldKeys, kMarkerKeys.size());
}
constexpr RecordShape kMarkerShape{
    .name = "struct ListedDeleteMarker", .keys = kMarkerKeys, .field_index = &marker_field_index};

constexpr std::array<std::string_view, 13> kVersionsOutputKeys = {
    "Name", "Prefix", "KeyMarker", "VersionIdMarker", "MaxKeys", "Delimiter", "IsTruncated",
    "EncodingType", "NextKeyMarker", "NextVersionIdMarker", "CommonPrefixes", "Versions",
    "DeleteMarkers"};
constexpr RecordShape kVersionsOutputShape{.name = "struct ListObjectVersionsOutput",
                                           .keys = kVersionsOutputKeys,
                                           .field_index = &list_object_versions_output_field_index};

constexpr std::array<std::string_view, 7> kBucketKeys = {
    "CreationDate", "Name", "Location", "ExtranetEndpoint", "IntranetEndpoint", "ProjectName",
    "BucketType"};
constexpr RecordShape kBucketShape{
    .name = "struct ListedBucket", .keys = kBucketKeys, .field_index = &listed_bucket_field_index};

constexpr std::array<std::string_view, 2> kBucketsOutputKeys = {"Buckets", "Owner"};
constexpr auto kBucketsOutputFieldKeys = keys_in_order(kBucketsOutputKeys);
std::size_t buckets_output_field_index(std::string_view key) noexcept {
  return match_field(key, kBucketsOutputFieldKeys, kBucketsOutputKeys.size());
}
constexpr RecordShape kBucketsOutputShape{.name = "struct ListBucketsOutput",
                                          .keys = kBucketsOutputKeys,
                                          .field_index = &buckets_output_field_index};

constexpr std::array<std::string_view, 2> kBucketTypes = {"fns", "hns"};

// The most entries the service puts in one listing page.
constexpr std::int64_t kMaxListPage = 1000;

// An enumeration value: a JSON string naming it, or the one-key object {"NAME": null}; `match`
// maps the text to the value's index or fails with the unknown-variant message.
template <class Match>
Decoded<std::size_t> read_variant(JsonReader& reader, Match match) {
  std::string_view plain;
  if (reader.take_plain_text(plain)) return match(reader, plain);
  const char c = reader.peek_value_start();
  if (c == '\0') return std::unexpected(reader.error_here("EOF while parsing a value"));
  std::string text;
  if (c == '"') {
    if (auto s = reader.read_text(text); !s) return std::unexpected(std::move(s.error()));
    return match(reader, text);
  }
  if (c != '{') return std::unexpected(reader.error_here("expected value"));
  if (auto s = reader.begin_object(); !s) return std::unexpected(std::move(s.error()));
  bool first = true;
  auto more = reader.next_key(first, text);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(reader.error_here("expected value"));
  auto index = match(reader, text);
  if (!index) return index;
  if (auto s = reader.member_colon(); !s) return std::unexpected(std::move(s.error()));
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(reader.invalid_type("unit"));
  if (reader.peek_value_start() != '}') return std::unexpected(reader.error_here("expected value"));
  if (auto s = reader.end_object(); !s) return std::unexpected(std::move(s.error()));
  return index;
}

Status read_optional_bool(JsonReader& reader, std::optional<bool>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  bool value = false;
  if (auto s = reader.read_bool(value); !s) return s;
  out = value;
  return {};
}

// A listed entry's last-modified time. In the form the service writes ("2026-12-14T09:37:46.123Z":
// 'T', 'Z', at most nine fraction digits) it is converted here, where its text lies in the body, as
// the output reader would convert it; any other text is kept for the output reader, which converts
// it or words the fault.
Status read_last_modified(JsonReader& reader, std::optional<std::string>& text, std::optional<UtcInstant>& time) {
  std::string_view plain;
  if (!reader.take_plain_text(plain)) return read_optional_text(reader, text);
  if (plain.size() >= 20 && plain.size() <= 30 && plain[10] == 'T' && plain.back() == 'Z') {
    if (auto parsed = base::parse_rfc3339(plain)) {
      text.reset();
      time = std::chrono::time_point_cast<std::chrono::nanoseconds>(*parsed);
      return {};
    }
  }
  text.emplace(plain);
  return {};
}

// How the service writes an entry and its owner: members in this order, no whitespace.
constexpr std::array<OrderedMember, 10> kListedObjectOrder = {{{R"("Key":)", 0},
                                                               {R"(,"LastModified":)", 1},
                                                               {R"(,"ETag":)", 2},
                                                               {R"(,"Size":)", 3},
                                                               {R"(,"Owner":)", 4},
                                                               {R"(,"StorageClass":)", 5},
                                                               {R"(,"HashCrc64ecma":)", 6},
                                                               {R"(,"HashCrc32c":)", 9},
                                                               {R"(,"Type":)", 8},
                                                               {R"(,"IsDir":)", 10}}};
constexpr std::array<OrderedMember, 1> kOwnerOrder = {{{R"("ID":)", 0}}};

Status read_meta_items(JsonReader& reader, std::optional<std::vector<MetaItem>>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  std::vector<MetaItem> items;
  if (auto s = read_record_list(reader, items, deserialize_meta_item); !s) return s;
  out = std::move(items);
  return {};
}

std::optional<std::string> percent_decode_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 &&
        base::hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 + base::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

Status read_isize(JsonReader& reader, std::int64_t& out) {
  const char c = reader.peek_value_start();
  if (c == '\0') return std::unexpected(reader.error_here("EOF while parsing a value"));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(reader.invalid_type("isize"));
  auto s = reader.read_i64(out);
  if (!s) {
    constexpr std::string_view kI64 = "expected i64";
    auto& message = s.error().message;
    if (message.ends_with(kI64)) message.replace(message.size() - 3, 3, "isize");
  }
  return s;
}

Status read_optional_text(JsonReader& reader, std::optional<std::string>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  // Read in place; a failure discards the record anyway.
  return reader.read_text(out.emplace());
}

Status deserialize_owner(JsonReader& reader, Owner& out) {
  return decode_record_in_order(reader, kOwnerShape, kOwnerOrder,
                                [&](std::size_t, JsonReader& r) { return r.read_text(out.id); });
}

Status deserialize_storage_class(JsonReader& reader, StorageClass& out) {
  auto index = read_variant(reader, [](const JsonReader& r, std::string_view text) {
    return storage_class_variant_index(r, text);
  });
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<StorageClass>(*index);
  return {};
}

Status deserialize_optional_storage_class(JsonReader& reader, std::optional<StorageClass>& out) {
  auto null = reader.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  StorageClass value{};
  if (auto s = deserialize_storage_class(reader, value); !s) return s;
  out = value;
  return {};
}

Status deserialize_bucket_type(JsonReader& reader, BucketType& out) {
  auto index = read_variant(reader, [](const JsonReader& r, std::string_view text) -> Decoded<std::size_t> {
    for (std::size_t i = 0; i < kBucketTypes.size(); ++i) {
      if (kBucketTypes[i] == text) return i;
    }
    return std::unexpected(unknown_variant(r, text, kBucketTypes));
  });
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<BucketType>(*index);
  return {};
}

Status deserialize_meta_item(JsonReader& reader, MetaItem& out) {
  return decode_record(reader, kMetaItemShape, [&](std::size_t index, JsonReader& r) {
    return r.read_text(index == 0 ? out.key : out.value);
  });
}

Status deserialize_listed_object(JsonReader& reader, ListedObject& out) {
  return decode_record_in_order(reader, kListedObjectShape, kListedObjectOrder, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.key);
      case 1: return read_last_modified(r, out.last_modified_text, out.last_modified);
      case 2: return r.read_text(out.etag);
      case 3: return r.read_i64(out.size);
      case 4: return deserialize_owner(r, out.owner);
      case 5: return deserialize_optional_storage_class(r, out.storage_class);
      case 6: return r.read_text(out.hash_crc64ecma);
      case 7: return read_meta_items(r, out.user_meta);
      case 8: return r.read_text(out.object_type);
      case 9: return read_optional_text(r, out.hash_crc32c);
      default: return read_optional_bool(r, out.is_dir);
    }
  });
}

Status deserialize_listed_common_prefix(JsonReader& reader, ListedCommonPrefix& out) {
  return decode_record(reader, kPrefixShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.prefix);
      case 1: return read_optional_text(r, out.last_modified_text);
      default: {
        auto null = r.take_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (*null) {
          out.content.reset();
          return {};
        }
        ListedObject object;
        if (auto s = deserialize_listed_object(r, object); !s) return s;
        out.content = std::move(object);
        return {};
      }
    }
  });
}

Status deserialize_common_prefixes(JsonReader& reader, std::vector<ListedCommonPrefix>& out) {
  return read_record_list(reader, out, deserialize_listed_common_prefix);
}

Status deserialize_listed_object_version(JsonReader& reader, ListedObjectVersion& out) {
  return decode_record(reader, kVersionShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.key);
      case 1: return read_optional_text(r, out.last_modified_text);
      case 2: return r.read_text(out.etag);
      case 3: return r.read_bool(out.is_latest);
      case 4: return r.read_i64(out.size);
      case 5: return deserialize_owner(r, out.owner);
      case 6: return deserialize_optional_storage_class(r, out.storage_class);
      case 7: return r.read_text(out.version_id);
      case 8: return r.read_text(out.hash_crc64ecma);
      case 9: return read_meta_items(r, out.user_meta);
      default: return r.read_text(out.object_type);
    }
  });
}

Status deserialize_listed_delete_marker(JsonReader& reader, ListedDeleteMarker& out) {
  return decode_record(reader, kMarkerShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.key);
      case 1: return read_optional_text(r, out.last_modified_text);
      case 2: return r.read_bool(out.is_latest);
      case 3: return deserialize_owner(r, out.owner);
      default: return r.read_text(out.version_id);
    }
  });
}

Status deserialize_listed_bucket(JsonReader& reader, ListedBucket& out) {
  return decode_record(reader, kBucketShape, [&](std::size_t index, JsonReader& r) -> Status {
    std::string* const texts[] = {&out.creation_date,     &out.name,
                                  &out.location,          &out.extranet_endpoint,
                                  &out.intranet_endpoint, &out.project_name};
    if (index < 6) return r.read_text(*texts[index]);
    return deserialize_bucket_type(r, out.bucket_type);
  });
}

Decoded<ListObjectsType2Output> deserialize_list_objects_type2_output(std::string_view body) {
  return decode_document<ListObjectsType2Output>(body, [](JsonReader& reader, ListObjectsType2Output& out) {
    return decode_record(reader, kType2Shape, [&](std::size_t index, JsonReader& r) -> Status {
      switch (index) {
        case 0: return r.read_text(out.name);
        case 1: return r.read_text(out.prefix);
        case 2: return r.read_text(out.start_after);
        case 3: return r.read_text(out.continuation_token);
        case 4: return read_isize(r, out.max_keys);
        case 5: return r.read_text(out.delimiter);
        case 6: return r.read_bool(out.is_truncated);
        case 7: return r.read_text(out.encoding_type);
        case 8: return read_isize(r, out.key_count);
        case 9: return r.read_text(out.next_continuation_token);
        case 10: return deserialize_common_prefixes(r, out.common_prefixes);
        default:
          // The key count comes before the objects: room for them at once instead of growing
          // (and moving every object) as they come. A page holds at most kMaxListPage.
          if (out.key_count > 0) {
            out.contents.reserve(static_cast<std::size_t>(std::min<std::int64_t>(out.key_count, kMaxListPage)));
          }
          return read_record_list(r, out.contents, deserialize_listed_object);
      }
    });
  });
}

Decoded<ListObjectVersionsOutput> deserialize_list_object_versions_output(std::string_view body) {
  return decode_document<ListObjectVersionsOutput>(body, [](JsonReader& reader, ListObjectVersionsOutput& out) {
    return decode_record(reader, kVersionsOutputShape, [&](std::size_t index, JsonReader& r) -> Status {
      switch (index) {
        case 0: return r.read_text(out.name);
        case 1: return r.read_text(out.prefix);
        case 2: return r.read_text(out.key_marker);
        case 3: return r.read_text(out.version_id_marker);
        case 4: return read_isize(r, out.max_keys);
        case 5: return r.read_text(out.delimiter);
        case 6: return r.read_bool(out.is_truncated);
        case 7: return r.read_text(out.encoding_type);
        case 8: return r.read_text(out.next_key_marker);
        case 9: return r.read_text(out.next_version_id_marker);
        case 10: return deserialize_common_prefixes(r, out.common_prefixes);
        case 11: return read_record_list(r, out.versions, deserialize_listed_object_version);
        default: return read_record_list(r, out.delete_markers, deserialize_listed_delete_marker);
      }
    });
  });
}

Decoded<ListBucketsOutput> deserialize_list_buckets_output(std::string_view body) {
  return decode_document<ListBucketsOutput>(body, [](JsonReader& reader, ListBucketsOutput& out) {
    return decode_record(reader, kBucketsOutputShape, [&](std::size_t index, JsonReader& r) -> Status {
      if (index == 0) return read_record_list(r, out.buckets, deserialize_listed_bucket);
      return deserialize_owner(r, out.owner);
    });
  });
}

TextMap meta_items_to_map(const std::vector<MetaItem>& items) {
  constexpr std::string_view kPrefix = "x-qoz-meta-";
  TextMap meta;
  for (const MetaItem& item : items) {
    std::string_view key = item.key;
    if (key.starts_with(kPrefix)) key.remove_prefix(kPrefix.size());
    auto decoded_key = percent_decode_utf8(key);
    auto decoded_value = percent_decode_utf8(item.value);
    if (!decoded_key || !decoded_value) continue;
    meta.insert_or_assign(std::move(*decoded_key), std::move(*decoded_value));
  }
  return meta;
}

}  // namespace qoz::sdk::records
