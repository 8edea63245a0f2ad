#include "sdk/jov/auth.hpp"

#include <gtest/gtest.h>

namespace qoz::jov {
namespace {

TEST(JovSigning, CanonicalRequestOfTheWorkedExample) {
  const HeaderPairs headers = {
      {"content-type", "application/octet-stream"},
      {"host", "jov.example.com:8443"},
      {"x-date", "20260102T030405Z"},
      {"x-jov-meta-color", "  dark   red "},
  };
  const std::string payload = unsigned_payload_hash();
  const CanonicalRequest c = jov_canonical_request(
      "PUT",
      "https://jov.example.com:8443/v1/instances/i1/spaces/s1/files/dir/a%20b.txt?uploadId=u%2B1&partNumber=2",
      "/v1/instances/i1/spaces/s1/files/dir/a b.txt", "20260102T030405Z", headers, payload);
  EXPECT_EQ(c.canonical_request,
            "PUT\n"
            "/v1/instances/i1/spaces/s1/files/dir/a%20b.txt\n"
            "partNumber=2&uploadId=u%2B1\n"
            "host:jov.example.com:8443\n"
            "x-date:20260102T030405Z\n"
            "x-jov-meta-color:dark red\n"
            "\n"
            "host;x-date;x-jov-meta-color\n" +
                payload);
  EXPECT_EQ(c.signed_headers, "host;x-date;x-jov-meta-color");
  EXPECT_EQ(c.date, "20260102");
  EXPECT_EQ(jov_string_to_sign(c.x_date, c.date, "cn-beijing", "qoz", c.canonical_request),
            "HMAC-SHA256\n20260102T030405Z\n20260102/cn-beijing/qoz/request\n" +
                sha256_hex(c.canonical_request));
}

TEST(JovSigning, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(unsigned_payload_hash(), sha256_hex("UNSIGNED-PAYLOAD"));
  EXPECT_EQ(unsigned_payload_hash().size(), 64u);
}

TEST(JovSigning, AuthorizationValueMatchesIndependentDerivation) {
  const HeaderPairs headers = {{"host", "h"}, {"x-date", "20260102T030405Z"}};
  const std::string auth = sign_jov_request("GET", "https://h/v1/x", "/v1/x", "20260102T030405Z", headers,
                                            unsigned_payload_hash(), "AK", "SK", "cn-beijing", "qoz");
  const CanonicalRequest c =
      jov_canonical_request("GET", "https://h/v1/x", "/v1/x", "20260102T030405Z", headers, unsigned_payload_hash());
  const auto key = jov_signing_key("SK", "20260102", "cn-beijing", "qoz");
  const std::string to_sign = jov_string_to_sign(c.x_date, c.date, "cn-beijing", "qoz", c.canonical_request);
  const auto sig = jov_hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), to_sign);
  std::string hex;
  for (auto b : sig) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(auth, "HMAC-SHA256 Credential=AK/20260102/cn-beijing/qoz/request, SignedHeaders=host;x-date, Signature=" + hex);
}

TEST(JovSigning, HmacMatchesRfc4231) {
  // RFC 4231 test case 2.
  const auto mac = jov_hmac_sha256("Jefe", "what do ya want for nothing?");
  std::string hex;
  for (auto b : mac) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(JovSigning, UriEncode) {
  struct Case {
    std::string_view in;
    bool encode_slash;
    std::string_view out;
  };
  const Case cases[] = {
      {"a b+c*d", false, "a%20b%2Bc%2Ad"},
      {"dir/x", false, "dir/x"},
      {"dir/x", true, "dir%2Fx"},
      {"A-Z_a.z~09", false, "A-Z_a.z~09"},
      {"\n", false, "%0A"},
      {"\xC3\xA9", false, "%C3%A9"},
      {"#?%", false, "%23%3F%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(jov_uri_encode(c.in, c.encode_slash), c.out) << c.in;
}

TEST(JovSigning, UriDecode) {
  EXPECT_EQ(jov_uri_decode("a+b%41%4a"), "a bAJ");
  EXPECT_EQ(jov_uri_decode("100%"), "100%");
  EXPECT_EQ(jov_uri_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(jov_uri_decode("%FF"), "\xEF\xBF\xBD");
}

TEST(JovSigning, CanonicalQueryAndUriRules) {
  const HeaderPairs none;
  auto query_line = [&](std::string_view url) {
    const auto c = jov_canonical_request("GET", url, "", "20260102T030405Z", none, "p");
    const std::string& s = c.canonical_request;
    const std::size_t a = s.find('\n'), b = s.find('\n', a + 1), e = s.find('\n', b + 1);
    return std::pair(s.substr(a + 1, b - a - 1), s.substr(b + 1, e - b - 1));
  };
  EXPECT_EQ(query_line("https://h").first, "/");
  EXPECT_EQ(query_line("https://h/?k=a/b").second, "k=a%2Fb");
  EXPECT_EQ(query_line("https://h/?k=a+b").second, "k=a%20b");
  EXPECT_EQ(query_line("https://h/?k=%41").second, "k=A");
  EXPECT_EQ(query_line("https://h/?a&&b").second, "a=&b=");
  EXPECT_EQ(query_line("https://h/?k=2&k=1").second, "k=1&k=2");
  EXPECT_EQ(query_line("https://h/?b=1#frag&a=2").second, "b=1");
}

TEST(JovSigning, HeaderSelection) {
  const HeaderPairs headers = {{"X-JOV-Foo", "v"},  {"x-jovx", "no"},        {"content-length", "3"},
                               {"authorization", "a"}, {"x-security-token", "t"}, {"x-jov-blank", "   "}};
  const auto c = jov_canonical_request("GET", "https://h:9000/p", "/p", "2026", headers, "p");
  EXPECT_EQ(c.signed_headers, "host;x-date;x-jov-blank;x-jov-foo;x-security-token");
  EXPECT_NE(c.canonical_request.find("host:h:9000\n"), std::string::npos);
  EXPECT_NE(c.canonical_request.find("x-jov-blank:\n"), std::string::npos);
  EXPECT_EQ(c.date, "2026");
}

}  // namespace
}  // namespace qoz::jov
