#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "emulator/blob.hpp"

#include "tests/emulator/fixture.hpp"

namespace qoz::emulator::testing {
namespace {

namespace json = boost::json;

class MultipartTest : public EmulatorTest {
 protected:
  std::string create(const std::string& key, Pairs headers = {}) {
    const auto r = client->send({.method = "POST", .bucket = "bkt", .key = key, .query = {{"uploads", ""}}, .headers = std::move(headers)});
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(json::parse(r.body).at("UploadId").as_string());
  }
  Reply part(const std::string& key, const std::string& id, int n, const std::string& data) {
    return client->send({.method = "PUT", .bucket = "bkt", .key = key, .query = {{"partNumber", std::to_string(n)}, {"uploadId", id}}, .body = data});
  }
  Reply complete(const std::string& key, const std::string& id, const std::vector<std::pair<std::int64_t, std::string>>& parts) {
    json::array list;
    for (const auto& [n, e] : parts) list.push_back(json::object{{"PartNumber", n}, {"ETag", e}});
    return client->send({.method = "POST", .bucket = "bkt", .key = key, .query = {{"uploadId", id}},
                         .body = json::serialize(json::object{{"Parts", list}})});
  }
};

TEST_F(MultipartTest, PartsAssembleWithCombinedChecksum) {
  const std::string a(300000, 'a'), b = "middle part", c(70000, 'c');
  const auto id = create("big.bin", {{"x-qoz-meta-nativeclient-idempotent-id", "idem-1"}, {"Content-Type", "application/x-test"}});
  const auto pa = part("big.bin", id, 1, a);
  const auto pb = part("big.bin", id, 2, b);
  const auto pc = part("big.bin", id, 3, c);
  ASSERT_EQ(pa.status, 200);
  EXPECT_EQ(pb.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(b)));

