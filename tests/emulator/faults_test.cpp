#include <thread>

#include "tests/emulator/fixture.hpp"

namespace qoz::emulator::testing {
namespace {

using FaultsTest = EmulatorTest;

TEST_F(FaultsTest, StatusFaultsApplyToTheNextMatchingRequests) {
  ASSERT_EQ(put("f/a", "data").status, 200);
  emu->faults().add({.method = "GET", .key_regex = "^f/", .count = 2, .status = 503,
                     .headers = {{"Retry-After", "3"}}, .error_code = "SlowDown", .error_ec = "0003-00000001"});
  EXPECT_EQ(put("f/b", "x").status, 200);  // PUT does not match
  for (int i = 0; i < 2; ++i) {
    const auto r = get("f/a");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("retry-after"), "3");
    EXPECT_EQ(r.header("x-qoz-ec"), "0003-00000001");
    EXPECT_NE(r.body.find("SlowDown"), std::string::npos);
  }
  EXPECT_EQ(get("f/a").status, 200);
  EXPECT_EQ(emu->faults().pending(), 0u);
}

TEST_F(FaultsTest, RefusedUploadsKeepTheConnection) {
  emu->faults().add({.operation = "PutObject", .status = 503});
  EXPECT_EQ(put("a", "small body").status, 503);
  const auto retried = put("a", "small body");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.connects, 0);
  const auto log = emu->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 503);
  EXPECT_EQ(log[0].body_crc64, crc64_xz("small body"));
}

TEST_F(FaultsTest, OperationsCanBeTargetedByName) {
  emu->faults().add({.operation = "UploadPart", .count = -1, .status = 500});
  EXPECT_EQ(put("x", "1").status, 200);
  EXPECT_EQ(client->send({.method = "PUT", .bucket = "bkt", .key = "x", .query = {{"partNumber", "1"}, {"uploadId", "u"}}, .body = "p"}).status, 500);
  EXPECT_EQ(emu->faults().pending(), 1u);
  emu->faults().clear();
  EXPECT_EQ(emu->faults().pending(), 0u);
}

TEST_F(FaultsTest, BrokenAnswersReachTheClient) {
  const std::string data(100000, 'z');
  ASSERT_EQ(put("big", data).status, 200);

  // Two: curl sends a request again by itself once when a reused connection dies.
  emu->faults().add({.method = "GET", .count = 2, .drop_connection = true});
  EXPECT_FALSE(get("big").error.empty());

  emu->faults().add({.method = "GET", .truncate_body_at = 1000});
  const auto cut = get("big");
  EXPECT_FALSE(cut.error.empty());
  EXPECT_LT(cut.body.size(), data.size());

  emu->faults().add({.method = "GET", .wrong_crc64 = true});
  const auto wrong = get("big");
  EXPECT_EQ(wrong.body, data);
  EXPECT_NE(wrong.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(data)));

  emu->faults().add({.method = "GET", .corrupt_body = true});
  const auto corrupt = get("big");
  ASSERT_EQ(corrupt.body.size(), data.size());
  EXPECT_NE(corrupt.body, data);
  EXPECT_EQ(corrupt.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(data)));

  emu->faults().add({.method = "GET", .delay = std::chrono::milliseconds(20)});
  EXPECT_EQ(get("big").body, data);

  // Replaced, or added as a second line beside the operation's own.
  emu->faults().add({.operation = "PutObject", .headers = {{"x-qoz-hash-crc32c", "7"}}});
  EXPECT_EQ(put("one", "x").headers.count("x-qoz-hash-crc32c"), 1u);
  emu->faults().add({.operation = "PutObject", .headers = {{"x-qoz-hash-crc32c", "7"}}, .repeat_headers = true});
  const auto twice = put("two", "x");
  EXPECT_EQ(twice.headers.count("x-qoz-hash-crc32c"), 2u);
  EXPECT_EQ(emu->object_data("bkt", "two"), "x");
}

TEST_F(FaultsTest, ScriptedAnswersComeInOrder) {
  emu->faults().script({{.status = 200, .headers = {{"ETag", "\"one\""}}, .body = std::string("first")},
                        {.status = 503},
                        {.status = 200, .body = std::string(R"({"ETag":"","Code":"InternalError","Message":"copy failed"})")}});
  EXPECT_EQ(get("anything").body, "first");
  EXPECT_EQ(get("anything").status, 503);
  const auto copy = client->send({.method = "PUT", .bucket = "bkt", .key = "c", .headers = {{"x-qoz-copy-source", "bkt/none"}}});
  EXPECT_EQ(copy.status, 200);
  EXPECT_NE(copy.body.find("copy failed"), std::string::npos);
  EXPECT_EQ(get("anything").status, 404);  // the store answers again
}

TEST_F(FaultsTest, RequestsAreLogged) {
  emu->clear_requests();
  ASSERT_EQ(put("logged key", "abc", {{"x-qoz-meta-z", "1"}}).status, 200);
  EXPECT_EQ(get("logged key").status, 200);
  const auto log = emu->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].operation, "PutObject");
  EXPECT_EQ(log[0].bucket, "bkt");
  EXPECT_EQ(log[0].key, "logged key");
  EXPECT_EQ(log[0].target, "/logged%20key");
  EXPECT_EQ(log[0].body_length, 3u);
  EXPECT_EQ(log[0].body_crc64, crc64_xz("abc"));
  EXPECT_EQ(log[0].header("x-qoz-meta-z"), "1");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].operation, "GetObject");
}

}  // namespace
}  // namespace qoz::emulator::testing

namespace qoz::emulator::testing {
namespace {

TEST(ControlApi, FaultsAndLogOverHttp) {
  auto emu = Emulator::start({.buckets = {"ctl"}, .enable_control_api = true});
  ASSERT_TRUE(emu);
  Client c((*emu)->port(), "127.0.0.1", std::nullopt);
  const auto added = c.send({.method = "POST", .key = "__emulator/faults",
                             .body = R"({"operation":"GetObject","status":503,"count":1,"error_code":"SlowDown"})"});
  ASSERT_EQ(added.status, 200) << added.body;
  const auto failed = c.send({.key = "ctl/x"});
  EXPECT_EQ(failed.status, 503);
  EXPECT_NE(failed.body.find("SlowDown"), std::string::npos);
  EXPECT_EQ(c.send({.key = "ctl/x"}).status, 404);
  const auto log = c.send({.key = "__emulator/requests"});
  EXPECT_NE(log.body.find("\"operation\":\"GetObject\""), std::string::npos);
  EXPECT_EQ(log.body.find("__emulator"), std::string::npos);
  EXPECT_EQ(c.send({.method = "DELETE", .key = "__emulator/requests"}).status, 204);
  EXPECT_EQ(c.send({.key = "__emulator/requests"}).body, "[]");
  // Without the option the path is an ordinary (invalid) bucket name.
  auto plain = Emulator::start({});
  Client p((*plain)->port(), "127.0.0.1", std::nullopt);
  EXPECT_EQ(p.send({.key = "__emulator/requests"}).status, 400);
}

TEST(ControlApi, EarlyRefusalsStillReachTheClient) {
  // A large upload refused before its body is read: the answer must arrive intact.
  auto emu = Emulator::start({.credentials = {{"AK", "SK", ""}}});
  ASSERT_TRUE(emu);
  Client c((*emu)->port(), "127.0.0.1", std::nullopt);
  const auto r = c.send({.method = "PUT", .key = "nobucket/big", .body = std::string(8 << 20, 'x')});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("AccessDenied"), std::string::npos);
}

}  // namespace
}  // namespace qoz::emulator::testing
