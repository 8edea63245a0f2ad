// Directory-service records of spaces: the space with its sub-records, the answer of the space
// query and the page of the space listing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "sdk/records/json_reader.hpp"
#include "sdk/records/jov_response_info.hpp"

namespace qoz::sdk::records::jov {

struct SpaceQuota {
  std::string quota;               // decimal text, kept as received
  std::string storage_size_quota;  // decimal text
  bool quota_bypass = false;
};

struct SpaceUsageInfo {
  std::string storage_size_used;  // decimal text
};

struct RecycleBinInfo {
  bool enabled = false;
  std::string trash_prefix;
};

struct SourceSpace {
  std::string space_id;
  std::string name;
  std::string description;
};

struct MetadataConfiguration {
  std::vector<std::string> key_words_metadata_keys;
};

struct SpaceIndex {
  bool index_enabled = false;
  std::optional<MetadataConfiguration> metadata_configuration;
};

// Free-form JSON: unsigned, signed or floating numbers as they fit.
using JsonValue = boost::json::value;

struct SpaceSearchInfo {
  std::map<std::string, JsonValue> entries;
};

struct SpaceInfo {
  std::string instance_id;
  std::string space_id;
  std::string name;
  std::string display_name;
  std::string description;
  TextMap meta;
  std::string owner_type;
  std::string owner_id;
  std::optional<SpaceIndex> space_index;  // key "SpaceIndex" or "Index"
  std::optional<SpaceQuota> quota;
  std::optional<SourceSpace> source_space;
  std::optional<RecycleBinInfo> recycle_bin;
  std::optional<SpaceUsageInfo> usage;
  std::optional<SpaceSearchInfo> search;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct GetSpaceOutput {
  SpaceInfo space;  // required
  JovResponseInfo response_info;
};

struct ListSpacesOutput {
  std::vector<SpaceInfo> spaces;
  std::string next_marker;
  bool is_truncated = false;
  JovResponseInfo response_info;
};

std::size_t space_info_field_index(std::string_view key) noexcept;

// `document` is the whole body the reader walks (free-form numbers are read from it).
Status deserialize_space_info(JsonReader& reader, std::string_view document, SpaceInfo& out);

Decoded<GetSpaceOutput> deserialize_get_space_output(std::string_view body);
Decoded<ListSpacesOutput> deserialize_list_spaces_output(std::string_view body);

}  // namespace qoz::sdk::records::jov
