#include "tests/emulator/fixture.hpp"

namespace qoz::emulator::testing {
namespace {

using ObjectTest = EmulatorTest;

TEST_F(ObjectTest, PutGetHeadDeleteRoundTrip) {
  const std::string data = "the quick brown fox";
  const auto p = put("docs/fox.txt", data,
                     {{"Content-Type", "text/plain"}, {"x-qoz-meta-Owner", "me"}, {"x-qoz-meta-%E4%B8%AD", "a%20b"},
                      {"Cache-Control", "no-cache"}, {"x-qoz-storage-class", "IA"}});
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(data)));
  EXPECT_FALSE(p.header("etag").empty());

  const auto g = get("docs/fox.txt");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, data);
  EXPECT_EQ(g.header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(g.header("etag"), p.header("etag"));
  EXPECT_EQ(g.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(data)));
  EXPECT_FALSE(g.header("x-qoz-hash-crc32c").empty());
  EXPECT_FALSE(g.header("last-modified").empty());
  EXPECT_EQ(g.header("content-type"), "text/plain");
  EXPECT_EQ(g.header("cache-control"), "no-cache");
  EXPECT_EQ(g.header("x-qoz-storage-class"), "IA");
  EXPECT_EQ(g.header("x-qoz-meta-owner"), "me");
  EXPECT_EQ(g.header("x-qoz-meta-%e4%b8%ad"), "a%20b");

  const auto h = client->send({.method = "HEAD", .bucket = "bkt", .key = "docs/fox.txt"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), std::to_string(data.size()));
  EXPECT_TRUE(h.body.empty());

  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "docs/fox.txt"}).status, 204);
  const auto gone = get("docs/fox.txt");
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("\"Code\":\"NoSuchKey\""), std::string::npos);
  EXPECT_NE(gone.header("x-qoz-ec"), "0006-00000001");
  const auto head_gone = client->send({.method = "HEAD", .bucket = "bkt", .key = "docs/fox.txt"});
  EXPECT_EQ(head_gone.status, 404);
  EXPECT_FALSE(head_gone.header("x-qoz-ec").empty());
}

TEST_F(ObjectTest, LargeBodiesKeepEveryByteAndChecksum) {
  std::string big(13 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + i / 65536) & 0xff);
  const auto crc = std::to_string(crc64_xz(big));
  for (const bool chunked : {false, true}) {
    const auto p = client->send({.method = "PUT", .bucket = "bkt", .key = "large", .body = big, .chunked = chunked});
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.header("x-qoz-hash-crc64ecma"), crc);
    const auto g = get("large");
    EXPECT_EQ(g.body, big);
    EXPECT_EQ(g.header("x-qoz-hash-crc64ecma"), crc);
  }
}

TEST_F(ObjectTest, ChecksumHeadersMatchTheStandardCheckValues) {
  const auto r = put("check", "123456789");
  EXPECT_EQ(r.header("x-qoz-hash-crc64ecma"), "11051210869376104954");  // 0x995DC9BBDF1939FA
  EXPECT_EQ(r.header("x-qoz-hash-crc32c"), "3808858755");               // 0xE3069283
}

TEST_F(ObjectTest, MissingBucketIsTellableFromMissingKey) {
  const auto r = get("k", {}, "nobucket");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("x-qoz-ec"), "0006-00000001");
  EXPECT_NE(r.body.find("NoSuchBucket"), std::string::npos);
}

TEST_F(ObjectTest, RangesAnswerPartialContent) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  ASSERT_EQ(put("r", data).status, 200);
  struct Case {
    std::string range;
    long status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, "bytes 0-99/1000", data.substr(0, 100)},
      {"bytes=990-", 206, "bytes 990-999/1000", data.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", data.substr(995)},
      {"bytes=998-5000", 206, "bytes 998-999/1000", data.substr(998)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"items=0-1", 200, "", data},
  };
  for (const auto& c : cases) {
    const auto r = get("r", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_NE(r.body.find("InvalidRange"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // The checksum header always describes the whole object.
    EXPECT_EQ(r.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(data)));
  }
}

TEST_F(ObjectTest, ConditionalReadsAndWrites) {
  const auto first = put("c", "v1");
  const auto etag = first.header("etag");
  EXPECT_EQ(get("c", {{"If-Match", etag}}).status, 200);
  EXPECT_EQ(get("c", {{"If-Match", "\"other\""}}).status, 412);
  EXPECT_EQ(get("c", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(get("c", {{"If-Modified-Since", "Mon, 01 Jan 2035 00:00:00 GMT"}}).status, 304);
  EXPECT_EQ(get("c", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 412);

  EXPECT_EQ(put("c", "v2", {{"If-Match", "\"stale\""}}).status, 412);
  EXPECT_EQ(get("c").body, "v1");
  // A condition on a missing object answers the missing object.
  const auto absent = put("new", "x", {{"If-Match", etag}});
  EXPECT_EQ(absent.status, 404);
  EXPECT_NE(absent.body.find("NoSuchKey"), std::string::npos);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "new", .headers = {{"If-Match", etag}}}).status, 404);
  EXPECT_EQ(put("c", "v2", {{"If-None-Match", "*"}}).status, 412);
  const auto forbidden = put("c", "v2", {{"x-qoz-forbid-overwrite", "true"}});
  EXPECT_EQ(forbidden.status, 409);
  EXPECT_NE(forbidden.body.find("ObjectAlreadyExists"), std::string::npos);
  EXPECT_EQ(put("fresh", "x", {{"x-qoz-forbid-overwrite", "true"}}).status, 200);
  EXPECT_EQ(put("c", "v2", {{"If-Match", etag}}).status, 200);
  EXPECT_EQ(get("c").body, "v2");

  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "c", .headers = {{"If-Match", etag}}}).status, 412);
  EXPECT_EQ(get("c").status, 200);
}

