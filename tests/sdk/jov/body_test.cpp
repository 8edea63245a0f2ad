#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/crc.hpp"
#include "sdk/jov/client.hpp"
#include "sdk/jov/file.hpp"
#include "sdk/jov/multipart.hpp"
#include "sdk/jov/rate_limiter.hpp"
#include "sdk/jov/throttled_body.hpp"
#include "tests/sdk/jov/test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace qoz::jov {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class JovRateLimiterTest : public ::testing::Test {
 protected:
  base::VirtualClock clock_;
  base::ScopedClock use_{clock_};
};

TEST_F(JovRateLimiterTest, ConstructionRules) {
  for (auto [a, b] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {-5, -5}}) {
    JovRateLimiter l(a, b);
    EXPECT_EQ(l.capacity(), 0u);
    EXPECT_EQ(l.bytes_per_second(), 0u);
    EXPECT_TRUE(l.acquire_bytes(1 << 30).granted);
    EXPECT_EQ(l.max_chunk(), std::numeric_limits<std::uint64_t>::max());
  }
  JovRateLimiter no_rate(1000, 0);
  EXPECT_EQ(no_rate.capacity(), 1000u);
  EXPECT_TRUE(no_rate.acquire_bytes(5000).granted);
  EXPECT_EQ(no_rate.max_chunk(), std::numeric_limits<std::uint64_t>::max());
  JovRateLimiter raised(100, 1000);
  EXPECT_EQ(raised.capacity(), 1000u);
  EXPECT_EQ(raised.max_chunk(), 1000u);
}

TEST_F(JovRateLimiterTest, RefillGrantAndWait) {
  JovRateLimiter l(1000, 1000);
  const AcquireAnswer first = l.acquire_bytes(100);
  EXPECT_FALSE(first.granted);
  EXPECT_EQ(first.wait, 99ms);
  EXPECT_EQ(l.tokens(), 1u);

  JovRateLimiter short_wait(1000, 1000);
  EXPECT_EQ(short_wait.acquire_bytes(4).wait, 10ms);  // an exact wait of 3 ms

  JovRateLimiter full(1000, 1000);
  clock_.advance(2s);
  EXPECT_TRUE(full.acquire_bytes(1000).granted);
  EXPECT_EQ(full.tokens(), 0u);

  JovRateLimiter over(1000, 1000);
  clock_.advance(5s);
  EXPECT_TRUE(over.acquire_bytes(5000).granted);  // counted as the capacity
  EXPECT_EQ(over.tokens(), 0u);

  JovRateLimiter ones(1000, 1000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ones.acquire_bytes(1).granted) << i;
  EXPECT_TRUE(ones.acquire_bytes(0).granted);
  EXPECT_EQ(ones.tokens(), 0u);
}

class JovBodyTest : public ::testing::Test {
 protected:
  // The runtime outlives the clock: a sleeper still parked when the clock goes is failed onto the
  // runtime's executor, which must still exist then.
  base::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2, .name = "jovbody"}};
  base::VirtualClock clock_;
  base::ScopedClock use_{clock_};

  std::unique_ptr<http::BodySource> chunks(std::vector<std::string> parts) {
    std::vector<http::Chunk> out;
    for (auto& p : parts) out.push_back(http::Chunk::from_string(std::move(p)));
    return http::make_chunks_source(std::move(out));
  }

  JovClient client() {
    auto c = JovClient::create(JovClientOptions::make(NoCredentials{}, runtime_.executor()));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::filesystem::path temp_file(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    return dir_.write(fmt::format("body-{}", counter_++), data);
  }

  test_support::TempDir dir_{"jov-body"};
  int counter_ = 0;
};

TEST_F(JovBodyTest, ThrottledPiecesFollowTheCapacity) {
  constexpr std::size_t kMiB = 1 << 20;
  auto limiter = std::make_shared<JovRateLimiter>(4 * kMiB, 4 * kMiB);
  clock_.advance(10s);
  ThrottledBody body(chunks({std::string(10 * kMiB, 'x')}), limiter);
  const testing::Drained out = testing::run_advancing(runtime_, clock_, testing::drain(body));
  EXPECT_EQ(out.pieces, (std::vector<std::size_t>{4 * kMiB, 4 * kMiB, 2 * kMiB}));
  EXPECT_EQ(out.bytes.size(), 10 * kMiB);
}

