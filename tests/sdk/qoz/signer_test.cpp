#include "sdk/qoz/auth/signer.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "sdk/qoz/internal/encoding.hpp"

namespace qoz::sdk {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(Signer, DateAndScope) {
  auto t = sign_date_and_scope("r1", at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(t.date_time, "20240102T030405Z");
  EXPECT_EQ(t.date, "20240102");
  EXPECT_EQ(t.scope, "20240102/r1/qoz/request");
  EXPECT_EQ(sign_date_and_scope("", at(2024, 1, 2, 3, 4, 5)).scope, "20240102//qoz/request");
  // One thread signing at the next second, across midnight and back.
  EXPECT_EQ(sign_date_and_scope("r1", at(2024, 1, 2, 3, 4, 6)).date_time, "20240102T030406Z");
  EXPECT_EQ(sign_date_and_scope("r1", at(2024, 1, 2, 23, 59, 59) + milliseconds(999)).date_time, "20240102T235959Z");
  const auto next_day = sign_date_and_scope("r1", at(2024, 1, 3, 0, 0, 0));
  EXPECT_EQ(next_day.date_time, "20240103T000000Z");
  EXPECT_EQ(next_day.scope, "20240103/r1/qoz/request");
  EXPECT_EQ(sign_date_and_scope("r1", at(2024, 1, 2, 3, 4, 5)).date_time, "20240102T030405Z");
}

TEST(Signer, WhichHeadersAreSigned) {
  ParamMap headers{{"Host", "h"}, {"CONTENT-TYPE", "t"}, {"X-Qoz-Meta-A", "m"}, {"x-qoz", "5"},
                   {"Content-Length", "3"}};
  EXPECT_EQ(canonical_headers(headers, nullptr, false).signed_headers,
            "content-type;host;x-qoz-meta-a");
  EXPECT_EQ(canonical_headers(headers, nullptr, true).signed_headers,
            "content-length;content-type;host;x-qoz;x-qoz-meta-a");
}

TEST(Signer, SpellingsOfOneNameSignWithTheValueRecordedLast) {
  // The map orders "Content-Type" before "content-type".
  ParamMap headers{{"Host", "h"}, {"Content-Type", "upper"}, {"content-type", "lower"}, {"X-QOZ-B", "1"}};
  auto c = canonical_headers(headers, nullptr, false);
  EXPECT_EQ(c.canonical, "content-type:lower\ncontent-type:lower\nhost:h\nx-qoz-b:1\n");
  EXPECT_EQ(c.signed_headers, "content-type;content-type;host;x-qoz-b");
}

TEST(Signer, NonAsciiNamesAreSignedInUnicodeLowerCase) {
  ParamMap headers{{"host", "h"}};
  ParamMap meta{{"x-qoz-meta-\xc3\x84rger", "v"}};  // Ärger, sent as a raw key
  auto c = canonical_headers(headers, &meta, false);
  EXPECT_EQ(c.signed_headers, "host;x-qoz-meta-\xc3\xa4rger");
  EXPECT_EQ(c.canonical, "host:h\nx-qoz-meta-\xc3\xa4rger:v\n");
}

TEST(Signer, ValuesTrimmedOutsideOnlyAndMetaHeadersLoseToHeaders) {
  ParamMap headers{{"host", "h"}, {"x-qoz-a", "  a  b  "}, {"x-qoz-content-sha256", " abc "}};
  ParamMap meta{{"x-qoz-a", "from-meta"}, {"x-qoz-meta-%E4", "v"}};
  auto c = canonical_headers(headers, &meta, false);
  EXPECT_EQ(c.canonical, "host:h\nx-qoz-a:a  b\nx-qoz-a:a  b\nx-qoz-content-sha256:abc\nx-qoz-meta-%e4:v\n");
  EXPECT_EQ(c.signed_headers, "host;x-qoz-a;x-qoz-a;x-qoz-content-sha256;x-qoz-meta-%e4");
  EXPECT_EQ(c.content_sha256, "abc");
}

TEST(Signer, CanonicalRequestExampleAndQueryRewrite) {
  ParamMap query{{"versionId", "7"}};
  auto creq = build_canonical_request("GET", "a b/c", &query, "host:h\nx-qoz-date:D\n",
                                      "host;x-qoz-date", kEmptyPayloadSha256);
  EXPECT_EQ(creq, std::string("GET\n/a%20b/c\nversionId=7\nhost:h\nx-qoz-date:D\n\nhost;x-qoz-date\n") +
                      std::string(kEmptyPayloadSha256));

  ParamMap q2{{"b", "a b"}, {"a", ""}, {"A", "x=&y"}};
  auto c2 = build_canonical_request("PUT", "", &q2, "host:h\n", "host", "P");
  EXPECT_EQ(c2, "PUT\n/\nA=x%3D%26y&a=&b=a%20b\nhost:h\n\nhost\nP");
  EXPECT_EQ(q2["b"], "a%20b");
  EXPECT_EQ(q2["a"], "");

  auto c3 = build_canonical_request("HEAD", "", nullptr, "host:h\n", "host", "P");
  EXPECT_EQ(c3, "HEAD\n/\n\nhost:h\n\nhost\nP");
}

// Frozen against tests/vectors/sdk/sign_vector.py (an independent implementation).
TEST(Signer, MatchesIndependentVector) {
  ParamMap headers{{"Host", "my-bucket.qoz-cn-beijing.qozcloud.com"},
                   {"x-qoz-date", "20240102T030405Z"},
                   {"Content-Type", "  text/plain  "},
                   {"Content-Length", "11"},
                   {"x-qoz-security-token", "token-value"}};
  ParamMap meta{{"x-qoz-meta-color", "red%20blue"}};
  ParamMap query{{"partNumber", "3"}, {"uploadId", "a b&c=d"}, {"x-empty", ""}};
  auto time = sign_date_and_scope("cn-beijing", at(2024, 1, 2, 3, 4, 5));
  auto ch = canonical_headers(headers, &meta, false);
  EXPECT_EQ(ch.signed_headers, "content-type;host;x-qoz-date;x-qoz-meta-color;x-qoz-security-token");
  auto creq = build_canonical_request("PUT", "dir one/\xe4\xb8\xad\xe6\x96\x87 file+1.txt", &query,
                                      ch.canonical, ch.signed_headers, kEmptyPayloadSha256);
  EXPECT_EQ(hex_sha256(creq), "b807a179f042665323465cd5c2e020054c220c8efa1641d03e9ec48caa298fc8");
  auto sts = build_string_to_sign(time.date_time, time.scope, creq);
  EXPECT_EQ(hex_sha256(sts), "ef246e3ce41e2468dc58f0af5938a41fc4153a14f6633115d5a205739eb8499b");
  EXPECT_EQ(derive_signature(sts, time.date, "cn-beijing", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
            "61ef0a4595f6c612c83538d7beff63a4c716f36773b5aea8ea83994c12de748e");
  EXPECT_EQ(query["uploadId"], "a%20b%26c%3Dd");
}

// Each signature derives its signing key from its own date, region and secret: a run that changes
// each of them in turn, then returns to the first inputs, matches a key derived afresh every time.
TEST(Signer, SignatureFollowsEveryInputOfTheSigningKey) {
  auto reference = [](std::string_view sts, std::string_view date, std::string_view region, std::string_view secret) {
    auto text = [](const base::Sha256Digest& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()); };
    const auto k_date = base::hmac_sha256(secret, date);
    const auto k_region = base::hmac_sha256(text(k_date), region);
    const auto k_service = base::hmac_sha256(text(k_region), "qoz");
    const auto key = base::hmac_sha256(text(k_service), "request");
    return base::hex_lower(base::hmac_sha256(text(key), sts));
  };
  struct Case {
    std::string_view sts, date, region, secret;
  };
  const Case cases[] = {
      {"first", "20240102", "cn-beijing", "secret-a"},
      {"second", "20240102", "cn-beijing", "secret-a"},
      {"second", "20240102", "cn-beijing", "secret-b"},
      {"second", "20240103", "cn-beijing", "secret-b"},
      {"second", "20240103", "cn-shanghai", "secret-b"},
      {"second", "20240103", "cn-shanghai", ""},
      {"first", "20240102", "cn-beijing", "secret-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + std::string(c.region) + " " + std::string(c.secret));
    EXPECT_EQ(derive_signature(c.sts, c.date, c.region, c.secret), reference(c.sts, c.date, c.region, c.secret));
  }
}

}  // namespace
}  // namespace qoz::sdk
