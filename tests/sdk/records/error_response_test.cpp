#include "sdk/records/error_response.hpp"

#include <gtest/gtest.h>

namespace qoz::sdk::records {
namespace {

TEST(ErrorResponseRecord, EmptyObjectGivesEmptyFields) {
  auto r = decode_error_response("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "");
  EXPECT_EQ(r->message, "");
  EXPECT_EQ(r->ec, "");
}

TEST(ErrorResponseRecord, KnownFieldsAndSkippedNestedValue) {
  auto r = decode_error_response(
      R"({"Code":"NoSuchKey","Other":{"a":[1,{"b":null}]},"Message":"gone","EC":"0026-00000001",
          "code":"lower","RequestId":"r","canonical_request":"GET\n/","StringToSign":"s",
          "SignatureProvided":"p","HostId":"h","Resource":"/b/k","Key":"k"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->code, "NoSuchKey");
  EXPECT_EQ(r->message, "gone");
  EXPECT_EQ(r->ec, "0026-00000001");
  EXPECT_EQ(r->host_id, "h");
  EXPECT_EQ(r->resource, "/b/k");
  EXPECT_EQ(r->key, "k");
  EXPECT_EQ(r->canonical_request, "GET\n/");
}

TEST(ErrorResponseRecord, ArrayForm) {
  auto two = decode_error_response(R"(["C","M"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->code, "C");
  EXPECT_EQ(two->message, "M");
  EXPECT_EQ(two->key, "");
  auto ten = decode_error_response(R"(["1","2","3","4","5","6","7","8","9","10"])");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message, "trailing characters");
}

TEST(ErrorResponseRecord, Failures) {
  EXPECT_EQ(decode_error_response(R"({"Code":"a","Code":"b"})").error().message,
            "duplicate field `Code`");
  EXPECT_EQ(decode_error_response(R"({"Code":null})").error().message,
            "invalid type: null, expected a string");
  EXPECT_EQ(decode_error_response(R"({"Code":5})").error().message,
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(decode_error_response("").error().message, "EOF while parsing a value");
  EXPECT_EQ(decode_error_response("<html>").error().message, "expected value");
  EXPECT_EQ(decode_error_response("true").error().message,
            "invalid type: boolean `true`, expected struct ErrorResponse");
}

TEST(ErrorResponseRecord, MatcherIsExact) {
  EXPECT_EQ(error_response_field_index("EC"), 4U);
  EXPECT_EQ(error_response_field_index("ec"), 9U);
  EXPECT_EQ(error_response_field_index("RequestId"), 9U);
  EXPECT_EQ(error_response_field_index(""), 9U);
  EXPECT_EQ(error_response_field_index("canonical_request"), 6U);
}

}  // namespace
}  // namespace qoz::sdk::records
