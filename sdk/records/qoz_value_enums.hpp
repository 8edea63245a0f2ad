// Value enumerations whose texts travel in headers and JSON bodies; the response records and the
// object SDK share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qoz::sdk {

enum class StorageClass : std::uint8_t {
  standard = 0,
  ia = 1,
  archive_fr = 2,
  intelligent_tiering = 3,
  cold_archive = 4,
  archive = 5,
  deep_cold_archive = 6,
};
enum class RestoreTier : std::uint8_t { standard = 0, expedited = 1, bulk = 2 };
enum class BucketType : std::uint8_t { fns = 0, hns = 1 };
enum class AzRedundancy : std::uint8_t { single_az = 0, multi_az = 1 };
enum class CannedAcl : std::uint8_t {
  private_ = 0,
  public_read,
  public_read_write,
  authenticated_read,
  bucket_owner_read,
  bucket_owner_full_control,
  bucket_owner_entrusted,
};

std::string_view to_string(StorageClass v) noexcept;
std::string_view to_string(RestoreTier v) noexcept;
std::string_view to_string(BucketType v) noexcept;
std::string_view to_string(AzRedundancy v) noexcept;
std::string_view to_string(CannedAcl v) noexcept;

// Whole text, case-sensitive; anything else is "not set".
std::optional<StorageClass> storage_class_from_header(std::string_view text) noexcept;
std::optional<RestoreTier> restore_tier_from_header(std::string_view text) noexcept;

}  // namespace qoz::sdk