  // An uploaded part can be read back before completion.
  const auto back = client->send({.bucket = "bkt", .key = "big.bin", .query = {{"partNumber", "2"}, {"uploadId", id}}});
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, b);
  EXPECT_EQ(back.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(b)));
  const auto ranged = client->send({.bucket = "bkt", .key = "big.bin", .query = {{"partNumber", "2"}, {"uploadId", id}},
                                    .headers = {{"Range", "bytes=0-5"}, {"If-Match", pb.header("etag")}}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "middle");
  EXPECT_EQ(client->send({.bucket = "bkt", .key = "big.bin", .query = {{"partNumber", "2"}, {"uploadId", id}},
                          .headers = {{"If-Match", pa.header("etag")}}}).status, 412);

  const auto listed = client->send({.bucket = "bkt", .query = {{"uploads", ""}}});
  EXPECT_NE(listed.body.find(id), std::string::npos);

  const auto done = complete("big.bin", id, {{1, pa.header("etag")}, {2, pb.header("etag")}, {3, pc.header("etag")}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(a + b + c)));
  const auto body = json::parse(done.body).as_object();
  EXPECT_EQ(std::string(body.at("Key").as_string()), "big.bin");
  EXPECT_FALSE(body.at("ETag").as_string().empty());

  const auto g = get("big.bin");
  EXPECT_EQ(g.body, a + b + c);
  EXPECT_EQ(g.header("x-qoz-meta-nativeclient-idempotent-id"), "idem-1");
  EXPECT_EQ(g.header("content-type"), "application/x-test");

  // A second completion finds the upload gone, as the client's recovery expects.
  const auto again = complete("big.bin", id, {{1, pa.header("etag")}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.header("x-qoz-ec"), "0019-00000001");
  EXPECT_NE(again.body.find("NoSuchUpload"), std::string::npos);
}

TEST_F(MultipartTest, CompletionChecksTheParts) {
  const auto id = create("k");
  const auto p1 = part("k", id, 1, "one");
  const auto p2 = part("k", id, 2, "two");
  EXPECT_EQ(complete("k", id, {{1, "\"wrong\""}}).status, 400);
  EXPECT_EQ(complete("k", id, {{2, p2.header("etag")}, {1, p1.header("etag")}}).status, 400);
  EXPECT_EQ(complete("k", id, {{3, p1.header("etag")}}).status, 400);
  EXPECT_EQ(complete("k", id, {{4294967297, p1.header("etag")}}).status, 400);  // 2^32 + 1 is not part 1
  EXPECT_EQ(part("k", "no-such-upload", 1, "x").header("x-qoz-ec"), "0019-00000001");
  EXPECT_EQ(part("k", id, 0, "x").status, 400);
  // Every uploaded part, in order, on request.
  const auto all = client->send({.method = "POST", .bucket = "bkt", .key = "k", .query = {{"uploadId", id}}, .headers = {{"x-qoz-complete-all", "yes"}}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(get("k").body, "onetwo");
}

TEST_F(MultipartTest, CreationChecksTheWriteConditions) {
  auto start = [&](const std::string& key, Pairs headers) {
    return client->send({.method = "POST", .bucket = "bkt", .key = key, .query = {{"uploads", ""}}, .headers = std::move(headers)});
  };
  const auto existing = put("taken", "old");
  ASSERT_EQ(existing.status, 200);
  const auto forbidden = start("taken", {{"x-qoz-forbid-overwrite", "true"}});
  EXPECT_EQ(forbidden.status, 409);
  EXPECT_EQ(forbidden.header("x-qoz-ec"), "0026-00000005");
  EXPECT_EQ(start("taken", {{"If-Match", "\"stale\""}}).status, 412);
  EXPECT_EQ(start("absent", {{"If-Match", existing.header("etag")}}).status, 404);
  EXPECT_EQ(start("taken", {{"If-None-Match", "*"}}).status, 412);

  EXPECT_EQ(start("taken", {{"If-Match", existing.header("etag")}}).status, 200);
  EXPECT_EQ(start("fresh", {{"x-qoz-forbid-overwrite", "true"}}).status, 200);
  const auto listed = client->send({.bucket = "bkt", .query = {{"uploads", ""}}});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body).at("Uploads").as_array().size(), 2u);
}

TEST_F(MultipartTest, PartCopyTakesASourceRange) {
  ASSERT_EQ(put("src", "0123456789").status, 200);
  const auto id = create("dst");
  const auto pc = client->send({.method = "PUT", .bucket = "bkt", .key = "dst", .query = {{"partNumber", "1"}, {"uploadId", id}},
                                .headers = {{"x-qoz-copy-source", "bkt/src"}, {"x-qoz-copy-source-range", "bytes=2-5"}}});
  ASSERT_EQ(pc.status, 200) << pc.body;
  const auto etag = std::string(json::parse(pc.body).at("ETag").as_string());
  const auto p2 = part("dst", id, 2, "!");
  ASSERT_EQ(complete("dst", id, {{1, etag}, {2, p2.header("etag")}}).status, 200);
  EXPECT_EQ(get("dst").body, "2345!");
  const auto bad = client->send({.method = "PUT", .bucket = "bkt", .key = "dst", .query = {{"partNumber", "1"}, {"uploadId", create("dst")}},
                                 .headers = {{"x-qoz-copy-source", "bkt/src"}, {"x-qoz-copy-source-range", "bytes=5-50"}}});
  EXPECT_EQ(bad.status, 416);
}

TEST_F(MultipartTest, AbortDiscardsTheUpload) {
  const auto id = create("gone");
  ASSERT_EQ(part("gone", id, 1, "data").status, 200);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "gone", .query = {{"uploadId", id}}}).status, 204);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "gone", .query = {{"uploadId", id}}}).status, 404);
  EXPECT_EQ(get("gone").status, 404);
}

TEST_F(MultipartTest, UploadListingPagesByMarkers) {
  std::vector<std::string> ids;
  for (const auto* key : {"u/a", "u/b", "u/c", "other"}) ids.push_back(create(key));
  std::vector<std::string> seen;
  Pairs q = {{"uploads", ""}, {"prefix", "u/"}, {"max-uploads", "2"}};
  for (int page = 0; page < 5; ++page) {
    const auto r = client->send({.bucket = "bkt", .query = q});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto out = json::parse(r.body).as_object();
    for (const auto& u : out.at("Uploads").as_array()) seen.emplace_back(u.at("Key").as_string());
    if (!out.at("IsTruncated").as_bool()) break;
    q = {{"uploads", ""}, {"prefix", "u/"}, {"max-uploads", "2"},
         {"key-marker", std::string(out.at("NextKeyMarker").as_string())},
         {"upload-id-marker", std::string(out.at("NextUploadIdMarker").as_string())}};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"u/a", "u/b", "u/c"}));
}

class MinimumPartTest : public MultipartTest {
  void customize(EmulatorOptions& o) override { o.min_part_size = 5; }
};

