#include "sdk/records/qoz_object_records.hpp"

#include <gtest/gtest.h>

#include "tests/sdk/records/decode_failure.hpp"

namespace qoz::sdk::records {
namespace {

using test_support::failure;

TEST(QozTempCopyResult, Forms) {
  auto ok = deserialize_temp_copy_result(R"({"ETag":"e","LastModified":"t","Code":"c","Other":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->etag, "e");
  EXPECT_EQ(ok->code, "c");
  auto array = deserialize_temp_copy_result(R"(["e","t"])");
  EXPECT_EQ(array->last_modified, "t");
  EXPECT_EQ(deserialize_temp_copy_result(R"({"etag":"x"})")->etag, "");
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"ETag":null})", "invalid type: null, expected a string"},
      {R"({"Code":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Key":"a","Key":"b"})", "duplicate field `Key`"},
      {R"(["","","","","","","","",""])", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({}x)", "trailing characters"},
      {"<xml/>", "expected value"},
  };
  for (auto [body, error] : failures) EXPECT_EQ(failure(deserialize_temp_copy_result(body)), error) << body;
}

TEST(QozDeleteMultiObjects, Lists) {
  auto out = deserialize_delete_multi_objects_output(
      R"({"Deleted":[{"Key":"a"},{"Key":"b","DeleteMarker":true,"DeleteMarkerVersionId":"beta"},["c","alpha",true,"beta"]],
          "Error":[{"Key":"x","Code":"AccessDenied","Message":"denied","Bucket":"ignored"}]})");
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->deleted.size(), 3U);
  EXPECT_FALSE(out->deleted[0].delete_marker);
  EXPECT_TRUE(out->deleted[1].delete_marker);
  EXPECT_EQ(out->deleted[1].delete_marker_version_id, "beta");
  EXPECT_EQ(out->deleted[2].version_id, "alpha");
  ASSERT_EQ(out->errors.size(), 1U);
  EXPECT_EQ(out->errors[0].code, "AccessDenied");
  EXPECT_EQ(out->errors[0].version_id, "");
  auto empty = deserialize_delete_multi_objects_output("{}");
  EXPECT_TRUE(empty->deleted.empty() && empty->errors.empty());
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"Deleted":null})", "invalid type: null, expected a sequence"},
      {R"({"Error":{}})", "invalid type: map, expected a sequence"},
      {R"({"Deleted":["a"]})", R"(invalid type: string "a", expected struct Deleted)"},
      {R"({"Deleted":[{"DeleteMarker":"true"}]})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"Deleted":[{"DeleteMarker":null}]})", "invalid type: null, expected a boolean"},
      {R"({"Deleted":[],"Deleted":[]})", "duplicate field `Deleted`"},
      {R"({"Deleted":[{"Key":"a"},{"Key":1}]})", "invalid type: integer `1`, expected a string"},
  };
  for (auto [body, error] : failures) {
    EXPECT_EQ(failure(deserialize_delete_multi_objects_output(body)), error) << body;
  }
}

TEST(QozGetFileStatus, Forms) {
  auto out = deserialize_get_file_status_output(
      R"({"Key":"k","Size":-1,"LastModified":null,"CRC32":"1","CRC64":"2","StorageClass":{"a":1}})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size, -1);
  EXPECT_FALSE(out->last_modified_text);
  auto array = deserialize_get_file_status_output(R"(["a",7])");
  EXPECT_EQ(array->key, "a");
  EXPECT_EQ(array->size, 7);
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"Size":"5"})", R"(invalid type: string "5", expected i64)"},
      {R"({"Size":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"Size":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"Key":null})", "invalid type: null, expected a string"},
      {R"({"CRC64":5})", "invalid type: integer `5`, expected a string"},
      {R"({"ETag":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"ETag":"a","ETag":"b"})", "duplicate field `ETag`"},
      {R"(["",0,null,"","","","",""])", "trailing characters"},
  };
  for (auto [body, error] : failures) {
    EXPECT_EQ(failure(deserialize_get_file_status_output(body)), error) << body;
  }
}

