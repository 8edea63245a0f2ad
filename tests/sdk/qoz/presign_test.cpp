#include "sdk/qoz/auth/presign.hpp"

#include <gtest/gtest.h>

#include "sdk/qoz/auth/signer.hpp"

namespace qoz::sdk {
namespace {

using namespace std::chrono;

QozClientConfig config() {
  QozClientConfig c;
  c.region = "cn-beijing";
  c.scheme = "https://";
  c.domain = "e.example";
  return c;
}

const UtcTime kNow = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;

TEST(Presign, UnsignedWithoutKeys) {
  PresignUrlInput in;
  in.bucket = " bkt ";
  in.key = "a b/c";
  in.query["x"] = "1";
  auto out = presign_url(config(), "", "secret", "", in, kNow);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->url, "https://bkt.e.example/a%20b/c");
  EXPECT_TRUE(out->headers.empty());
}

TEST(Presign, SignedUrlCarriesTheSignedEncoding) {
  PresignUrlInput in;
  in.bucket = "bkt";
  in.key = "k";
  in.query = {{"X-Qoz-Expires", "1"}, {"x-qoz-expires", "keep"}, {"v", "a b"}};
  in.headers = {{"Host", "ignored"}, {"range", "bytes=0-1"}};
  in.expires = 0;
  auto out = presign_url(config(), "AK", "SK", "tok", in, kNow);
  ASSERT_TRUE(out);
  const std::string& url = out->url;
  EXPECT_TRUE(url.starts_with("https://bkt.e.example/k?"));
  EXPECT_NE(url.find("X-Qoz-Credential=AK%2F20240102%2Fcn-beijing%2Fqoz%2Frequest"), std::string::npos);
  EXPECT_NE(url.find("X-Qoz-Expires=3600"), std::string::npos);
  EXPECT_NE(url.find("x-qoz-expires=keep"), std::string::npos);
  EXPECT_NE(url.find("v=a%20b"), std::string::npos);
  EXPECT_NE(url.find("X-Qoz-Security-Token=tok"), std::string::npos);
  EXPECT_NE(url.find("X-Qoz-SignedHeaders=host&"), std::string::npos);
  EXPECT_EQ(out->headers.at("Host"), "bkt.e.example");
  EXPECT_EQ(out->headers.at("range"), "bytes=0-1");

  // Recompute the signature from the URL's own parameters.
  ParamMap params{{"X-Qoz-Algorithm", "QOZ4-HMAC-SHA256"}, {"X-Qoz-Credential", "AK/20240102/cn-beijing/qoz/request"},
                  {"X-Qoz-Date", "20240102T030405Z"},      {"X-Qoz-Expires", "3600"},
                  {"X-Qoz-SignedHeaders", "host"},         {"X-Qoz-Security-Token", "tok"},
                  {"x-qoz-expires", "keep"},              {"v", "a b"}};
  auto creq = build_canonical_request("GET", "k", &params, "host:bkt.e.example\n", "host", kUnsignedPayload);
  auto sig = derive_signature(build_string_to_sign("20240102T030405Z", "20240102/cn-beijing/qoz/request", creq),
                              "20240102", "cn-beijing", "SK");
  EXPECT_NE(url.find("X-Qoz-Signature=" + sig), std::string::npos);
}

TEST(Presign, PayloadHashCustomDomainAndErrors) {
  PresignUrlInput in;
  in.bucket = "Not_Valid";
  in.key = "";
  EXPECT_EQ(presign_url(config(), "AK", "SK", "", in, kNow).error().message(),
            "invalid bucket name, the character set is illegal");
  in.is_custom_domain = true;
  in.headers["x-qoz-content-sha256"] = " abc ";
  auto out = presign_url(config(), "AK", "SK", "", in, kNow);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->url.starts_with("https://e.example?"));
  EXPECT_EQ(out->headers.at("Host"), "e.example");
  in.alternative_endpoint = " // ";
  in.alternative_endpoint = "///";
  EXPECT_EQ(presign_url(config(), "AK", "SK", "", in, kNow).error().message(), "invalid endpoint");
  in.alternative_endpoint = "http://alt.example";
  EXPECT_TRUE(presign_url(config(), "AK", "SK", "", in, kNow)->url.starts_with("http://alt.example?"));
}

}  // namespace
}  // namespace qoz::sdk
