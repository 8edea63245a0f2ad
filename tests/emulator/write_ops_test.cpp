#include <boost/json.hpp>

#include "tests/emulator/fixture.hpp"

namespace qoz::emulator::testing {
namespace {

namespace json = boost::json;

using WriteOpsTest = EmulatorTest;

TEST_F(WriteOpsTest, CopyKeepsOrReplacesMetadata) {
  const auto src = put("src dir/a b", "payload", {{"x-qoz-meta-a", "1"}, {"Content-Type", "text/x"}});
  auto copy = [&](const std::string& dst, Pairs extra) {
    extra.emplace_back("x-qoz-copy-source", "bkt/" + uri_encode("src dir/a b", "/"));
    return client->send({.method = "PUT", .bucket = "bkt", .key = dst, .headers = extra});
  };
  const auto c1 = copy("c1", {});
  ASSERT_EQ(c1.status, 200) << c1.body;
  const auto body = json::parse(c1.body).as_object();
  EXPECT_FALSE(body.at("ETag").as_string().empty());
  EXPECT_FALSE(body.at("LastModified").as_string().empty());
  EXPECT_EQ(get("c1").header("x-qoz-meta-a"), "1");
  EXPECT_EQ(get("c1").body, "payload");

  ASSERT_EQ(copy("c2", {{"x-qoz-metadata-directive", "REPLACE"}, {"x-qoz-meta-b", "2"}}).status, 200);
  const auto c2 = get("c2");
  EXPECT_FALSE(c2.has("x-qoz-meta-a"));
  EXPECT_EQ(c2.header("x-qoz-meta-b"), "2");

  ASSERT_EQ(copy("c3", {{"x-qoz-metadata-directive", "REPLACE_NEW"}, {"x-qoz-meta-b", "2"}}).status, 200);
  const auto c3 = get("c3");
  EXPECT_EQ(c3.header("x-qoz-meta-a"), "1");
  EXPECT_EQ(c3.header("x-qoz-meta-b"), "2");
  EXPECT_EQ(c3.header("content-type"), "text/x");

  EXPECT_EQ(copy("c4", {{"x-qoz-copy-source-if-match", "\"nope\""}}).status, 412);
  EXPECT_EQ(copy("c4", {{"x-qoz-copy-source-if-match", src.header("etag")}}).status, 200);
  EXPECT_EQ(copy("c4", {{"x-qoz-forbid-overwrite", "true"}}).status, 409);
  EXPECT_EQ(client->send({.method = "PUT", .bucket = "bkt", .key = "c5", .headers = {{"x-qoz-copy-source", "bkt/none"}}}).status, 404);
}

TEST_F(WriteOpsTest, AppendAndModifyAtOffsets) {
  auto append = [&](std::uint64_t offset, const std::string& data) {
    return client->send({.method = "POST", .bucket = "bkt", .key = "log", .query = {{"append", ""}, {"offset", std::to_string(offset)}}, .body = data});
  };
  const auto a1 = append(0, "hello");
  ASSERT_EQ(a1.status, 200) << a1.body;
  EXPECT_EQ(a1.header("x-qoz-next-append-offset"), "5");
  const auto a2 = append(5, " world");
  EXPECT_EQ(a2.header("x-qoz-next-append-offset"), "11");
  EXPECT_EQ(a2.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz("hello world")));
  const auto wrong = append(3, "x");
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.header("x-qoz-next-append-offset"), "11");
  EXPECT_EQ(get("log").header("x-qoz-object-type"), "Appendable");

  // A normal object takes appends only in a hierarchical bucket; a folder never does.
  auto append_to = [&](const std::string& bucket, const std::string& key, std::uint64_t offset) {
    return client->send({.method = "POST", .bucket = bucket, .key = key, .query = {{"append", ""}, {"offset", std::to_string(offset)}}, .body = "d"});
  };
  ASSERT_EQ(put("plain", "abc").status, 200);
  EXPECT_EQ(append_to("bkt", "plain", 3).status, 409);
  ASSERT_EQ(put("dir/plain", "abc", {}, "tree").status, 200);
  const auto tree_append = append_to("tree", "dir/plain", 3);
  ASSERT_EQ(tree_append.status, 200) << tree_append.body;
  EXPECT_EQ(tree_append.header("x-qoz-next-append-offset"), "4");
  EXPECT_EQ(get("dir/plain", {}, "tree").body, "abcd");
  EXPECT_EQ(append_to("tree", "dir/plain", 3).status, 409);  // the offset still has to be the end
  EXPECT_EQ(append_to("tree", "dir/", 0).status, 409);

