#include "sdk/qoz/retry.hpp"

#include <gtest/gtest.h>

#include "sdk/qoz/rate_limiter.hpp"

namespace qoz::sdk {
namespace {

QozError server(std::int64_t status, HeaderMap header = {}, std::string ec = {}) {
  QozServerError s;
  s.status_code = status;
  s.header = std::move(header);
  s.ec = std::move(ec);
  return s;
}

const std::set<std::string, std::less<>> kNone;

TEST(RetryDecision, Table) {
  struct Case {
    QozError error;
    std::string op;
    std::int64_t attempt;
    std::int64_t delay;
    bool retry;
  };
  const auto io = client_error_with_cause("x", QozErrorCause::io("e"));
  const Case cases[] = {
      {server(503, {{"retry-after", "1"}}), "GetObject", 3, 0, false},
      {io, "HeadObject", 0, 0, true},
      {io, "AppendObjectFromBuffer", 0, 0, true},
      {io, "CreateBucket", 0, 0, false},
      {io, "PutObject", 0, 0, false},
      {client_error_with_cause("x", QozErrorCause::json("e")), "GetObject", 0, 0, false},
      {client_error("x"), "GetObject", 0, 0, false},
      {server(408), "CreateBucket", 0, 0, false},
      {server(408), "GetObject", 0, 0, true},
      {server(409), "UploadPartFromBuffer", 0, 0, false},
      {server(429, {{"retry-after", "7"}}), "GetObject", 0, 7, true},
      {server(503, {{"Retry-After", "120"}}), "GetObject", 0, 120, true},
      {server(503, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), "GetObject", 0, 0, true},
      {server(429, {{"Retry-After", "abc"}, {"retry-after", "9"}}), "GetObject", 0, 0, true},
      {server(429, {{"RETRY-AFTER", "9"}}), "GetObject", 0, 0, true},
      {server(503, {{"retry-after", "5"}}), "PutObject", 0, 5, false},
      {server(500), "CreateBucket", 0, 0, true},
      {server(599), "GetObject", 0, 0, true},
      {server(404), "GetObject", 0, 0, false},
      {server(412), "GetObject", 0, 0, false},
      {server(503), "PutObjectFromFile", 0, 0, true},
  };
  for (const auto& c : cases) {
    auto d = decide_retry(c.error, c.attempt, 3, c.op, kNone);
    EXPECT_EQ(d.delay_secs, c.delay) << c.error.debug() << " " << c.op;
    EXPECT_EQ(d.retry, c.retry) << c.error.debug() << " " << c.op;
  }
  EXPECT_FALSE(decide_retry(server(500), 0, 0, "GetObject", kNone).retry);
}

TEST(RetryDecision, ConflictCodes) {
  const std::set<std::string, std::less<>> ecs{"0026-0001"};
  EXPECT_TRUE(decide_retry(server(409, {}, "0026-0001"), 0, 3, "UploadPartFromBuffer", ecs).retry);
  EXPECT_FALSE(decide_retry(server(409, {}, "0026-0001"), 0, 3, "UploadPart", ecs).retry);
  EXPECT_FALSE(decide_retry(server(409, {}, "0026-0002"), 0, 3, "GetObject", ecs).retry);
}

TEST(RetryDecision, WaitIsBoundedAndCapsRetryAfter) {
  using std::chrono::milliseconds;
  EXPECT_EQ(retry_wait(0, 0), milliseconds(100));
  EXPECT_EQ(retry_wait(6, 0), milliseconds(6400));
  EXPECT_EQ(retry_wait(7, 0), milliseconds(10'000));
  EXPECT_EQ(retry_wait(4000, 0), milliseconds(10'000));
  EXPECT_EQ(retry_wait(0, 7), milliseconds(7000));
  EXPECT_EQ(retry_wait(0, -3), milliseconds(100));
  EXPECT_EQ(retry_wait(0, INT64_MAX), milliseconds(30'000));
}

TEST(LatencyClassification, Bounds) {
  EXPECT_FALSE(is_high_latency(100, 500, 1000, "PutObjectFromBuffer"));
  EXPECT_TRUE(is_high_latency(100, 501, 1000, "PutObjectFromBuffer"));
  EXPECT_TRUE(is_high_latency(100, 600, 102'399, "PutObjectFromBuffer"));
  EXPECT_FALSE(is_high_latency(100, 600, 102'400, "PutObjectFromBuffer"));
  EXPECT_FALSE(is_high_latency(100, 600, 0, "PutObjectFromBuffer"));
  EXPECT_FALSE(is_high_latency(100, 600, -1, "PutObjectFromBuffer"));
  EXPECT_FALSE(is_high_latency(0, 600, 1000, "PutObjectFromBuffer"));
  EXPECT_FALSE(is_high_latency(100, 600, 1000, "GetObject"));
  EXPECT_TRUE(is_high_latency(100, 600, 1000, "GetObjectToFile"));
}

}  // namespace
}  // namespace qoz::sdk
