#include "sdk/qoz/header_writers.hpp"

#include <gtest/gtest.h>

#include "sdk/qoz/input_descriptor.hpp"
#include "sdk/qoz/request/translators.hpp"
#include "tests/support/scoped_time_zone.hpp"

namespace qoz::sdk {
namespace {

using namespace std::chrono;

TEST(HeaderWriters, HttpMeta) {
  // Eight hours east of UTC: the date written is still the UTC one.
  test_support::ScopedTimeZone zone("Asia/Shanghai");
  ParamMap h;
  HttpMetaFields f;
  f.content_length = 0;
  f.content_disposition = "attachment; filename=\xe4\xb8\xad.pdf";
  f.expires = sys_days{2024y / 1 / 9} + 8h + 5min + 3s;
  set_http_meta_headers(h, false, f);
  EXPECT_EQ(h["Content-Length"], "0");
  EXPECT_EQ(h["Content-Disposition"], "attachment; filename=%E4%B8%AD.pdf");
  EXPECT_EQ(h["Expires"], "Tue, 09 Jan 2024 08:05:03 GMT");
  EXPECT_FALSE(h.contains("Cache-Control"));

  ParamMap raw;
  f.content_length = -1;
  set_http_meta_headers(raw, true, f);
  EXPECT_FALSE(raw.contains("Content-Length"));
  EXPECT_EQ(raw["Content-Disposition"], f.content_disposition);

  // A "never" of year 9999, as another client stored it, is written back unchanged.
  f.expires = sys_days{9999y / 12 / 31} + 23h + 59min + 59s;
  set_http_meta_headers(raw, true, f);
  EXPECT_EQ(raw["Expires"], "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(HeaderWriters, AclSseSsecStorageClassAndParts) {
  ParamMap h;
  set_acl_headers(h, AclFields{});
  EXPECT_TRUE(h.empty());
  set_acl_headers(h, AclFields{CannedAcl::bucket_owner_full_control, "", "r", "", "", ""});
  EXPECT_EQ(h["x-qoz-acl"], "bucket-owner-full-control");
  EXPECT_EQ(h["x-qoz-grant-read"], "r");

  ParamMap s;
  EXPECT_EQ(set_sse_headers(s, {"aes256", ""}).error().message(), "invalid encryption-decryption algorithm");
  ASSERT_TRUE(set_sse_headers(s, {"kms", ""}));
  EXPECT_EQ(s, (ParamMap{{"x-qoz-server-side-encryption", "kms"}}));
  ParamMap none;
  ASSERT_TRUE(set_sse_headers(none, {"", "key-id"}));
  EXPECT_TRUE(none.empty());

  ParamMap c;
  EXPECT_EQ(set_ssec_headers(c, {"AES256", "k", "m"}, true).error().message(),
            "both ssec and server side encryption are set");
  EXPECT_EQ(set_ssec_headers(c, {"AES256", "k", ""}).error().message(), "empty ssec key or ssec key md5");
  ASSERT_TRUE(set_ssec_headers(c, {"AES256", "k", "m"}));
  EXPECT_EQ(c["x-qoz-server-side-encryption-customer-key-md5"], "m");

  ParamMap sc;
  set_storage_class_headers(sc, {StorageClass::cold_archive, "/r"});
  EXPECT_EQ(sc["x-qoz-storage-class"], "COLD_ARCHIVE");
  EXPECT_EQ(sc["x-qoz-website-redirect-location"], "/r");

  ParamMap q;
  EXPECT_EQ(set_upload_id_and_part_number(q, "", -1).error().message(), "empty upload id");
  EXPECT_EQ(set_upload_id_and_part_number(q, "u", -1).error().message(), "invalid part number");
  ASSERT_TRUE(set_upload_id_and_part_number(q, "u", 0));
  EXPECT_EQ(q["partNumber"], "0");
}

TEST(ContentTypeStep, ByExtension) {
  struct Case {
    std::string op;
    std::string key;
    std::string expected;  // empty: no header
  };
  const Case cases[] = {
      {"PutObjectFromFile", "photos/IMG_0001.JPG", "image/jpeg"},
      {"PutObject", "archive.tar.gz", "application/gzip"},
      {"PutObject", "data.backup/readme", ""},
      {"PutObject", "Makefile", ""},
      {"PutObject", "notes.", ""},
      {"PutObject", ".txt", "text/plain"},
      {"PutObject", "main.C", "text/x-csrc"},
      {"PutObject", "main.c++", "text/x-c++src"},
      {"PutObject", "index.php", "#application/x-httpd-php"},
      {"PutObject", "picture.webp", ""},
      {"UploadPart", "a.txt", ""},
      {"ModifyObject", "a.txt", ""},
      {"CreateMultipartUpload", "a.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    QozRequest r;
    r.operation = c.op;
    r.key = c.key;
    set_content_type_by_extension(r, true);
    auto it = r.header.find("Content-Type");
    EXPECT_EQ(it == r.header.end() ? "" : it->second, c.expected) << c.op << " " << c.key;
  }
  QozRequest kept;
  kept.operation = "PutObject";
  kept.key = "a.txt";
  kept.header["Content-Type"] = "application/octet-stream";
  set_content_type_by_extension(kept, true);
  EXPECT_EQ(kept.header["Content-Type"], "application/octet-stream");
  QozRequest off;
  off.operation = "PutObject";
  off.key = "a.txt";
  set_content_type_by_extension(off, false);
  EXPECT_TRUE(off.header.empty());
}

TEST(ResponseHeaderParsers, Values) {
  using H = std::vector<http::Header>;
  EXPECT_EQ(*parse_crc64_header(H{}), 0U);
  EXPECT_EQ(*parse_crc64_header(H{{"x-qoz-hash-crc64ecma", "  "}}), 0U);
  EXPECT_EQ(*parse_crc64_header(H{{"x-qoz-hash-crc64ecma", "  42\t"}}), 42U);
  EXPECT_EQ(*parse_crc64_header(H{{"x-qoz-hash-crc64ecma", "18446744073709551615"}}), UINT64_MAX);
  EXPECT_EQ(parse_crc64_header(H{{"x-qoz-hash-crc64ecma", "18446744073709551616"}}).error().message(),
            "parse value error with input 18446744073709551616");
  EXPECT_FALSE(parse_crc64_header(H{{"x-qoz-hash-crc64ecma", "-1"}}));
  EXPECT_EQ(*parse_crc64_header(H{{"x-qoz-hash-crc64ecma", "+7"}}), 7U);
  EXPECT_EQ(*parse_crc64_header(H{{"x-qoz-hash-crc64ecma", "4\x80"}}), 0U);
  EXPECT_EQ(*parse_i64_header(H{{"x-qoz-next-append-offset", "-5"}}, "x-qoz-next-append-offset"), -5);
  EXPECT_FALSE(parse_i64_header(H{{"x-qoz-next-append-offset", "9223372036854775808"}},
                                "x-qoz-next-append-offset"));
  EXPECT_EQ(*read_part_number(std::nullopt), 1);
  EXPECT_EQ(*read_part_number(ParamMap{{"partNumber", "0"}}), 0);
  EXPECT_EQ(read_part_number(ParamMap{{"partNumber", ""}}).error().message(), "parse value error with input ");
}

TEST(ResponseHeaderParsers, ErrorBodyAndEnums) {
  EXPECT_TRUE(parse_error_response("{}  \n"));
  auto bad = parse_error_response("{} x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse json error");
  EXPECT_EQ(bad.error().source()->kind, QozErrorCause::Kind::json);
  EXPECT_EQ(storage_class_from_header("STANDARD"), StorageClass::standard);
  EXPECT_FALSE(storage_class_from_header("standard"));
  EXPECT_EQ(restore_tier_from_header("Bulk"), RestoreTier::bulk);
  EXPECT_FALSE(restore_tier_from_header("bulk"));
}

TEST(InputDescriptors, Rules) {
  const std::string len = "invalid bucket name, the length must be [3, 63]";
  const ListBucketsInput list_buckets;
  const MockAsyncInputTranslator mock;
  auto get = [](std::string_view bucket, std::string_view key, bool custom) {
    return describe_input("GetObject", InputShape::keyed, bucket, key, custom);
  };
  auto bucket_level = [](std::string_view operation, const QozResult<std::string_view>& bucket, bool custom) {
    return describe_input(operation, InputShape::bucket_only, bucket, {}, custom);
  };
  struct Row {
    std::string_view what;
    QozResult<InputDescription> got;
    std::string want;  // the call name, or the error message
    std::string_view bucket = {};
    std::string_view key = {};
  };
  const Row rows[] = {
      {"an empty key is reported before a short bucket", get("ab", "", false), "invalid object name"},
      {"a key of one blank is a key", get("abc", " ", false), "GetObject for bucket abc and key  ", "abc", " "},
      {"the bucket is checked trimmed and kept as given", get("  my-bucket  ", "k", false),
       "GetObject for bucket   my-bucket   and key k", "  my-bucket  ", "k"},
      {"a custom domain skips the bucket rules", get("A", "k", true), "GetObject for bucket A and key k", "A", "k"},
      {"a custom domain still needs a key", get("A", "", true), "invalid object name"},
      {"no bucket names the operation alone", get("", "k", true), "GetObject", "", "k"},
      {"an empty bucket fails the length rule", bucket_level("DeleteBucket", "", false), len},
      {"an empty bucket on a custom domain", bucket_level("DeleteBucket", "", true), "DeleteBucket"},
      {"a bucket-level call", bucket_level("DeleteBucket", "abc", false), "DeleteBucket for bucket abc", "abc"},
      {"ListBuckets has no bucket to check", bucket_level("ListBuckets", list_buckets.bucket(), false),
       "ListBuckets"},
      {"the placeholder translator", describe_mock_translator_input(mock, false), "MockAsyncInputTranslator"},
      {"the placeholder translator, custom domain", describe_mock_translator_input(mock, true),
       "MockAsyncInputTranslator"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.got) {
      EXPECT_EQ(row.got.error().message(), row.want);
      continue;
    }
    EXPECT_EQ(row.got->call_name(), row.want);
    EXPECT_EQ(row.got->bucket, row.bucket);
    EXPECT_EQ(row.got->key, row.key);
  }
}

TEST(InputDescriptors, InputsWithoutABucketAnswerWithClientErrors) {
  // Plain client errors: no cause, no request URL.
  EXPECT_EQ(ListBucketsInput{}.bucket().error(), QozError(QozClientError{"unsupported", std::nullopt, ""}));
  EXPECT_EQ(unsupported_error(), QozError(QozClientError{"unsupported", std::nullopt, ""}));
  const MockAsyncInputTranslator mock;
  EXPECT_EQ(mock.bucket().error(),
            QozError(QozClientError{"invoke MockAsyncInputTranslator.bucket", std::nullopt, ""}));
  EXPECT_EQ(mock.trans(QozClientConfig{}).error(),
            QozError(QozClientError{"invoke MockAsyncInputTranslator.trans", std::nullopt, ""}));
}

}  // namespace
}  // namespace qoz::sdk

#include "sdk/qoz/inputs.hpp"

namespace qoz::sdk {
namespace {

TEST(AppendToPut, CarriesTheHeaderFieldsButNotTheConditions) {
  AppendObjectBasicInput a;
  a.bucket = "b";
  a.key = "k";
  a.offset = 77;
  a.http.content_length = 5;
  a.traffic_limit = 100;
  a.object_expires = 3;
  a.if_match = "etag";
  a.if_none_match = "*";
  a.acl.grant_full_control = "f";
  a.acl.grant_read = "r";
  a.acl.grant_read_acp = "ra";
  a.acl.grant_write = "w";
  a.acl.grant_write_acp = "wa";
  a.meta = {{"a", "1"}, {"b", "2"}};
  a.storage.storage_class = StorageClass::ia;
  auto p = to_put_object_basic_input(a);
  EXPECT_EQ(p.bucket, "b");
  EXPECT_EQ(p.http.content_length, 5);
  EXPECT_EQ(p.traffic_limit, 100);
  EXPECT_EQ(p.object_expires, 3);
  EXPECT_TRUE(p.if_match.empty());
  EXPECT_TRUE(p.if_none_match.empty());
  EXPECT_EQ(p.acl.grant_write_acp, "wa");
  EXPECT_EQ(p.acl.grant_read_acp, "ra");
  EXPECT_EQ(p.meta, a.meta);
  EXPECT_EQ(p.storage.storage_class, StorageClass::ia);

  auto empty = to_put_object_basic_input(AppendObjectBasicInput{});
  EXPECT_EQ(empty.http.content_length, -1);
  EXPECT_EQ(empty.traffic_limit, 0);
  EXPECT_EQ(empty.object_expires, -1);
  EXPECT_FALSE(empty.acl.acl);
}

}  // namespace
}  // namespace qoz::sdk