  auto modify = [&](std::uint64_t offset, const std::string& data) {
    return client->send({.method = "POST", .bucket = "bkt", .key = "log", .query = {{"modify", ""}, {"offset", std::to_string(offset)}}, .body = data});
  };
  const auto m = modify(6, "WORLD!!");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(get("log").body, "hello WORLD!!");
  EXPECT_EQ(m.header("x-qoz-hash-crc64ecma"), std::to_string(crc64_xz("hello WORLD!!")));
  // A modify tells the object's length under its own header, never under the append one.
  EXPECT_EQ(m.header("x-qoz-next-modify-offset"), "13");
  EXPECT_EQ(m.header("x-qoz-next-append-offset"), "");
  EXPECT_EQ(modify(2, "LL").status, 200);
  EXPECT_EQ(get("log").body, "heLLo WORLD!!");
  const auto past = modify(100, "x");
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.header("x-qoz-next-modify-offset"), "13");
}

TEST_F(WriteOpsTest, AppendHonoursIfMatchAndIfNoneMatch) {
  auto append = [&](std::uint64_t offset, const std::string& data, Pairs headers) {
    return client->send({.method = "POST", .bucket = "bkt", .key = "cond", .query = {{"append", ""}, {"offset", std::to_string(offset)}},
                         .headers = std::move(headers), .body = data});
  };
  EXPECT_EQ(append(0, "a", {{"If-Match", "\"nothing-yet\""}}).status, 404);
  const auto first = append(0, "ab", {});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string etag = first.header("etag");

  const auto stale = append(2, "X", {{"If-Match", "\"stale\""}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.header("x-qoz-ec"), "0026-00000002");
  EXPECT_EQ(append(2, "X", {{"If-None-Match", etag}}).status, 412);
  EXPECT_EQ(get("cond").body, "ab");

  const auto matched = append(2, "cd", {{"If-Match", etag}});
  ASSERT_EQ(matched.status, 200) << matched.body;
  EXPECT_EQ(matched.header("x-qoz-next-append-offset"), "4");
  EXPECT_EQ(append(4, "e", {{"If-None-Match", etag}}).status, 200);
  EXPECT_EQ(get("cond").body, "abcde");
}

TEST_F(WriteOpsTest, RenameMovesObjectsAndFolders) {
  ASSERT_EQ(put("r/a", "A", {{"x-qoz-meta-k", "v"}}).status, 200);
  ASSERT_EQ(put("r/b", "B").status, 200);
  auto rename = [&](const std::string& bucket, const std::string& from, const std::string& to, Pairs headers = {}) {
    return client->send({.method = "PUT", .bucket = bucket, .key = from, .query = {{"rename", ""}, {"name", to}}, .headers = headers});
  };
  EXPECT_EQ(rename("bkt", "r/a", "r/b", {{"x-qoz-forbid-overwrite", "true"}}).status, 409);
  ASSERT_EQ(rename("bkt", "r/a", "r/new name").status, 200);
  EXPECT_EQ(get("r/a").status, 404);
  EXPECT_EQ(get("r/new name").body, "A");
  EXPECT_EQ(get("r/new name").header("x-qoz-meta-k"), "v");
  EXPECT_EQ(rename("bkt", "r/missing", "r/x").status, 404);

  // Folders of a hierarchical bucket move with everything below them.
  ASSERT_EQ(put("d1/sub/f", "F", {}, "tree").status, 200);
  EXPECT_EQ(get("d1/", {}, "tree").header("x-qoz-directory"), "true");
  ASSERT_EQ(rename("tree", "d1/", "d2/", {{"x-qoz-recursive-mkdir", "true"}}).status, 200);
  EXPECT_EQ(get("d2/sub/f", {}, "tree").body, "F");
  EXPECT_EQ(get("d1/sub/f", {}, "tree").status, 404);
  EXPECT_EQ(get("d1/", {}, "tree").status, 404);
}

TEST_F(WriteOpsTest, HierarchicalDeletesNeedRecursionForFullFolders) {
  ASSERT_EQ(put("top/in/file", "x", {}, "tree").status, 200);
  auto del = [&](const std::string& key, Pairs query) {
    return client->send({.method = "DELETE", .bucket = "tree", .key = key, .query = query});
  };
  EXPECT_EQ(del("top/", {}).status, 409);
  EXPECT_EQ(del("top/", {{"recursive", "true"}, {"skipTrash", "true"}}).status, 204);
  EXPECT_EQ(get("top/in/file", {}, "tree").status, 404);
}

// A key written by the direct set-up has the folders above it, as one written by a request has:
// a hierarchical bucket never holds an object below a missing folder.
TEST_F(WriteOpsTest, DirectSetUpMakesTheFoldersOfAHierarchicalBucket) {
  ASSERT_TRUE(emu->put_object("tree", "set/up/file", "x"));
  ASSERT_TRUE(emu->put_object("tree", "set/empty/", ""));
  for (const std::string folder : {"set/", "set/up/", "set/empty/"}) {
    const auto head = client->send({.method = "HEAD", .bucket = "tree", .key = folder});
    EXPECT_EQ(head.status, 200) << folder;
    EXPECT_EQ(head.header("x-qoz-directory"), "true") << folder;
  }
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "tree", .key = "set/"}).status, 409);

  // A flat bucket gets no folder objects.
  ASSERT_TRUE(emu->put_object("bkt", "flat/file", "x"));
  EXPECT_EQ(client->send({.method = "HEAD", .bucket = "bkt", .key = "flat/"}).status, 404);
}

