// The S3 dialect of qoz-emulator over real HTTP: signatures, addressing, objects, listings,
// copies, batch deletes and multipart uploads, on the store the qoz side serves too.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "emulator/emulator.hpp"
#include "tests/emulator/s3/s3_client.hpp"

namespace qoz::emulator::s3test {
namespace {

std::string md5_hex(std::string_view data) {
  base::Md5 md5;
  md5.update(data);
  const auto d = md5.finish();
  return base::hex_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

const S3Keys kKeys{"AKIDS3", "s3-secret/key+value", "us-east-1"};

class S3Dialect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Emulator::start({.credentials = {{kKeys.access_key_id, kKeys.secret_access_key, ""}},
                                    .buckets = {"bkt", "other"},
                                    .record_requests = false,
                                    .s3_port = 0});
    ASSERT_TRUE(started) << started.error();
    emu = std::move(*started);
    ASSERT_NE(emu->s3_port(), 0);
  }

  S3Reply put(const std::string& key, const std::string& data, Pairs headers = {}) {
    return client().send({.method = "PUT", .bucket = "bkt", .key = key, .headers = std::move(headers), .body = data});
  }
  S3Client& client() {
    if (!path_client) path_client = std::make_unique<S3Client>(emu->s3_port(), kKeys);
    return *path_client;
  }

