// The SDK's calls over real HTTP against a recording loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "sdk/jov/auth.hpp"
#include "sdk/jov/file.hpp"
#include "sdk/jov/multipart.hpp"
#include "sdk/jov/space.hpp"
#include "sdk/records/jov_file_outputs.hpp"
#include "sdk/records/jov_file_records.hpp"
#include "tests/sdk/jov/test_server.hpp"
#include "tests/sdk/jov/test_support.hpp"

namespace qoz::jov {
namespace {

namespace asio = boost::asio;
using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// The request path as it arrived, and as the server reads it after decoding it once ("%XX" becomes
// its byte, a "+" stays a "+").
std::string wire_path(const SeenRequest& r) { return r.target.substr(0, r.target.find('?')); }
std::string decoded_path(const SeenRequest& r) {
  const std::string wire = wire_path(r);
  std::string out;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '%' && i + 2 < wire.size() && std::isxdigit(static_cast<unsigned char>(wire[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(wire[i + 2]))) {
      out += static_cast<char>(std::stoi(wire.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += wire[i];
    }
  }
  return out;
}
std::string query_of(const SeenRequest& r) {
  const auto q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// Recomputes the signature from the path decoded once, as the service does.
bool signature_valid(const SeenRequest& r, std::string_view ak, std::string_view sk) {
  HeaderPairs pairs;
  for (const auto& [n, v] : r.headers) {
    if (n != "authorization") pairs.emplace_back(n, v);
  }
  const std::string url = "http://" + r.header("host") + r.target;
  const std::string expected = sign_jov_request(r.method, url, decoded_path(r), r.header("x-date"), pairs,
                                                unsigned_payload_hash(), ak, sk, "cn-beijing", "qoz");
  return expected == r.header("authorization");
}

class JovExchangeTest : public ::testing::Test {
 protected:
  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2, .name = "jovx"}};

  JovClient make_client(const std::string& endpoint, JovCredentials credentials = AccessKeyCredentials{"AK", "SK", std::nullopt},
                        std::uint32_t max_retries = 3) {
    JovClientOptions options = JovClientOptions::make(std::move(credentials), runtime_.executor());
    options.config.endpoint = endpoint;
    options.config.retry.base_delay = std::chrono::milliseconds(1);
    options.config.retry.max_retries = max_retries;
    options.blocking_executor = runtime_.blocking_executor();
    auto client = JovClient::create(std::move(options));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    auto result = runtime_.block_on(std::move(body));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
};

TEST_F(JovExchangeTest, PutFileIsSignedEncodedOnceAndVerified) {
  TestServer server([](const SeenRequest& r) {
    return Reply{200, {{"x-jov-version-id", "v7"}},
                 fmt::format(R"({{"FilePath":"","Size":{},"HashCrc64Ecma":{}}})", r.body.size(), base::crc64(r.body))};
  });
  const JovClient client = make_client(server.endpoint());
  PutFileInput input;
  input.instance_id = "i1";
  input.space_id = "s1";
  input.file_path = "dir/a b#?%+.txt";
  input.body = testing::bytes_body("hello world");
  input.meta = std::map<std::string, std::string>{{"color", "red"}, {"X-JOV-META-a", "1"}, {"bad key", "x"}};
  input.auto_index = false;
  auto out = run(put_file(client, std::move(input)));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->file_path, "dir/a b#?%+.txt");
  EXPECT_EQ(out->instance_id, "i1");
  EXPECT_EQ(out->version_id, "v7");
  EXPECT_EQ(out->response_info.status, 200);

  ASSERT_EQ(server.request_count(), 1u);
  const SeenRequest seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(wire_path(seen), "/v1/instances/i1/spaces/s1/files/dir/a%20b%23%3F%25%2B.txt");
  EXPECT_EQ(decoded_path(seen), "/v1/instances/i1/spaces/s1/files/dir/a b#?%+.txt");
  EXPECT_EQ(query_of(seen), "autoIndex=false");
  EXPECT_EQ(seen.header("content-type"), "text/plain");
  EXPECT_EQ(seen.header("content-length"), "11");
  EXPECT_EQ(seen.header("x-jov-meta-color"), "red");
  EXPECT_EQ(seen.header("x-jov-meta-a"), "1");
  EXPECT_FALSE(seen.has_header("x-jov-meta-bad key"));
  EXPECT_FALSE(seen.has_header("x-sdk-retry-count"));
  EXPECT_TRUE(seen.header("user-agent").starts_with("qv-jov-sdk/2.0.2 ("));
  EXPECT_EQ(seen.body, "hello world");
  EXPECT_TRUE(signature_valid(seen, "AK", "SK")) << seen.header("authorization");
}

TEST_F(JovExchangeTest, PathsAreSignedBeforeEncoding) {
  // The worked example: a key "dir/a b.txt" goes out as ".../dir/a%20b.txt" and is signed from
  // ".../dir/a b.txt", so the canonical request carries "%20" once, never "%2520". An action suffix
  // is signed as it stands, a name's own ":" and "%" as their one encoding.
  TestServer server([](const SeenRequest& r) {
    if (r.method == "HEAD") return Reply{200, {{"x-jov-file-size", "0"}}, ""};
    return Reply{200, {}, fmt::format(R"({{"FilePath":"f","PartNumber":1,"ETag":"e","HashCrc64Ecma":{}}})",
                                      base::crc64(r.body))};
  });
  const JovClient client = make_client(server.endpoint());
  ASSERT_TRUE(run(head_file(client, HeadFileInput{"i1", "s1", "dir/a b.txt"})));
  UploadPartInput part;
  part.instance_id = "i1";
  part.space_id = "s1";
  part.file_path = "d/1%:x+y";
  part.upload_id = "u";
  part.part_number = 1;
  part.body = testing::bytes_body("p");
  auto uploaded = run(upload_part(client, std::move(part)));
  ASSERT_TRUE(uploaded) << uploaded.error().display();

  struct Row {
    std::string path_before_encoding;
    std::string canonical_uri;
  };
  const Row rows[] = {
      {"/v1/instances/i1/spaces/s1/files/dir/a b.txt", "/v1/instances/i1/spaces/s1/files/dir/a%20b.txt"},
      {"/v1/instances/i1/spaces/s1/files/d/1%:x+y:uploadPart",
       "/v1/instances/i1/spaces/s1/files/d/1%25%3Ax%2By%3AuploadPart"},
  };
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const SeenRequest& r = seen[i];
    HeaderPairs pairs;
    for (const auto& [n, v] : r.headers) {
      if (n != "authorization") pairs.emplace_back(n, v);
    }
    const std::string url = "http://" + r.header("host") + r.target;
    const auto canonical = jov_canonical_request(r.method, url, rows[i].path_before_encoding, r.header("x-date"),
                                                 pairs, unsigned_payload_hash());
    EXPECT_EQ(canonical.canonical_request.substr(0, canonical.canonical_request.find('\n', r.method.size() + 1)),
              r.method + "\n" + rows[i].canonical_uri);
    EXPECT_EQ(r.header("authorization"),
              sign_jov_request(r.method, url, rows[i].path_before_encoding, r.header("x-date"), pairs,
                               unsigned_payload_hash(), "AK", "SK", "cn-beijing", "qoz"))
        << rows[i].path_before_encoding;
  }
}

TEST_F(JovExchangeTest, PutFileReportsChecksumMismatchAndPreconditions) {
  TestServer server([](const SeenRequest&) { return Reply{200, {}, R"({"FilePath":"f","HashCrc64Ecma":5})"}; });
  const JovClient client = make_client(server.endpoint());
  PutFileInput input;
  input.instance_id = "i";
  input.space_id = "s";
  input.file_path = "f";
  input.body = testing::bytes_body("abc");
  auto out = run(put_file(client, std::move(input)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), fmt::format("client error: CRC64 checksum mismatch: expected {}, got 5", base::crc64("abc")));

  PutFileInput conflicting;
  conflicting.file_path = "f";
  conflicting.forbid_overwrite = true;
  conflicting.if_match = "e";
  conflicting.body = testing::bytes_body("x");
  auto refused = run(put_file(client, std::move(conflicting)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "client error: if_match cannot be used with forbid_overwrite");
  EXPECT_EQ(server.request_count(), 1u);

  PutFileInput short_body;
  short_body.file_path = "f";
  short_body.body = testing::bytes_body("abc");
  short_body.content_length = 10;
  auto too_short = run(put_file(client, std::move(short_body)));
  ASSERT_FALSE(too_short);
  // The HTTP layer refuses a body that cannot fill its declared length; nothing is retried.
  EXPECT_EQ(too_short.error().kind(), JovSdkErrorKind::http);
  EXPECT_NE(too_short.error().display().find("request body ended after 3 of its declared 10 bytes"), std::string::npos)
      << too_short.error().display();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(JovExchangeTest, GetFileVerifiesWholeDownloadsOnly) {
  TestServer server([](const SeenRequest& r) {
    Reply reply{200, {{"x-jov-file-size", "5"}, {"x-jov-file-hash-crc64-ecma", "12345"}, {"x-jov-meta-Owner", "me"},
                      {"x-jov-file-is-folder", "True"}, {"x-jov-file-updated-at", "-5"}}, "hello"};
    if (r.has_header("range")) reply.status = 206;
    return reply;
  });
  const JovClient client = make_client(server.endpoint());
  auto drain_get = [&](GetFileInput input) {
    return run([](JovClient c, GetFileInput in) -> asio::awaitable<std::pair<std::string, std::string>> {
      auto out = co_await get_file(c, in);
      if (!out) co_return std::pair(std::string("call failed"), out.error().display());
      std::string bytes, error;
      for (;;) {
        auto chunk = co_await out->next_body_chunk();
        if (!chunk) {
          error = chunk.error().message;
          break;
        }
        if (!*chunk) break;
        bytes.append((*chunk)->as_string_view());
      }
      EXPECT_EQ(out->meta.at("owner"), "me");
      EXPECT_FALSE(out->is_folder);
      EXPECT_EQ(out->updated_at, -5);
      EXPECT_EQ(out->size, 5);
      co_return std::pair(bytes, error);
    }(client, std::move(input)));
  };
  auto input = [] {
    GetFileInput in;
    in.instance_id = "i";
    in.space_id = "s";
    in.file_path = "f";
    return in;
  };
  GetFileInput whole = input();
  const auto [bytes, error] = drain_get(whole);
  EXPECT_EQ(bytes, "hello");
  EXPECT_EQ(error, fmt::format("CRC64 checksum mismatch: expected 12345, got {}", base::crc64("hello")));

  GetFileInput ranged = input();
  ranged.range_start = 0;
  ranged.range_end = 99;
  ranged.upload_id = "u";
  ranged.part_number = 3;
  const auto [ranged_bytes, ranged_error] = drain_get(ranged);
  EXPECT_EQ(ranged_error, "");
  const SeenRequest last = server.requests().back();
  EXPECT_EQ(last.header("range"), "bytes=0-99");
  EXPECT_EQ(query_of(last), "uploadId=u&partNumber=3");

  GetFileInput bad_match = input();
  bad_match.if_match = "a\nb";
  const std::size_t before = server.request_count();
  EXPECT_EQ(drain_get(bad_match).second, "client error: invalid if-match header: failed to parse header value");
  EXPECT_EQ(server.request_count(), before);
}

// A request handed a query list has a query, even an empty one; a request without a list has none.
TEST_F(JovExchangeTest, RequestTargetsCarryTheGivenQueryList) {
  TestServer server([](const SeenRequest&) { return Reply{200, {{"x-jov-file-size", "0"}}, ""}; });
  const JovClient client = make_client(server.endpoint());
  struct Row {
    const char* name;
    std::optional<std::string> upload_id;
    std::optional<std::int32_t> part_number;
    bool head;
    std::string target;
  };
  const Row rows[] = {
      {"get, empty list", std::nullopt, std::nullopt, false, "/v1/instances/i/spaces/s/files/f?"},
      {"get, one pair", std::nullopt, 3, false, "/v1/instances/i/spaces/s/files/f?partNumber=3"},
      {"get, two pairs", "u", 3, false, "/v1/instances/i/spaces/s/files/f?uploadId=u&partNumber=3"},
      {"head, no list", std::nullopt, std::nullopt, true, "/v1/instances/i/spaces/s/files/f"},
  };
  for (const auto& row : rows) {
    if (row.head) {
      ASSERT_TRUE(run(head_file(client, HeadFileInput{"i", "s", "f"}))) << row.name;
    } else {
      GetFileInput in;
      in.instance_id = "i";
      in.space_id = "s";
      in.file_path = "f";
      in.upload_id = row.upload_id;
      in.part_number = row.part_number;
      ASSERT_TRUE(run(get_file(client, in))) << row.name;
    }
    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(seen.target, row.target) << row.name;
    EXPECT_TRUE(signature_valid(seen, "AK", "SK")) << row.name;
  }
}

TEST_F(JovExchangeTest, HeadFileReadsEitherFolderFlag) {
  TestServer server([](const SeenRequest&) {
    return Reply{200, {{"x-jov-is-folder", "false"}, {"x-jov-file-is-folder", "true"}, {"x-jov-file-size", "abc"}}, ""};
  });
  const JovClient client = make_client(server.endpoint());
  auto out = run(head_file(client, HeadFileInput{"i", "s", "d/"}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->is_folder);
  EXPECT_EQ(out->size, 0);
}

TEST_F(JovExchangeTest, ServiceErrorsAreNotRetriedByTheLoop) {
  std::atomic<int> calls{0};
  TestServer server([&](const SeenRequest& r) {
    ++calls;
    if (r.target.find("/spaces/missing") != std::string::npos) {
      return Reply{404, {{"x-jov-request-id", "rid"}}, R"({"Code":"NoSuchSpace","Message":"gone"})"};
    }
    if (r.target.find("/spaces/busy") != std::string::npos) return Reply{503, {}, ""};
    return Reply{200, {}, ""};
  });
  const JovClient client = make_client(server.endpoint());
  auto missing = run(get_space(client, GetSpaceInput{"i", "missing"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "jov server error: [NoSuchSpace] gone (request_id=rid) (status=404)");
  auto busy = run(get_space(client, GetSpaceInput{"i", "busy"}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().server()->status, 503);
  auto empty = run(get_space(client, GetSpaceInput{"i", "s"}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "invalid response: empty response body");
  EXPECT_EQ(calls.load(), 3);
}

// A body held whole in memory goes out framed by its length; a throttled body streams in chunks,
// and a request without a body announces neither.
TEST_F(JovExchangeTest, FixedBodiesGoOutWithTheirLength) {
  TestServer server([](const SeenRequest&) { return Reply{200, {}, "{}"}; });
  const JovClient client = make_client(server.endpoint());
  const std::string rename_body = to_json(RenameFileRequest{"dir/new name.txt", true});
  auto renamed = run(request_json<sdk::records::jov::RenameFileOutput>(
      client, http::Method::post, "/v1/instances/i/spaces/s/files/a:rename", std::nullopt, HeaderMap{}, rename_body,
      &sdk::records::jov::deserialize_rename_file_output));
  ASSERT_TRUE(renamed) << renamed.error().display();
  auto deleted = run(request_json<sdk::records::jov::DeleteFolderOutput>(
      client, http::Method::del, "/v1/instances/i/spaces/s/folders/d", std::nullopt, HeaderMap{}, std::nullopt,
      &sdk::records::jov::deserialize_delete_folder_output));
  ASSERT_TRUE(deleted) << deleted.error().display();
  auto send_bytes = [&](std::shared_ptr<JovRateLimiter> limiter) {
    JovRequest request;
    request.method = http::Method::put;
    request.path = "/v1/x";
    request.body = testing::bytes_body("0123456789");
    request.rate_limiter = std::move(limiter);
    return send_with_retry(client, std::move(request));
  };
  ASSERT_TRUE(run(send_bytes(nullptr)));
  ASSERT_TRUE(run(send_bytes(std::make_shared<JovRateLimiter>(1 << 20, 1 << 20))));

  struct Row {
    const char* name;
    std::string length;  // empty: no content-length
    bool chunked;
    std::string body;
  };
  const Row rows[] = {
      {"json post", std::to_string(rename_body.size()), false, rename_body},
      {"delete without body", "", false, ""},
      {"plain bytes", "10", false, "0123456789"},
      {"throttled bytes", "", true, "0123456789"},
  };
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(rows));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(seen[i].has_header("content-length"), !row.length.empty()) << row.name;
    EXPECT_EQ(seen[i].header("content-length"), row.length) << row.name;
    EXPECT_EQ(seen[i].has_header("transfer-encoding"), row.chunked) << row.name;
    EXPECT_EQ(seen[i].body, row.body) << row.name;
    EXPECT_TRUE(signature_valid(seen[i], "AK", "SK")) << row.name;
  }
}

TEST_F(JovExchangeTest, UploadPartSendsQueryAndChecksCrc) {
  TestServer server([](const SeenRequest& r) {
    return Reply{200, {}, fmt::format(R"({{"FilePath":"f","PartNumber":-1,"ETag":"e","HashCrc64Ecma":{}}})",
                                      r.body == "good" ? base::crc64("good") : 0)};
  });
  const JovClient client = make_client(server.endpoint());
  UploadPartInput good;
  good.instance_id = "i";
  good.space_id = "s";
  good.file_path = "d/f:uploadPart";
  good.upload_id = "u 1";
  good.part_number = -1;
  good.body = testing::bytes_body("good");
  auto ok = run(upload_part(client, std::move(good)));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->etag, "e");
  const SeenRequest seen = server.requests()[0];
  EXPECT_EQ(seen.method, "PUT");
  // The file path's ":" is encoded, the action's stands as it is.
  EXPECT_EQ(wire_path(seen), "/v1/instances/i/spaces/s/files/d/f%3AuploadPart:uploadPart");
  EXPECT_EQ(query_of(seen), "uploadId=u+1&partNumber=-1");
  EXPECT_EQ(seen.header("content-type"), "application/octet-stream");
  EXPECT_TRUE(signature_valid(seen, "AK", "SK"));

  UploadPartInput bad = {std::nullopt, testing::bytes_body("bad"), "i", "s", "f", "u", nullptr, 2};
  auto mismatch = run(upload_part(client, std::move(bad)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            fmt::format("client error: CRC64 checksum mismatch for part 2: expected {}, got 0", base::crc64("bad")));
}

TEST_F(JovExchangeTest, ConnectionFailuresAreRetriedWithBackOff) {
  base::log::LogCapture capture("qv_jov_sdk=trace");
  const JovClient client = make_client("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), JovSdkErrorKind::http);
  EXPECT_TRUE(out.error().http()->connect);
  std::size_t will_retry = 0, failed = 0, retrying = 0;
  for (const auto& e : capture.events()) {
    will_retry += e.message == "request failed, will retry";
    failed += e.message == "request failed";
    retrying += e.message == "retrying JOV request";
  }
  EXPECT_EQ(will_retry, 3u);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(retrying, 3u);

  const JovClient once = make_client("http://127.0.0.1:" + std::to_string(testing::closed_port()),
                                     AccessKeyCredentials{"AK", "SK", std::nullopt}, 0);
  capture.clear();
  EXPECT_FALSE(run(get_space(once, GetSpaceInput{"i", "s"})));
  EXPECT_EQ(capture.count("retrying JOV request"), 0u);
}

TEST_F(JovExchangeTest, MissingUploadFileIsRetriedThenRefused) {
  base::log::LogCapture capture("qv_jov_sdk=trace");
  TestServer server([](const SeenRequest&) { return Reply{200, {}, R"({"FilePath":"f"})"}; });
  const JovClient client = make_client(server.endpoint(), NoCredentials{}, 2);
  PutFileInput input;
  input.file_path = "f";
  input.body = FileBody{"/nonexistent/jov-upload"};
  auto out = run(put_file(client, std::move(input)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "client error: failed to prepare body: No such file or directory");
  EXPECT_EQ(capture.count("body preparation failed, will retry"), 2u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(JovExchangeTest, OAuthRefreshesInlineBeforeTheFirstRequest) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/v2/oauth/token") {
      return Reply{200, {}, R"({"access_token":"t1","refresh_token":"r2","expires_in":3600})"};
    }
    if (r.header("authorization") != "Bearer t1") return Reply{401, {}, R"({"Code":"Unauthorized"})"};
    return Reply{200, {}, R"({"Space":{"SpaceID":"s"}})"};
  });
  auto credentials = new_oauth_credentials("", "r1");
  ASSERT_TRUE(credentials);
  const JovClient client = make_client(server.endpoint() + "//", *credentials);
  auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->space.space_id, "s");
  const auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v2/oauth/token");
  EXPECT_EQ(seen[0].body, R"({"grant_type":"refresh_token","refresh_token":"r1"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("authorization"));
  const TokenData token = load_oauth_token(*std::get<OAuthCredentials>(*credentials).state->core());
  EXPECT_EQ(token.refresh_token, "r2");
  EXPECT_EQ(token.token_type, "Bearer");
  EXPECT_TRUE(token.expires_at.has_value());
  EXPECT_TRUE(std::get<OAuthCredentials>(*credentials).state->worker_started());
}

// The token request reads the endpoint as the other requests do: its host travels in canonical form.
TEST_F(JovExchangeTest, OAuthTokenRequestUsesTheCanonicalHost) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/v2/oauth/token") {
      return Reply{200, {}, R"({"access_token":"t1","refresh_token":"r2","expires_in":3600})"};
    }
    return Reply{200, {}, R"({"Space":{"SpaceID":"s"}})"};
  });
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, std::string> rows[] = {
      {"HTTP://LocalHost:" + port + "/", "localhost:" + port},
      {"http:\\\\0x7F.1:" + port, "127.0.0.1:" + port},
      // Full-width letters: an international name that the mapping makes "localhost".
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F"
       "\xEF\xBD\x93\xEF\xBD\x94:" + port,
       "localhost:" + port},
  };
  for (const auto& [endpoint, host] : rows) {
    auto credentials = new_oauth_credentials("", "r1");
    ASSERT_TRUE(credentials);
    const std::size_t before = server.request_count();
    const JovClient client = make_client(endpoint, *credentials);
    auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
    ASSERT_TRUE(out) << endpoint << ": " << out.error().display();
    const auto seen = server.requests();
    ASSERT_GE(seen.size(), before + 2) << endpoint;
    EXPECT_EQ(seen[before].target, "/v2/oauth/token") << endpoint;
    EXPECT_EQ(seen[before].header("host"), host) << endpoint;
    EXPECT_EQ(seen[before + 1].header("host"), host) << endpoint;
  }
}

TEST_F(JovExchangeTest, OAuthRefreshFailureKeepsTheOldToken) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/v2/oauth/token") return Reply{401, {}, std::string(20000, 'd')};
    return Reply{200, {}, R"({"Space":{}})"};
  });
  auto credentials = new_oauth_credentials("", "r1");
  ASSERT_TRUE(credentials);
  const JovClient client = make_client(server.endpoint(), *credentials);
  auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "client error: oauth: refresh failed (status=401): " + std::string(16384, 'd') + "...(truncated)");
  EXPECT_EQ(load_oauth_token(*std::get<OAuthCredentials>(*credentials).state->core()).refresh_token, "r1");
}

