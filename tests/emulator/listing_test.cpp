#include <boost/json.hpp>

#include "tests/emulator/fixture.hpp"

namespace qoz::emulator::testing {
namespace {

namespace json = boost::json;

class ListingTest : public EmulatorTest {
 protected:
  json::object list(Pairs query, Pairs headers = {}, const std::string& bucket = "bkt") {
    query.emplace_back("list-type", "2");
    const auto r = client->send({.bucket = bucket, .query = std::move(query), .headers = std::move(headers)});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_object();
  }
  static std::vector<std::string> keys(const json::object& page) {
    std::vector<std::string> out;
    for (const auto& c : page.at("Contents").as_array()) out.emplace_back(c.at("Key").as_string());
    return out;
  }
  static std::vector<std::string> prefixes(const json::object& page) {
    std::vector<std::string> out;
    for (const auto& c : page.at("CommonPrefixes").as_array()) out.emplace_back(c.at("Prefix").as_string());
    return out;
  }
};

TEST_F(ListingTest, DelimiterGroupsCommonPrefixes) {
  for (const auto* k : {"a.txt", "d/1", "d/2", "d/e/3", "f/4", "z"}) ASSERT_EQ(put(k, k).status, 200);
  const auto top = list({{"delimiter", "/"}});
  EXPECT_EQ(keys(top), (std::vector<std::string>{"a.txt", "z"}));
  EXPECT_EQ(prefixes(top), (std::vector<std::string>{"d/", "f/"}));
  EXPECT_EQ(top.at("KeyCount").as_int64(), 4);
  const auto inside = list({{"prefix", "d/"}, {"delimiter", "/"}});
  EXPECT_EQ(keys(inside), (std::vector<std::string>{"d/1", "d/2"}));
  EXPECT_EQ(prefixes(inside), (std::vector<std::string>{"d/e/"}));
  EXPECT_EQ(keys(list({{"prefix", "d/"}})), (std::vector<std::string>{"d/1", "d/2", "d/e/3"}));
  EXPECT_EQ(keys(list({{"start-after", "d/2"}})), (std::vector<std::string>{"d/e/3", "f/4", "z"}));
  const auto& first = top.at("Contents").as_array()[0].as_object();
  EXPECT_EQ(first.at("Size").as_int64(), 5);
  EXPECT_EQ(std::string(first.at("HashCrc64ecma").as_string()), std::to_string(crc64_xz("a.txt")));
}

TEST_F(ListingTest, PagesFollowContinuationTokens) {
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) {
    all.push_back("p/" + std::to_string(i));
    ASSERT_EQ(put(all.back(), "x").status, 200);
  }
  ASSERT_EQ(put("p/sub/a", "x").status, 200);
  ASSERT_EQ(put("p/sub/b", "x").status, 200);
  std::vector<std::string> seen_keys, seen_prefixes;
  std::string token;
  int pages = 0;
  for (;;) {
    Pairs q = {{"prefix", "p/"}, {"delimiter", "/"}, {"max-keys", "3"}};
    if (!token.empty()) q.emplace_back("continuation-token", token);
    const auto page = list(q);
    ++pages;
    for (auto& k : keys(page)) seen_keys.push_back(k);
    for (auto& p : prefixes(page)) seen_prefixes.push_back(p);
    if (!page.at("IsTruncated").as_bool()) {
      EXPECT_TRUE(page.at("NextContinuationToken").as_string().empty());
      break;
    }
    token = std::string(page.at("NextContinuationToken").as_string());
    ASSERT_FALSE(token.empty());
    ASSERT_LT(pages, 10);
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen_keys, all);
  EXPECT_EQ(seen_prefixes, (std::vector<std::string>{"p/sub/"}));
  const auto none = list({{"max-keys", "0"}});
  EXPECT_EQ(keys(none).size(), 0u);
  EXPECT_FALSE(none.at("IsTruncated").as_bool());
  EXPECT_TRUE(none.at("NextContinuationToken").as_string().empty());
}

// A page that ends on a common prefix: the next page resumes after every key under it, also when
// a key before the prefix sorts between the prefix text and its keys ("a.txt" < "a/" < "a/1").
TEST_F(ListingTest, PageEndingOnACommonPrefixDoesNotRepeatIt) {
  for (const auto* k : {"a.txt", "a/1", "a/2", "b"}) ASSERT_EQ(put(k, k).status, 200);
  const auto first = list({{"delimiter", "/"}, {"max-keys", "2"}});
  EXPECT_EQ(keys(first), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(prefixes(first), (std::vector<std::string>{"a/"}));
  ASSERT_TRUE(first.at("IsTruncated").as_bool());
  const auto second = list({{"delimiter", "/"}, {"max-keys", "2"},
                            {"continuation-token", std::string(first.at("NextContinuationToken").as_string())}});
  EXPECT_EQ(keys(second), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(prefixes(second).empty());
  EXPECT_FALSE(second.at("IsTruncated").as_bool());
}

TEST_F(ListingTest, MetadataOnRequest) {
  ASSERT_EQ(put("m/x", "1", {{"x-qoz-meta-k", "v"}}).status, 200);
  ASSERT_EQ(put("m/dir/", "", {{"x-qoz-meta-mode", "755"}}).status, 200);
  ASSERT_EQ(put("m/dir/y", "2").status, 200);
  const auto plain = list({{"prefix", "m/"}});
  EXPECT_FALSE(plain.at("Contents").as_array()[0].as_object().contains("UserMeta"));
  const auto with = list({{"prefix", "m/"}, {"fetch-meta", "true"}});
  const auto& meta = with.at("Contents").as_array()[2].as_object().at("UserMeta").as_array();
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(std::string(meta[0].at("Key").as_string()), "x-qoz-meta-k");
  // The file-system listing describes each common prefix by its folder marker.
  const auto fs = list({{"prefix", "m/"}, {"delimiter", "/"}}, {{"x-qoz-fsx-listmeta", "v1"}});
  const auto& cp = fs.at("CommonPrefixes").as_array()[0].as_object();
  EXPECT_EQ(std::string(cp.at("Prefix").as_string()), "m/dir/");
  EXPECT_TRUE(cp.at("Content").as_object().at("IsDir").as_bool());
  EXPECT_EQ(std::string(cp.at("Content").at("UserMeta").as_array()[0].at("Value").as_string()), "755");
}

TEST_F(ListingTest, VersionsListOneLatestVersionPerKey) {
  ASSERT_EQ(put("v/a", "1").status, 200);
  ASSERT_EQ(put("v/b", "2").status, 200);
  const auto r = client->send({.bucket = "bkt", .query = {{"versions", ""}, {"prefix", "v/"}, {"max-keys", "1"}}});
  ASSERT_EQ(r.status, 200);
  const auto page = json::parse(r.body).as_object();
  ASSERT_EQ(page.at("Versions").as_array().size(), 1u);
  EXPECT_TRUE(page.at("Versions").as_array()[0].at("IsLatest").as_bool());
  EXPECT_TRUE(page.at("IsTruncated").as_bool());
  EXPECT_EQ(std::string(page.at("NextKeyMarker").as_string()), "v/a");
}

}  // namespace
}  // namespace qoz::emulator::testing
