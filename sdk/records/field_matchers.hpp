// Field-name matchers of the object service's listing and status records, and the storage-class
// variant matcher. Each maps a key to its field index, or to the ignore index (one past the last
// field) for any other key; exact bytes, no case folding. The field index is also the field's
// position in the record's array form.
#pragma once

#include <cstddef>
#include <string_view>

#include "sdk/records/json_reader.hpp"

namespace qoz::sdk::records {

// "CreationDate", "Name", "Location", "ExtranetEndpoint", "IntranetEndpoint", "ProjectName",
// "BucketType"; ignore 7.
std::size_t listed_bucket_field_index(std::string_view key) noexcept;
// "Key", "LastModified", "ETag", "Size", "Owner", "StorageClass", "HashCrc64ecma", "UserMeta",
// "Type", "HashCrc32c", "IsDir"; ignore 11.
std::size_t listed_object_field_index(std::string_view key) noexcept;
// "Key", "LastModified", "ETag", "IsLatest", "Size", "Owner", "StorageClass", "VersionId",
// "HashCrc64ecma", "UserMeta", "Type"; ignore 11.
std::size_t listed_object_version_field_index(std::string_view key) noexcept;
// "Key", "Size", "LastModified", "CRC32", "CRC64", "ETag", "Type"; ignore 7.
std::size_t get_file_status_output_field_index(std::string_view key) noexcept;
// "Name", "Prefix", "StartAfter", "ContinuationToken", "MaxKeys", "Delimiter", "IsTruncated",
// "EncodingType", "KeyCount", "NextContinuationToken", "CommonPrefixes", "Contents"; ignore 12.
std::size_t list_objects_type2_output_field_index(std::string_view key) noexcept;
// "Name", "Prefix", "KeyMarker", "VersionIdMarker", "MaxKeys", "Delimiter", "IsTruncated",
// "EncodingType", "NextKeyMarker", "NextVersionIdMarker", "CommonPrefixes", "Versions",
// "DeleteMarkers"; ignore 13.
std::size_t list_object_versions_output_field_index(std::string_view key) noexcept;

// "STANDARD" 0, "IA" 1, "ARCHIVE_FR" 2, "INTELLIGENT_TIERING" 3, "COLD_ARCHIVE" 4, "ARCHIVE" 5,
// "DEEP_COLD_ARCHIVE" 6; any other text fails with "unknown variant `{}`, expected one of …".
Decoded<std::size_t> storage_class_variant_index(const JsonReader& reader, std::string_view text);

}  // namespace qoz::sdk::records