TEST_F(JovExchangeTest, SigningCanBeSwitchedOff) {
  TestServer server([](const SeenRequest&) { return Reply{200, {}, R"({"Space":{}})"}; });
  JovClientOptions options = JovClientOptions::make(AccessKeyCredentials{"AK", "SK", "tok"}, runtime_.executor());
  options.config.endpoint = server.endpoint();
  options.config.sign_requests = false;
  auto client = JovClient::create(std::move(options));
  ASSERT_TRUE(client);
  ASSERT_TRUE(run(get_space(*client, GetSpaceInput{"i", "s"})));
  const SeenRequest seen = server.requests()[0];
  EXPECT_FALSE(seen.has_header("authorization"));
  EXPECT_FALSE(seen.has_header("x-security-token"));
  EXPECT_TRUE(seen.has_header("x-date"));

  const JovClient with_token = make_client(server.endpoint(), AccessKeyCredentials{"AK", "SK", "tok"});
  ASSERT_TRUE(run(get_space(with_token, GetSpaceInput{"i", "s"})));
  const SeenRequest signed_seen = server.requests()[1];
  EXPECT_EQ(signed_seen.header("x-security-token"), "tok");
  EXPECT_NE(signed_seen.header("authorization").find("x-security-token"), std::string::npos);
  EXPECT_TRUE(signature_valid(signed_seen, "AK", "SK"));
}