TEST_F(WriteOpsTest, SetObjectMetaReplacesUserMetadata) {
  ASSERT_EQ(put("meta", "x", {{"x-qoz-meta-old", "1"}, {"Content-Type", "text/a"}}).status, 200);
  for (const Pairs& directive : {Pairs{}, Pairs{{"x-qoz-metadata-directive", "REPLACE_NEW"}}}) {
    Pairs headers = directive;
    headers.emplace_back("x-qoz-meta-new", "2");
    const auto r = client->send({.method = "POST", .bucket = "bkt", .key = "meta", .query = {{"metadata", ""}}, .headers = headers});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto g = get("meta");
    EXPECT_FALSE(g.has("x-qoz-meta-old"));
    EXPECT_EQ(g.header("x-qoz-meta-new"), "2");
    EXPECT_EQ(g.header("content-type"), "text/a");
  }
  EXPECT_EQ(client->send({.method = "POST", .bucket = "bkt", .key = "nometa", .query = {{"metadata", ""}}}).status, 404);
}

TEST_F(WriteOpsTest, FileStatusNamesTheKeyItFound) {
  ASSERT_EQ(put("s/file", "12345").status, 200);
  ASSERT_EQ(put("s/dir/inner", "x").status, 200);
  auto stat = [&](const std::string& key) { return client->send({.bucket = "bkt", .key = key, .query = {{"stat", ""}}}); };
  const auto f = json::parse(stat("s/file").body).as_object();
  EXPECT_EQ(std::string(f.at("Key").as_string()), "s/file");
  EXPECT_EQ(f.at("Size").as_int64(), 5);
  EXPECT_EQ(std::string(f.at("CRC64").as_string()), std::to_string(crc64_xz("12345")));
  const auto d = json::parse(stat("s/dir").body).as_object();
  EXPECT_EQ(std::string(d.at("Key").as_string()), "s/dir/inner");
  EXPECT_EQ(stat("s/nothing").status, 404);

  // A folder whose name is also the start of a sibling ("s/dir-old" sorts before "s/dir/").
  ASSERT_EQ(put("s/dir-old", "y").status, 200);
  EXPECT_EQ(std::string(json::parse(stat("s/dir").body).as_object().at("Key").as_string()), "s/dir/inner");
  ASSERT_EQ(put("s/dir/", "").status, 200);
  EXPECT_EQ(std::string(json::parse(stat("s/dir").body).as_object().at("Key").as_string()), "s/dir/");
  // Only a sibling shares the prefix: it is named, and the client sees it is another key.
  EXPECT_EQ(std::string(json::parse(stat("s/fi").body).as_object().at("Key").as_string()), "s/file");
}

