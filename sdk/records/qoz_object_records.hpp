// Object-service replies of single-object calls: the server-side copy result, the multi-object
// delete result, the file status and the tag set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/records/json_reader.hpp"
#include "sdk/records/qoz_listing_records.hpp"

namespace qoz::sdk::records {

struct TempCopyResult {
  std::string etag;
  std::string last_modified;
  std::string code;
  std::string message;
  std::string host_id;
  std::string resource;
  std::string ec;
  std::string key;
};

struct Deleted {
  std::string key;
  std::string version_id;
  bool delete_marker = false;
  std::string delete_marker_version_id;
};

struct DeleteError {
  std::string key;
  std::string version_id;
  std::string code;
  std::string message;
};

struct DeleteMultiObjectsOutput {
  std::vector<Deleted> deleted;
  std::vector<DeleteError> errors;  // "Error"
};

struct GetFileStatusOutput {
  std::string key;
  std::int64_t size = 0;
  std::optional<std::string> last_modified_text;
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string object_type;
  std::optional<UtcInstant> last_modified;  // not in the body
};

struct Tag {
  std::string key;
  std::string value;
};

struct GetObjectTaggingOutput {
  std::vector<Tag> tag_set;
  std::string version_id;  // not in the body: "x-qoz-version-id"
};

Decoded<TempCopyResult> deserialize_temp_copy_result(std::string_view body);

Status deserialize_deleted(JsonReader& reader, Deleted& out);
Status deserialize_delete_error(JsonReader& reader, DeleteError& out);
Decoded<DeleteMultiObjectsOutput> deserialize_delete_multi_objects_output(std::string_view body);

Decoded<GetFileStatusOutput> deserialize_get_file_status_output(std::string_view body);

// The value of "TagSet": null gives no tags; an object whose "Tags" is an array gives one tag per
// element holding text "Key" and "Value" (other elements are left out); any other well-formed
// value gives no tags.
Status deserialize_tag_set(JsonReader& reader, std::vector<Tag>& out);
Decoded<GetObjectTaggingOutput> deserialize_get_object_tagging_output(std::string_view body);

}  // namespace qoz::sdk::records
