// Known answers of the signing rules: the emulator's reading and the test signer both reproduce
// the frozen vector of tests/vectors/jov_emulator.
#include <gtest/gtest.h>

#include "emulator/jov/jov_signature.hpp"
#include "emulator/text_util.hpp"
#include "tests/emulator/jov/jov_test_client.hpp"

namespace qoz::emulator::jov {
namespace {

constexpr std::string_view kCanonical =
    "PUT\n/v1/instances/i1/spaces/s1/files/dir/a%20b.txt\npartNumber=2&uploadId=u%2B1\n"
    "host:jov.example.test:8080\nx-date:20260102T030405Z\nx-jov-meta-color:dark red\n\n"
    "host;x-date;x-jov-meta-color\n438d4109ef0d676b8c2c7ed13cdfcb418e494d53b843d4634ce3b1085f07bb96";
constexpr std::string_view kSignature = "c355ffb323f6d2d45dc0c7bbbfec622f8ff1e6aae650a6e8e03a9e4cafc80e19";

const std::vector<std::pair<std::string, std::string>> kHeaders = {
    {"Content-Type", "application/octet-stream"},
    {"Host", "jov.example.test:8080"},
    {"x-date", "20260102T030405Z"},
    {"X-Jov-Meta-Color", "  dark   red "}};

TEST(JovSignature, WorkedExampleMatchesTheFrozenVector) {
  EXPECT_EQ(unsigned_payload_hash(), "438d4109ef0d676b8c2c7ed13cdfcb418e494d53b843d4634ce3b1085f07bb96");
  const auto c = canonical_request("PUT", "/v1/instances/i1/spaces/s1/files/dir/a b.txt", "uploadId=u%2B1&partNumber=2",
                                   kHeaders, unsigned_payload_hash());
  EXPECT_EQ(c.text, kCanonical);
  EXPECT_EQ(c.signed_headers, "host;x-date;x-jov-meta-color");
  const auto to_sign = string_to_sign("20260102T030405Z", "cn-beijing", c.text);
  EXPECT_TRUE(to_sign.starts_with("HMAC-SHA256\n20260102T030405Z\n20260102/cn-beijing/qoz/request\n"));
  EXPECT_EQ(signature("secret/example+key", "20260102T030405Z", "cn-beijing", to_sign), kSignature);

  // The test-side signer agrees, so the exchange tests check the emulator against a second reading.
  const jovtest::JovKeys keys{"AKEXAMPLE", "secret/example+key", "", "cn-beijing"};
  jovtest::Pairs headers(kHeaders.begin(), kHeaders.end());
  const auto s = jovtest::sign("PUT", "/v1/instances/i1/spaces/s1/files/dir/a b.txt", "uploadId=u%2B1&partNumber=2",
                               headers, keys, "20260102T030405Z");
  EXPECT_EQ(s.canonical_request, kCanonical);
  EXPECT_EQ(s.authorization,
            "HMAC-SHA256 Credential=AKEXAMPLE/20260102/cn-beijing/qoz/request, "
            "SignedHeaders=host;x-date;x-jov-meta-color, Signature=" + std::string(kSignature));
}

TEST(JovSignature, UriEncoding) {
  EXPECT_EQ(uri_encode("a b+c*d/é~", false), "a%20b%2Bc%2Ad/%C3%A9~");
  EXPECT_EQ(uri_encode("a/b\n", true), "a%2Fb%0A");
  EXPECT_EQ(percent_decode("a%20b+c%2x%"), "a b+c%2x%");
  EXPECT_EQ(form_decode("a+b%41%"), "a bA%");
}

TEST(JovSignature, CanonicalQueryCases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"a&&b", "a=&b="},
      {"v=x/y", "v=x%2Fy"},
      {"v=a+b", "v=a%20b"},
      {"v=%41", "v=A"},
      {"k=2&k=1&a=z", "a=z&k=1&k=2"},
      {"a=1#frag", "a=1"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(canonical_query(raw), want) << raw;
}

TEST(JovSignature, HeaderSelectionAndEmptyPath) {
  const auto c = canonical_request("GET", "", "", {{"X-JOV-Foo", "  "}, {"x-jovx", "no"}, {"content-length", "0"},
                                                   {"authorization", "x"}, {"host", "h"}, {"x-date", "d"}},
                                   "p");
  EXPECT_EQ(c.text, "GET\n/\n\nhost:h\nx-date:d\nx-jov-foo:\n\nhost;x-date;x-jov-foo\np");
}

TEST(JovSignature, AuthorizationParsing) {
  AuthorizationHeader a;
  ASSERT_TRUE(parse_authorization("HMAC-SHA256 Credential=AK/20260102/r1/qoz/request, SignedHeaders=host;x-date, Signature=ab", a));
  EXPECT_EQ(a.access_key_id, "AK");
  EXPECT_EQ(a.date, "20260102");
  EXPECT_EQ(a.region, "r1");
  EXPECT_EQ(a.signed_headers, "host;x-date");
  EXPECT_EQ(a.signature, "ab");
  EXPECT_FALSE(parse_authorization("Bearer abc", a));
  EXPECT_FALSE(parse_authorization("HMAC-SHA256 Credential=AK/20260102/r1/qoz, SignedHeaders=h, Signature=s", a));
  EXPECT_FALSE(parse_authorization("HMAC-SHA256 Credential=AK/20260102/r1/qoz/request, Signature=s", a));
}

}  // namespace
}  // namespace qoz::emulator::jov
