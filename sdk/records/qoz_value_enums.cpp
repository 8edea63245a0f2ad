#include "sdk/records/qoz_value_enums.hpp"

#include <array>

namespace qoz::sdk {

namespace {
constexpr std::array<std::string_view, 7> kStorageClasses = {
    "STANDARD", "IA", "ARCHIVE_FR", "INTELLIGENT_TIERING", "COLD_ARCHIVE", "ARCHIVE",
    "DEEP_COLD_ARCHIVE"};
constexpr std::array<std::string_view, 3> kRestoreTiers = {"Standard", "Expedited", "Bulk"};
constexpr std::array<std::string_view, 7> kAcls = {
    "private",           "public-read",       "public-read-write",         "authenticated-read",
    "bucket-owner-read", "bucket-owner-full-control", "bucket-owner-entrusted"};
}  // namespace

std::string_view to_string(StorageClass v) noexcept { return kStorageClasses[static_cast<int>(v)]; }
std::string_view to_string(RestoreTier v) noexcept { return kRestoreTiers[static_cast<int>(v)]; }
std::string_view to_string(BucketType v) noexcept { return v == BucketType::fns ? "fns" : "hns"; }
std::string_view to_string(AzRedundancy v) noexcept {
  return v == AzRedundancy::single_az ? "single-az" : "multi-az";
}
std::string_view to_string(CannedAcl v) noexcept { return kAcls[static_cast<int>(v)]; }

std::optional<StorageClass> storage_class_from_header(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStorageClasses.size(); ++i) {
    if (kStorageClasses[i] == text) return static_cast<StorageClass>(i);
  }
  return std::nullopt;
}

std::optional<RestoreTier> restore_tier_from_header(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kRestoreTiers.size(); ++i) {
    if (kRestoreTiers[i] == text) return static_cast<RestoreTier>(i);
  }
  return std::nullopt;
}

}  // namespace qoz::sdk