TEST_F(MinimumPartTest, SmallPartsBeforeTheLastAreRefused) {
  const auto id = create("s");
  const auto p1 = part("s", id, 1, "abc");
  const auto p2 = part("s", id, 2, "def");
  const auto r = complete("s", id, {{1, p1.header("etag")}, {2, p2.header("etag")}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("EntityTooSmall"), std::string::npos);
}

// A completed object is kept as its parts in memory and joined into one file in a data folder;
// both must read back exactly what was uploaded, whole and in ranges across the part boundaries.
class JoinedObjectTest : public MultipartTest, public ::testing::WithParamInterface<bool> {
 protected:
  void customize(EmulatorOptions& options) override {
    if (!GetParam()) return;
    dir_ = std::filesystem::temp_directory_path() /
           ("qoz-emulator-joined-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    options.data_dir = dir_;
  }
  void TearDown() override {
    emu.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Files of object and part contents in the data folder (0 in memory).
  std::size_t blob_files() const {
    std::size_t n = 0;
    if (dir_.empty()) return n;
    for (const auto* sub : {"blobs", "tmp"}) {
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(dir_ / sub, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    }
    return n;
  }
  std::filesystem::path dir_;
};

std::string varied(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 997) & 0xff);
  return s;
}

TEST_P(JoinedObjectTest, ReadsBackAcrossPartBoundaries) {
  const auto a = varied(300000, 1), b_old = varied(5000, 2), b = varied(70001, 3), c = varied(1, 4);
  const auto whole = a + b + c;
  const auto id = create("joined");
  const auto pa = part("joined", id, 1, a);
  const auto pb_old = part("joined", id, 2, b_old);
  const auto pb = part("joined", id, 2, b);  // replaces the first part 2 before completion
  const auto pc = part("joined", id, 3, c);
  ASSERT_EQ(pb.status, 200);
  // The replaced part's ETag no longer completes the upload.
  EXPECT_EQ(complete("joined", id, {{1, pa.header("etag")}, {2, pb_old.header("etag")}}).status, 400);

  const auto done = complete("joined", id, {{1, pa.header("etag")}, {2, pb.header("etag")}, {3, pc.header("etag")}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(whole)));
  EXPECT_EQ(done.header("x-qoz-hash-crc32c"), std::to_string(crc32c_update(0, whole)));

  const auto g = get("joined");
  ASSERT_EQ(g.status, 200);
  EXPECT_TRUE(g.body == whole) << "whole object differs";
  EXPECT_EQ(g.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz(whole)));

  struct Range {
    std::size_t first, last;
  };
  for (const Range r : {Range{0, 0}, Range{299990, 300010}, Range{299999, 300000}, Range{300000, 370000},
                        Range{369999, 370001}, Range{370001, 370001}, Range{1, 370000}, Range{0, 370001}}) {
    SCOPED_TRACE(fmt::format("bytes={}-{}", r.first, r.last));
    const auto got = get("joined", {{"Range", fmt::format("bytes={}-{}", r.first, r.last)}});
    EXPECT_EQ(got.status, 206);
    EXPECT_TRUE(got.body == whole.substr(r.first, r.last - r.first + 1));
  }

  // A copy made from the joined object (a server-side copy reads it back through the store).
  const auto copied = client->send({.method = "PUT", .bucket = "bkt", .key = "copy", .headers = {{"x-qoz-copy-source", "bkt/joined"}}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_TRUE(get("copy").body == whole);

  // Deleting the objects leaves no content behind; an aborted upload leaves nothing either.
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "joined"}).status, 204);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "copy"}).status, 204);
  const auto dropped = create("dropped");
  ASSERT_EQ(part("dropped", dropped, 1, a).status, 200);
  ASSERT_EQ(part("dropped", dropped, 2, b).status, 200);
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "dropped", .query = {{"uploadId", dropped}}}).status, 204);
  EXPECT_EQ(get("dropped").status, 404);
  const auto listed = client->send({.bucket = "bkt", .query = {{"uploads", ""}}});
  EXPECT_EQ(json::parse(listed.body).at("Uploads").as_array().size(), 0u) << listed.body;
  EXPECT_EQ(blob_files(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, JoinedObjectTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("DataFolder") : std::string("Memory"); });

}  // namespace
}  // namespace qoz::emulator::testing
