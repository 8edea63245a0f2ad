// Object-service listing replies: ListObjectsType2, ListObjectVersions and ListBuckets, their
// element records, and the small shared pieces (owner, storage class, bucket type, user-metadata
// items). The decoders fill only what the body says; the SDK's output readers complete the
// derived members (times, metadata maps) and the response facts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/records/qoz_value_enums.hpp"
#include "sdk/records/json_reader.hpp"

namespace qoz::sdk::records {

using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Owner {
  std::string id;  // "ID"
};

struct MetaItem {
  std::string key;
  std::string value;
};

struct ListedObject {
  std::string key;
  std::optional<std::string> last_modified_text;  // "LastModified"
  std::string etag;
  std::int64_t size = 0;
  Owner owner;
  std::optional<StorageClass> storage_class;
  std::string hash_crc64ecma;  // decimal text, not converted here
  std::optional<std::vector<MetaItem>> user_meta;
  std::string object_type;  // "Type"
  std::optional<std::string> hash_crc32c;
  std::optional<bool> is_dir;
  // Not in the body: completed by the output reader. The decoder converts a last-modified text in
  // the service's usual form itself (leaving `last_modified_text` empty); the reader converts any
  // other.
  TextMap meta;
  std::optional<UtcInstant> last_modified;
};

struct ListedCommonPrefix {
  std::string prefix;
  std::optional<std::string> last_modified_text;
  std::optional<ListedObject> content;
  std::optional<UtcInstant> last_modified;  // not in the body
};

struct ListObjectsType2Output {
  std::string name;
  std::string prefix;
  std::string start_after;
  std::string continuation_token;
  std::int64_t max_keys = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::int64_t key_count = 0;
  std::string next_continuation_token;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::vector<ListedObject> contents;
};

struct ListedObjectVersion {
  std::string key;
  std::optional<std::string> last_modified_text;
  std::string etag;
  bool is_latest = false;
  std::int64_t size = 0;
  Owner owner;
  std::optional<StorageClass> storage_class;
  std::string version_id;
  std::string hash_crc64ecma;
  std::optional<std::vector<MetaItem>> user_meta;
  std::string object_type;
  std::optional<UtcInstant> last_modified;  // not in the body
  TextMap meta;                             // not in the body
};

struct ListedDeleteMarker {
  std::string key;
  std::optional<std::string> last_modified_text;
  bool is_latest = false;
  Owner owner;
  std::string version_id;
  std::optional<UtcInstant> last_modified;  // not in the body
};

struct ListObjectVersionsOutput {
  std::string name;
  std::string prefix;
  std::string key_marker;
  std::string version_id_marker;
  std::int64_t max_keys = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::string next_key_marker;
  std::string next_version_id_marker;
  std::vector<ListedCommonPrefix> common_prefixes;
  std::vector<ListedObjectVersion> versions;
  std::vector<ListedDeleteMarker> delete_markers;
};

struct ListedBucket {
  std::string creation_date;
  std::string name;
  std::string location;
  std::string extranet_endpoint;
  std::string intranet_endpoint;
  std::string project_name;
  BucketType bucket_type = BucketType::fns;
};

struct ListBucketsOutput {
  std::vector<ListedBucket> buckets;
  Owner owner;
};

// Element and value decoders, at the reader's position.
Status deserialize_owner(JsonReader& reader, Owner& out);
Status deserialize_storage_class(JsonReader& reader, StorageClass& out);
Status deserialize_optional_storage_class(JsonReader& reader, std::optional<StorageClass>& out);
Status deserialize_bucket_type(JsonReader& reader, BucketType& out);
Status deserialize_meta_item(JsonReader& reader, MetaItem& out);
Status deserialize_listed_object(JsonReader& reader, ListedObject& out);
Status deserialize_listed_common_prefix(JsonReader& reader, ListedCommonPrefix& out);
Status deserialize_common_prefixes(JsonReader& reader, std::vector<ListedCommonPrefix>& out);
Status deserialize_listed_object_version(JsonReader& reader, ListedObjectVersion& out);
Status deserialize_listed_delete_marker(JsonReader& reader, ListedDeleteMarker& out);
Status deserialize_listed_bucket(JsonReader& reader, ListedBucket& out);

// A signed 64-bit integer reported under the kind text "isize".
Status read_isize(JsonReader& reader, std::int64_t& out);
// JSON null gives none.
Status read_optional_text(JsonReader& reader, std::optional<std::string>& out);

// Whole bodies.
Decoded<ListObjectsType2Output> deserialize_list_objects_type2_output(std::string_view body);
Decoded<ListObjectVersionsOutput> deserialize_list_object_versions_output(std::string_view body);
Decoded<ListBucketsOutput> deserialize_list_buckets_output(std::string_view body);

// The user-metadata map of a listed entry: "x-qoz-meta-" removed from keys that carry it, keys
// and values percent-decoded, entries that do not decode to UTF-8 left out, later keys winning.
TextMap meta_items_to_map(const std::vector<MetaItem>& items);

}  // namespace qoz::sdk::records
