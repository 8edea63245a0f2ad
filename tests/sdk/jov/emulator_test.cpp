// The directory-service SDK against qoz-emulator's directory side, over real HTTP: every call the
// backend makes, the service's refusals, retry classification, OAuth refresh and CRC-64 checks.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/crc.hpp"
#include "base/log_capture.hpp"
#include "emulator/jov/jov_emulator.hpp"
#include "sdk/jov/auth.hpp"
#include "sdk/jov/file.hpp"
#include "sdk/jov/multipart.hpp"
#include "sdk/jov/space.hpp"
#include "sdk/records/jov_file_records.hpp"
#include "tests/sdk/jov/test_support.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_dir.hpp"

namespace qoz::jov {
namespace {

namespace asio = boost::asio;
namespace rec = sdk::records::jov;
using emulator::FaultRule;
using emulator::JovEmulator;
using emulator::JovEmulatorOptions;

constexpr const char* kAk = "AKJOV";
constexpr const char* kSk = "secret/jov+key";
constexpr std::uint64_t kQuota = 1 << 20;

std::string files_path(std::string_view space, std::string_view path) {
  return file_resource_path("i1", space, path);
}
std::string folders_path(std::string_view path) { return "/v1/instances/i1/spaces/s1/folders/" + path_piece(path); }

struct Downloaded {
  std::string bytes;
  std::optional<BodyReadError> error;
};

asio::awaitable<Downloaded> download(GetFileOutput& out) {
  Downloaded d;
  for (;;) {
    auto item = co_await out.next_body_chunk();
    if (!item) {
      d.error = item.error();
      co_return d;
    }
    if (!*item) co_return d;
    d.bytes.append((*item)->as_string_view());
  }
}

class JovSdkEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JovEmulatorOptions options;
    options.access_key_id = kAk;
    options.secret_access_key = kSk;
    options.region = "cn-beijing";
    options.refresh_token = "rt-1";
    options.instance = "i1";
    options.space = "s1";
    options.quota_bytes = kQuota;
    auto started = JovEmulator::start(options);
    ASSERT_TRUE(started) << started.error();
    jov_ = std::move(*started);
    ASSERT_TRUE(jov_->create_space({.instance = "i1", .space = "s2"}));
  }

  JovClient make_client(JovCredentials credentials = AccessKeyCredentials{kAk, kSk, std::nullopt},
                        std::uint32_t max_retries = 3, std::string endpoint = {}) {
    JovClientOptions options = JovClientOptions::make(std::move(credentials), runtime_.executor());
    options.config.endpoint = endpoint.empty() ? jov_->url() : endpoint;
    options.config.retry.base_delay = std::chrono::milliseconds(1);
    options.config.retry.max_retries = max_retries;
    options.config.request_timeout = std::chrono::seconds(20);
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

  std::expected<PutFileOutput, JovSdkError> put(const JovClient& client, std::string path, std::string data,
                                                std::string space = "s1") {
    PutFileInput input;
    input.instance_id = "i1";
    input.space_id = std::move(space);
    input.file_path = std::move(path);
    input.body = testing::bytes_body(std::move(data));
    return run(put_file(client, std::move(input)));
  }

  std::expected<GetFileOutput, JovSdkError> get(const JovClient& client, GetFileInput input) {
    if (input.instance_id.empty()) input.instance_id = "i1";
    if (input.space_id.empty()) input.space_id = "s1";
    return run(get_file(client, input));
  }

  template <class T, class Decode>
  std::expected<T, JovSdkError> json_call(const JovClient& client, http::Method method, std::string path,
                                          std::optional<std::string> body, Decode decode,
                                          std::optional<QueryList> query = std::nullopt, HeaderMap headers = {}) {
    return run(request_json<T>(client, method, std::move(path), std::move(query), std::move(headers), std::move(body),
                               decode));
  }

  std::size_t count_of(std::string_view operation) const {
    std::size_t n = 0;
    for (const auto& r : jov_->requests()) n += r.operation == operation ? 1 : 0;
    return n;
  }

  base::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2, .name = "jove"}};
  std::unique_ptr<JovEmulator> jov_;
};

// The server's error as the SDK reports it: "code/status".
std::string server_code(const JovSdkError& e) {
  if (e.kind() != JovSdkErrorKind::server) return "not a server error: " + e.display();
  return e.server()->code + "/" + std::to_string(e.server()->status.value_or(0));
}

// An endpoint named by host: the client looks the name up itself and reaches the service.
TEST_F(JovSdkEmulatorTest, AnEndpointByHostNameIsLookedUp) {
  const JovClient client = make_client(AccessKeyCredentials{kAk, kSk, std::nullopt}, 3,
                                       fmt::format("http://localhost:{}", jov_->port()));
  ASSERT_TRUE(put(client, "by-name", "named"));
  auto got = get(client, GetFileInput{.file_path = "by-name"});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(run(download(*got)).bytes, "named");
}

TEST_F(JovSdkEmulatorTest, PutGetHeadRoundTripWithAwkwardNames) {
  const JovClient client = make_client();
  for (std::string path : {"dir/a b#?%+.txt", "x/./y/../z", "100%/q?x=1#frag", "uni/日本.bin", "colon:in:name.txt",
                           "k/a b+c%20d:copy"}) {
    SCOPED_TRACE(path);
    const std::string data = "content of " + path;
    PutFileInput input;
    input.instance_id = "i1";
    input.space_id = "s1";
    input.file_path = path;
    input.body = testing::bytes_body(data);
    input.meta = std::map<std::string, std::string>{{"color", "red"}, {"X-JOV-META-Owner", "me"}};
    auto put = run(put_file(client, std::move(input)));
    ASSERT_TRUE(put) << put.error().display();
    EXPECT_EQ(put->file_path, path);
    EXPECT_EQ(put->hash_crc64_ecma, base::crc64(data));
    EXPECT_EQ(put->response_info.status, 200);
    EXPECT_FALSE(put->response_info.request_id.empty());
    EXPECT_EQ(jov_->file_data("i1", "s1", path), data);

    auto got = get(client, {.file_path = path});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(got->hash_crc64ecma, base::crc64(data));
    EXPECT_FALSE(got->content_range.has_value());
    EXPECT_FALSE(got->is_folder);
    EXPECT_FALSE(got->etag.empty());
    EXPECT_EQ(got->meta, (std::map<std::string, std::string>{{"color", "red"}, {"owner", "me"}}));
    // Milliseconds since 1970.
    EXPECT_GT(got->created_at, 1'500'000'000'000);
    EXPECT_LT(got->created_at, 10'000'000'000'000);
    auto body = run(download(*got));
    EXPECT_FALSE(body.error) << body.error->message;
    EXPECT_EQ(body.bytes, data);

    auto head = run(head_file(client, HeadFileInput{"i1", "s1", path}));
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(head->size, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(head->etag, got->etag);
    EXPECT_EQ(head->hash_crc64ecma, base::crc64(data));
    EXPECT_EQ(head->meta, got->meta);
    EXPECT_FALSE(head->is_folder);

    JovRequest del;
    del.method = http::Method::del;
    del.path = files_path("s1", path);
    auto removed = run(send_with_retry(client, std::move(del)));
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(removed->status, 204);
    EXPECT_FALSE(jov_->file_data("i1", "s1", path).has_value());
  }
  // Dot segments were kept: "x/z" was never written.
  EXPECT_FALSE(jov_->file_data("i1", "s1", "x/z").has_value());
}

TEST_F(JovSdkEmulatorTest, SignedMetadataValuesOfEveryShape) {
  const JovClient client = make_client();
  const std::map<std::string, std::string> meta = {
      {"spaced", "  dark   red "}, {"tabbed", "a\tb"}, {"utf8", "\xe6\x97\xa5\xe6\x9c\xac"}, {"empty", ""}};
  PutFileInput input;
  input.instance_id = "i1";
  input.space_id = "s1";
  input.file_path = "meta.txt";
  input.body = testing::bytes_body("m");
  input.meta = meta;
  auto put = run(put_file(client, std::move(input)));
  ASSERT_TRUE(put) << put.error().display();
  auto head = run(head_file(client, HeadFileInput{"i1", "s1", "meta.txt"}));
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->meta.at("spaced"), "dark   red");
  EXPECT_EQ(head->meta.at("tabbed"), "a\tb");
  EXPECT_EQ(head->meta.at("empty"), "");
  // Values beyond visible ASCII are not readable as text and are left out.
  EXPECT_FALSE(head->meta.contains("utf8"));
}

