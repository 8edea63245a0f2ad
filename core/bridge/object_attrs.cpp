// The bridge's records of described objects: a listed object or a HEAD's object, a listing page's
// objects and common prefixes, and the stat entry a lookup answers with.
#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/records.hpp"
#include "nativeclient/services/list_stream.hpp"

namespace qoz::fs::bridge {

namespace {

// A listed time as a FILETIME: before 1970 (or absent, unless `now_when_absent`) it is 1970.
std::uint64_t filetime_of(const std::optional<nc::UniTime>& time, bool now_when_absent) {
  if (!time) return now_when_absent ? base::filetime_from_system(base::system_now()) : kUnsetMtime;
  if (time->time_since_epoch().count() < 0) return kUnsetMtime;
  return base::filetime_from_system(std::chrono::time_point_cast<base::SystemTime::duration>(*time));
}

ListedEntry prefix_entry(const nc::UniCommonPrefix& prefix, std::string key, StorageType storage) {
  static const nc::UniTextMap kNoMeta;
  const nc::UniTextMap& meta = prefix.meta ? *prefix.meta : kNoMeta;
  const std::optional<bool> marker = is_directory_marker(meta);
  ListedEntry e;
  e.attrs_present = true;
  e.user_meta.insert(meta.begin(), meta.end());
  e.mtime = filetime_of(prefix.last_modified, true);
  e.not_directory = marker == false;
  e.key = std::move(key);
  e.query_epoch = current_publish_epoch();
  e.attrs_complete = !e.not_directory && (storage == StorageType::qoz || prefix.meta.has_value());
  e.own_attrs = e.not_directory;
  e.marker_known = marker.has_value();
  e.is_common_prefix = true;
  return e;
}

}  // namespace

ListedEntry object_attr_from_nc(const nc::UniObjectMeta& object, std::string key, std::optional<bool> marker) {
  const ObjectKind kind = classify_object_kind(object.key, marker, object.meta, object.content_type);
  ListedEntry e;
  e.attrs_present = true;
  e.not_directory = kind != ObjectKind::directory;
  if (e.not_directory && object.hash_crc64ecma != 0) e.crc64 = object.hash_crc64ecma;
  e.etag = object.etag;
  e.user_meta.insert(object.meta.begin(), object.meta.end());
  e.size = e.not_directory ? std::max<std::int64_t>(object.content_length, 0) : 0;
  e.mtime = filetime_of(object.last_modified, false);
  e.key = std::move(key);
  e.query_epoch = current_publish_epoch();
  e.attrs_complete = kind != ObjectKind::undecided && object.last_modified.has_value();
  e.own_attrs = true;
  e.marker_known = marker.has_value();
  e.is_common_prefix = false;
  return e;
}

std::expected<std::vector<ListedEntry>, FsError> object_attrs_from_page(const NcBridge& bridge,
                                                                        std::string_view namespace_id,
                                                                        const nc::RawListPage& page) {
  std::vector<ListedEntry> records;
  records.reserve(page.objects.size() + (page.common_prefixes ? page.common_prefixes->size() : 0));
  // Objects first, in page order, then the common prefixes.
  for (const auto& object : page.objects) {
    auto internal = from_nc_location(bridge.names(), namespace_id, object.key);
    if (!internal) return std::unexpected(internal.error());
    records.push_back(object_attr_from_nc(object, std::move(*internal), is_directory_marker(object.meta)));
  }
  if (page.common_prefixes) {
    for (const auto& prefix : *page.common_prefixes) {
      auto internal = from_nc_location(bridge.names(), namespace_id, prefix.prefix);
      if (!internal) return std::unexpected(internal.error());
      records.push_back(prefix_entry(prefix, std::move(*internal), bridge.storage_type()));
    }
  }
  return records;
}

std::expected<StatEntry, FsError> nc_file_status_to_entry(std::optional<ListedEntry> attr) {
  if (!attr) return std::unexpected(FsError::errno_value(err::eio));
  StatEntry entry;
  entry.is_file = attr->not_directory;
  entry.kind = entry.is_file ? StatKind::file : StatKind::directory;
  entry.crc64 = attr->crc64;
  entry.etag = std::move(attr->etag);
  entry.user_meta = std::move(attr->user_meta);
  entry.size = entry.is_file ? static_cast<std::uint64_t>(std::max<std::int64_t>(attr->size, 0)) : 0;
  entry.mtime = attr->mtime;
  entry.key = std::move(attr->key);
  entry.marker_seen = attr->marker_known;
  entry.query_epoch = current_publish_epoch();
  return entry;
}

}  // namespace qoz::fs::bridge
