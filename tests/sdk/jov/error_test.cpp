#include "sdk/jov/error.hpp"

#include <gtest/gtest.h>

#include "http/http_client.hpp"

namespace qoz::jov {
namespace {

TEST(JovErrors, DisplayTexts) {
  JovError e{"NoSuchFile", "file not found", "r1", std::nullopt, 404};
  EXPECT_EQ(JovSdkError(e).display(),
            "jov server error: [NoSuchFile] file not found (request_id=r1) (status=404)");
  JovError bare{"", "", std::string(), std::nullopt, std::nullopt};
  EXPECT_EQ(display_jov_error(bare), "[]  (request_id=)");
  EXPECT_EQ(JovSdkError(TransportError{"connect failed"}).display(), "http error: connect failed");
  EXPECT_EQ(JovSdkError::json("bad at line 1 column 2").display(), "json error: bad at line 1 column 2");
  EXPECT_EQ(JovSdkError::client("x").display(), "client error: x");
  EXPECT_EQ(JovSdkError::invalid_response("empty response body").display(), "invalid response: empty response body");
  const JovSdkError retried = JovSdkError::max_retries_exceeded(4, JovSdkError::client("x"));
  EXPECT_EQ(retried.display(), "max retries exceeded (4 attempts): client error: x");
  ASSERT_EQ(retried.kind(), JovSdkErrorKind::max_retries_exceeded);
  EXPECT_EQ(retried.max_retries()->attempts, 4u);
  EXPECT_EQ(retried.max_retries()->last_error->kind(), JovSdkErrorKind::client);
  EXPECT_EQ(retried.server(), nullptr);
  EXPECT_EQ(retried.http(), nullptr);
}

TEST(JovErrors, ChainTextCarriesTransportDetails) {
  TransportError t{"timed out", true, true, false, false, 0, {"c1", "c2"}};
  const std::string text = error_chain_text(JovSdkError(t));
  EXPECT_EQ(text,
            "http error: timed out; curl={timeout:true, connect:true, request:false, body:false, status:0}; "
            "source_chain=timed out <- c1 <- c2");

  TransportError deep{"e0"};
  for (int i = 1; i < 12; ++i) deep.causes.push_back(fmt::format("e{}", i));
  const std::string deep_text = error_chain_text(JovSdkError(deep));
  EXPECT_NE(deep_text.find("source_chain=e0 <- e1 <- e2 <- e3 <- e4 <- e5 <- e6 <- e7 <- ..."), std::string::npos);

  const std::string wrapped = error_chain_text(JovSdkError::max_retries_exceeded(2, JovSdkError(t)));
  EXPECT_TRUE(wrapped.starts_with("max retries exceeded (2 attempts): http error: timed out; source=http error"));
  EXPECT_NE(wrapped.find("timeout:true"), std::string::npos);
  EXPECT_EQ(error_chain_text(JovSdkError::client("x")), "client error: x");
}

// Every path that meets an HTTP client error (requests, answer bodies, token refreshes) classes it
// the same way; a request that could not even be built was not being sent.
TEST(JovErrors, TransportErrorFlagsFromTheHttpClient) {
  struct Case {
    http::ErrorKind kind;
    bool before_connect;
    bool timeout, connect, request, body;
  };
  const Case cases[] = {
      {http::ErrorKind::build, true, false, false, false, false},
      {http::ErrorKind::connect, true, false, true, false, false},
      {http::ErrorKind::timeout, true, true, true, false, false},
      {http::ErrorKind::timeout, false, true, false, false, false},
      {http::ErrorKind::send, false, false, false, true, false},
      {http::ErrorKind::body, false, false, false, false, true},
      {http::ErrorKind::cancelled, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const http::Error error{c.kind, "m", 0, c.before_connect};
    const TransportError t = transport_error_from(error);
    SCOPED_TRACE(http::error_kind_name(c.kind));
    EXPECT_EQ(t.message, error.to_string());
    EXPECT_EQ(t.timeout, c.timeout);
    EXPECT_EQ(t.connect, c.connect);
    EXPECT_EQ(t.request, c.request);
    EXPECT_EQ(t.body, c.body);
    EXPECT_EQ(t.status, 0);
  }
}

TEST(JovErrors, BodyTruncation) {
  const std::string exact(16384, 'a');
  EXPECT_EQ(truncate_body_text(exact), exact);
  std::string expected_long = exact;
  expected_long.append("...(truncated)");
  EXPECT_EQ(truncate_body_text(std::string(20000, 'a')), expected_long);
  std::string cut(16383, 'a');
  cut.append("\xC3\xA9");  // the cut goes through the two-byte character
  std::string expected_cut(16383, 'a');
  expected_cut.append("\xEF\xBF\xBD...(truncated)");
  EXPECT_EQ(truncate_body_text(cut), expected_cut);
  EXPECT_EQ(truncate_body_text("ok\xFF"), "ok\xEF\xBF\xBD");
}

TEST(JovErrors, ResponseInfoFromHeaders) {
  const ResponseHeaders bad_first = {{"x-jov-request-id", "r\x7F"}, {"x-request-id", "r2"}};
  EXPECT_EQ(response_info_from_headers(200, bad_first).request_id, "");
  EXPECT_FALSE(request_id_from_headers(bad_first).has_value());

  const ResponseHeaders second_only = {{"x-request-id", "r2"}};
  EXPECT_EQ(response_info_from_headers(200, second_only).request_id, "r2");

  const ResponseHeaders repeated = {{"X-A", "1"}, {"x-a", "2"}, {"x-a", "bad\x01"}, {"x-b", "\x80"}};
  const JovResponseInfo info = response_info_from_headers(206, repeated);
  EXPECT_EQ(info.status, 206);
  EXPECT_EQ(info.headers.size(), 1u);
  EXPECT_EQ(info.headers.at("x-a"), "2");
}

}  // namespace
}  // namespace qoz::jov

namespace qoz::jov {
namespace {

TEST(JovErrorResponse, ParsesEnvelopeBareAndUnknownBodies) {
  EXPECT_TRUE(parse_jov_error_response(399, {}, R"({"Code":"X"})").has_value());

  auto empty = parse_jov_error_response(400, {}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "jov server error: [UnknownError]  (status=400)");
  ASSERT_TRUE(empty.error().server()->headers.has_value());
  EXPECT_TRUE(empty.error().server()->headers->empty());

  const ResponseHeaders with_id = {{"x-jov-request-id", "hdr"}, {"content-type", "application/json"}};
  auto unknown = parse_jov_error_response(502, with_id, "<html>bad gateway</html>");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(),
            "jov server error: [UnknownError] <html>bad gateway</html> (request_id=hdr) (status=502)");

  auto bare = parse_jov_error_response(404, with_id, R"({"code":"NoSuchFile","message":"gone","RequestId":"body"})");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().server()->request_id, "body");
  EXPECT_EQ(bare.error().server()->status, 404);
  EXPECT_EQ(bare.error().server()->headers->at("content-type"), "application/json");

  auto wrapped = parse_jov_error_response(403, with_id, R"({"Error":{"Code":"Denied","Message":"no"}})");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().display(), "jov server error: [Denied] no (request_id=hdr) (status=403)");

  auto long_body = parse_jov_error_response(500, {}, std::string(20000, 'x'));
  ASSERT_FALSE(long_body);
  EXPECT_EQ(long_body.error().server()->message.size(), 16384u + std::string_view("...(truncated)").size());
}

}  // namespace
}  // namespace qoz::jov