TEST_F(JovExchangeTest, AnswerBodiesAreCappedAt50MiB) {
  constexpr std::size_t kCap = 52428800;
  auto chunked = [](std::size_t size) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    raw += fmt::format("{:x}\r\n", size);
    raw.append(size, 'x');
    raw += "\r\n0\r\n\r\n";
    return raw;
  };
  TestServer server([&](const SeenRequest& r) {
    Reply reply;
    if (r.target.ends_with("/declared")) reply.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kCap + 1);
    if (r.target.ends_with("/over")) reply.raw = chunked(kCap + 1);
    if (r.target.ends_with("/exact")) reply.raw = chunked(kCap);
    return reply;
  });
  const JovClient client = make_client(server.endpoint());
  auto declared = run(get_space(client, GetSpaceInput{"i", "declared"}));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().display(), "invalid response: response body too large: 52428801 bytes, max allowed: 52428800 bytes");
  auto over = run(get_space(client, GetSpaceInput{"i", "over"}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "invalid response: response body exceeds max allowed size: 52428800 bytes");
  auto exact = run(get_space(client, GetSpaceInput{"i", "exact"}));
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().kind(), JovSdkErrorKind::json);  // read whole, then refused by the decoder
}

TEST_F(JovExchangeTest, StreamBodiesAreSentOnceAndCut) {
  TestServer server([](const SeenRequest& r) {
    return Reply{200, {}, fmt::format(R"({{"FilePath":"f","HashCrc64Ecma":{}}})", base::crc64(r.body))};
  });
  const JovClient client = make_client(server.endpoint());
  auto stream_of = [](std::vector<std::string> parts) {
    std::vector<http::Chunk> chunks;
    for (auto& p : parts) chunks.push_back(http::Chunk::from_string(std::move(p)));
    return StreamBody{http::make_chunks_source(std::move(chunks))};
  };
  PutFileInput whole;
  whole.file_path = "f.bin";
  whole.body = stream_of({"abc", "def"});
  auto out = run(put_file(client, std::move(whole)));
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(server.requests()[0].body, "abcdef");
  EXPECT_EQ(server.requests()[0].header("content-type"), "application/octet-stream");

  PutFileInput cut;
  cut.file_path = "f";
  cut.body = stream_of({"abc", "def"});
  cut.content_length = 4;
  ASSERT_TRUE(run(put_file(client, std::move(cut))));
  EXPECT_EQ(server.requests()[1].body, "abcd");
  EXPECT_EQ(server.requests()[1].header("content-length"), "4");
}