  std::unique_ptr<Emulator> emu;
  std::unique_ptr<S3Client> path_client;
};

// The signer against the public form's "get-vanilla" case, whose signature was computed separately.
TEST(S3Signer, MatchesKnownAnswer) {
  const S3Keys keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1"};
  const auto sig = sign("GET", "/", "", {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", keys, "20150830T123600Z",
                        "service");
  EXPECT_EQ(sig.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST_F(S3Dialect, ObjectsRoundTripAndAreSharedWithTheQozSide) {
  const std::string data = "0123456789abcdefghij";
  auto r = put("dir/a b+c.txt", data, {{"Content-Type", "text/plain"}, {"x-amz-meta-Color", "Blue"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto etag = r.header("etag");
  EXPECT_EQ(etag, "\"" + md5_hex(data) + "\"");  // S3 clients check a single-part ETag against the MD5
  EXPECT_EQ(emu->object_data("bkt", "dir/a b+c.txt"), data);

  r = client().send({.method = "HEAD", .bucket = "bkt", .key = "dir/a b+c.txt"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "20");
  EXPECT_EQ(r.header("etag"), etag);
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("x-amz-meta-color"), "Blue");
  EXPECT_TRUE(r.body.empty());

  r = client().send({.bucket = "bkt", .key = "dir/a b+c.txt", .headers = {{"Range", "bytes=5-9"}}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "56789");
  EXPECT_EQ(r.header("content-range"), "bytes 5-9/20");
  r = client().send({.bucket = "bkt", .key = "dir/a b+c.txt", .headers = {{"Range", "bytes=30-"}}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.xml("Code"), "InvalidRange");

  // Written on the qoz side, read here through a virtual host.
  ASSERT_TRUE(emu->put_object("bkt", "from-qoz", "qoz bytes"));
  S3Client vhost(emu->s3_port(), kKeys, emu->endpoint_host());
  r = vhost.send({.bucket = "bkt", .key = "from-qoz"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "qoz bytes");

  r = client().send({.method = "DELETE", .bucket = "bkt", .key = "from-qoz"});
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(emu->object_data("bkt", "from-qoz"));
  r = client().send({.method = "DELETE", .bucket = "bkt", .key = "from-qoz"});
  EXPECT_EQ(r.status, 204);  // deleting what is gone succeeds

  r = client().send({.bucket = "bkt", .key = "from-qoz"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("content-type"), "application/xml");
  EXPECT_EQ(r.xml("Code"), "NoSuchKey");
  EXPECT_EQ(r.xml("Key"), "from-qoz");
  r = client().send({.bucket = "nope", .key = "x"});
  EXPECT_EQ(r.xml("Code"), "NoSuchBucket");
}

TEST_F(S3Dialect, SignaturesAndPayloadHashesAreChecked) {
  struct Case {
    const char* name;
    std::optional<S3Keys> keys;
    std::string payload_hash;
    long status;
    const char* code;
  };
  const std::string data = "payload";
  const Case cases[] = {
      {"signed body hash", kKeys, "", 200, ""},
      {"unsigned payload", kKeys, "UNSIGNED-PAYLOAD", 200, ""},
      {"hash of other bytes", kKeys, testing::hex_sha256("other"), 400, "XAmzContentSHA256Mismatch"},
      {"not a hash", kKeys, "STREAMING-UNKNOWN", 403, "AccessDenied"},
      {"wrong secret", S3Keys{kKeys.access_key_id, "wrong", kKeys.region}, "", 403, "SignatureDoesNotMatch"},
      {"unknown key id", S3Keys{"NOBODY", kKeys.secret_access_key, kKeys.region}, "", 403, "InvalidAccessKeyId"},
      {"anonymous", std::nullopt, "", 403, "AccessDenied"},
  };
  for (const auto& c : cases) {
    S3Client cl(emu->s3_port(), c.keys);
    const auto r = cl.send({.method = "PUT", .bucket = "bkt", .key = "k", .body = data, .payload_hash = c.payload_hash});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.xml("Code"), c.code) << c.name;
    EXPECT_EQ(emu->object_data("bkt", "k").has_value(), c.status == 200) << c.name;
    ASSERT_EQ(client().send({.method = "DELETE", .bucket = "bkt", .key = "k"}).status, 204);
  }
}

TEST_F(S3Dialect, PresignedUrlsReadUntilTheyExpire) {
  ASSERT_TRUE(emu->put_object("bkt", "shared/file", "hello"));
  const auto now = testing::signing_time_now();
  auto r = client().get_url(client().presign({.bucket = "bkt", .key = "shared/file"}, 600, now));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "hello");
  r = client().get_url(client().presign({.bucket = "bkt", .key = "shared/file"}, 600, "20200101T000000Z"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.xml("Code"), "AccessDenied");
  auto tampered = client().presign({.bucket = "bkt", .key = "shared/file"}, 600, now);
  tampered.replace(tampered.find("X-Amz-Expires=600"), 17, "X-Amz-Expires=900");
  EXPECT_EQ(client().get_url(tampered).xml("Code"), "SignatureDoesNotMatch");
}

TEST_F(S3Dialect, ListingsPageWithPrefixDelimiterAndTokens) {
  for (const char* key : {"a/1", "a/2", "b", "c/x/1", "c/y", "d&e", "f"}) ASSERT_TRUE(emu->put_object("bkt", key, "v"));

  auto r = client().send({.query = {}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.xml_all("Name"), (std::vector<std::string>{"bkt", "other"}));

  // Pages of two with "/" as delimiter: prefixes count like keys and are never repeated.
  std::vector<std::string> seen;
  Pairs query{{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "2"}};
  for (int page = 0; page < 10; ++page) {
    r = client().send({.bucket = "bkt", .query = query});
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& k : r.xml_all("Key")) seen.push_back(k);
    for (const auto& p : r.xml_all("Prefix")) {
      if (!p.empty()) seen.push_back(p);
    }
    if (r.xml("IsTruncated") == "false") break;
    EXPECT_EQ(r.xml("KeyCount"), "2");
    query = {{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "2"},
             {"continuation-token", r.xml("NextContinuationToken")}};
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "b", "c/", "d&amp;e", "f"}));

  r = client().send({.bucket = "bkt", .query = {{"list-type", "2"}, {"prefix", "c/"}, {"start-after", "c/x/1"}}});
  EXPECT_EQ(r.xml_all("Key"), (std::vector<std::string>{"c/y"}));
  r = client().send({.bucket = "bkt", .query = {{"list-type", "2"}, {"prefix", "d"}, {"encoding-type", "url"}}});
  EXPECT_EQ(r.xml_all("Key"), (std::vector<std::string>{"d%26e"}));
  r = client().send({.bucket = "bkt", .query = {{"marker", "c/y"}, {"max-keys", "1"}}});
  EXPECT_EQ(r.xml_all("Key"), (std::vector<std::string>{"d&amp;e"}));
  EXPECT_EQ(r.xml("IsTruncated"), "true");
  r = client().send({.bucket = "bkt", .query = {{"list-type", "2"}, {"continuation-token", "!!"}}});
  EXPECT_EQ(r.status, 400);
}

TEST_F(S3Dialect, CopiesAndBatchDeletes) {
  ASSERT_EQ(put("src", "source bytes", {{"x-amz-meta-k", "v"}}).status, 200);
  auto r = client().send({.method = "PUT", .bucket = "other", .key = "dst", .headers = {{"x-amz-copy-source", "/bkt/src"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.xml("ETag").empty());
  EXPECT_EQ(emu->object_data("other", "dst"), "source bytes");
  r = client().send({.method = "HEAD", .bucket = "other", .key = "dst"});
  EXPECT_EQ(r.header("x-amz-meta-k"), "v");
  r = client().send({.method = "PUT", .bucket = "other", .key = "dst2",
                     .headers = {{"x-amz-copy-source", "bkt/src"}, {"x-amz-metadata-directive", "REPLACE"},
                                 {"x-amz-meta-new", "1"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = client().send({.method = "HEAD", .bucket = "other", .key = "dst2"});
  EXPECT_EQ(r.header("x-amz-meta-new"), "1");
  EXPECT_EQ(r.header("x-amz-meta-k"), "");
  r = client().send({.method = "PUT", .bucket = "other", .key = "dst3", .headers = {{"x-amz-copy-source", "/bkt/missing"}}});
  EXPECT_EQ(r.xml("Code"), "NoSuchKey");

  ASSERT_TRUE(emu->put_object("bkt", "x&1", "1"));
  const std::string body =
      "<Delete><Object><Key>x&amp;1</Key></Object><Object><Key>src</Key></Object><Object><Key>never</Key></Object></Delete>";
  r = client().send({.method = "POST", .bucket = "bkt", .query = {{"delete", ""}}, .body = body});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.xml_all("Key"), (std::vector<std::string>{"x&amp;1", "src", "never"}));
  EXPECT_FALSE(emu->object_data("bkt", "x&1"));
  EXPECT_FALSE(emu->object_data("bkt", "src"));
  r = client().send({.method = "POST", .bucket = "bkt", .query = {{"delete", ""}},
                     .body = "<Delete><Object><Key>bad&entity;</Key></Object></Delete>"});
  EXPECT_EQ(r.status, 400);
  r = client().send({.method = "POST", .bucket = "bkt", .query = {{"delete", ""}},
                     .body = "<Delete><Object><Key>" + std::string(1025, 'k') + "</Key></Object></Delete>"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.xml("Code"), "KeyTooLong");
}

TEST_F(S3Dialect, CreatingABucketThatIsOursIsAnsweredAsSuch) {
  auto r = client().send({.method = "PUT", .bucket = "bkt"});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.xml("Code"), "BucketAlreadyOwnedByYou");
  r = client().send({.method = "PUT", .bucket = "fresh-one",
                     .body = "<CreateBucketConfiguration><LocationConstraint>r1</LocationConstraint>"
                             "</CreateBucketConfiguration>"});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(client().send({.method = "PUT", .bucket = "fresh-one", .key = "k", .body = "v"}).status, 200);
  EXPECT_EQ(emu->object_data("fresh-one", "k"), "v");
}

TEST_F(S3Dialect, MultipartUploadsAssembleTheirParts) {
  ASSERT_TRUE(emu->put_object("bkt", "copy-me", "0123456789"));
  auto r = client().send({.method = "POST", .bucket = "bkt", .key = "big", .query = {{"uploads", ""}},
                          .headers = {{"x-amz-meta-m", "yes"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto id = r.xml("UploadId");
  ASSERT_FALSE(id.empty());
  r = client().send({.method = "PUT", .bucket = "bkt", .key = "big", .query = {{"partNumber", "1"}, {"uploadId", id}},
                     .body = "first-"});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto etag1 = r.header("etag");
  EXPECT_EQ(etag1, "\"" + md5_hex("first-") + "\"");
  r = client().send({.method = "PUT", .bucket = "bkt", .key = "big", .query = {{"partNumber", "2"}, {"uploadId", id}},
                     .headers = {{"x-amz-copy-source", "/bkt/copy-me"}, {"x-amz-copy-source-range", "bytes=2-4"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto etag2 = r.xml("ETag");

  r = client().send({.bucket = "bkt", .key = "big", .query = {{"uploadId", id}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.xml_all("PartNumber"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.xml_all("Size"), (std::vector<std::string>{"6", "3"}));

  auto complete = [&](const std::string& e2) {
    return client().send({.method = "POST", .bucket = "bkt", .key = "big", .query = {{"uploadId", id}},
                          .body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag1 +
                                  "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" + e2 +
                                  "</ETag></Part></CompleteMultipartUpload>"});
  };
  r = complete("\"0000\"");
  EXPECT_EQ(r.xml("Code"), "InvalidPart");
  r = complete(etag2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(emu->object_data("bkt", "big"), "first-234");
  r = client().send({.method = "HEAD", .bucket = "bkt", .key = "big"});
  EXPECT_EQ(r.header("x-amz-meta-m"), "yes");
  EXPECT_TRUE(r.header("etag").ends_with("-2\"")) << r.header("etag");  // never taken for an MD5 by clients
  r = client().send({.bucket = "bkt", .key = "big", .query = {{"uploadId", id}}});
  EXPECT_EQ(r.xml("Code"), "NoSuchUpload");

  r = client().send({.method = "POST", .bucket = "bkt", .key = "gone", .query = {{"uploads", ""}}});
  const auto id2 = r.xml("UploadId");
  r = client().send({.method = "DELETE", .bucket = "bkt", .key = "gone", .query = {{"uploadId", id2}}});
  EXPECT_EQ(r.status, 204);
  r = client().send({.method = "PUT", .bucket = "bkt", .key = "gone", .query = {{"partNumber", "1"}, {"uploadId", id2}},
                     .body = "x"});
  EXPECT_EQ(r.xml("Code"), "NoSuchUpload");
}

}  // namespace
}  // namespace qoz::emulator::s3test
