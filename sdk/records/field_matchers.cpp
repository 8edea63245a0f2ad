#include "sdk/records/field_matchers.hpp"

#include <array>

#include "sdk/records/record_decoder.hpp"

namespace qoz::sdk::records {

namespace {

constexpr std::array<std::string_view, 7> kListedBucket = {
    "CreationDate", "Name", "Location", "ExtranetEndpoint", "IntranetEndpoint", "ProjectName",
    "BucketType"};
constexpr std::array<std::string_view, 11> kListedObject = {
    "Key", "LastModified", "ETag", "Size", "Owner", "StorageClass", "HashCrc64ecma", "UserMeta",
    "Type", "HashCrc32c", "IsDir"};
constexpr std::array<std::string_view, 11> kListedObjectVersion = {
    "Key", "LastModified", "ETag", "IsLatest", "Size", "Owner", "StorageClass", "VersionId",
    "HashCrc64ecma", "UserMeta", "Type"};
constexpr std::array<std::string_view, 7> kGetFileStatus = {
    "Key", "Size", "LastModified", "CRC32", "CRC64", "ETag", "Type"};
constexpr std::array<std::string_view, 12> kListObjectsType2 = {
    "Name", "Prefix", "StartAfter", "ContinuationToken", "MaxKeys", "Delimiter", "IsTruncated",
    "EncodingType", "KeyCount", "NextContinuationToken", "CommonPrefixes", "Contents"};
constexpr std::array<std::string_view, 13> kListObjectVersions = {
    "Name", "Prefix", "KeyMarker", "VersionIdMarker", "MaxKeys", "Delimiter", "IsTruncated",
    "EncodingType", "NextKeyMarker", "NextVersionIdMarker", "CommonPrefixes", "Versions",
    "DeleteMarkers"};
constexpr std::array<std::string_view, 7> kStorageClasses = {
    "STANDARD", "IA", "ARCHIVE_FR", "INTELLIGENT_TIERING", "COLD_ARCHIVE", "ARCHIVE",
    "DEEP_COLD_ARCHIVE"};

constexpr auto kListedBucketKeys = keys_in_order(kListedBucket);
constexpr auto kListedObjectVersionKeys = keys_in_order(kListedObjectVersion);
constexpr auto kGetFileStatusKeys = keys_in_order(kGetFileStatus);
constexpr auto kListObjectsType2Keys = keys_in_order(kListObjectsType2);
constexpr auto kListObjectVersionsKeys = keys_in_order(kListObjectVersions);

}  // namespace

std::size_t listed_bucket_field_index(std::string_view key) noexcept {
  return match_field(key, kListedBucketKeys, kListedBucket.size());
}
// A listing page asks this for every member of every entry: the length and one byte pick the
// one candidate, which must then match whole.
std::size_t listed_object_field_index(std::string_view key) noexcept {
  std::size_t candidate = kListedObject.size();
  switch (key.size()) {
    case 3: candidate = 0; break;                                                   // Key
    case 4: candidate = key[0] == 'E' ? 2 : key[0] == 'S' ? 3 : 8; break;           // ETag Size Type
    case 5: candidate = key[0] == 'O' ? 4 : 10; break;                              // Owner IsDir
    case 8: candidate = 7; break;                                                   // UserMeta
    case 10: candidate = 9; break;                                                  // HashCrc32c
    case 12: candidate = key[0] == 'L' ? 1 : 5; break;                              // LastModified StorageClass
    case 13: candidate = 6; break;                                                  // HashCrc64ecma
    default: return kListedObject.size();
  }
  return kListedObject[candidate] == key ? candidate : kListedObject.size();
}
std::size_t listed_object_version_field_index(std::string_view key) noexcept {
  return match_field(key, kListedObjectVersionKeys, kListedObjectVersion.size());
}
std::size_t get_file_status_output_field_index(std::string_view key) noexcept {
  return match_field(key, kGetFileStatusKeys, kGetFileStatus.size());
}
std::size_t list_objects_type2_output_field_index(std::string_view key) noexcept {
  return match_field(key, kListObjectsType2Keys, kListObjectsType2.size());
}
std::size_t list_object_versions_output_field_index(std::string_view key) noexcept {
  return match_field(key, kListObjectVersionsKeys, kListObjectVersions.size());
}

Decoded<std::size_t> storage_class_variant_index(const JsonReader& reader, std::string_view text) {
  for (std::size_t i = 0; i < kStorageClasses.size(); ++i) {
    if (kStorageClasses[i] == text) return i;
  }
  return std::unexpected(unknown_variant(reader, text, kStorageClasses));
}

}  // namespace qoz::sdk::records
