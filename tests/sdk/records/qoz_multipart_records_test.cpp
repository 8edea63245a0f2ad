#include "sdk/records/qoz_multipart_records.hpp"

#include <gtest/gtest.h>

#include "tests/sdk/records/decode_failure.hpp"

namespace qoz::sdk::records {
namespace {

using test_support::failure;

TEST(QozCreateMultipartUpload, Forms) {
  auto full = deserialize_create_multipart_upload_output(
      R"({"Bucket":"b","Key":"k","UploadId":"u","Extra":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->upload_id, "u");
  EXPECT_EQ(full->encoding_type, "");
  for (std::string_view body : {"{}", "[]"}) {
    auto empty = deserialize_create_multipart_upload_output(body);
    ASSERT_TRUE(empty) << body;
    EXPECT_EQ(empty->upload_id, "");
  }
  auto array = deserialize_create_multipart_upload_output(R"(["b","k","u"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->key, "k");
  EXPECT_EQ(array->upload_id, "u");
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"(["b","k","u","e","x"])", "trailing characters"},
      {R"({"UploadId":null})", "invalid type: null, expected a string"},
      {R"({"UploadId":12})", "invalid type: integer `12`, expected a string"},
      {R"({"UploadId":"a","UploadId":"b"})", "duplicate field `UploadId`"},
      {R"("u")", R"(invalid type: string "u", expected struct CreateMultipartUploadOutput)"},
      {R"({} [])", "trailing characters"},
  };
  for (auto [body, error] : failures) {
    EXPECT_EQ(failure(deserialize_create_multipart_upload_output(body)), error) << body;
  }
  EXPECT_EQ(deserialize_create_multipart_upload_output(R"({"uploadId":"x"})")->upload_id, "");
}

TEST(QozCompleteMultipartUpload, Forms) {
  auto plain = deserialize_complete_multipart_upload_output(
      R"({"Bucket":"b","Key":"k","ETag":"e","Location":"l"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->etag, "e");
  EXPECT_FALSE(plain->completed_parts);
  EXPECT_FALSE(deserialize_complete_multipart_upload_output(R"({"CompletedParts":null})")->completed_parts);
  auto empty = deserialize_complete_multipart_upload_output(R"({"CompletedParts":[]})");
  ASSERT_TRUE(empty->completed_parts);
  EXPECT_TRUE(empty->completed_parts->empty());
  auto parts = deserialize_complete_multipart_upload_output(
      R"({"CompletedParts":[[3,"e",10],{"PartNumber":4294967296,"LastModified":""},{"Etag":"x"}]})");
  ASSERT_TRUE(parts) << parts.error().to_string();
  const auto& list = *parts->completed_parts;
  EXPECT_EQ(list[0].part_number, 3);
  EXPECT_EQ(list[0].size, 10);
  EXPECT_FALSE(list[0].last_modified);
  EXPECT_EQ(list[1].part_number, 4294967296);
  EXPECT_EQ(list[1].last_modified, std::optional<std::string>(""));
  EXPECT_EQ(list[2].etag, "");
  EXPECT_EQ(deserialize_complete_multipart_upload_output(R"({"Etag":"x"})")->etag, "");
  auto array = deserialize_complete_multipart_upload_output(R"(["b","k","e","l"])");
  EXPECT_EQ(array->location, "l");
  EXPECT_EQ(failure(deserialize_complete_multipart_upload_output(R"({"ETag":null})")),
            "invalid type: null, expected a string");
  EXPECT_EQ(failure(deserialize_complete_multipart_upload_output(R"({"ETag":"a","ETag":"b"})")),
            "duplicate field `ETag`");
  EXPECT_EQ(failure(deserialize_complete_multipart_upload_output(R"({"CompletedParts":{}})")),
            "invalid type: map, expected a sequence");
}

TEST(QozListMultipartUploads, Page) {
  auto page = deserialize_list_multipart_uploads_output(R"({"IsTruncated":true,"NextKeyMarker":"k",
    "NextUploadIdMarker":"u","MaxUploads":9223372036854775807,
    "Uploads":[{},{"Key":"a","UploadId":"1","StorageClass":"IA","Initiated":null},
               {"StorageClass":null,"Owner":{"ID":"o"}}]})");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->max_uploads, INT64_MAX);
  ASSERT_EQ(page->uploads.size(), 3U);
  EXPECT_EQ(page->uploads[0].owner.id, "");
  EXPECT_FALSE(page->uploads[0].storage_class);
  EXPECT_EQ(page->uploads[1].storage_class, StorageClass::ia);
  EXPECT_FALSE(page->uploads[1].initiated);
  EXPECT_EQ(page->uploads[2].owner.id, "o");

  auto array = deserialize_list_multipart_uploads_output(R"(["b","p","k","u",5])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->upload_id_marker, "u");
  EXPECT_EQ(array->max_uploads, 5);
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"MaxUploads":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected isize"},
      {R"({"MaxUploads":10.0})", "invalid type: floating point `10.0`, expected isize"},
      {R"({"MaxUploads":"10"})", R"(invalid type: string "10", expected isize)"},
      {R"({"Uploads":null})", "invalid type: null, expected a sequence"},
      {R"({"NextUploadIdMarker":"a","NextUploadIdMarker":"b"})", "duplicate field `NextUploadIdMarker`"},
      {R"(["","","","",0,"",false,"","","",[],[],1])", "trailing characters"},
      {R"({"Uploads":[{"StorageClass":"Standard"}]})",
       "unknown variant `Standard`, expected one of `STANDARD`, `IA`, `ARCHIVE_FR`, `INTELLIGENT_TIERING`, "
       "`COLD_ARCHIVE`, `ARCHIVE`, `DEEP_COLD_ARCHIVE`"},
      {R"({"Uploads":[{"Owner":null}]})", "invalid type: null, expected struct Owner"},
  };
  for (auto [body, error] : failures) {
    EXPECT_EQ(failure(deserialize_list_multipart_uploads_output(body)), error) << body;
  }
  EXPECT_EQ(list_multipart_uploads_output_field_index("nextUploadIdMarker"), 12U);
  EXPECT_EQ(list_multipart_uploads_output_field_index("Uploads"), 11U);
}

}  // namespace
}  // namespace qoz::sdk::records