TEST_F(JovExchangeTest, UserAgentAndCredentialReplacement) {
  JovClientOptions bad = JovClientOptions::make(NoCredentials{}, runtime_.executor());
  bad.config.user_agent = "agent\nline";
  auto refused = JovClient::create(std::move(bad));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("client error: failed to build http client: ")) << refused.error().display();

  TestServer server([](const SeenRequest&) { return Reply{200, {}, R"({"Space":{}})"}; });
  const JovClient client = make_client(server.endpoint());
  const JovClient copy = client;
  ASSERT_TRUE(run(get_space(client, GetSpaceInput{"i", "s"})));
  copy.update_credentials(NoCredentials{});
  ASSERT_TRUE(run(get_space(client, GetSpaceInput{"i", "s"})));
  const auto seen = server.requests();
  EXPECT_TRUE(seen[0].has_header("authorization"));
  EXPECT_FALSE(seen[1].has_header("authorization"));
  EXPECT_TRUE(seen[1].has_header("host"));
}

TEST_F(JovExchangeTest, TimedOutAttemptsAreRetriedWithTheRetryHeader) {
  std::atomic<int> calls{0};
  TestServer server([&](const SeenRequest&) {
    Reply reply{200, {}, R"({"Space":{}})"};
    reply.hold = ++calls == 1;
    return reply;
  });
  JovClientOptions options = JovClientOptions::make(AccessKeyCredentials{"AK", "SK", std::nullopt}, runtime_.executor());
  options.config.endpoint = server.endpoint();
  options.config.request_timeout = std::chrono::milliseconds(300);
  options.config.retry.base_delay = std::chrono::milliseconds(1);
  auto client = JovClient::create(std::move(options));
  ASSERT_TRUE(client);
  auto out = run(get_space(*client, GetSpaceInput{"i", "s"}));
  ASSERT_TRUE(out) << out.error().display();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has_header("x-sdk-retry-count"));
  EXPECT_EQ(seen[1].header("x-sdk-retry-count"), "attempt=1; max=3");
  EXPECT_TRUE(signature_valid(seen[1], "AK", "SK"));
}

