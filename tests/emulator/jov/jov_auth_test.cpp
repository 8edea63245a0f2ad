// Signatures, bearer tokens, the token endpoint and paths with special characters.
#include "base/virtual_clock.hpp"
#include "tests/emulator/jov/jov_fixture.hpp"

namespace qoz::emulator::jovtest {
namespace {

using JovAuth = JovEmulatorTest;
namespace json = boost::json;

TEST_F(JovAuth, SignedRequestsAreAcceptedAndBadOnesRefusedWithTheEnvelope) {
  ASSERT_EQ(put("a.txt", "hello").status, 200);
  const auto ok = get("a.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  EXPECT_FALSE(ok.header("x-jov-request-id").empty());

  client->secret_override = "wrong";
  const auto bad = get("a.txt");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.error_code(), "SignatureDoesNotMatch");
  const auto err = json_of(bad).at("Error").as_object();
  EXPECT_EQ(err.at("RequestId").as_string(), bad.header("x-jov-request-id"));
  client->secret_override.clear();

  JovClient stranger(jov->port(), JovKeys{"AKOTHER", kJovKeys.secret_access_key, "", kJovKeys.region});
  EXPECT_EQ(stranger.send({.path = files_path("i1", "s1", "a.txt")}).error_code(), "InvalidAccessKeyId");
  JovClient wrong_region(jov->port(), JovKeys{kJovKeys.access_key_id, kJovKeys.secret_access_key, "", "r9"});
  EXPECT_EQ(wrong_region.send({.path = files_path("i1", "s1", "a.txt")}).status, 403);
  JovClient anonymous(jov->port(), std::nullopt);
  const auto none = anonymous.send({.path = files_path("i1", "s1", "a.txt")});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.error_code(), "AccessDenied");

  client->fixed_x_date = "20200101T000000Z";
  EXPECT_EQ(get("a.txt").error_code(), "RequestTimeTooSkewed");
}

TEST_F(JovAuth, SignedJovHeadersCannotBeChangedOrAddedAfterSigning) {
  // A header the client signs but that arrives changed breaks the signature.
  const auto x_date = signing_time_now();
  Pairs headers{{"Host", "127.0.0.1:" + std::to_string(jov->port())}, {"x-date", x_date}, {"x-jov-meta-a", "1"}};
  const auto path = files_path("i1", "s1", "m.txt");
  const auto s = sign("POST", path, "", headers, kJovKeys, x_date);
  JovClient raw(jov->port(), std::nullopt);
  const auto tampered = raw.send({.method = "POST", .path = path,
                                  .headers = {{"x-date", x_date}, {"x-jov-meta-a", "2"}, {"Authorization", s.authorization}},
                                  .body = "x"});
  EXPECT_EQ(tampered.error_code(), "SignatureDoesNotMatch");
  const auto added = raw.send({.method = "POST", .path = path,
                               .headers = {{"x-date", x_date}, {"x-jov-meta-a", "1"}, {"x-jov-meta-b", "1"},
                                           {"Authorization", s.authorization}},
                               .body = "x"});
  EXPECT_EQ(added.error_code(), "SignatureDoesNotMatch");
  const auto intact = raw.send({.method = "POST", .path = path,
                                .headers = {{"x-date", x_date}, {"x-jov-meta-a", "1"}, {"Authorization", s.authorization}},
                                .body = "x"});
  EXPECT_EQ(intact.status, 200) << intact.body;
}

TEST_F(JovAuth, NamesWithReservedCharactersReachTheSameFile) {
  const std::string names[] = {"dir/a#b.txt", "dir/q?x=1", "dir/100%.txt", "dir/a+b",   "dir/a b",
                               "dir/ü.txt",   "dir/x:meta", "dir/x:copy",   "dir/x:rename"};
  for (const auto& name : names) {
    ASSERT_EQ(put(name, "data of " + name).status, 200) << name;
    EXPECT_EQ(jov->file_data("i1", "s1", name), "data of " + name) << name;
    EXPECT_EQ(get(name).body, "data of " + name) << name;
  }
  // An action is a ":" as it stands after the last piece; a name's own ":" arrives as "%3A".
  const auto renamed = action("POST", "dir/a b", "rename", {{"NewFilePath", "dir/c d"}, {"ForbidOverwrite", false}});
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(jov->file_data("i1", "s1", "dir/c d"), "data of dir/a b");
  EXPECT_EQ(jov->file_data("i1", "s1", "dir/x:rename"), "data of dir/x:rename");
  EXPECT_EQ(client->send({.method = "DELETE", .path = files_path("i1", "s1", "dir/x:copy")}).status, 204);
  EXPECT_FALSE(jov->file_data("i1", "s1", "dir/x:copy"));
  EXPECT_EQ(jov->file_data("i1", "s1", "dir/x:meta"), "data of dir/x:meta");
  // A literal suffix whose method does not fit the action is part of the name.
  EXPECT_EQ(client->send({.path = files_path("i1", "s1", "dir/x") + ":meta"}).body, "data of dir/x:meta");
}

TEST_F(JovAuth, TokenEndpointIssuesBearerTokensThatExpire) {
  JovClient anonymous(jov->port(), std::nullopt);
  const auto refused = anonymous.send({.method = "POST", .path = "/v2/oauth/token",
                                       .body = R"({"grant_type":"refresh_token","refresh_token":"nope"})"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json_of(refused).at("error").as_string(), "invalid_grant");
  EXPECT_EQ(anonymous.send({.method = "POST", .path = "/v2/oauth/token", .body = R"({"grant_type":"password"})"}).status, 400);
  EXPECT_EQ(anonymous.send({.method = "GET", .path = "/v2/oauth/token"}).status, 405);

  const auto issued = anonymous.send({.method = "POST", .path = "/v2/oauth/token",
                                      .body = R"({"grant_type":"refresh_token","refresh_token":"rt-1"})"});
  ASSERT_EQ(issued.status, 200) << issued.body;
  const auto answer = json_of(issued);
  EXPECT_EQ(answer.at("refresh_token").as_string(), "rt-1");
  EXPECT_EQ(answer.at("token_type").as_string(), "Bearer");
  EXPECT_EQ(answer.at("expires_in").to_number<std::uint64_t>(), 3600u);
  EXPECT_EQ(jov->tokens_issued(), 1u);

  JovClient bearer(jov->port(), std::nullopt);
  bearer.bearer_token = std::string(answer.at("access_token").as_string());
  EXPECT_EQ(bearer.send({.method = "POST", .path = files_path("i1", "s1", "t.txt"), .body = "t"}).status, 200);
  bearer.bearer_token = "made-up";
  EXPECT_EQ(bearer.send({.path = files_path("i1", "s1", "t.txt")}).error_code(), "InvalidToken");
  bearer.bearer_token = std::string(answer.at("access_token").as_string());
  jov->expire_access_tokens();
  const auto expired = bearer.send({.path = files_path("i1", "s1", "t.txt")});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.error_code(), "TokenExpired");
  bearer.bearer_token = jov->issue_access_token();
  EXPECT_EQ(bearer.send({.path = files_path("i1", "s1", "t.txt")}).body, "t");
}

TEST(JovTokenClock, TokensExpireAsTheProcessClockMoves) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto started = JovEmulator::start({.refresh_token = "rt", .access_token_lifetime = std::chrono::seconds(100),
                                     .instance = "i", .space = "s"});
  ASSERT_TRUE(started) << started.error();
  auto& jov = **started;
  JovClient bearer(jov.port(), std::nullopt);
  const auto issued = bearer.send({.method = "POST", .path = "/v2/oauth/token",
                                   .body = R"({"grant_type":"refresh_token","refresh_token":"rt"})"});
  ASSERT_EQ(issued.status, 200);
  boost::system::error_code ec;
  const auto answer = boost::json::parse(issued.body, ec).as_object();
  EXPECT_EQ(answer.at("expires_in").to_number<std::uint64_t>(), 100u);
  bearer.bearer_token = std::string(answer.at("access_token").as_string());
  EXPECT_EQ(bearer.send({.path = files_path("i", "s", "f")}).error_code(), "NoSuchFile");
  vclock.advance(std::chrono::seconds(99));
  EXPECT_EQ(bearer.send({.path = files_path("i", "s", "f")}).error_code(), "NoSuchFile");
  vclock.advance(std::chrono::seconds(1));
  EXPECT_EQ(bearer.send({.path = files_path("i", "s", "f")}).error_code(), "TokenExpired");
}

