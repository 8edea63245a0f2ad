#include "sdk/records/qoz_listing_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/records/record_decoder.hpp"
#include "tests/sdk/records/decode_failure.hpp"

namespace qoz::sdk::records {
namespace {

using test_support::failure;

Decoded<ListedObject> object_of(std::string_view body) {
  return decode_document<ListedObject>(body, deserialize_listed_object);
}

constexpr std::string_view kSevenClasses =
    "one of `STANDARD`, `IA`, `ARCHIVE_FR`, `INTELLIGENT_TIERING`, `COLD_ARCHIVE`, `ARCHIVE`, "
    "`DEEP_COLD_ARCHIVE`";

TEST(QozOwner, Forms) {
  auto owner = [](std::string_view body) { return decode_document<Owner>(body, deserialize_owner); };
  EXPECT_EQ(owner(R"({"ID":"acc"})")->id, "acc");
  for (std::string_view body : {R"({})", R"({"DisplayName":"x","id":"y"})", "[]"}) {
    ASSERT_TRUE(owner(body)) << body;
    EXPECT_EQ(owner(body)->id, "") << body;
  }
  EXPECT_EQ(owner(R"(["a"])")->id, "a");
  EXPECT_EQ(failure(owner(R"({"ID":null})")), "invalid type: null, expected a string");
  EXPECT_EQ(failure(owner(R"({"ID":"a","ID":"b"})")), "duplicate field `ID`");
  EXPECT_EQ(failure(owner(R"(["a","b"])")), "trailing characters");
  EXPECT_EQ(failure(owner("null")), "invalid type: null, expected struct Owner");
}

TEST(QozStorageClass, ExactNamesAndForms) {
  auto sc = [](std::string_view body) {
    return decode_document<StorageClass>(body, deserialize_storage_class);
  };
  EXPECT_EQ(*sc(R"("STANDARD")"), StorageClass::standard);
  EXPECT_EQ(*sc(R"("DEEP_COLD_ARCHIVE")"), StorageClass::deep_cold_archive);
  EXPECT_EQ(*sc(R"({"ARCHIVE":null})"), StorageClass::archive);
  for (std::string_view bad : {"standard", " STANDARD", "STANDARD ", ""}) {
    EXPECT_EQ(failure(sc(fmt::format("\"{}\"", bad))),
              fmt::format("unknown variant `{}`, expected {}", bad, kSevenClasses));
  }
  EXPECT_EQ(failure(sc(R"({"ARCHIVE":1})")), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(failure(sc("3")), "expected value");
  EXPECT_EQ(failure(sc("null")), "expected value");
  std::optional<StorageClass> opt = StorageClass::ia;
  JsonReader reader("null");
  ASSERT_TRUE(deserialize_optional_storage_class(reader, opt));
  EXPECT_FALSE(opt);
}

TEST(QozListedBucket, BucketType) {
  auto body = [](std::string_view bt) {
    return deserialize_list_buckets_output(fmt::format(R"({{"Buckets":[{{"BucketType":{}}}]}})", bt));
  };
  EXPECT_EQ(body(R"("hns")")->buckets[0].bucket_type, BucketType::hns);
  EXPECT_EQ(body(R"({"hns":null})")->buckets[0].bucket_type, BucketType::hns);
  EXPECT_EQ(failure(body(R"("HNS")")), "unknown variant `HNS`, expected `fns` or `hns`");
  EXPECT_EQ(failure(body(R"(" hns")")), "unknown variant ` hns`, expected `fns` or `hns`");
  EXPECT_EQ(failure(body("null")), "expected value");
  auto named = deserialize_list_buckets_output(R"({"Buckets":[{"Name":"b","CreationDate":"whenever"}]})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->buckets[0].name, "b");
  EXPECT_EQ(named->buckets[0].creation_date, "whenever");
  EXPECT_EQ(named->buckets[0].bucket_type, BucketType::fns);
  auto empty = deserialize_list_buckets_output("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->buckets.empty());
  EXPECT_EQ(empty->owner.id, "");
}

TEST(QozListedObject, Defaults) {
  auto o = object_of("{}");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key, "");
  EXPECT_EQ(o->size, 0);
  EXPECT_EQ(o->owner.id, "");
  EXPECT_FALSE(o->storage_class || o->user_meta || o->hash_crc32c || o->is_dir || o->last_modified_text);
  EXPECT_TRUE(o->meta.empty());
}

TEST(QozListedObject, ValueKinds) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"Size":"5"})", R"(invalid type: string "5", expected i64)"},
      {R"({"Size":-3})", ""},
      {R"({"Size":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"HashCrc64ecma":12})", "invalid type: integer `12`, expected a string"},
      {R"({"HashCrc32c":12})", "invalid type: integer `12`, expected a string"},
      {R"({"Owner":null})", "invalid type: null, expected struct Owner"},
      {R"({"UserMeta":null,"HashCrc32c":null,"IsDir":null,"StorageClass":null})", ""},
      {R"({"UserMeta":[{"Key":"k","Value":null}]})", "invalid type: null, expected a string"},
      {R"({"StorageClass":"GLACIER"})", ""},
      {R"({"ETag":"a","ETag":"b"})", "duplicate field `ETag`"},
      {R"({"etag":"a","KEY":"b"})", ""},
  };
  for (const auto& c : cases) {
    auto o = object_of(c.body);
    if (c.body.find("GLACIER") != std::string_view::npos) {
      EXPECT_EQ(failure(o), fmt::format("unknown variant `GLACIER`, expected {}", kSevenClasses));
    } else if (c.error.empty()) {
      EXPECT_TRUE(o) << c.body << ": " << o.error().to_string();
    } else {
      EXPECT_EQ(failure(o), c.error) << c.body;
    }
  }
  auto meta = object_of(R"({"UserMeta":[],"IsDir":true})");
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->user_meta);
  EXPECT_TRUE(meta->user_meta->empty());
  EXPECT_EQ(meta->is_dir, std::optional<bool>(true));
  auto item = object_of(R"({"UserMeta":[{"Key":"k"}]})");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item->user_meta)[0].value, "");
}

