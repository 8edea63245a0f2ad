#include "sdk/records/field_matchers.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qoz::sdk::records {
namespace {

TEST(FieldMatchers, ExactKeysOnly) {
  EXPECT_EQ(listed_object_field_index("HashCrc64ecma"), 6U);
  EXPECT_EQ(listed_object_field_index("HashCrc64Ecma"), 11U);
  EXPECT_EQ(listed_object_field_index("Etag"), 11U);
  EXPECT_EQ(listed_object_field_index("ETag"), 2U);
  EXPECT_EQ(listed_object_field_index("IsDir"), 10U);
  EXPECT_EQ(listed_object_version_field_index("VersionId"), 7U);
  EXPECT_EQ(listed_bucket_field_index("BucketType"), 6U);
  EXPECT_EQ(get_file_status_output_field_index("CRC64"), 4U);
  EXPECT_EQ(list_objects_type2_output_field_index("Contents"), 11U);
  EXPECT_EQ(list_object_versions_output_field_index("DeleteMarkers"), 12U);
  for (auto* matcher : {&listed_bucket_field_index, &listed_object_field_index,
                        &get_file_status_output_field_index}) {
    EXPECT_GE(matcher(""), 7U);
  }
  EXPECT_EQ(list_object_versions_output_field_index(""), 13U);
}

// The listed-object matcher picks its candidate by length and one byte: every key is found and
// every near miss (one byte changed, one more or one fewer) is not.
TEST(FieldMatchers, ListedObjectKeysAndNearMisses) {
  const std::string_view keys[] = {"Key", "LastModified", "ETag", "Size", "Owner", "StorageClass",
                                   "HashCrc64ecma", "UserMeta", "Type", "HashCrc32c", "IsDir"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const std::string key(keys[i]);
    EXPECT_EQ(listed_object_field_index(key), i) << key;
    EXPECT_EQ(listed_object_field_index(key + "x"), 11U) << key;
    EXPECT_EQ(listed_object_field_index(key.substr(0, key.size() - 1)), 11U) << key;
    for (std::size_t at = 0; at < key.size(); ++at) {
      std::string changed = key;
      changed[at] = '#';
      EXPECT_EQ(listed_object_field_index(changed), 11U) << changed;
    }
  }
}

TEST(FieldMatchers, StorageClassVariants) {
  JsonReader reader("");
  EXPECT_EQ(*storage_class_variant_index(reader, "IA"), 1U);
  EXPECT_EQ(*storage_class_variant_index(reader, "DEEP_COLD_ARCHIVE"), 6U);
  auto bad = storage_class_variant_index(reader, "standard");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `standard`, expected one of `STANDARD`, `IA`, `ARCHIVE_FR`, "
            "`INTELLIGENT_TIERING`, `COLD_ARCHIVE`, `ARCHIVE`, `DEEP_COLD_ARCHIVE`");
  EXPECT_FALSE(storage_class_variant_index(reader, ""));
}

}  // namespace
}  // namespace qoz::sdk::records