TEST(JovTokenClock, AnswersWithoutExpiry) {
  auto started = JovEmulator::start({.refresh_token = "rt", .omit_expires_in = true});
  ASSERT_TRUE(started) << started.error();
  JovClient anonymous((*started)->port(), std::nullopt);
  const auto issued = anonymous.send({.method = "POST", .path = "/v2/oauth/token",
                                      .body = R"({"grant_type":"refresh_token","refresh_token":"rt"})"});
  ASSERT_EQ(issued.status, 200);
  EXPECT_EQ(issued.body.find("expires_in"), std::string::npos);
}

class JovSecurityToken : public JovEmulatorTest {
  void customize(JovEmulatorOptions& o) override { o.security_token = "tok"; }
};

TEST_F(JovSecurityToken, TheTokenIsRequiredAndSigned) {
  EXPECT_EQ(get("x").error_code(), "InvalidSecurityToken");
  JovClient with_token(jov->port(), JovKeys{kJovKeys.access_key_id, kJovKeys.secret_access_key, "tok", kJovKeys.region});
  EXPECT_EQ(with_token.send({.path = files_path("i1", "s1", "x")}).error_code(), "NoSuchFile");
}

TEST(JovAnonymous, WithoutCredentialsEveryRequestIsAccepted) {
  auto jov = JovEmulator::start({.instance = "i", .space = "s"});
  ASSERT_TRUE(jov) << jov.error();
  JovClient anonymous((*jov)->port(), std::nullopt);
  EXPECT_EQ(anonymous.send({.method = "POST", .path = files_path("i", "s", "f"), .body = "1"}).status, 200);
  EXPECT_FALSE(JovEmulator::start({.access_key_id = "only-the-id"}));
}

}  // namespace
}  // namespace qoz::emulator::jovtest