TEST_F(JovExchangeTest, DotSegmentsAndEscapesReachTheServerUnchanged) {
  TestServer server([](const SeenRequest&) { return Reply{200, {{"x-jov-file-size", "0"}}, ""}; });
  const JovClient client = make_client(server.endpoint());
  for (std::string path : {"a/../b/./c", "100%/x+y", "q?x=1#frag"}) {
    ASSERT_TRUE(run(head_file(client, HeadFileInput{"i", "s", path}))) << path;
    const SeenRequest seen = server.requests().back();
    EXPECT_EQ(decoded_path(seen), "/v1/instances/i/spaces/s/files/" + path);
    EXPECT_EQ(query_of(seen), "");
    EXPECT_TRUE(signature_valid(seen, "AK", "SK")) << path;
  }
}

TEST_F(JovExchangeTest, EndpointsTheUrlStandardRefusesFailWithItsReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "relative URL without a base"},
      {"https://:443", "empty host"},
      {"https://user@:8080", "empty host"},
      {"https://ex ample.com", "invalid domain character"},
      {"https://a<b.com", "invalid domain character"},
      {"https://a%20b.com", "invalid domain character"},
      {"https://a^b", "invalid domain character"},
      {"https://1.2.3.256", "invalid IPv4 address"},
      {"https://1.2.3.4.5", "invalid IPv4 address"},
      {"https://host.09", "invalid IPv4 address"},
      {"https://[::1", "invalid IPv6 address"},
      {"https://[::g]:80", "invalid IPv6 address"},
      {"https://[::1]x", "invalid IPv6 address"},
      {"https://h:99999", "invalid port number"},
      {"https://h:12a", "invalid port number"},
      {"https://[::1]:-1", "invalid port number"},
      {"https://a%2Fb.example", "invalid domain character"},
      {"https://a\xEF\xBC\x8F" "b.example", "invalid domain character"},  // a full-width solidus maps to "/"
      {"https://a\xE2\x80\x8D" "b.example", "invalid international domain name"},  // a joiner between letters
      {"https://xn--a.example", "invalid international domain name"},
      {"https://\xC3(.example", "invalid international domain name"},  // not UTF-8
      {"https://0x100000000", "invalid IPv4 address"},
  };
  for (const auto& [endpoint, reason] : cases) {
    const JovClient client = make_client(endpoint);
    auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
    ASSERT_FALSE(out) << endpoint;
    EXPECT_EQ(out.error().kind(), JovSdkErrorKind::client) << endpoint;
    EXPECT_EQ(out.error().display(), "client error: invalid url: " + reason) << endpoint;
  }
  // The rules take a URL of another scheme without a host: the request is written (logged with
  // its URL) and the HTTP client refuses it, once.
  const std::pair<std::string, std::string> hostless[] = {
      {"file:///x", "file:///x/v1/instances/i/spaces/s"},
      {"file://localhost/x/", "file:///x/v1/instances/i/spaces/s"},
      {"urn:x", "urn:x/v1/instances/i/spaces/s"},
      {"urn:x ?", "urn:x%20?/v1/instances/i/spaces/s"},
  };
  for (const auto& [endpoint, url] : hostless) {
    base::log::LogCapture capture("qv_jov_sdk::client=debug");
    const JovClient client = make_client(endpoint);
    auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
    ASSERT_FALSE(out) << endpoint;
    EXPECT_EQ(out.error().kind(), JovSdkErrorKind::http) << out.error().display();
    EXPECT_TRUE(out.error().display().starts_with("http error: ")) << out.error().display();
    std::vector<std::optional<std::string>> urls;
    for (const auto& e : capture.events()) {
      if (e.message == "executing JOV request") urls.push_back(e.field("url"));
    }
    EXPECT_EQ(urls, std::vector<std::optional<std::string>>{url}) << endpoint;
  }
}

