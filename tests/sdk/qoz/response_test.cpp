#include "sdk/qoz/response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "sdk/qoz/sender.hpp"

namespace qoz::sdk {
namespace {

http::Response response(int status, std::vector<http::Header> headers) {
  http::Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(ResponseWalk, IdentifiersMetadataAndTextRule) {
  auto r = response(200, {{"x-qoz-request-id", "first"},
                          {"x-qoz-request-id", "second"},
                          {"x-qoz-id-2", "id2"},
                          {"x-qoz-ec", "0026-1"},
                          {"x-qoz-meta-%E4%B8%AD", "a%20b"},
                          {"x-qoz-meta-%FF", "skipped"},
                          {"x-qoz-meta-raw", "\xe4\xb8\xad"},
                          {"x-qoz-meta-a%62", "one"},
                          {"x-qoz-meta-ab", "two"},
                          {"x-qoz-meta-", "empty key"},
                          {"retry-after", "7"}});
  auto walk = walk_response_headers(r);
  EXPECT_EQ(walk.info.request_id, "second");
  EXPECT_EQ(walk.info.header.at("x-qoz-request-id"), "second");
  EXPECT_EQ(walk.info.id2, "id2");
  EXPECT_EQ(walk.ec, "0026-1");
  EXPECT_EQ(walk.info.status_code, 200);
  EXPECT_EQ(walk.meta.at("\xe4\xb8\xad"), "a b");
  EXPECT_EQ(walk.meta.size(), 4U);  // 中, raw (empty value), ab, ""
  EXPECT_EQ(walk.meta.at("raw"), "");
  EXPECT_EQ(walk.meta.at("ab"), "two");
  EXPECT_EQ(walk.meta.at(""), "empty key");
  EXPECT_EQ(walk.info.header.at("x-qoz-meta-%ff"), "skipped");
  EXPECT_FALSE(walk.info.header.contains("Retry-After"));
  EXPECT_EQ(walk.info.header.at("retry-after"), "7");
}

// Names are taken in the order they first appear, each with all its values: a metadata name
// repeated around another that decodes to the same key still comes first.
TEST(ResponseWalk, NamesInOrderOfFirstAppearance) {
  auto walk = walk_response_headers(response(
      200, {{"x-qoz-meta-ab", "1"}, {"X-Qoz-Meta-A%62", "2"}, {"x-qoz-meta-ab", "3"}, {"x-qoz-request-id", "r"}}));
  EXPECT_EQ(walk.meta.at("ab"), "2");
  EXPECT_EQ(walk.info.header.at("x-qoz-meta-ab"), "3");
  EXPECT_EQ(walk.info.header.at("x-qoz-meta-a%62"), "2");
  EXPECT_EQ(walk.info.request_id, "r");
}

TEST(ResponseWalk, RepeatedCrc32cHeaderKeepsEachDistinctValue) {
  auto walk = walk_response_headers(
      response(200, {{"x-qoz-hash-crc32c", "5"}, {"X-Qoz-Hash-Crc32c", "5"}, {"x-qoz-hash-crc32c", "6"}}));
  EXPECT_EQ(walk.info.header.at("x-qoz-hash-crc32c"), "5, 6");
  auto same = walk_response_headers(response(200, {{"x-qoz-hash-crc32c", "7"}, {"x-qoz-hash-crc32c", "7"}}));
  EXPECT_EQ(same.info.header.at("x-qoz-hash-crc32c"), "7");
}

TEST(ResponseStep, HeadErrorsAreBuiltFromTheStatusWithoutReadingTheBody) {
  boost::asio::io_context ctx;
  auto walk_source = response(404, {{"x-qoz-ec", "0026-00000001"}, {"x-qoz-request-id", "r"}});
  auto walk = walk_response_headers(walk_source);
  auto step = [](http::Response r, ResponseHeaderWalk w) -> boost::asio::awaitable<std::optional<QozError>> {
    auto build = server_error_from_response(HttpMethod::head, std::move(r), std::move(w));
    QozError error = co_await std::move(build);
    co_return error;
  };
  auto f = boost::asio::co_spawn(ctx, step(std::move(walk_source), std::move(walk)), boost::asio::use_future);
  ctx.run();
  const QozError e = *f.get();
  ASSERT_TRUE(e.is_server());
  EXPECT_EQ(e.message(), "unexpected status code: 404");
  EXPECT_EQ(e.server()->ec, "0026-00000001");
  EXPECT_EQ(e.server()->request_id, "r");
  EXPECT_TRUE(e.server()->code.empty());
  EXPECT_TRUE(e.request_url().empty());
}

TEST(SenderLog, SecretsAreMaskedInTheLoggedCanonicalRequest) {
  const std::string creq =
      "PUT\n/k\n\nhost:h\nx-qoz-security-token:secret-token\n"
      "x-qoz-server-side-encryption-customer-key:key\n\nhost\nP";
  const std::string masked = mask_canonical_request(creq);
  EXPECT_EQ(masked.find("secret-token"), std::string::npos);
  EXPECT_EQ(masked.find(":key"), std::string::npos);
  EXPECT_NE(masked.find("host:h\n"), std::string::npos);
  EXPECT_EQ(std::count(masked.begin(), masked.end(), '\n'), std::count(creq.begin(), creq.end(), '\n'));
}

}  // namespace
}  // namespace qoz::sdk

#include "sdk/qoz/content_buffer.hpp"

namespace qoz::sdk {
namespace {

TEST(ContentBuffers, CollectAndAppend) {
  boost::asio::io_context ctx;
  std::optional<ContentBuffer> buffer;
  append_body_buffer(buffer, std::vector<std::byte>(2));
  append_body_buffer(buffer, std::vector<std::byte>(4, std::byte{7}));
  ASSERT_TRUE(buffer);
  ASSERT_EQ(buffer->chunks.size(), 2U);
  EXPECT_EQ(buffer->chunks[1].bytes.size(), 4U);  // in call order
  EXPECT_EQ(buffer->chunks[1].bytes[0], std::byte{7});
  EXPECT_EQ(buffer->total, 6U);

  std::vector<http::Chunk> parts{http::Chunk::from_string("abc"), http::Chunk::from_string(""),
                                 http::Chunk::from_string("defgh")};
  auto source = http::make_chunks_source(parts);
  auto f = boost::asio::co_spawn(ctx, collect_body_chunks(buffer, *source), boost::asio::use_future);
  ctx.run();
  EXPECT_EQ(*f.get(), 8U);
  EXPECT_EQ(buffer->total, 8U);
  EXPECT_EQ(buffer->chunks.size(), 3U);  // the old chunks are gone

  auto empty = http::make_chunks_source({});
  auto g = boost::asio::co_spawn(ctx, collect_body_chunks(buffer, *empty), boost::asio::use_future);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(*g.get(), 0U);
  ASSERT_TRUE(buffer);  // an empty body, not the empty state
  EXPECT_TRUE(buffer->chunks.empty());
  EXPECT_EQ(buffer->total, 0U);
}

}  // namespace
}  // namespace qoz::sdk