TEST(QozListObjectsType2, Page) {
  auto page = deserialize_list_objects_type2_output(R"({
    "Name":"b","MaxKeys":1000,"KeyCount":-1,"IsTruncated":true,"NextContinuationToken":"t",
    "CommonPrefixes":[{"Prefix":"d/"},{"Prefix":"e/","LastModified":null,"Content":null},["f/"]],
    "Contents":[{"Key":"a","Size":3,"StorageClass":"IA","HashCrc64ecma":"42"}]})");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->max_keys, 1000);
  EXPECT_EQ(page->key_count, -1);
  EXPECT_TRUE(page->is_truncated);
  ASSERT_EQ(page->common_prefixes.size(), 3U);
  EXPECT_EQ(page->common_prefixes[2].prefix, "f/");
  EXPECT_FALSE(page->common_prefixes[1].content || page->common_prefixes[1].last_modified_text);
  ASSERT_EQ(page->contents.size(), 1U);
  EXPECT_EQ(page->contents[0].storage_class, StorageClass::ia);

  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"IsTruncated":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"MaxKeys":"10"})", R"(invalid type: string "10", expected isize)"},
      {R"({"MaxKeys":1.5})", "invalid type: floating point `1.5`, expected isize"},
      {R"({"Contents":null})", "invalid type: null, expected a sequence"},
      {R"({"CommonPrefixes":null})", "invalid type: null, expected a sequence"},
      {R"({"CommonPrefixes":[["a",null,null,1]]})", "trailing characters"},
      {R"({"CommonPrefixes":[1]})", "invalid type: integer `1`, expected struct ListedCommonPrefix"},
      {R"({} {})", "trailing characters"},
      {R"("x")", R"(invalid type: string "x", expected struct ListObjectsType2Output)"},
  };
  for (auto [body, error] : failures) EXPECT_EQ(failure(deserialize_list_objects_type2_output(body)), error) << body;
  // The key count only sizes the list up front: a count far above or below what follows is
  // harmless, and the objects are all there.
  for (std::string_view count : {"9223372036854775807", "1", "0", "-5"}) {
    auto sized = deserialize_list_objects_type2_output(
        fmt::format(R"({{"KeyCount":{},"Contents":[{{"Key":"a"}},{{"Key":"b"}},{{"Key":"c"}}]}})", count));
    ASSERT_TRUE(sized) << count;
    ASSERT_EQ(sized->contents.size(), 3U);
    EXPECT_EQ(sized->contents[2].key, "c");
  }
  auto empty = deserialize_list_objects_type2_output(R"({"name":"x","contents":[1]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_TRUE(empty->contents.empty());
}

TEST(QozListObjectVersions, Page) {
  auto page = deserialize_list_object_versions_output(R"({"IsTruncated":true,"NextKeyMarker":"k",
    "NextVersionIdMarker":"v","MaxKeys":-1,
    "Versions":[{"Key":"a","IsLatest":true,"VersionId":"1","Size":9223372036854775807}],
    "DeleteMarkers":[["k",null,true,{"ID":"o"},"v"]]})");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->next_key_marker, "k");
  EXPECT_EQ(page->next_version_id_marker, "v");
  EXPECT_EQ(page->max_keys, -1);
  EXPECT_EQ(page->versions[0].size, INT64_MAX);
  ASSERT_EQ(page->delete_markers.size(), 1U);
  EXPECT_EQ(page->delete_markers[0].owner.id, "o");
  EXPECT_EQ(page->delete_markers[0].version_id, "v");
  EXPECT_TRUE(page->delete_markers[0].is_latest);
  EXPECT_FALSE(page->delete_markers[0].last_modified_text);

  auto pair = deserialize_list_object_versions_output(R"(["n","p"])");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->prefix, "p");
  EXPECT_EQ(failure(deserialize_list_object_versions_output(R"(["","","","",0,"",false,"","","",[],[],[],1])")),
            "trailing characters");
  EXPECT_EQ(failure(deserialize_list_object_versions_output(R"({"Name":"a","Name":"b"})")),
            "duplicate field `Name`");
  EXPECT_EQ(failure(deserialize_list_object_versions_output(R"({"Versions":null})")),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(failure(deserialize_list_object_versions_output(R"({"DeleteMarkers":[{"Owner":null}]})")),
            "invalid type: null, expected struct Owner");
  EXPECT_EQ(failure(deserialize_list_object_versions_output(R"({"Versions":[{"IsLatest":"yes"}]})")),
            R"(invalid type: string "yes", expected a boolean)");
}

TEST(QozMetaItems, ToMap) {
  const std::vector<MetaItem> items = {
      {"x-qoz-meta-", "empty key"},
      {"X-QOZ-META-Upper", "kept whole"},
      {"x-qoz-meta-dup", "first"},
      {"x-qoz-meta-dup", "second"},
      {"x-qoz-meta-%E4%B8%AD", "v%"},
      {"x-qoz-meta-bad", "%FF"},
      {"plain", "a+b%2"},
  };
  const TextMap meta = meta_items_to_map(items);
  const TextMap expected = {{"", "empty key"},   {"X-QOZ-META-Upper", "kept whole"},
                            {"dup", "second"},   {"\xE4\xB8\xAD", "v%"},
                            {"plain", "a+b%2"}};
  EXPECT_EQ(meta, expected);
}

}  // namespace
}  // namespace qoz::sdk::records