TEST_F(JovSdkEmulatorTest, ContentTypeLengthsAndBodyKinds) {
  const JovClient client = make_client();
  const test_support::TempDir dir("jov-emu");
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  dir.write("up.bin", big);
  PutFileInput from_file;
  from_file.instance_id = "i1";
  from_file.space_id = "s1";
  from_file.file_path = "f/data.json";
  from_file.body = FileBody{dir / "up.bin"};
  auto put = run(put_file(client, std::move(from_file)));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(jov_->file_data("i1", "s1", "f/data.json"), big);

  // The blocking reader gives the same bytes and the same checksum.
  JovClientOptions blocking_options =
      JovClientOptions::make(AccessKeyCredentials{kAk, kSk, std::nullopt}, runtime_.executor());
  blocking_options.config.endpoint = jov_->url();
  blocking_options.config.async_file_body = false;
  blocking_options.blocking_executor = runtime_.blocking_executor();
  auto blocking_client = JovClient::create(std::move(blocking_options));
  ASSERT_TRUE(blocking_client);
  PutFileInput blocking_put;
  blocking_put.instance_id = "i1";
  blocking_put.space_id = "s1";
  blocking_put.file_path = "f/blocking.bin";
  blocking_put.body = FileBody{dir / "up.bin"};
  auto blocking_out = run(put_file(*blocking_client, std::move(blocking_put)));
  ASSERT_TRUE(blocking_out) << blocking_out.error().display();
  EXPECT_EQ(blocking_out->hash_crc64_ecma, base::crc64(big));
  EXPECT_EQ(jov_->file_data("i1", "s1", "f/blocking.bin"), big);

  PutFileInput chunks;
  chunks.instance_id = "i1";
  chunks.space_id = "s1";
  chunks.file_path = "f/chunks";
  chunks.body = ChunksBody{{http::Chunk::from_string("abc"), http::Chunk::from_string("defgh")}};
  chunks.content_length = 6;
  chunks.content_type = "application/x-test";
  ASSERT_TRUE(run(put_file(client, std::move(chunks))));
  EXPECT_EQ(jov_->file_data("i1", "s1", "f/chunks"), "abcdef");

  auto head = run(head_file(client, HeadFileInput{"i1", "s1", "f/data.json"}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_type, "application/json");
  auto head2 = run(head_file(client, HeadFileInput{"i1", "s1", "f/chunks"}));
  ASSERT_TRUE(head2);
  EXPECT_EQ(head2->content_type, "application/x-test");
}

TEST_F(JovSdkEmulatorTest, StreamedAndThrottledBodies) {
  const JovClient client = make_client();
  auto chunks = [](std::vector<std::string> pieces) {
    std::vector<http::Chunk> out;
    for (auto& p : pieces) out.push_back(http::Chunk::from_string(std::move(p)));
    return http::make_chunks_source(std::move(out));
  };
  // A one-shot stream of unannounced length, checked by CRC-64 like any other upload.
  PutFileInput streamed;
  streamed.instance_id = "i1";
  streamed.space_id = "s1";
  streamed.file_path = "s/streamed.bin";
  streamed.body = StreamBody{chunks({"first,", "second,", "third"})};
  streamed.auto_index = true;
  auto put = run(put_file(client, std::move(streamed)));
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(jov_->file_data("i1", "s1", "s/streamed.bin"), "first,second,third");

  auto limiter = std::make_shared<JovRateLimiter>(1 << 20, 8 << 20);
  const std::string data(300'000, 'L');
  PutFileInput throttled;
  throttled.instance_id = "i1";
  throttled.space_id = "s1";
  throttled.file_path = "s/throttled.bin";
  throttled.body = testing::bytes_body(data);
  throttled.rate_limiter = limiter;
  ASSERT_TRUE(run(put_file(client, std::move(throttled))));
  EXPECT_EQ(jov_->file_data("i1", "s1", "s/throttled.bin"), data);

  auto got = get(client, {.file_path = "s/throttled.bin", .rate_limiter = limiter});
  ASSERT_TRUE(got) << got.error().display();
  auto body = run(download(*got));
  EXPECT_FALSE(body.error);
  EXPECT_EQ(body.bytes, data);

  auto initiated = json_call<rec::InitiateMultipartUploadOutput>(
      client, http::Method::post, files_path("s1", "s/parts.bin") + ":initiateMultipart", std::string("{}"),
      rec::deserialize_initiate_multipart_upload_output);
  ASSERT_TRUE(initiated);
  UploadPartInput part;
  part.instance_id = "i1";
  part.space_id = "s1";
  part.file_path = "s/parts.bin";
  part.upload_id = initiated->upload_id;
  part.part_number = 1;
  part.body = StreamBody{chunks({"part ", "from ", "a stream"})};
  part.rate_limiter = limiter;
  auto up = run(upload_part(client, std::move(part)));
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(up->hash_crc64_ecma, base::crc64("part from a stream"));
}

TEST_F(JovSdkEmulatorTest, SecurityTokenAndRegionAreChecked) {
  JovEmulatorOptions options;
  options.access_key_id = kAk;
  options.secret_access_key = kSk;
  options.security_token = "sts-token";
  options.region = "cn-beijing";
  options.instance = "i1";
  options.space = "s1";
  auto sts = JovEmulator::start(options);
  ASSERT_TRUE(sts) << sts.error();
  const JovClient with_token = make_client(AccessKeyCredentials{kAk, kSk, "sts-token"}, 3, (*sts)->url());
  auto ok = run(get_space(with_token, GetSpaceInput{"i1", "s1"}));
  EXPECT_TRUE(ok) << ok.error().display();
  const JovClient without = make_client(AccessKeyCredentials{kAk, kSk, std::nullopt}, 3, (*sts)->url());
  auto refused = run(get_space(without, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(server_code(refused.error()), "InvalidSecurityToken/403");

  JovClientOptions elsewhere = JovClientOptions::make(AccessKeyCredentials{kAk, kSk, std::nullopt}, runtime_.executor());
  elsewhere.config.endpoint = jov_->url();
  elsewhere.config.region = "cn-shanghai";
  elsewhere.blocking_executor = runtime_.blocking_executor();
  auto other_region = JovClient::create(std::move(elsewhere));
  ASSERT_TRUE(other_region);
  auto wrong_scope = run(get_space(*other_region, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(wrong_scope);
  EXPECT_EQ(wrong_scope.error().server()->status, 403);
}

TEST_F(JovSdkEmulatorTest, BodiesShorterThanTheirDeclaredLengthAreNeverStored) {
  const JovClient client = make_client();
  const test_support::TempDir dir("jov-emu-short");
  dir.write("short.bin", "only ten b");
  struct Case {
    std::string name;
    JovRequestBody body;
  };
  std::vector<Case> cases;
  cases.push_back({"bytes", testing::bytes_body("abc")});
  cases.push_back({"chunks", ChunksBody{{http::Chunk::from_string("ab"), http::Chunk::from_string("c")}}});
  cases.push_back({"file", FileBody{dir / "short.bin"}});
  cases.push_back({"stream", StreamBody{http::make_chunks_source({http::Chunk::from_string("abc")})}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    jov_->clear_requests();
    PutFileInput input;
    input.instance_id = "i1";
    input.space_id = "s1";
    input.file_path = "short/" + c.name;
    input.body = std::move(c.body);
    input.content_length = 20;
    base::log::LogCapture capture("qv_jov_sdk=debug");
    auto out = run(put_file(client, std::move(input)));
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().kind(), JovSdkErrorKind::server) << out.error().display();
    EXPECT_FALSE(jov_->file_data("i1", "s1", "short/" + c.name).has_value());
    if (c.name == "bytes" || c.name == "chunks") {
      // The attempt is made and fails in the HTTP layer, which never sends the short body whole.
      EXPECT_EQ(out.error().kind(), JovSdkErrorKind::http);
      EXPECT_NE(out.error().display().find("request body ended after 3 of its declared 20 bytes"), std::string::npos)
          << out.error().display();
      const auto events = capture.events();
      EXPECT_EQ(std::count_if(events.begin(), events.end(),
                              [](const auto& e) { return e.message == "request failed"; }),
                1);
    }
  }
}

TEST_F(JovSdkEmulatorTest, RangedReadsAreNotVerifiedAndOutOfRangeIsRefused) {
  const JovClient client = make_client();
  ASSERT_TRUE(jov_->put_file("i1", "s1", "r.txt", "0123456789"));
  struct Case {
    GetFileInput input;
    std::string bytes;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {{.file_path = "r.txt", .range_start = 2, .range_end = 5}, "2345", "bytes 2-5/10"},
      {{.file_path = "r.txt", .range_start = 7}, "789", "bytes 7-9/10"},
      {{.file_path = "r.txt", .range_end = 3}, "789", "bytes 7-9/10"},
      {{.file_path = "r.txt", .range = "bytes=0-0", .range_start = 4}, "0", "bytes 0-0/10"},
  };
  for (const auto& c : cases) {
    auto got = get(client, c.input);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->response_info.status, 206);
    EXPECT_EQ(got->content_range, c.content_range);
    EXPECT_EQ(got->size, 10);  // the whole file's size
    auto body = run(download(*got));
    EXPECT_FALSE(body.error);
    EXPECT_EQ(body.bytes, c.bytes);
  }
  auto beyond = get(client, {.file_path = "r.txt", .range_start = 50});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(server_code(beyond.error()), "InvalidRange/416");
}

TEST_F(JovSdkEmulatorTest, ServiceRefusalsBecomeServerErrors) {
  const JovClient client = make_client();
  ASSERT_TRUE(jov_->put_file("i1", "s1", "e.txt", "x"));

  auto missing = get(client, {.file_path = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(server_code(missing.error()), "NoSuchFile/404");
  EXPECT_TRUE(missing.error().server()->request_id.has_value());
  EXPECT_TRUE(missing.error().display().starts_with("jov server error: [NoSuchFile] ")) << missing.error().display();

  auto head_missing = run(head_file(client, HeadFileInput{"i1", "s1", "nope"}));
  ASSERT_FALSE(head_missing);
  EXPECT_EQ(head_missing.error().server()->status, 404);

  auto no_space = run(get_space(client, GetSpaceInput{"i1", "s9"}));
  ASSERT_FALSE(no_space);
  EXPECT_EQ(server_code(no_space.error()), "NoSuchSpace/404");

  auto stale = get(client, {.file_path = "e.txt", .if_match = "\"not-the-etag\""});
  ASSERT_FALSE(stale);
  EXPECT_EQ(server_code(stale.error()), "PreconditionFailed/412");

  PutFileInput guarded;
  guarded.instance_id = "i1";
  guarded.space_id = "s1";
  guarded.file_path = "e.txt";
  guarded.body = testing::bytes_body("y");
  guarded.forbid_overwrite = true;
  auto overwrite = run(put_file(client, std::move(guarded)));
  ASSERT_FALSE(overwrite);
  EXPECT_EQ(server_code(overwrite.error()), "PreconditionFailed/412");
  EXPECT_EQ(jov_->file_data("i1", "s1", "e.txt"), "x");

  auto head = run(head_file(client, HeadFileInput{"i1", "s1", "e.txt"}));
  ASSERT_TRUE(head);
  PutFileInput matching;
  matching.instance_id = "i1";
  matching.space_id = "s1";
  matching.file_path = "e.txt";
  matching.body = testing::bytes_body("z");
  matching.if_match = head->etag;
  ASSERT_TRUE(run(put_file(client, std::move(matching))));
  EXPECT_EQ(jov_->file_data("i1", "s1", "e.txt"), "z");

  auto too_big = put(client, "huge", std::string(kQuota + 1, 'q'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(server_code(too_big.error()), "QuotaExceeded/403");
}

TEST_F(JovSdkEmulatorTest, SpaceLookupReportsQuotaAndUsage) {
  const JovClient client = make_client();
  ASSERT_TRUE(put(client, "a", std::string(1000, 'a')));
  ASSERT_TRUE(put(client, "b/c", std::string(24, 'c')));
  auto space = run(get_space(client, GetSpaceInput{"i1", "s1"}));
  ASSERT_TRUE(space) << space.error().display();
  EXPECT_EQ(space->space.instance_id, "i1");
  EXPECT_EQ(space->space.space_id, "s1");
  ASSERT_TRUE(space->space.quota.has_value());
  EXPECT_EQ(space->space.quota->storage_size_quota, std::to_string(kQuota));
  ASSERT_TRUE(space->space.usage.has_value());
  EXPECT_EQ(space->space.usage->storage_size_used, "1024");
  EXPECT_EQ(space->response_info.status, 200);
  // Replacing and deleting files moves the usage both ways.
  ASSERT_TRUE(put(client, "a", std::string(10, 'a')));
  JovRequest del;
  del.method = http::Method::del;
  del.path = files_path("s1", "b/c");
  ASSERT_TRUE(run(send_with_retry(client, std::move(del))));
  auto after = run(get_space(client, GetSpaceInput{"i1", "s1"}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->space.usage->storage_size_used, "10");

  auto unlimited = run(get_space(client, GetSpaceInput{"i1", "s2"}));
  ASSERT_TRUE(unlimited) << unlimited.error().display();
  EXPECT_EQ(unlimited->space.space_id, "s2");

  auto spaces = json_call<rec::ListSpacesOutput>(client, http::Method::get, "/v1/instances/i1/spaces", std::nullopt,
                                                 rec::deserialize_list_spaces_output,
                                                 list_spaces_query({.limit = 1}));
  ASSERT_TRUE(spaces) << spaces.error().display();
  ASSERT_EQ(spaces->spaces.size(), 1u);
  EXPECT_TRUE(spaces->is_truncated);
  auto rest = json_call<rec::ListSpacesOutput>(client, http::Method::get, "/v1/instances/i1/spaces", std::nullopt,
                                               rec::deserialize_list_spaces_output,
                                               list_spaces_query({.limit = 10, .marker = spaces->next_marker}));
  ASSERT_TRUE(rest) << rest.error().display();
  ASSERT_EQ(rest->spaces.size(), 1u);
  EXPECT_NE(rest->spaces[0].space_id, spaces->spaces[0].space_id);
}

TEST_F(JovSdkEmulatorTest, ListingPagesThroughFilesAndFolders) {
  const JovClient client = make_client();
  for (const char* name : {"p/a", "p/b b", "p/c#", "p/sub/x", "p/sub/y", "p/zz/1", "q/other"}) {
    ASSERT_TRUE(jov_->put_file("i1", "s1", name, "v"));
  }
  auto list = [&](ListFilesQuery q) {
    return json_call<rec::ListFilesOutput>(client, http::Method::get, "/v1/instances/i1/spaces/s1/files",
                                           std::nullopt, rec::deserialize_list_files_output, list_files_query(q));
  };
  // Every query pair is sent, empty ones included, as the backend does.
  std::vector<std::string> files;
  std::set<std::string> folders;
  std::string marker;
  int pages = 0;
  for (;;) {
    auto page = list({.prefix = "p/", .delimiter = "/", .limit = 2, .marker = marker});
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_LT(++pages, 10);
    EXPECT_LE(page->files.size() + page->folders.size(), 2u);
    for (const auto& f : page->files) files.push_back(f.file_path);
    for (const auto& f : page->folders) folders.insert(f.folder);
    if (!page->is_truncated) break;
    ASSERT_FALSE(page->next_marker.empty());
    marker = page->next_marker;
  }
  EXPECT_EQ(files, (std::vector<std::string>{"p/a", "p/b b", "p/c#"}));
  EXPECT_EQ(folders, (std::set<std::string>{"p/sub/", "p/zz/"}));

  auto flat = list({.prefix = "p/s", .delimiter = "", .limit = 1000, .marker = ""});
  ASSERT_TRUE(flat) << flat.error().display();
  ASSERT_EQ(flat->files.size(), 2u);
  EXPECT_EQ(flat->files[0].file_path, "p/sub/x");
  EXPECT_EQ(flat->files[0].size, 1);
  EXPECT_EQ(flat->files[0].hash_crc64_ecma, base::crc64("v"));
  EXPECT_FALSE(flat->files[0].etag.empty());
  EXPECT_GT(flat->files[0].updated_at, 1'500'000'000'000);
  EXPECT_TRUE(flat->files[0].hash_crc32c.has_value());

  // No limit (-1, as the backend sends it) gives the service's default page.
  auto unlimited = list({.prefix = "", .delimiter = "", .limit = -1, .marker = ""});
  ASSERT_TRUE(unlimited) << unlimited.error().display();
  EXPECT_EQ(unlimited->files.size(), 7u);
  EXPECT_FALSE(unlimited->is_truncated);

  auto missing = json_call<rec::ListFilesOutput>(client, http::Method::get, "/v1/instances/i1/spaces/s9/files",
                                                 std::nullopt, rec::deserialize_list_files_output,
                                                 list_files_query({.prefix = "", .delimiter = "", .limit = 10}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(server_code(missing.error()), "NoSuchSpace/404");
}

TEST_F(JovSdkEmulatorTest, FoldersAreMadeRenamedAndDeleted) {
  const JovClient client = make_client();
  auto made = json_call<rec::RenameFolderOutput>(client, http::Method::post, folders_path("d1/d2"), std::nullopt,
                                                 rec::deserialize_rename_folder_output);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(jov_->folder_exists("i1", "s1", "d1"));
  EXPECT_TRUE(jov_->folder_exists("i1", "s1", "d1/d2"));
  auto again = json_call<rec::RenameFolderOutput>(client, http::Method::post, folders_path("d1/d2"), std::nullopt,
                                                  rec::deserialize_rename_folder_output);
  ASSERT_FALSE(again);
  EXPECT_EQ(server_code(again.error()), "FolderAlreadyExists/409");

  // A folder made by uploading an empty path ending in "/", as mkdir does.
  ASSERT_TRUE(put(client, "m/", ""));
  EXPECT_TRUE(jov_->folder_exists("i1", "s1", "m"));
  auto folder_head = run(head_file(client, HeadFileInput{"i1", "s1", "m/"}));
  ASSERT_TRUE(folder_head) << folder_head.error().display();
  EXPECT_TRUE(folder_head->is_folder);
  auto folder_get = get(client, {.file_path = "m/"});
  ASSERT_TRUE(folder_get) << folder_get.error().display();
  EXPECT_TRUE(folder_get->is_folder);
  EXPECT_TRUE(run(download(*folder_get)).bytes.empty());

  ASSERT_TRUE(put(client, "d1/d2/f.txt", "data"));
  auto renamed = json_call<rec::RenameFolderOutput>(
      client, http::Method::post, folders_path("d1"), to_json(RenameFolderRequest{"e1", false}),
      rec::deserialize_rename_folder_output);
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(jov_->file_data("i1", "s1", "e1/d2/f.txt"), "data");
  EXPECT_FALSE(jov_->folder_exists("i1", "s1", "d1"));

  auto onto_existing = json_call<rec::RenameFolderOutput>(
      client, http::Method::post, folders_path("m"), to_json(RenameFolderRequest{"e1", true}),
      rec::deserialize_rename_folder_output);
  ASSERT_FALSE(onto_existing);
  EXPECT_EQ(server_code(onto_existing.error()), "FolderAlreadyExists/409");

  // A non-empty folder refuses the file delete; the folder delete is recursive.
  JovRequest file_delete;
  file_delete.method = http::Method::del;
  file_delete.path = files_path("s1", "e1/");
  auto refused = run(send_with_retry(client, std::move(file_delete)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);

  auto deleted = json_call<rec::DeleteFolderOutput>(client, http::Method::del, folders_path("e1"), std::nullopt,
                                                    rec::deserialize_delete_folder_output);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_FALSE(jov_->folder_exists("i1", "s1", "e1"));
  EXPECT_FALSE(jov_->file_data("i1", "s1", "e1/d2/f.txt").has_value());
  auto gone = json_call<rec::DeleteFolderOutput>(client, http::Method::del, folders_path("e1"), std::nullopt,
                                                 rec::deserialize_delete_folder_output);
  ASSERT_FALSE(gone);
  EXPECT_EQ(server_code(gone.error()), "NoSuchFolder/404");
}

TEST_F(JovSdkEmulatorTest, FileDeleteCopyRenameAndMeta) {
  const JovClient client = make_client();
  ASSERT_TRUE(put(client, "src/a.txt", "alpha"));

  // Copy into the other space of the instance.
  auto copied = json_call<rec::CopyFileOutput>(client, http::Method::post, files_path("s1", "src/a.txt") + ":copy",
                                               to_json(CopyFileRequest{"s2", "dst/a copy.txt", false}),
                                               rec::deserialize_copy_file_output);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_TRUE(check_status(*copied)) << copied->status;
  EXPECT_EQ(jov_->file_data("i1", "s2", "dst/a copy.txt"), "alpha");

  HeaderMap stale_source;
  stale_source.set("x-jov-copy-source-if-match", "\"stale\"");
  auto guarded = json_call<rec::CopyFileOutput>(client, http::Method::post, files_path("s1", "src/a.txt") + ":copy",
                                                to_json(CopyFileRequest{"s1", "c2", false}),
                                                rec::deserialize_copy_file_output, std::nullopt, stale_source);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(server_code(guarded.error()), "PreconditionFailed/412");

  // Rename, with and without the overwrite guard.
  ASSERT_TRUE(put(client, "other.txt", "o"));
  auto forbidden = json_call<rec::RenameFileOutput>(client, http::Method::post,
                                                    files_path("s1", "src/a.txt") + ":rename",
                                                    to_json(RenameFileRequest{"other.txt", true}),
                                                    rec::deserialize_rename_file_output);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(server_code(forbidden.error()), "FileAlreadyExists/409");
  auto renamed = json_call<rec::RenameFileOutput>(client, http::Method::post, files_path("s1", "src/a.txt") + ":rename",
                                                  to_json(RenameFileRequest{"moved/a#1.txt", false}),
                                                  rec::deserialize_rename_file_output);
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(jov_->file_data("i1", "s1", "moved/a#1.txt"), "alpha");
  EXPECT_FALSE(jov_->file_data("i1", "s1", "src/a.txt").has_value());

  // Metadata: content type and user metadata replaced.
  SetFileMetaRequest meta;
  meta.content_type = "text/x-test";
  meta.meta = MetaMap{{"mode", "644"}, {"uid", "1000"}};
  auto set = json_call<rec::SetMetaOutput>(client, http::Method::put, files_path("s1", "moved/a#1.txt") + ":meta",
                                           to_json(meta), rec::deserialize_set_meta_output);
  ASSERT_TRUE(set) << set.error().display();
  auto head = run(head_file(client, HeadFileInput{"i1", "s1", "moved/a#1.txt"}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_type, "text/x-test");
  EXPECT_EQ(head->meta, (std::map<std::string, std::string>{{"mode", "644"}, {"uid", "1000"}}));

  // The file delete answers without a body.
  HeaderMap wrong_etag;
  wrong_etag.set("If-Match", "\"nope\"");
  JovRequest conditional;
  conditional.method = http::Method::del;
  conditional.path = files_path("s1", "moved/a#1.txt");
  conditional.headers = wrong_etag;
  auto kept = run(send_with_retry(client, std::move(conditional)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 412);
  JovRequest del;
  del.method = http::Method::del;
  del.path = files_path("s1", "moved/a#1.txt");
  auto removed = run(send_with_retry(client, std::move(del)));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(removed->status, 204);
  EXPECT_FALSE(jov_->file_data("i1", "s1", "moved/a#1.txt").has_value());
}

TEST_F(JovSdkEmulatorTest, MultipartUploadFromInitiateToComplete) {
  const JovClient client = make_client();
  ASSERT_TRUE(jov_->put_file("i1", "s1", "source.bin", std::string(300, 's')));
  const std::string target = "mp/big file.bin";

  InitiateMultipartUploadRequest init;
  init.content_type = "application/x-parts";
  init.meta = MetaMap{{"k", "v"}};
  auto initiated = json_call<rec::InitiateMultipartUploadOutput>(
      client, http::Method::post, files_path("s1", target) + ":initiateMultipart", to_json(init),
      rec::deserialize_initiate_multipart_upload_output);
  ASSERT_TRUE(initiated) << initiated.error().display();
  const std::string upload_id = initiated->upload_id;
  ASSERT_FALSE(upload_id.empty());

  const std::string part1(5000, '1');
  UploadPartInput p1;
  p1.instance_id = "i1";
  p1.space_id = "s1";
  p1.file_path = target;
  p1.upload_id = upload_id;
  p1.part_number = 1;
  p1.body = testing::bytes_body(part1);
  auto up1 = run(upload_part(client, std::move(p1)));
  ASSERT_TRUE(up1) << up1.error().display();
  EXPECT_EQ(up1->part_number, 1);
  EXPECT_EQ(up1->hash_crc64_ecma, base::crc64(part1));

  // An uploaded part can be read back before completion.
  auto part_read = get(client, {.file_path = target, .upload_id = upload_id, .part_number = 1});
  ASSERT_TRUE(part_read) << part_read.error().display();
  auto part_bytes = run(download(*part_read));
  EXPECT_FALSE(part_bytes.error);
  EXPECT_EQ(part_bytes.bytes, part1);

  UploadPartCopyRequest copy_req;
  copy_req.from_path = "source.bin";
  copy_req.range = "bytes=0-99";
  auto up2 = json_call<rec::UploadPartCopyOutput>(
      client, http::Method::put, files_path("s1", target) + ":uploadPartCopy", to_json(copy_req),
      rec::deserialize_upload_part_copy_output, QueryList{{"uploadId", upload_id}, {"partNumber", "2"}});
  ASSERT_TRUE(up2) << up2.error().display();
  EXPECT_TRUE(check_upload_part_copy_etag(*up2));
  EXPECT_EQ(up2->part_number, 2);

  // Refusals on the way: part numbers out of range, a missing copy source, a wrong part ETag, and
  // a completion that must not replace an existing file.
  for (std::int32_t bad_number : {0, -1, 10001}) {
    UploadPartInput bad;
    bad.instance_id = "i1";
    bad.space_id = "s1";
    bad.file_path = target;
    bad.upload_id = upload_id;
    bad.part_number = bad_number;
    bad.body = testing::bytes_body("x");
    auto refused = run(upload_part(client, std::move(bad)));
    ASSERT_FALSE(refused) << bad_number;
    EXPECT_EQ(refused.error().server()->status, 400) << bad_number;
  }
  UploadPartCopyRequest missing_source;
  missing_source.from_path = "no/such/source";
  auto no_source = json_call<rec::UploadPartCopyOutput>(
      client, http::Method::put, files_path("s1", target) + ":uploadPartCopy", to_json(missing_source),
      rec::deserialize_upload_part_copy_output, QueryList{{"uploadId", upload_id}, {"partNumber", "3"}});
  ASSERT_FALSE(no_source);
  EXPECT_EQ(server_code(no_source.error()), "NoSuchFile/404");
  CompleteMultipartUploadRequest wrong_etag;
  wrong_etag.upload_id = upload_id;
  wrong_etag.parts = {{1, "\"not-the-etag\""}, {2, up2->etag}};
  auto refused_parts = json_call<rec::CompleteMultipartUploadOutput>(
      client, http::Method::post, files_path("s1", target) + ":completeMultipart", to_json(wrong_etag),
      rec::deserialize_jov_complete_multipart_upload_output);
  ASSERT_FALSE(refused_parts);
  EXPECT_EQ(server_code(refused_parts.error()), "InvalidPart/400");
  ASSERT_TRUE(jov_->put_file("i1", "s1", target, "already here"));
  HeaderMap no_overwrite;
  ASSERT_TRUE(apply_if_match_header(no_overwrite, true, std::nullopt));
  CompleteMultipartUploadRequest guarded;
  guarded.upload_id = upload_id;
  guarded.parts = {{1, up1->etag}, {2, up2->etag}};
  auto kept = json_call<rec::CompleteMultipartUploadOutput>(
      client, http::Method::post, files_path("s1", target) + ":completeMultipart", to_json(guarded),
      rec::deserialize_jov_complete_multipart_upload_output, std::nullopt, no_overwrite);
  ASSERT_FALSE(kept);
  EXPECT_EQ(server_code(kept.error()), "PreconditionFailed/412");
  EXPECT_EQ(jov_->file_data("i1", "s1", target), "already here");

  CompleteMultipartUploadRequest complete;
  complete.upload_id = upload_id;
  complete.parts = {{1, up1->etag}, {2, up2->etag}};
  auto done = json_call<rec::CompleteMultipartUploadOutput>(client, http::Method::post,
                                                           files_path("s1", target) + ":completeMultipart",
                                                           to_json(complete),
                                                           rec::deserialize_jov_complete_multipart_upload_output);
  ASSERT_TRUE(done) << done.error().display();
  const std::string whole = part1 + std::string(100, 's');
  EXPECT_EQ(done->size, static_cast<std::int64_t>(whole.size()));
  EXPECT_EQ(done->hash_crc64_ecma, base::crc64(whole));

  auto got = get(client, {.file_path = target});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->content_type, "application/x-parts");
  EXPECT_EQ(got->meta.at("k"), "v");
  auto body = run(download(*got));
  EXPECT_FALSE(body.error);
  EXPECT_EQ(body.bytes, whole);

  // Abort: the upload is gone afterwards.
  auto second = json_call<rec::InitiateMultipartUploadOutput>(
      client, http::Method::post, files_path("s1", "mp/aborted") + ":initiateMultipart",
      to_json(InitiateMultipartUploadRequest{}), rec::deserialize_initiate_multipart_upload_output);
  ASSERT_TRUE(second) << second.error().display();
  auto aborted = json_call<rec::AbortMultipartUploadOutput>(
      client, http::Method::del, files_path("s1", "mp/aborted") + ":abortMultipart", std::nullopt,
      rec::deserialize_abort_multipart_upload_output, QueryList{{"uploadId", second->upload_id}});
  ASSERT_TRUE(aborted) << aborted.error().display();
  UploadPartInput late;
  late.instance_id = "i1";
  late.space_id = "s1";
  late.file_path = "mp/aborted";
  late.upload_id = second->upload_id;
  late.part_number = 1;
  late.body = testing::bytes_body("late");
  auto refused = run(upload_part(client, std::move(late)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(server_code(refused.error()), "NoSuchUpload/404");

  CompleteMultipartUploadRequest wrong;
  wrong.upload_id = "no-such-upload";
  wrong.parts = {{1, up1->etag}};
  auto missing = json_call<rec::CompleteMultipartUploadOutput>(
      client, http::Method::post, files_path("s1", target) + ":completeMultipart", to_json(wrong),
      rec::deserialize_jov_complete_multipart_upload_output);
  ASSERT_FALSE(missing);
  EXPECT_EQ(server_code(missing.error()), "NoSuchUpload/404");
}

TEST_F(JovSdkEmulatorTest, WrongChecksumsAreDetected) {
  const JovClient client = make_client();
  ASSERT_TRUE(jov_->put_file("i1", "s1", "c.bin", "checksummed"));

  jov_->faults().add({.operation = "GetFile", .wrong_crc64 = true});
  auto got = get(client, {.file_path = "c.bin"});
  ASSERT_TRUE(got) << got.error().display();
  const std::uint64_t actual = base::crc64("checksummed");
  EXPECT_EQ(got->hash_crc64ecma, actual ^ 1);
  auto body = run(download(*got));
  EXPECT_EQ(body.bytes, "checksummed");
  ASSERT_TRUE(body.error);
  EXPECT_EQ(body.error->kind, BodyReadError::Kind::invalid_data);
  EXPECT_EQ(body.error->message, fmt::format("CRC64 checksum mismatch: expected {}, got {}", actual ^ 1, actual));

  // A damaged or cut transfer never passes as the file.
  jov_->faults().add({.operation = "GetFile", .corrupt_body = true});
  auto corrupted = get(client, {.file_path = "c.bin"});
  ASSERT_TRUE(corrupted);
  auto corrupted_body = run(download(*corrupted));
  ASSERT_TRUE(corrupted_body.error);
  EXPECT_EQ(corrupted_body.error->kind, BodyReadError::Kind::invalid_data);
  jov_->faults().add({.operation = "GetFile", .truncate_body_at = 4});
  auto truncated = get(client, {.file_path = "c.bin"});
  ASSERT_TRUE(truncated);
  auto truncated_body = run(download(*truncated));
  ASSERT_TRUE(truncated_body.error);
  EXPECT_EQ(truncated_body.error->kind, BodyReadError::Kind::other);

  // A ranged read carries the whole file's checksum and is never verified.
  jov_->faults().add({.operation = "GetFile", .wrong_crc64 = true});
  auto ranged = get(client, {.file_path = "c.bin", .range_start = 0, .range_end = 3});
  ASSERT_TRUE(ranged);
  auto ranged_body = run(download(*ranged));
  EXPECT_FALSE(ranged_body.error);

  jov_->faults().add({.operation = "PutFile", .wrong_crc64 = true});
  auto put_out = put(client, "p.bin", "uploaded");
  ASSERT_FALSE(put_out);
  EXPECT_EQ(put_out.error().display(), fmt::format("client error: CRC64 checksum mismatch: expected {}, got {}",
                                                   base::crc64("uploaded"), base::crc64("uploaded") ^ 1));

  auto initiated = json_call<rec::InitiateMultipartUploadOutput>(
      client, http::Method::post, files_path("s1", "m.bin") + ":initiateMultipart", std::string("{}"),
      rec::deserialize_initiate_multipart_upload_output);
  ASSERT_TRUE(initiated);
  jov_->faults().add({.operation = "UploadPart", .wrong_crc64 = true});
  UploadPartInput part;
  part.instance_id = "i1";
  part.space_id = "s1";
  part.file_path = "m.bin";
  part.upload_id = initiated->upload_id;
  part.part_number = 3;
  part.body = testing::bytes_body("part-three");
  auto up = run(upload_part(client, std::move(part)));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().display(), fmt::format("client error: CRC64 checksum mismatch for part 3: expected {}, got {}",
                                              base::crc64("part-three"), base::crc64("part-three") ^ 1));
}

TEST_F(JovSdkEmulatorTest, ServiceAnswersAreNeverRetriedByTheLoop) {
  const JovClient client = make_client();
  for (int status : {500, 503, 429, 408}) {
    SCOPED_TRACE(status);
    jov_->clear_requests();
    jov_->faults().add({.operation = "GetSpace", .status = status, .error_code = "Injected"});
    auto out = run(get_space(client, GetSpaceInput{"i1", "s1"}));
    ASSERT_FALSE(out);
    EXPECT_EQ(server_code(out.error()), "Injected/" + std::to_string(status));
    EXPECT_EQ(count_of("GetSpace"), 1u);
  }
  // A dropped connection is neither a time-out nor a connection failure: one attempt. (A fresh
  // client: on a reused connection the HTTP layer itself replays a request that got no answer.)
  jov_->clear_requests();
  jov_->faults().add({.operation = "GetSpace", .drop_connection = true});
  const JovClient fresh = make_client();
  auto dropped = run(get_space(fresh, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), JovSdkErrorKind::http);
  EXPECT_EQ(count_of("GetSpace"), 1u);
  EXPECT_TRUE(run(get_space(client, GetSpaceInput{"i1", "s1"})));
}

TEST_F(JovSdkEmulatorTest, TimeOutsAreRetriedWithTheRetryHeader) {
  JovClientOptions options = JovClientOptions::make(AccessKeyCredentials{kAk, kSk, std::nullopt}, runtime_.executor());
  options.config.endpoint = jov_->url();
  options.config.request_timeout = std::chrono::milliseconds(300);
  options.config.retry.base_delay = std::chrono::milliseconds(1);
  options.blocking_executor = runtime_.blocking_executor();
  auto client = JovClient::create(std::move(options));
  ASSERT_TRUE(client);
  ASSERT_TRUE(jov_->put_file("i1", "s1", "slow", "eventually"));
  jov_->clear_requests();
  jov_->faults().add({.operation = "GetFile", .count = 2, .delay = std::chrono::seconds(1)});
  auto got = get(*client, {.file_path = "slow"});
  ASSERT_TRUE(got) << got.error().display();
  auto body = run(download(*got));
  EXPECT_EQ(body.bytes, "eventually");
  // The abandoned attempts are logged once their delayed answers are done.
  ASSERT_TRUE(jov_->wait_for_requests([](const std::vector<emulator::RequestRecord>& records) {
    return std::ranges::count(records, "GetFile", &emulator::RequestRecord::operation) == 3;
  }));
  std::vector<std::string> retry_headers;
  for (const auto& r : jov_->requests()) {
    if (r.operation == "GetFile") retry_headers.push_back(r.header("x-sdk-retry-count").value_or("-"));
  }
  // Every attempt reached the service with a valid signature; the retries say which they are.
  std::sort(retry_headers.begin(), retry_headers.end());
  EXPECT_EQ(retry_headers, (std::vector<std::string>{"-", "attempt=1; max=3", "attempt=2; max=3"}));
}

TEST_F(JovSdkEmulatorTest, ConnectionFailuresUseEveryAttempt) {
  const test_support::RefusingPort closed;
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", closed.port());
  base::log::LogCapture capture("qv_jov_sdk=debug");
  const JovClient client = make_client(AccessKeyCredentials{kAk, kSk, std::nullopt}, 2, endpoint);
  auto out = run(get_space(client, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), JovSdkErrorKind::http);
  EXPECT_TRUE(out.error().http()->connect);
  int will_retry = 0, failed = 0;
  for (const auto& e : capture.events()) {
    will_retry += e.message == "request failed, will retry" ? 1 : 0;
    failed += e.message == "request failed" ? 1 : 0;
  }
  EXPECT_EQ(will_retry, 2);
  EXPECT_EQ(failed, 1);
}

// Sends one raw request with libcurl; answers the status.
long raw_request(const std::string& method, const std::string& url, const std::vector<std::string>& headers) {
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return status;
}

TEST_F(JovSdkEmulatorTest, SignaturesAreCheckedByTheService) {
  ASSERT_TRUE(jov_->put_file("i1", "s1", "a b.txt", "signed"));
  ASSERT_TRUE(jov_->put_file("i1", "s1", "other.txt", "other"));
  const JovClient good = make_client();
  EXPECT_TRUE(run(head_file(good, HeadFileInput{"i1", "s1", "a b.txt"})));

  const JovClient wrong_secret = make_client(AccessKeyCredentials{kAk, "not-the-secret", std::nullopt});
  auto refused = run(head_file(wrong_secret, HeadFileInput{"i1", "s1", "a b.txt"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server()->status, 403);
  auto refused_get = run(get_space(wrong_secret, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(refused_get);
  EXPECT_EQ(server_code(refused_get.error()), "SignatureDoesNotMatch/403");

  const JovClient wrong_key = make_client(AccessKeyCredentials{"AKOTHER", kSk, std::nullopt});
  auto unknown = run(get_space(wrong_key, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(server_code(unknown.error()), "InvalidAccessKeyId/403");

  const JovClient anonymous = make_client(NoCredentials{});
  auto unsigned_out = run(get_space(anonymous, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(unsigned_out);
  EXPECT_EQ(unsigned_out.error().server()->status, 401);

  // A signature made for one request does not authorise another.
  const std::string host = jov_->url().substr(std::string_view("http://").size());
  const std::string x_date = base::format_signing_time(std::chrono::system_clock::now());
  auto sign_for = [&](std::string_view path, std::string_view meta) {
    HeaderPairs pairs{{"host", host}, {"x-date", x_date}, {"x-jov-meta-tag", std::string(meta)}};
    return sign_jov_request("HEAD", jov_->url() + std::string(path), path, x_date, pairs,
                            unsigned_payload_hash(), kAk, kSk, "cn-beijing", "qoz");
  };
  // The path is signed before encoding: ".../a b.txt" sent as ".../a%20b.txt". Signing the sent
  // form would encode its "%" a second time.
  const std::string wire_path = "/v1/instances/i1/spaces/s1/files/a%20b.txt";
  const std::string authorization = "Authorization: " + sign_for("/v1/instances/i1/spaces/s1/files/a b.txt", "one");
  const std::vector<std::string> headers = {"x-date: " + x_date, "x-jov-meta-tag: one", authorization};
  EXPECT_EQ(raw_request("HEAD", jov_->url() + wire_path, headers), 200);
  EXPECT_EQ(raw_request("HEAD", jov_->url() + wire_path,
                        {"x-date: " + x_date, "x-jov-meta-tag: one", "Authorization: " + sign_for(wire_path, "one")}),
            403);
  EXPECT_EQ(raw_request("HEAD", jov_->url() + "/v1/instances/i1/spaces/s1/files/other.txt", headers), 403);
  EXPECT_EQ(raw_request("HEAD", jov_->url() + wire_path,
                        {"x-date: " + x_date, "x-jov-meta-tag: two", authorization}),
            403);
}

TEST_F(JovSdkEmulatorTest, OAuthRefreshesInlineAndRefusalsReachTheCaller) {
  auto credentials = new_oauth_credentials("", "rt-1");
  ASSERT_TRUE(credentials);
  const JovClient client = make_client(*credentials);
  auto first = run(get_space(client, GetSpaceInput{"i1", "s1"}));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(jov_->tokens_issued(), 1u);
  const auto core = std::get<OAuthCredentials>(*credentials).state->core();
  const TokenData token = load_oauth_token(*core);
  EXPECT_FALSE(token.access_token.empty());
  EXPECT_EQ(token.refresh_token, "rt-1");
  EXPECT_EQ(token.expires_in, 3600u);
  EXPECT_TRUE(token.expires_at.has_value());
  // A present token is used as it is, without another exchange.
  ASSERT_TRUE(run(get_space(client, GetSpaceInput{"i1", "s1"})));
  EXPECT_EQ(jov_->tokens_issued(), 1u);

  // The service stops accepting the token: the attempt does not refresh on its own.
  jov_->expire_access_tokens();
  auto expired = run(get_space(client, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().server()->status, 401);

  auto bad = new_oauth_credentials("", "not-the-refresh-token");
  ASSERT_TRUE(bad);
  const JovClient refused_client = make_client(*bad);
  auto refused = run(get_space(refused_client, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), JovSdkErrorKind::client);
  EXPECT_TRUE(refused.error().display().starts_with("client error: oauth: refresh failed (status=400): "))
      << refused.error().display();
  EXPECT_NE(refused.error().display().find("invalid_grant"), std::string::npos);

  auto stale = new_oauth_credentials("forged-token", "rt-1");
  ASSERT_TRUE(stale);
  const JovClient forged = make_client(*stale);
  auto denied = run(get_space(forged, GetSpaceInput{"i1", "s1"}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(server_code(denied.error()), "InvalidToken/401");
}

// The worker keeps the token fresh on the virtual clock, which the emulator's token lifetimes
// follow too.
TEST(JovSdkEmulatorOAuth, WorkerRefreshesBeforeExpiryAndAfterFailures) {
  base::Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .name = "jovo"});  // outlives the clock
  base::VirtualClock clock;
  base::ScopedClock use(clock);
  base::log::LogCapture capture("qv_jov_sdk=debug");
  JovEmulatorOptions options;
  options.refresh_token = "rt-1";
  options.instance = "i1";
  options.space = "s1";
  auto jov = JovEmulator::start(options);
  ASSERT_TRUE(jov) << jov.error();
  auto credentials = new_oauth_credentials("", "rt-1");
  ASSERT_TRUE(credentials);
  const auto core = std::get<OAuthCredentials>(*credentials).state->core();
  JovClientOptions client_options = JovClientOptions::make(*credentials, runtime.executor());
  client_options.config.endpoint = (*jov)->url();
  client_options.blocking_executor = runtime.blocking_executor();
  auto client = JovClient::create(std::move(client_options));
  ASSERT_TRUE(client);
  auto space = [&] { return runtime.block_on(get_space(*client, GetSpaceInput{"i1", "s1"})).value(); };

  ASSERT_TRUE(space()) << "first request";
  EXPECT_EQ((*jov)->tokens_issued(), 1u);
  // The worker's first wait was computed from the configured token: no expiry known, 5 s.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(5));
  // The advance fires the worker's sleep; it sleeps again only once the refresh is done.
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ((*jov)->tokens_issued(), 2u);
  // 3600 s lifetime: the next refresh 120 s before expiry.
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(3480));

  // The token endpoint keeps failing: WARN, a 30 s pause, then 1 s waits as the expiry is near.
  const auto refreshed_at = clock.steady_now();
  (*jov)->faults().add({.operation = "OAuthToken", .count = 5, .status = 500});
  clock.advance(std::chrono::seconds(3480));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(capture.contains("oauth token refresh failed"));
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::seconds(30));
  bool refused_after_expiry = false;
  while ((*jov)->tokens_issued() == 2) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_LT(clock.steady_now() - refreshed_at, std::chrono::seconds(3700));
    if (!refused_after_expiry && clock.steady_now() - refreshed_at > std::chrono::seconds(3600)) {
      // Past its lifetime the service refuses the old token; the attempt does not refresh it.
      auto expired = space();
      ASSERT_FALSE(expired);
      EXPECT_EQ(server_code(expired.error()), "TokenExpired/401");
      refused_after_expiry = true;
    }
    clock.advance(*clock.next_deadline() - clock.steady_now());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  EXPECT_TRUE(refused_after_expiry);
  EXPECT_EQ((*jov)->faults().pending(), 0u);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_TRUE(space()) << "after the refresh";
  EXPECT_FALSE(load_oauth_token(*core).access_token.empty());
}

}  // namespace
}  // namespace qoz::jov
