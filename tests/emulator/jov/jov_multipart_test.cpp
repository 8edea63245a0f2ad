// Multipart uploads, and fault injection on the directory side.
#include <chrono>

#include "tests/emulator/jov/jov_fixture.hpp"

namespace qoz::emulator::jovtest {
namespace {

using JovMultipart = JovEmulatorTest;
using JovFaults = JovEmulatorTest;
namespace json = boost::json;

TEST_F(JovMultipart, PartsUploadedAndCopiedJoinIntoOneFile) {
  ASSERT_EQ(put("src.bin", "0123456789").status, 200);
  const auto init = action("POST", "big/out.bin", "initiateMultipart", {{"ContentType", "application/x-test"}, {"Meta", {{"k", "v"}}}});
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id(json_of(init).at("UploadId").as_string());
  EXPECT_EQ(json_of(init).at("FilePath").as_string(), "big/out.bin");

  const std::string part1(300 * 1024, 'a');
  const auto up = client->send({.method = "PUT",
                                .path = files_path("i1", "s1", "big/out.bin") + ":uploadPart",
                                .query = {{"uploadId", id}, {"partNumber", "1"}},
                                .headers = {{"Content-Type", "application/octet-stream"}},
                                .body = part1});
  ASSERT_EQ(up.status, 200) << up.body;
  const auto p1 = json_of(up);
  EXPECT_EQ(p1.at("PartNumber").to_number<int>(), 1);
  EXPECT_EQ(p1.at("HashCrc64Ecma").to_number<std::uint64_t>(), crc64_xz(part1));
  const std::string etag1(p1.at("ETag").as_string());

  const auto copy = action("PUT", "big/out.bin", "uploadPartCopy", {{"FromPath", "src.bin"}, {"Range", "bytes=2-5"}},
                           {{"uploadId", id}, {"partNumber", "2"}});
  ASSERT_EQ(copy.status, 200) << copy.body;
  const std::string etag2(json_of(copy).at("ETag").as_string());
  EXPECT_FALSE(etag2.empty());

  // An uploaded part reads back through the file path with its upload id and number.
  const auto part = client->send({.path = files_path("i1", "s1", "big/out.bin"), .query = {{"uploadId", id}, {"partNumber", "2"}}});
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.header("x-jov-file-hash-crc64-ecma"), std::to_string(crc64_xz("2345")));

  const auto complete = [&](json::array parts, Pairs headers = {}) {
    return action("POST", "big/out.bin", "completeMultipart", {{"UploadId", id}, {"Parts", std::move(parts)}}, {},
                  std::move(headers));
  };
  EXPECT_EQ(complete({json::object{{"PartNumber", 1}, {"ETag", "wrong"}}}).error_code(), "InvalidPart");
  EXPECT_EQ(complete({json::object{{"PartNumber", 2}, {"ETag", etag2}}, json::object{{"PartNumber", 1}, {"ETag", etag1}}})
                .error_code(),
            "InvalidPartOrder");
  EXPECT_EQ(complete({}).status, 400);
  const auto done =
      complete({json::object{{"PartNumber", 1}, {"ETag", etag1}}, json::object{{"PartNumber", 2}, {"ETag", etag2}}});
  ASSERT_EQ(done.status, 200) << done.body;
  const auto rec = json_of(done);
  EXPECT_EQ(rec.at("Size").to_number<std::int64_t>(), static_cast<std::int64_t>(part1.size() + 4));
  EXPECT_EQ(rec.at("HashCrc64Ecma").to_number<std::uint64_t>(), crc64_xz(part1 + "2345"));
  EXPECT_TRUE(std::string(rec.at("Etag").as_string()).ends_with("-2"));
  EXPECT_EQ(rec.at("Meta").at("k").as_string(), "v");
  EXPECT_FALSE(done.header("x-jov-file-hash-crc32c").empty());
  EXPECT_EQ(jov->file_data("i1", "s1", "big/out.bin"), part1 + "2345");
  EXPECT_EQ(head("big/out.bin").header("content-type"), "application/x-test");
  EXPECT_EQ(complete({json::object{{"PartNumber", 1}, {"ETag", etag1}}}).error_code(), "NoSuchUpload");
}

TEST_F(JovMultipart, ConditionsAbortAndBadArguments) {
  ASSERT_EQ(put("c.bin", "old").status, 200);
  const std::string id(json_of(action("POST", "c.bin", "initiateMultipart", {})).at("UploadId").as_string());
  const auto part = [&](const std::string& number) {
    return client->send({.method = "PUT", .path = files_path("i1", "s1", "c.bin") + ":uploadPart",
                         .query = {{"uploadId", id}, {"partNumber", number}}, .body = "new"});
  };
  EXPECT_EQ(action("POST", "c.bin", "initiateMultipart", {{"Meta", {{"k", "a\r\nx-injected: 1"}}}}).status, 400);
  EXPECT_EQ(action("POST", "c.bin", "initiateMultipart", {{"ContentType", "text/plain\r\nx: 1"}}).status, 400);
  EXPECT_EQ(part("0").status, 400);
  EXPECT_EQ(part("10001").status, 400);
  const std::string etag(json_of(part("1")).at("ETag").as_string());
  const json::array parts{json::object{{"PartNumber", 1}, {"ETag", etag}}};
  EXPECT_EQ(action("POST", "c.bin", "completeMultipart", {{"UploadId", id}, {"Parts", parts}}, {}, {{"If-None-Match", "*"}}).status, 412);
  EXPECT_EQ(action("POST", "c.bin", "completeMultipart", {{"UploadId", id}, {"Parts", parts}}, {}, {{"If-Match", "stale"}}).status, 412);
  EXPECT_EQ(jov->file_data("i1", "s1", "c.bin"), "old");

  const auto abort = [&](const std::string& upload) {
    return client->send({.method = "DELETE", .path = files_path("i1", "s1", "c.bin") + ":abortMultipart", .query = {{"uploadId", upload}}});
  };
  const auto aborted = abort(id);
  ASSERT_EQ(aborted.status, 200) << aborted.body;
  EXPECT_EQ(json_of(aborted).at("FilePath").as_string(), "c.bin");
  EXPECT_EQ(abort(id).error_code(), "NoSuchUpload");
  EXPECT_EQ(part("1").error_code(), "NoSuchUpload");
}

TEST_F(JovFaults, InjectedStatusesDropsAndDamagedChecksums) {
  ASSERT_EQ(put("f.txt", "fault").status, 200);
  jov->faults().add({.operation = "GetFile", .count = 2, .status = 503, .error_code = "ServiceUnavailable"});
  for (int i = 0; i < 2; ++i) {
    const auto r = get("f.txt");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.error_code(), "ServiceUnavailable");
  }
  EXPECT_EQ(get("f.txt").status, 200);