TEST(QozObjectTagging, TagSetShapes) {
  auto tags = [](std::string_view body) {
    auto out = deserialize_get_object_tagging_output(body);
    EXPECT_TRUE(out) << body << ": " << (out ? "" : out.error().to_string());
    std::string joined;
    if (out) {
      for (const auto& t : out->tag_set) joined += t.key + "=" + t.value + ";";
    }
    return joined;
  };
  EXPECT_EQ(tags(R"({"TagSet":{"Tags":[{"Key":"a","Value":"1"},{"Key":"b","Value":"2"}]}})"), "a=1;b=2;");
  EXPECT_EQ(tags(R"({"TagSet":{"Tags":[{"Key":"a","Value":"1"},{"Key":"a","Value":"2"}]}})"), "a=1;a=2;");
  EXPECT_EQ(tags(R"({"TagSet":{"Tags":[{"Key":"a","Key":"b","Value":"1","X":0}]}})"), "b=1;");
  EXPECT_EQ(tags(R"({"TagSet":{"Tags":[{"Key":"a"},5,{"Key":"c","Value":"3"}]}})"), "c=3;");
  for (std::string_view body :
       {R"({"TagSet":null})", "{}", R"({"TagSet":{}})", R"({"TagSet":{"Tags":null}})", R"({"TagSet":{"Tags":{}}})",
        R"({"TagSet":[]})", R"({"TagSet":"s"})", R"({"TagSet":5})", "[null]"}) {
    EXPECT_EQ(tags(body), "") << body;
  }
  EXPECT_EQ(failure(deserialize_get_object_tagging_output(R"({"TagSet":nul})")), "expected ident");
  EXPECT_EQ(failure(deserialize_get_object_tagging_output("[]")),
            "invalid length 0, expected struct GetObjectTaggingOutput with 1 element");
  EXPECT_EQ(failure(deserialize_get_object_tagging_output("null")),
            "invalid type: null, expected struct GetObjectTaggingOutput");
  EXPECT_EQ(failure(deserialize_get_object_tagging_output(R"({"TagSet":null,"TagSet":null})")),
            "duplicate field `TagSet`");
  EXPECT_EQ(failure(deserialize_get_object_tagging_output("[null,null]")), "trailing characters");
}

// The tag set is read whole: a text that is not UTF-8 anywhere in it fails the decoding, also in
// the parts that give no tag. Outside the tag set an unknown member is skipped as before.
TEST(QozObjectTagging, TagSetTextsMustBeUtf8) {
  for (std::string_view body : {
           "{\"TagSet\":{\"Other\":\"\xFF\"}}",
           "{\"TagSet\":{\"Other\":{\"\xC3\":1}}}",
           "{\"TagSet\":\"a\xE2\x82\"}",
           "{\"TagSet\":{\"Tags\":\"\xFF\"}}",
           "{\"TagSet\":{\"Tags\":[[\"\xFF\"],{\"Key\":\"a\",\"Value\":\"1\"}]}}",
           "{\"TagSet\":{\"Tags\":[{\"Key\":\"a\",\"Value\":\"1\",\"X\":[\"\xED\xA0\x80\"]}]}}",
           "{\"TagSet\":{\"Tags\":[{\"Key\":{\"k\":\"\xFF\"},\"Value\":\"1\"}]}}",
           "[{\"Other\":\"\xFF\"}]",
       }) {
    EXPECT_EQ(failure(deserialize_get_object_tagging_output(body)), "invalid unicode code point") << body;
  }
  auto outside = deserialize_get_object_tagging_output(
      "{\"Other\":\"\xFF\",\"TagSet\":{\"Tags\":[{\"Key\":\"a\",\"Value\":\"\xC3\xA9\"}]}}");
  ASSERT_TRUE(outside) << outside.error().to_string();
  ASSERT_EQ(outside->tag_set.size(), 1u);
  EXPECT_EQ(outside->tag_set[0].value, "\xC3\xA9");
}

}  // namespace
}  // namespace qoz::sdk::records
