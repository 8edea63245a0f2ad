#include "sdk/records/jov_space_records.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "sdk/records/jov_value_kinds.hpp"
#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records::jov {

namespace {

#define QOZ_JOV_SHAPE(var, record_name, keys_array)                                     \
  constexpr auto var##FieldKeys = keys_in_order(keys_array);                            \
  std::size_t var##_index(std::string_view key) noexcept {                              \
    return match_field(key, var##FieldKeys, keys_array.size());                         \
  }                                                                                     \
  constexpr RecordShape var{.name = record_name, .keys = keys_array, .field_index = &var##_index};

constexpr std::array<std::string_view, 3> kQuotaKeys = {"Quota", "StorageSizeQuota", "QuotaBypass"};
QOZ_JOV_SHAPE(kQuotaShape, "struct SpaceQuota", kQuotaKeys)
constexpr std::array<std::string_view, 1> kUsageKeys = {"StorageSizeUsed"};
QOZ_JOV_SHAPE(kUsageShape, "struct SpaceUsageInfo", kUsageKeys)
constexpr std::array<std::string_view, 2> kRecycleKeys = {"Enabled", "TrashPrefix"};
QOZ_JOV_SHAPE(kRecycleShape, "struct RecycleBinInfo", kRecycleKeys)
constexpr std::array<std::string_view, 3> kSourceKeys = {"SpaceID", "Name", "Description"};
QOZ_JOV_SHAPE(kSourceShape, "struct SourceSpace", kSourceKeys)
constexpr std::array<std::string_view, 2> kIndexKeys = {"IndexEnabled", "MetadataConfiguration"};
QOZ_JOV_SHAPE(kIndexShape, "struct SpaceIndex", kIndexKeys)
constexpr std::array<std::string_view, 1> kMetaConfKeys = {"KeyWordsMetadataKeys"};
QOZ_JOV_SHAPE(kMetaConfShape, "struct MetadataConfiguration", kMetaConfKeys)
constexpr std::array<std::string_view, 3> kListKeys = {"Spaces", "NextMarker", "IsTruncated"};
QOZ_JOV_SHAPE(kListShape, "struct ListSpacesOutput", kListKeys)

#undef QOZ_JOV_SHAPE

constexpr std::array<std::string_view, 16> kSpaceKeys = {
    "InstanceID", "SpaceID", "Name",       "DisplayName", "Description", "Meta",   "OwnerType", "OwnerId",
    "SpaceIndex", "Quota",   "SourceSpace", "RecycleBin", "Usage",       "Search", "CreatedAt", "UpdatedAt"};
constexpr auto kSpaceFieldKeys = [] {
  std::array<FieldKey, 17> out{};
  for (std::size_t i = 0; i < kSpaceKeys.size(); ++i) out[i] = {kSpaceKeys[i], i};
  out[16] = {"Index", 8};
  return out;
}();
constexpr RecordShape kSpaceShape{
    .name = "struct SpaceInfo", .keys = kSpaceKeys, .field_index = &space_info_field_index};

constexpr std::array<std::string_view, 1> kGetKeys = {"Space"};
constexpr std::array<FieldKey, 1> kGetFieldKeys = {{{"Space", 0}}};
std::size_t get_space_field_index(std::string_view key) noexcept {
  return match_field(key, kGetFieldKeys, kGetKeys.size());
}
constexpr RecordShape kGetShape{.name = "struct GetSpaceOutput",
                                .keys = kGetKeys,
                                .field_index = &get_space_field_index,
                                .required = 1,
                                .array_form = "struct GetSpaceOutput with 1 element"};

Status decode_quota(JsonReader& reader, SpaceQuota& out) {
  return decode_record(reader, kQuotaShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.quota);
      case 1: return r.read_text(out.storage_size_quota);
      default: return r.read_bool(out.quota_bypass);
    }
  });
}

Status decode_usage(JsonReader& reader, SpaceUsageInfo& out) {
  return decode_record(reader, kUsageShape,
                       [&](std::size_t, JsonReader& r) { return r.read_text(out.storage_size_used); });
}

Status decode_recycle(JsonReader& reader, RecycleBinInfo& out) {
  return decode_record(reader, kRecycleShape, [&](std::size_t index, JsonReader& r) -> Status {
    return index == 0 ? r.read_bool(out.enabled) : r.read_text(out.trash_prefix);
  });
}

Status decode_source(JsonReader& reader, SourceSpace& out) {
  std::string* const fields[] = {&out.space_id, &out.name, &out.description};
  return decode_record(reader, kSourceShape,
                       [&](std::size_t index, JsonReader& r) { return r.read_text(*fields[index]); });
}

Status decode_meta_conf(JsonReader& reader, MetadataConfiguration& out) {
  return decode_record(reader, kMetaConfShape, [&](std::size_t, JsonReader& r) {
    return read_record_list(r, out.key_words_metadata_keys,
                            [](JsonReader& e, std::string& text) { return e.read_text(text); });
  });
}

Status decode_index(JsonReader& reader, SpaceIndex& out) {
  return decode_record(reader, kIndexShape, [&](std::size_t index, JsonReader& r) -> Status {
    if (index == 0) return r.read_bool(out.index_enabled);
    return read_optional_record(r, out.metadata_configuration, decode_meta_conf);
  });
}