  jov->faults().add({.operation = "GetFile", .wrong_crc64 = true});
  EXPECT_EQ(get("f.txt").header("x-jov-file-hash-crc64-ecma"), std::to_string(crc64_xz("fault") ^ 1));
  jov->faults().add({.operation = "PutFile", .bucket = "i1#s1", .key_regex = "^g", .wrong_crc64 = true});
  const auto put_reply = put("g.txt", "data");
  EXPECT_EQ(json_of(put_reply).at("HashCrc64Ecma").to_number<std::uint64_t>(), crc64_xz("data") ^ 1);
  EXPECT_EQ(jov->file_data("i1", "s1", "g.txt"), "data") << "the file itself is intact";

  jov->faults().add({.operation = "HeadFile", .drop_connection = true});
  // A fresh connection: curl would resend a request whose reused connection closed unanswered.
  JovClient fresh(jov->port(), kJovKeys);
  EXPECT_FALSE(fresh.send({.method = "HEAD", .path = files_path("i1", "s1", "f.txt")}).error.empty());
  jov->faults().add({.operation = "GetFile", .corrupt_body = true});
  EXPECT_NE(get("f.txt").body, "fault");
  jov->faults().add({.operation = "OAuthToken", .status = 500});
  JovClient anonymous(jov->port(), std::nullopt);
  EXPECT_EQ(anonymous.send({.method = "POST", .path = "/v2/oauth/token",
                            .body = R"({"grant_type":"refresh_token","refresh_token":"rt-1"})"}).status, 500);
  EXPECT_EQ(jov->faults().pending(), 0u);

  const auto log = jov->requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().operation, "OAuthToken");
  const auto put_record = std::find_if(log.begin(), log.end(), [](const RequestRecord& r) { return r.key == "g.txt"; });
  ASSERT_NE(put_record, log.end());
  EXPECT_EQ(put_record->operation, "PutFile");
  EXPECT_EQ(put_record->bucket, "i1#s1");
  EXPECT_EQ(put_record->body_crc64, crc64_xz("data"));
}

TEST_F(JovFaults, DelaysHoldTheAnswer) {
  jov->faults().add({.operation = "GetSpace", .delay = std::chrono::milliseconds(50)});
  const auto r = client->send({.path = "/v1/instances/i1/spaces/s1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(jov->faults().pending(), 0u);
}

TEST(JovControl, FaultsAndTheRequestLogOverHttp) {
  auto started = JovEmulator::start({.instance = "i", .space = "s", .enable_control_api = true});
  ASSERT_TRUE(started) << started.error();
  JovClient c((*started)->port(), std::nullopt);
  const auto added = c.send({.method = "POST", .path = "/__emulator/faults",
                             .body = R"({"operation":"GetFile","status":503,"error_code":"SlowDown"})"});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(c.send({.path = files_path("i", "s", "x")}).error_code(), "SlowDown");
  EXPECT_EQ(c.send({.method = "POST", .path = "/__emulator/faults", .body = R"({"status":"x"})"}).status, 400);
  const auto log = c.send({.path = "/__emulator/requests"});
  ASSERT_EQ(log.status, 200);
  boost::system::error_code ec;
  const auto entries = boost::json::parse(log.body, ec).as_array();
  ASSERT_EQ(entries.size(), 1u) << "control requests stay out of the log";
  EXPECT_EQ(entries[0].at("operation").as_string(), "GetFile");
  EXPECT_EQ(entries[0].at("status").to_number<int>(), 503);
  EXPECT_EQ(c.send({.method = "DELETE", .path = "/__emulator/requests"}).status, 204);
  EXPECT_TRUE((*started)->requests().empty());
}

}  // namespace
}  // namespace qoz::emulator::jovtest
