#include "sdk/qoz/object/object_meta.hpp"

#include <gtest/gtest.h>

namespace qoz::sdk {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

QozResult<HeadObjectOutput> parse(std::vector<http::Header> headers) {
  return parse_object_meta_headers(headers, RequestInfo{}, UserMeta{{"m", "v"}});
}

TEST(ObjectMeta, NoHeaders) {
  auto out = parse({});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->content_length, -1);
  EXPECT_EQ(out->symlink_target_size, -1);
  EXPECT_EQ(out->hash_crc64ecma, 0U);
  EXPECT_EQ(out->tagging_count, 0);
  EXPECT_FALSE(out->last_modified || out->expires || out->restore_info || out->storage_class);
  EXPECT_FALSE(out->delete_marker || out->is_directory);
  EXPECT_EQ(out->meta.at("m"), "v");
}

TEST(ObjectMeta, NumbersFlagsAndDates) {
  auto out = parse({{"Content-Length", " 42 "},
                    {"x-qoz-delete-marker", "True"},
                    {"x-qoz-directory", "true"},
                    {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                    {"x-qoz-last-modified-ns", "123456789"},
                    {"x-qoz-storage-class", "IA"},
                    {"x-qoz-replication-status", "COMPLETE"},
                    {"Content-Disposition", "a%E4%B8%AD%zz"},
                    {"x-qoz-hash-crc64ecma", "+7"}});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->content_length, 42);
  EXPECT_FALSE(out->delete_marker);
  EXPECT_TRUE(out->is_directory);
  const UtcTime base = sys_days{std::chrono::year{2015} / 10 / 21} + 7h + 28min;
  EXPECT_EQ(out->last_modified, base);
  EXPECT_EQ(out->last_modified_ns, base + 123456789ns);
  EXPECT_EQ(out->storage_class, StorageClass::ia);
  EXPECT_EQ(out->replication_status, ReplicationStatus::complete);
  EXPECT_EQ(out->content_disposition, "a\xe4\xb8\xad%zz");
  EXPECT_EQ(out->hash_crc64ecma, 7U);

  EXPECT_FALSE(parse({{"x-qoz-last-modified-ns", "5"}})->last_modified_ns);
  EXPECT_EQ(parse({{"Content-Length", "4\x80"}})->content_length, -1);
  struct Bad {
    http::Header header;
    std::string message;
  };
  const Bad bad[] = {
      {{"Content-Length", "4x"}, "parse value error with input 4x"},
      {{"Content-Length", "-"}, "parse value error with input -"},
      {{"x-qoz-hash-crc64ecma", "-1"}, "parse value error with input -1"},
      {{"Expires", "0"}, "parse date time error with input 0"},
      {{"x-qoz-tagging-count", " abc "}, "parse value error with input abc"},
  };
  for (const auto& b : bad) {
    auto r = parse({b.header});
    ASSERT_FALSE(r) << b.header.name;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(ObjectMeta, RestoreGrammar) {
  const UtcTime expiry = sys_days{std::chrono::year{2025} / 12 / 19};
  const std::string prefix = R"(ongoing-request="false", expiry-date=")";
  for (const std::string& value :
       {prefix + "Fri, 19 Dec 2025 00:00:00 GMT\"", prefix + "Fri, 19 Dec 2025 00:00:00 GMT", " " + prefix + "Fri, 19 Dec 2025 00:00:00 GMT\" "}) {
    auto out = parse({{"x-qoz-restore", value}});
    ASSERT_TRUE(out) << value;
    ASSERT_TRUE(out->restore_info) << value;
    EXPECT_FALSE(out->restore_info->ongoing_request);
    EXPECT_EQ(out->restore_info->expiry_date, expiry);
    EXPECT_FALSE(out->restore_info->restore_param);
  }
  auto ongoing = parse({{"x-qoz-restore", R"(ongoing-request="true")"}, {"x-qoz-restore-tier", "Bulk"}});
  ASSERT_TRUE(ongoing->restore_info);
  EXPECT_TRUE(ongoing->restore_info->ongoing_request);
  ASSERT_TRUE(ongoing->restore_info->restore_param);
  EXPECT_EQ(ongoing->restore_info->restore_param->tier, RestoreTier::bulk);
  EXPECT_EQ(ongoing->restore_info->restore_param->expiry_days, 0);
  EXPECT_FALSE(ongoing->restore_info->restore_param->request_date);
  EXPECT_FALSE(parse({{"x-qoz-restore", "something else"}})->restore_info);
  EXPECT_FALSE(parse({{"x-qoz-restore", R"(ongoing-request="true" )"}, {"x-qoz-restore-tier", "bulk"}})
                   ->restore_info->restore_param->tier);
  auto bad = parse({{"x-qoz-restore", prefix + "soon\""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse date time error with input soon");
}

}  // namespace
}  // namespace qoz::sdk
