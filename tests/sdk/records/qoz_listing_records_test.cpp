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

// The service's own compact wording of an entry is read member by member in its order; any other
// wording of the same entry (spaces, another order, escaped names) must give the same record, and
// faults the same text at the same place.
TEST(QozListedObject, CompactAndOtherWordingsAgree) {
  constexpr std::string_view kCompact =
      R"({"Key":"dir/a-longer-key-name","LastModified":"2026-12-14T09:37:46.123Z","ETag":"\"0a16eef8\"","Size":7,)"
      R"("Owner":{"ID":"anonymous"},"StorageClass":"IA","HashCrc64ecma":"727031140999736901",)"
      R"("HashCrc32c":"2839306131","Type":"Normal","IsDir":false})";
  const std::string_view others[] = {
      R"({ "Key" : "dir/a-longer-key-name", "LastModified":"2026-12-14T09:37:46.123Z","ETag":"\"0a16eef8\"","Size":7,)"
      R"("Owner":{ "ID":"anonymous"},"StorageClass":"IA","HashCrc64ecma":"727031140999736901",)"
      R"("HashCrc32c":"2839306131","Type":"Normal","IsDir":false})",
      R"({"IsDir":false,"Type":"Normal","HashCrc32c":"2839306131","HashCrc64ecma":"727031140999736901",)"
      R"("StorageClass":"IA","Owner":{"ID":"anonymous"},"Size":7,"ETag":"\"0a16eef8\"",)"
      R"("LastModified":"2026-12-14T09:37:46.123Z","Key":"dir/a-longer-key-name"})",
      R"({"Key":"dir/a-longer-key-name","LastModified":"2026-12-14T09:37:46.123Z","E\u0054ag":"\u00220a16eef8\"",)"
      R"("Size":7,"Owner":{"\u0049D":"anonymous"},"Extra":[1,{"x":2}],"StorageClass":{"IA":null},)"
      R"("HashCrc64ecma":"727031140999736901","HashCrc32c":"2839306131","Type":"Normal","IsDir":false})",
  };
  auto same = [](const ListedObject& a, const ListedObject& b) {
    return a.key == b.key && a.last_modified_text == b.last_modified_text && a.last_modified == b.last_modified &&
           a.etag == b.etag && a.size == b.size && a.owner.id == b.owner.id && a.storage_class == b.storage_class &&
           a.hash_crc64ecma == b.hash_crc64ecma && a.hash_crc32c == b.hash_crc32c && a.object_type == b.object_type &&
           a.is_dir == b.is_dir && !a.user_meta && !b.user_meta;
  };
  auto compact = object_of(kCompact);
  ASSERT_TRUE(compact) << compact.error().to_string();
  EXPECT_EQ(compact->etag, "\"0a16eef8\"");
  EXPECT_EQ(compact->hash_crc32c, std::optional<std::string>("2839306131"));
  for (std::string_view other : others) {
    auto o = object_of(other);
    ASSERT_TRUE(o) << other << ": " << o.error().to_string();
    EXPECT_TRUE(same(*compact, *o)) << other;
  }
  // Faults met after some members were read in order: the same wording and position as a decode
  // that never takes the compact way (checked against the same body with a leading space).
  for (std::string_view bad : {
           R"({"Key":"a","LastModified":"2026-12-14T09:37:46Z","Key":"b"})",
           R"({"Key":"a","ETag":"\"x\"","Size":"5"})",
           R"({"Key":"a","ETag":"\"x\","Size":1})",
           R"({"Key":"a","Owner":{"ID":"o","ID":"p"}})",
           R"({"Key":"a","Owner":{"ID":7}})",
           R"({"Key":"a","StorageClass":"NOPE"})",
           R"({"Key":"a","LastModified":7})",
           R"({"Key":"a","IsDir":false,})",
       }) {
    auto fast = object_of(bad);
    auto general = object_of(std::string(" ") + std::string(bad));
    ASSERT_FALSE(fast) << bad;
    ASSERT_FALSE(general) << bad;
    EXPECT_EQ(fast.error().message, general.error().message) << bad;
    EXPECT_EQ(fast.error().column + 1, general.error().column) << bad;
  }
}

// The decoder converts a last-modified time written the service's way and keeps any other text for
// the output reader (which converts it or words the fault).
TEST(QozListedObject, LastModifiedConvertedOnlyInTheUsualForm) {
  using namespace std::chrono;
  struct Case {
    std::string_view text;
    bool converted;
    sys_time<nanoseconds> expected{};
  };
  const auto base = sys_days{year{2026} / 12 / 14} + hours{9} + minutes{37} + seconds{46};
  const Case cases[] = {
      {"2026-12-14T09:37:46Z", true, base},
      {"2026-12-14T09:37:46.123Z", true, base + milliseconds{123}},
      {"2026-12-14T09:37:46.123456789Z", true, base + nanoseconds{123456789}},
      {"2024-02-29T00:00:00Z", true, sys_days{year{2024} / 2 / 29}},
      {"2026-12-14T09:37:46.1234567891Z", false},  // more fraction digits than kept
      {"2026-12-14t09:37:46Z", false},
      {"2026-12-14T09:37:46z", false},
      {"2026-12-14T09:37:46+01:00", false},
      {"2026-02-30T09:37:46Z", false},
      {"2026-12-14T25:37:46Z", false},
      {"not a time at all here", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto o = object_of(fmt::format(R"({{"Key":"k","LastModified":"{}"}})", c.text));
    ASSERT_TRUE(o) << c.text;
    if (c.converted) {
      EXPECT_FALSE(o->last_modified_text) << c.text;
      EXPECT_EQ(o->last_modified, std::optional<UtcInstant>(c.expected)) << c.text;
    } else {
      EXPECT_EQ(o->last_modified_text, std::optional<std::string>(std::string(c.text))) << c.text;
      EXPECT_FALSE(o->last_modified) << c.text;
    }
  }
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