// The endpoint's host reaches the Host header, the signature and the log in its canonical form,
// whatever form it was written in.
TEST_F(JovExchangeTest, EndpointHostsTravelInTheirCanonicalForm) {
  TestServer v4([](const SeenRequest&) { return Reply{200, {}, R"({"Space":{}})"}; });
  TestServer v6([](const SeenRequest&) { return Reply{200, {}, R"({"Space":{}})"}; }, "::1");
  const std::string p4 = std::to_string(v4.port());
  const std::string p6 = std::to_string(v6.port());
  struct Row {
    std::string endpoint;
    std::string host;
    const TestServer* server;
  };
  const Row rows[] = {
      {"http://0x7f.1:" + p4, "127.0.0.1:" + p4, &v4},
      {"http://2130706433:" + p4 + "/", "127.0.0.1:" + p4, &v4},
      {"http://0177.0.0.01:" + p4, "127.0.0.1:" + p4, &v4},
      {"http://127.0.0.1.:" + p4, "127.0.0.1:" + p4, &v4},
      {"http://%31%32%37.0.0.1:" + p4, "127.0.0.1:" + p4, &v4},
      {"HTTP://LocalHost:" + p4, "localhost:" + p4, &v4},
      {"http:\\\\0x7F.1:" + p4, "127.0.0.1:" + p4, &v4},
      // Full-width letters: an international name that the mapping makes "localhost".
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F"
       "\xEF\xBD\x93\xEF\xBD\x94:" + p4,
       "localhost:" + p4, &v4},
      {"http://[0:0:0:0:0:0:0:1]:" + p6, "[::1]:" + p6, &v6},
      {"http://[0:0::01]:" + p6 + "/", "[::1]:" + p6, &v6},
  };
  base::log::LogCapture capture("qv_jov_sdk::client=debug");
  for (const Row& row : rows) {
    capture.clear();
    const JovClient client = make_client(row.endpoint);
    auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
    ASSERT_TRUE(out) << row.endpoint << ": " << out.error().display();
    const SeenRequest seen = row.server->requests().back();
    EXPECT_EQ(seen.header("host"), row.host) << row.endpoint;
    EXPECT_TRUE(signature_valid(seen, "AK", "SK")) << row.endpoint;
    std::optional<std::string> url;
    for (const auto& e : capture.events()) {
      if (e.message == "executing JOV request") url = e.field("url");
    }
    EXPECT_EQ(url, "http://" + row.host + seen.target) << row.endpoint;
  }
}

