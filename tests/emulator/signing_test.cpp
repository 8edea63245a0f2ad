#include "base/virtual_clock.hpp"
#include "tests/emulator/fixture.hpp"

namespace qoz::emulator::testing {
namespace {

// Frozen from tests/vectors/emulator/sign_vector.py (hmac/hashlib only).
TEST(Signer, MatchesTheIndependentScript) {
  const Pairs headers = {{"Host", "photos.emulator.qoz.test"},
                         {"x-qoz-date", "20240102T030405Z"},
                         {"X-Qoz-Meta-Color", "  a  b  "},
                         {"Content-Type", "text/plain"},
                         {"Content-Length", "5"}};
  const Pairs query = {{"versionId", "7"}, {"name", "a b&c=d"}};
  const auto s = sign("PUT", "dir/a b+c.txt", query, headers, {"AK", "secret-key", "", "r1"}, "20240102T030405Z");
  EXPECT_EQ(s.canonical_request,
            "PUT\n/dir/a%20b%2Bc.txt\nname=a%20b%26c%3Dd&versionId=7\ncontent-type:text/plain\n"
            "host:photos.emulator.qoz.test\nx-qoz-date:20240102T030405Z\nx-qoz-meta-color:a  b\n\n"
            "content-type;host;x-qoz-date;x-qoz-meta-color\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.signature, "193e69789d9a798a8b7464569e87e9d5998c155f967c4bf14b704148ad3c33c9");
}

using SigningTest = EmulatorTest;

TEST_F(SigningTest, SignedRequestsWithAwkwardKeysAndQueriesAreAccepted) {
  const std::string key = "dir/a b+c%d~e/ü.txt";
  ASSERT_EQ(put(key, "data", {{"x-qoz-meta-Mixed", "  v  "}, {"Content-Type", "text/plain"}}).status, 200);
  const auto listed = client->send({.bucket = "bkt", .query = {{"list-type", "2"}, {"prefix", "dir/a b+c"}, {"fetch-meta", "true"}}});
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("x-qoz-meta-mixed"), std::string::npos);
  EXPECT_EQ(get(key).body, "data");
}

TEST_F(SigningTest, TamperedRequestsAreRefused) {
  ASSERT_EQ(put("obj", "x").status, 200);
  struct Case {
    const char* name;
    std::function<void(Pairs&)> tamper;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"changed signed header", [](Pairs& h) { for (auto& [n, v] : h) if (n == "x-qoz-date") v[14] = v[14] == '0' ? '1' : '0'; }, "SignatureDoesNotMatch"},
      {"added unsigned service header", [](Pairs& h) { h.emplace_back("x-qoz-meta-extra", "1"); }, "AccessDenied"},
      {"wrong signature", [](Pairs& h) { for (auto& [n, v] : h) if (n == "Authorization") v.back() = v.back() == '0' ? '1' : '0'; }, "SignatureDoesNotMatch"},
      {"unknown access key", [](Pairs& h) { for (auto& [n, v] : h) if (n == "Authorization") v.replace(v.find("AKIDTEST"), 8, "AKIDELSE"); }, "InvalidAccessKeyId"},
      {"no authorization", [](Pairs& h) { std::erase_if(h, [](auto& p) { return p.first == "Authorization"; }); }, "AccessDenied"},
  };
  for (const auto& c : cases) {
    const auto r = client->send({.bucket = "bkt", .key = "obj"}, c.tamper);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_NE(r.body.find(c.code), std::string::npos) << c.name << ": " << r.status << " " << r.body;
    EXPECT_FALSE(r.header("x-qoz-ec").empty()) << c.name;
    EXPECT_FALSE(r.header("x-qoz-request-id").empty()) << c.name;
  }
  // A different secret signs differently.
  Client other(emu->port(), emu->endpoint_host(), SignerKeys{kKeys.access_key_id, "wrong", "", "r1"});
  const auto r = other.send({.bucket = "bkt", .key = "obj"});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("StringToSign"), std::string::npos);
}

TEST_F(SigningTest, SigningTimeFarFromTheClockIsRefused) {
  client->fixed_time = "20200102T030405Z";
  const auto r = get("anything");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("RequestTimeTooSkewed"), std::string::npos);
}

TEST_F(SigningTest, PresignedUrlsWorkUntilTheyExpire) {
  ASSERT_EQ(put("shared/a b.txt", "presigned").status, 200);
  const auto url = client->presign({.bucket = "bkt", .key = "shared/a b.txt"}, 600, signing_time_now());
  const auto ok = client->get_url(url);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "presigned");

  auto tampered = url;
  tampered.replace(tampered.find("X-Qoz-Expires=600"), 17, "X-Qoz-Expires=900");
  EXPECT_EQ(client->get_url(tampered).status, 403);

  const auto old = client->presign({.bucket = "bkt", .key = "shared/a b.txt"}, 60, "20200102T030405Z");
  const auto expired = client->get_url(old);
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("expired"), std::string::npos);
}

TEST_F(SigningTest, SigningTimeIsJudgedByTheProcessClock) {
  // Under a test's virtual clock the server's idea of "now" moves with it.
  base::VirtualClock vclock(base::steady_now(), std::chrono::sys_days(std::chrono::year_month_day(
                                                    std::chrono::year(2030), std::chrono::January, std::chrono::day(2))));
  base::ScopedClock use(vclock);
  client->fixed_time = "20300102T000100Z";
  EXPECT_EQ(put("virtual", "x").status, 200);
  EXPECT_EQ(get("virtual").header("last-modified"), "Wed, 02 Jan 2030 00:00:00 GMT");
  vclock.advance(std::chrono::hours(1));
  EXPECT_EQ(get("virtual").status, 403);
}

class TokenTest : public EmulatorTest {
  void customize(EmulatorOptions& o) override { o.credentials[0].security_token = "session-token"; }
};

TEST_F(TokenTest, SecurityTokenIsRequiredWhenConfigured) {
  EXPECT_EQ(get("x").status, 403);
  Client with_token(emu->port(), emu->endpoint_host(), SignerKeys{kKeys.access_key_id, kKeys.secret_access_key, "session-token", "r1"});
  EXPECT_EQ(with_token.send({.bucket = "bkt", .key = "x"}).status, 404);
}

}  // namespace
}  // namespace qoz::emulator::testing