TEST_F(JovBodyTest, UnthrottledChunksPassWholeAndCrcCoversEmptyChunks) {
  Crc64Cell cell;
  ThrottledBody body(chunks({"abc", "", "defg"}), nullptr, cell);
  const testing::Drained out = testing::run_advancing(runtime_, clock_, testing::drain(body));
  EXPECT_EQ(out.pieces, (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(cell.load(), base::crc64("abcdefg"));

  Crc64Cell partial;
  ThrottledBody just_empty(chunks({"ab", ""}), nullptr, partial);
  testing::run_advancing(runtime_, clock_, testing::drain(just_empty));
  EXPECT_EQ(partial.load(), base::crc64("ab"));
}

class FailingAfterTwo final : public http::BodySource {
 public:
  asio::awaitable<std::expected<std::optional<http::Chunk>, std::string>> next() override {
    if (n_++ < 2) co_return std::optional<http::Chunk>(http::Chunk::from_string(std::string(1500, 'z')));
    co_return std::unexpected(std::string("disk gone"));
  }

 private:
  int n_ = 0;
};

TEST_F(JovBodyTest, SourceErrorComesAfterEarlierChunks) {
  auto limiter = std::make_shared<JovRateLimiter>(1000, 1000);
  ThrottledBody body(std::make_unique<FailingAfterTwo>(), limiter);
  const testing::Drained out = testing::run_advancing(runtime_, clock_, testing::drain(body));
  EXPECT_EQ(out.bytes.size(), 3000u);
  EXPECT_EQ(out.error, "disk gone");
}

TEST_F(JovBodyTest, AttemptBodiesAreCutToTheContentLength) {
  const JovClient c = client();
  auto build = [&](JovRequest request) {
    return testing::run_advancing(runtime_, clock_, [](JovClient c, JovRequest r) -> asio::awaitable<testing::Drained> {
      auto body = co_await build_attempt_body(c, r);
      if (!body) co_return testing::Drained{{}, {}, body.error()};
      co_return co_await testing::drain(**body);
    }(c, std::move(request)));
  };
  JovRequest bytes;
  bytes.body = testing::bytes_body("0123456789");
  bytes.content_length = 4;
  EXPECT_EQ(build(std::move(bytes)).bytes, "0123");

  JovRequest parts;
  std::vector<http::Chunk> pieces;
  for (std::string s : {"abc", "defgh", "ij"}) pieces.push_back(http::Chunk::from_string(s));
  parts.body = ChunksBody{std::move(pieces)};
  parts.content_length = 6;
  const testing::Drained cut = build(std::move(parts));
  EXPECT_EQ(cut.pieces, (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(cut.bytes, "abcdef");

  JovRequest with_cell;
  with_cell.body = testing::bytes_body("hello");
  with_cell.crc_cell.emplace();
  Crc64Cell cell = *with_cell.crc_cell;
  EXPECT_EQ(build(std::move(with_cell)).bytes, "hello");
  EXPECT_EQ(cell.load(), base::crc64("hello"));

  JovRequest file;
  file.body = FileBody{temp_file(100000)};
  const testing::Drained read = build(std::move(file));
  EXPECT_EQ(read.pieces, (std::vector<std::size_t>{65536, 34464}));

  JovRequest missing;
  missing.body = FileBody{"/nonexistent/jov-missing"};
  EXPECT_EQ(build(std::move(missing)).error, "No such file or directory");
}

TEST_F(JovBodyTest, FileStreamLimitsAndLengths) {
  const auto path = temp_file(1000);
  auto read = [&](std::optional<std::uint64_t> limit) {
    return testing::run_advancing(runtime_, clock_, [](auto p, auto l, auto blocking) -> asio::awaitable<testing::Drained> {
      auto source = co_await open_file_body(p, l, false, blocking);
      if (!source) co_return testing::Drained{{}, {}, source.error()};
      co_return co_await testing::drain(**source);
    }(path, limit, runtime_.blocking_executor()));
  };
  EXPECT_TRUE(read(0).pieces.empty());
  EXPECT_EQ(read(100).bytes.size(), 100u);
  EXPECT_EQ(read(5000).bytes.size(), 1000u);
  EXPECT_EQ(read(std::nullopt).bytes.size(), 1000u);

  auto length = [&](JovRequestBody body) {
    return testing::run_advancing(runtime_, clock_, [](JovRequestBody b, auto blocking) -> asio::awaitable<std::optional<std::uint64_t>> {
      co_return co_await body_content_length(b, blocking);
    }(std::move(body), runtime_.blocking_executor()));
  };
  EXPECT_EQ(length(FileBody{path}), 1000u);
  EXPECT_EQ(length(FileBody{"/nonexistent/jov-missing"}), std::nullopt);
  EXPECT_EQ(length(testing::bytes_body("abc")), 3u);
  EXPECT_EQ(length(StreamBody{chunks({"x"})}), std::nullopt);
}

TEST(JovOAuthState, CredentialsAndBearerHeader) {
  auto refused = new_oauth_credentials("a", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "client error: oauth: refresh_token must not be empty");

  auto creds = new_oauth_credentials("", "r");
  ASSERT_TRUE(creds);
  const auto& oauth = std::get<OAuthCredentials>(*creds);
  HeaderMap headers;
  auto empty = apply_bearer_header(*oauth.state->core(), headers);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "client error: oauth: access_token is empty; refresh is required before sending requests");

  JovCredentials copy = *creds;  // a copy shares the token
  TokenData next = load_oauth_token(*oauth.state->core());
  next.access_token = "tok";
  std::get<OAuthCredentials>(copy).state->core()->token.store(std::make_shared<const TokenData>(next));
  ASSERT_TRUE(apply_bearer_header(*oauth.state->core(), headers));
  EXPECT_EQ(*headers.find("Authorization"), "Bearer tok");

  next.access_token = "bad\ntoken";
  oauth.state->core()->token.store(std::make_shared<const TokenData>(next));
  EXPECT_EQ(apply_bearer_header(*oauth.state->core(), headers).error().display(),
            "client error: oauth: invalid bearer token header: failed to parse header value");
}

TEST(JovOAuthState, ReleaseStopsTheState) {
  auto creds = new_oauth_credentials("a", "r");
  ASSERT_TRUE(creds);
  std::shared_ptr<OAuthCore> core = std::get<OAuthCredentials>(*creds).state->core();
  EXPECT_FALSE(core->stopped);
  creds = std::unexpected(JovSdkError::client("released"));
  EXPECT_TRUE(core->stopped);
}

TEST(JovRequestHelpers, IfMatchHeaders) {
  HeaderMap only_forbid;
  ASSERT_TRUE(apply_if_match_header(only_forbid, true, std::nullopt));
  EXPECT_EQ(*only_forbid.find("if-none-match"), "*");
  EXPECT_EQ(only_forbid.find("if-match"), nullptr);

  HeaderMap both;
  EXPECT_EQ(apply_if_match_header(both, true, "e").error(), "if_match cannot be used with forbid_overwrite");
  EXPECT_TRUE(both.empty());

  HeaderMap neither;
  ASSERT_TRUE(apply_if_match_header(neither, false, std::nullopt));
  EXPECT_TRUE(neither.empty());

  HeaderMap bad;
  EXPECT_EQ(apply_if_match_header(bad, false, "a\nb").error(), "invalid if-match header: failed to parse header value");
}

TEST(JovRequestHelpers, StatusAndEtagChecks) {
  for (std::string_view ok : {"Success", " success ", "SUCCESS", "\xC2\xA0Success\t"}) {
    EXPECT_TRUE(check_copy_file_status(ok)) << ok;
  }
  auto failed = check_copy_file_status(" Succeeded ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "invalid response: copy_file response status is not Success: Succeeded");

  UploadPartCopyOutput copy;
  copy.etag = "  ";
  EXPECT_EQ(check_upload_part_copy_etag(copy).error().display(), "invalid response: upload_part_copy response missing ETag");
  copy.etag = "\"e\"";
  EXPECT_TRUE(check_upload_part_copy_etag(copy));

  JovResponseInfo info;
  EXPECT_EQ(response_header(info, "x-jov-version-id"), std::nullopt);
  info.headers["x-jov-version-id"] = "v1";
  EXPECT_EQ(response_header(info, "x-jov-version-id"), "v1");
  EXPECT_EQ(response_header(info, "X-Jov-Version-Id"), std::nullopt);
}

TEST(JovRequestHelpers, HeaderNumbersAndEncodings) {
  EXPECT_EQ(parse_header_i64("-5"), -5);
  EXPECT_EQ(parse_header_i64("+7"), 7);
  EXPECT_EQ(parse_header_i64("+"), std::nullopt);
  EXPECT_EQ(parse_header_i64("abc"), std::nullopt);
  EXPECT_EQ(parse_header_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_header_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_header_u64("-1"), std::nullopt);
  EXPECT_EQ(parse_header_u64("+-1"), std::nullopt);

  EXPECT_EQ(form_urlencode({{"a b", "x/y*z~"}, {"k", ""}}), "a+b=x%2Fy*z%7E&k=");
  EXPECT_EQ(path_piece("dir/a b#?%+:x~.txt"), "dir/a%20b%23%3F%25%2B%3Ax~.txt");
  // The URL reader's rule: a built path passes unchanged, "%" and ":" included; what a URL cannot
  // carry is encoded.
  EXPECT_EQ(encode_request_path("/v1/files/a%20b%3A.txt:uploadPart"), "/v1/files/a%20b%3A.txt:uploadPart");
  EXPECT_EQ(encode_request_path("/a/../b/./c"), "/a/../b/./c");
  EXPECT_EQ(encode_request_path("/a b\"<>`{}^\x7f\xc3\xbc"), "/a%20b%22%3C%3E%60%7B%7D%5E%7F%C3%BC");
  // The signed path: decoded once, a "+" kept, a stray "%" kept, an action suffix as it stands.
  EXPECT_EQ(decode_request_path("/v1/files/" + path_piece("dir/a b#?%+:x.txt") + ":uploadPart"),
            "/v1/files/dir/a b#?%+:x.txt:uploadPart");
  EXPECT_EQ(decode_request_path("/a+b%2520%4a%zz%4"), "/a+b%20J%zz%4");
}

}  // namespace
}  // namespace qoz::jov