// An endpoint with a path of its own: the path is written as the URL rules write it, "\" as "/"
// and what they encode percent-encoded, in the request and in the token request alike.
TEST_F(JovExchangeTest, EndpointPathsAreWrittenByTheUrlRules) {
  TestServer server([](const SeenRequest& r) {
    if (r.target.ends_with("/v2/oauth/token")) {
      return Reply{200, {}, R"({"access_token":"t1","refresh_token":"r2","expires_in":3600})"};
    }
    return Reply{200, {}, R"({"Space":{}})"};
  });
  const std::string origin = server.endpoint();
  const std::pair<std::string, std::string> rows[] = {
      {"/base dir", "/base%20dir"},
      {"/\xC3\xBC\\x", "/%C3%BC/x"},
      {"/a\"b<c>`{d}|^%41", "/a%22b%3Cc%3E%60%7Bd%7D|^%41"},
  };
  for (const auto& [endpoint_path, sent_path] : rows) {
    for (const bool oauth : {false, true}) {
      JovCredentials credentials = AccessKeyCredentials{"AK", "SK", std::nullopt};
      if (oauth) credentials = *new_oauth_credentials("", "r1");
      const std::size_t before = server.request_count();
      const JovClient client = make_client(origin + endpoint_path, credentials);
      auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
      ASSERT_TRUE(out) << endpoint_path << ": " << out.error().display();
      const auto seen = server.requests();
      ASSERT_EQ(seen.size(), before + (oauth ? 2 : 1)) << endpoint_path;
      if (oauth) {
        EXPECT_EQ(seen[before].target, sent_path + "/v2/oauth/token") << endpoint_path;
      }
      EXPECT_EQ(seen.back().target, sent_path + "/v1/instances/i/spaces/s") << endpoint_path;
    }
  }
}

TEST_F(JovExchangeTest, PortsAreReadAsNumbersAndEmptyOrDefaultPortsAreDropped) {
  TestServer server([](const SeenRequest&) { return Reply{200, {}, R"({"Space":{}})"}; });
  const std::string port = server.endpoint().substr(server.endpoint().rfind(':') + 1);
  const JovClient client = make_client("http://127.0.0.1:00" + port + "/");
  ASSERT_TRUE(run(get_space(client, GetSpaceInput{"i", "s"})));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("host"), "127.0.0.1:" + port);
  EXPECT_TRUE(signature_valid(server.requests()[0], "AK", "SK"));
}