TEST_F(ObjectTest, ContentMd5IsChecked) {
  EXPECT_EQ(put("m", "abc", {{"Content-MD5", base64_md5("abc")}}).status, 200);
  const auto bad = put("m", "abd", {{"Content-MD5", base64_md5("abc")}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("BadDigest"), std::string::npos);
  EXPECT_EQ(get("m").body, "abc");
}

TEST_F(ObjectTest, EncryptionSettingsAreKeptAndCustomerKeysChecked) {
  const auto kms = put("enc/kms", "x", {{"x-qoz-server-side-encryption", "kms"}, {"x-qoz-server-side-encryption-kms-key-id", "k1"}});
  ASSERT_EQ(kms.status, 200) << kms.body;
  EXPECT_EQ(kms.header("x-qoz-server-side-encryption"), "kms");
  EXPECT_EQ(get("enc/kms").header("x-qoz-server-side-encryption-kms-key-id"), "k1");
  EXPECT_EQ(put("enc/bad", "x", {{"x-qoz-server-side-encryption", "KMS"}}).status, 400);

  const std::string key(32, 'K'), other(32, 'O');
  auto customer = [](const std::string& k) {
    return Pairs{{"x-qoz-server-side-encryption-customer-algorithm", "AES256"},
                 {"x-qoz-server-side-encryption-customer-key", base64(k)},
                 {"x-qoz-server-side-encryption-customer-key-md5", base64_md5(k)}};
  };
  ASSERT_EQ(put("enc/c", "secret", customer(key)).status, 200);
  EXPECT_EQ(get("enc/c").status, 400);
  EXPECT_EQ(get("enc/c", customer(other)).status, 403);
  const auto g = get("enc/c", customer(key));
  EXPECT_EQ(g.body, "secret");
  EXPECT_EQ(g.header("x-qoz-server-side-encryption-customer-key-md5"), base64_md5(key));
  auto wrong_md5 = customer(key);
  wrong_md5[2].second = base64_md5(other);
  EXPECT_EQ(put("enc/d", "x", wrong_md5).status, 400);
}

TEST_F(ObjectTest, UserMetadataValuesMustBeEncoded) {
  const auto r = put("raw-meta", "x", {{"x-qoz-meta-name", "\xc3\xa4"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("InvalidArgument"), std::string::npos);
}

TEST_F(ObjectTest, KeyLimitsAndEmptyObjects) {
  const auto long_key = std::string(1025, 'k');
  const auto r = put(long_key, "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("x-qoz-ec"), "0017-00000002");
  EXPECT_EQ(put(std::string(1024, 'k'), "x").status, 200);

  ASSERT_EQ(put("empty", "").status, 200);
  const auto e = get("empty");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.header("content-length"), "0");
  EXPECT_EQ(e.header("x-qoz-hash-crc64ecma"), "0");
}

TEST_F(ObjectTest, BucketsCanBeCreatedInspectedAndDeleted) {
  auto r = client->send({.method = "PUT", .bucket = "made", .headers = {{"x-qoz-bucket-type", "hns"}, {"x-qoz-project-name", "proj"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(client->send({.method = "PUT", .bucket = "made"}).status, 409);
  const auto h = client->send({.method = "HEAD", .bucket = "made"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("x-qoz-bucket-type"), "hns");
  EXPECT_EQ(h.header("x-qoz-project-name"), "proj");
  EXPECT_EQ(client->send({.method = "HEAD", .bucket = "missing"}).status, 404);
  const auto list = client->send({});
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"Name\":\"made\""), std::string::npos);
  ASSERT_EQ(put("x", "1", {}, "made").status, 200);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "made"}).status, 409);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "made", .key = "x"}).status, 204);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "made"}).status, 204);
  EXPECT_EQ(client->send({.method = "HEAD", .bucket = "made"}).status, 404);
}

}  // namespace
}  // namespace qoz::emulator::testing