Status read_number(JsonReader& reader, std::string_view document, JsonValue& out) {
  const std::size_t start = reader.offset();
  if (auto s = reader.skip_value(); !s) return s;
  const std::string_view text = document.substr(start, reader.offset() - start);
  const bool integral = text.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    if (text.starts_with('-')) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) {
        out = v;
        return {};
      }
    } else {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) {
        out = v;
        return {};
      }
    }
  }
  out = std::strtod(std::string(text).c_str(), nullptr);
  return {};
}

Status read_json_value(JsonReader& reader, std::string_view document, JsonValue& out);

// The members of an object whose '{' is consumed, each value handed to `store` with its key,
// then the closing '}'.
template <class Store>
Status read_members(JsonReader& reader, std::string_view document, Store store) {
  bool first = true;
  std::string key;
  for (;;) {
    auto more = reader.next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto s = reader.member_colon(); !s) return s;
    JsonValue value;
    if (auto s = read_json_value(reader, document, value); !s) return s;
    store(key, std::move(value));
  }
  return reader.end_object();
}

Status read_json_value(JsonReader& reader, std::string_view document, JsonValue& out) {
  switch (reader.peek_value_start()) {
    case '\0':
      return std::unexpected(reader.error_here("EOF while parsing a value"));
    case '{': {
      if (auto s = reader.begin_object(); !s) return s;
      boost::json::object object;
      if (auto s = read_members(reader, document,
                                [&](const std::string& key, JsonValue member) { object[key] = std::move(member); });
          !s) {
        return s;
      }
      out = std::move(object);
      return {};
    }
    case '[': {
      if (auto s = reader.begin_array(); !s) return s;
      boost::json::array array;
      bool first = true;
      for (;;) {
        auto more = reader.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        JsonValue element;
        if (auto s = read_json_value(reader, document, element); !s) return s;
        array.push_back(std::move(element));
      }
      if (auto s = reader.end_array(); !s) return s;
      out = std::move(array);
      return {};
    }
    case '"': {
      std::string text;
      if (auto s = reader.read_text(text); !s) return s;
      out = text;
      return {};
    }
    case 't':
    case 'f': {
      bool value = false;
      if (auto s = reader.read_bool(value); !s) return s;
      out = value;
      return {};
    }
    case 'n': {
      auto null = reader.take_null();
      if (!null) return std::unexpected(std::move(null.error()));
      out = nullptr;
      return {};
    }
    default:
      return read_number(reader, document, out);
  }
}

Status decode_search(JsonReader& reader, std::string_view document, SpaceSearchInfo& out) {
  const char c = reader.peek_value_start();
  if (c == '\0') return std::unexpected(reader.error_here("EOF while parsing a value"));
  if (c != '{') return std::unexpected(reader.invalid_type("struct SpaceSearchInfo"));
  if (auto s = reader.begin_object(); !s) return s;
  return read_members(reader, document, [&](const std::string& key, JsonValue value) {
    out.entries.insert_or_assign(key, std::move(value));
  });
}

Status decode_list(JsonReader& reader, std::string_view document, ListSpacesOutput& out) {
  return decode_record(reader, kListShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0:
        return read_record_list(r, out.spaces, [&](JsonReader& e, SpaceInfo& space) {
          return deserialize_space_info(e, document, space);
        });
      case 1: return r.read_text(out.next_marker);
      default: return r.read_bool(out.is_truncated);
    }
  });
}

}  // namespace

std::size_t space_info_field_index(std::string_view key) noexcept {
  return match_field(key, kSpaceFieldKeys, kSpaceKeys.size());
}

Status deserialize_space_info(JsonReader& reader, std::string_view document, SpaceInfo& out) {
  return decode_record(reader, kSpaceShape, [&](std::size_t index, JsonReader& r) -> Status {
    switch (index) {
      case 0: return r.read_text(out.instance_id);
      case 1: return r.read_text(out.space_id);
      case 2: return r.read_text(out.name);
      case 3: return r.read_text(out.display_name);
      case 4: return r.read_text(out.description);
      case 5: return deserialize_optional_meta(r, out.meta);
      case 6: return r.read_text(out.owner_type);
      case 7: return r.read_text(out.owner_id);
      case 8: return read_optional_record(r, out.space_index, decode_index);
      case 9: return read_optional_record(r, out.quota, decode_quota);
      case 10: return read_optional_record(r, out.source_space, decode_source);
      case 11: return read_optional_record(r, out.recycle_bin, decode_recycle);
      case 12: return read_optional_record(r, out.usage, decode_usage);
      case 13:
        return read_optional_record(
            r, out.search, [&](JsonReader& e, SpaceSearchInfo& search) { return decode_search(e, document, search); });
      case 14: return r.read_i64(out.created_at);
      default: return r.read_i64(out.updated_at);
    }
  });
}

Decoded<GetSpaceOutput> deserialize_get_space_output(std::string_view body) {
  return decode_document<GetSpaceOutput>(body, [body](JsonReader& reader, GetSpaceOutput& out) {
    return decode_record(reader, kGetShape, [&](std::size_t, JsonReader& r) {
      return deserialize_space_info(r, body, out.space);
    });
  });
}

Decoded<ListSpacesOutput> deserialize_list_spaces_output(std::string_view body) {
  return decode_document<ListSpacesOutput>(
      body, [body](JsonReader& reader, ListSpacesOutput& out) { return decode_list(reader, body, out); });
}

}  // namespace qoz::sdk::records::jov