TEST_F(JovExchangeTest, OAuthAnswersAreCappedAt1MiB) {
  constexpr std::size_t kCap = 1048576;
  TestServer server([&](const SeenRequest& r) {
    Reply reply;
    if (r.body.find("declared") != std::string::npos) {
      reply.raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kCap + 1);
    } else if (r.body.find("over") != std::string::npos) {
      reply.raw = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", kCap + 1,
                              std::string(kCap + 1, 'x'));
    } else {
      reply.body = std::string(kCap, 'x');
    }
    return reply;
  });
  auto refresh_with = [&](std::string refresh_token) {
    auto credentials = new_oauth_credentials("", std::move(refresh_token));
    EXPECT_TRUE(credentials);
    const JovClient client = make_client(server.endpoint(), *credentials);
    auto out = run(get_space(client, GetSpaceInput{"i", "s"}));
    EXPECT_FALSE(out);
    return out ? std::string() : out.error().display();
  };
  EXPECT_EQ(refresh_with("declared"),
            "invalid response: oauth response body too large: 1048577 bytes, max allowed: 1048576 bytes");
  EXPECT_EQ(refresh_with("over"), "invalid response: oauth response body exceeds max allowed size: 1048576 bytes");
  EXPECT_TRUE(refresh_with("exact").starts_with("json error: "));
}

// The refresh worker sleeps on the virtual clock between refreshes: an advance fires its sleep,
// and it sleeps again only once the refresh it started is done, so waiting for the next sleeper
// waits for the refresh.
TEST(JovOAuthWorker, RefreshTimingFollowsTheTokenLifetime) {
  base::Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "jovw"});  // outlives the clock
  base::VirtualClock clock;
  base::ScopedClock use(clock);
  std::atomic<int> refreshes{0};
  TestServer server([&](const SeenRequest& r) {
    if (r.target == "/v2/oauth/token") {
      const int n = ++refreshes;
      const std::string_view lifetime = n == 1 ? "3600" : n == 2 ? "0" : "18446744073709551615";
      return Reply{200, {}, fmt::format(R"({{"access_token":"t{}","refresh_token":"r{}","expires_in":{}}})", n, n,
                                        lifetime)};
    }
    return Reply{200, {}, R"({"Space":{}})"};
  });
  auto credentials = new_oauth_credentials("a0", "r0");
  ASSERT_TRUE(credentials);
  std::shared_ptr<OAuthCore> core = std::get<OAuthCredentials>(*credentials).state->core();
  {
    JovClientOptions options = JovClientOptions::make(*credentials, runtime.executor());
    options.config.endpoint = server.endpoint();
    auto client = JovClient::create(std::move(options));
    ASSERT_TRUE(client);
    auto first = runtime.block_on(get_space(*client, GetSpaceInput{"i", "s"}));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer a0");

    // No expiry known: the first refresh comes 5 s after the worker started.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(5));
    clock.advance(std::chrono::seconds(4));
    EXPECT_EQ(refreshes.load(), 0);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(load_oauth_token(*core).access_token, "t1");
    // expires_in 3600 schedules the next refresh 120 s before expiry.
    EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(3480));
    clock.advance(std::chrono::seconds(3480));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(refreshes.load(), 2);
    // expires_in 0: about once per second.
    EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(1));
    // A lifetime too long for the clock to hold as a point in time: no refresh while we run.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(refreshes.load(), 3);
    EXPECT_GT(*clock.next_deadline() - clock.steady_now(), std::chrono::hours(24 * 365 * 100));
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(refreshes.load(), 3);
    credentials = std::unexpected(JovSdkError::client("released"));
  }
  // The last holder is gone: the worker ends and sends nothing more.
  EXPECT_TRUE(core->stopped.load());
  ASSERT_TRUE(clock.wait_for_no_sleepers());
  clock.advance(std::chrono::hours(2));
  EXPECT_EQ(refreshes.load(), 3);
}

TEST(JovOAuthWorker, FailedRefreshIsLoggedAndRetriedAfterThePause) {
  base::Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "jovf"});  // outlives the clock
  base::VirtualClock clock;
  base::ScopedClock use(clock);
  base::log::LogCapture capture("qv_jov_sdk=debug");
  std::atomic<int> refreshes{0};
  TestServer server([&](const SeenRequest& r) {
    if (r.target == "/v2/oauth/token") {
      if (++refreshes == 1) return Reply{500, {}, "boom"};
      return Reply{200, {}, R"({"access_token":"t2","refresh_token":"r2"})"};
    }
    return Reply{200, {}, R"({"Space":{}})"};
  });
  auto credentials = new_oauth_credentials("a0", "r0");
  ASSERT_TRUE(credentials);
  std::shared_ptr<OAuthCore> core = std::get<OAuthCredentials>(*credentials).state->core();
  JovClientOptions options = JovClientOptions::make(*credentials, runtime.executor());
  options.config.endpoint = server.endpoint();
  auto client = JovClient::create(std::move(options));
  ASSERT_TRUE(client);
  ASSERT_TRUE(runtime.block_on(get_space(*client, GetSpaceInput{"i", "s"})).value());

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(30));
  bool warned = false;
  for (const auto& e : capture.events()) {
    if (e.message == "oauth token refresh failed") {
      warned = true;
      EXPECT_EQ(e.field("error"), "client error: oauth: refresh failed (status=500): boom");
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(load_oauth_token(*core).access_token, "a0");
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(5));
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(refreshes.load(), 2);
  EXPECT_EQ(load_oauth_token(*core).access_token, "t2");
  EXPECT_TRUE(capture.contains("oauth token refreshed"));
}

}  // namespace
}  // namespace qoz::jov