TEST_F(WriteOpsTest, SymlinksStoreTheirTarget) {
  const auto p = client->send({.method = "PUT", .bucket = "bkt", .key = "link", .query = {{"symlink", ""}},
                               .headers = {{"x-qoz-symlink-target", "dir/%C3%A4.txt"}}});
  ASSERT_EQ(p.status, 200) << p.body;
  const auto g = client->send({.bucket = "bkt", .key = "link", .query = {{"symlink", ""}}});
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.header("x-qoz-symlink-target"), "dir/%C3%A4.txt");
  EXPECT_FALSE(g.header("last-modified").empty());
  ASSERT_EQ(put("dir/ä.txt", "target data").status, 200);
  EXPECT_EQ(get("link").body, "target data");
  ASSERT_EQ(put("notlink", "x").status, 200);
  EXPECT_EQ(client->send({.bucket = "bkt", .key = "notlink", .query = {{"symlink", ""}}}).status, 400);
}

TEST_F(WriteOpsTest, TaggingNeedsAMatchingContentMd5) {
  ASSERT_EQ(put("t", "x").status, 200);
  const std::string body = R"({"TagSet":{"Tags":[{"Key":"color","Value":"red"}]}})";
  EXPECT_EQ(client->send({.method = "PUT", .bucket = "bkt", .key = "t", .query = {{"tagging", ""}}, .body = body}).status, 400);
  EXPECT_EQ(client->send({.method = "PUT", .bucket = "bkt", .key = "t", .query = {{"tagging", ""}}, .headers = {{"Content-MD5", base64_md5("other")}}, .body = body}).status, 400);
  ASSERT_EQ(client->send({.method = "PUT", .bucket = "bkt", .key = "t", .query = {{"tagging", ""}}, .headers = {{"Content-MD5", base64_md5(body)}}, .body = body}).status, 200);
  const auto g = client->send({.bucket = "bkt", .key = "t", .query = {{"tagging", ""}}});
  EXPECT_EQ(g.body, body);
  EXPECT_EQ(get("t").header("x-qoz-tagging-count"), "1");
  EXPECT_EQ(client->send({.method = "DELETE", .bucket = "bkt", .key = "t", .query = {{"tagging", ""}}}).status, 204);
  EXPECT_EQ(client->send({.bucket = "bkt", .key = "t", .query = {{"tagging", ""}}}).body, R"({"TagSet":{"Tags":[]}})");
}

TEST_F(WriteOpsTest, MultiDeleteReportsEachKey) {
  ASSERT_EQ(put("md/a", "1").status, 200);
  ASSERT_EQ(put("md/b", "2").status, 200);
  const std::string body = R"({"Objects":[{"Key":"md/a"},{"Key":"md/b"},{"Key":"md/none"}],"Quiet":false})";
  const auto bad = client->send({.method = "POST", .bucket = "bkt", .query = {{"delete", ""}}, .headers = {{"Content-MD5", base64_md5("x")}}, .body = body});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(get("md/a").status, 200);
  const auto r = client->send({.method = "POST", .bucket = "bkt", .query = {{"delete", ""}}, .headers = {{"Content-MD5", base64_md5(body)}}, .body = body});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto out = json::parse(r.body).as_object();
  EXPECT_EQ(out.at("Deleted").as_array().size(), 3u);
  EXPECT_EQ(get("md/a").status, 404);
  EXPECT_EQ(get("md/b").status, 404);
}

}  // namespace
}  // namespace qoz::emulator::testing
