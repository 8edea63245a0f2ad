// Spaces of an instance and the quota of one space through the directory adapter.
#include "base/log_capture.hpp"
#include "tests/nativeclient/jov_fixture.hpp"

namespace qoz::nc::jovtest {
namespace {

using JovSpaces = JovAdapterTest;

TEST_F(JovSpaces, ListAndReadSpaces) {
  ASSERT_TRUE(jov->create_space({.instance = "i1", .space = "s3"}));
  std::vector<std::string> seen;
  std::string marker;
  for (int page = 0; page < 10; ++page) {
    auto p = run(client->list_namespaces("i1", 2, marker, "", ""));
    ASSERT_TRUE(p) << p.error().to_string();
    for (const auto& n : p->namespaces) seen.push_back(n.instance_id + "#" + n.space_id);
    if (!p->is_truncated) break;
    marker = p->next_marker;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"i1#s1", "i1#s2", "i1#s3"}));
  const auto targets = sent();
  EXPECT_EQ(targets.front().target, "/v1/instances/i1/spaces?limit=2");

  auto filtered = run(client->list_namespaces("i1", 0, "", "group", "g7"));
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->namespaces.size(), 1u);
  const auto& s2 = filtered->namespaces[0];
  EXPECT_EQ(s2.space_id, "s2");
  EXPECT_EQ(s2.name, "second");
  EXPECT_EQ(s2.owner_type, "group");
  EXPECT_EQ(s2.owner_id, "g7");
  EXPECT_EQ(s2.meta, (UniTextMap{{"purpose", "tests"}}));
  EXPECT_EQ(sent().front().target, "/v1/instances/i1/spaces?ownerType=group&ownerId=g7") << "no limit when 0";

  auto none = run(client->list_namespaces("i9", -1, "", "", ""));
  EXPECT_EQ(describe(none.error()), "404 NoSuchInstance");

  auto one = run(client->get_namespace("i1", "s2"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->namespace_info.name, "second");
  EXPECT_EQ(one->status_code, 200u);
  EXPECT_EQ(describe(run(client->get_namespace("i1", "")).error()), "404 NoSuchSpace");
}

// Space ids become folder names of an instance mount: ones that are not a plain name are dropped.
TEST_F(JovSpaces, UntrustedSpaceIdsAreSkipped) {
  jov->faults().add({.operation = "ListSpaces", .status = 200, .body = R"({"Spaces":[
      {"InstanceID":"i1","SpaceID":"ok"},{"InstanceID":"i1","SpaceID":""},{"InstanceID":"i1","SpaceID":".."},
      {"InstanceID":"i1","SpaceID":"a/b"},{"InstanceID":"i1","SpaceID":"n\u0000ul"},{"InstanceID":"i1","SpaceID":"."}],
      "NextMarker":"m","IsTruncated":true})"});
  base::log::LogCapture capture("warn");
  auto page = run(client->list_namespaces("i1", 10, "", "", ""));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->namespaces.size(), 1u);
  EXPECT_EQ(page->namespaces[0].space_id, "ok");
  EXPECT_EQ(page->next_marker, "m");
  EXPECT_TRUE(page->is_truncated);
  std::size_t warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "space skipped") continue;
    ++warnings;
    EXPECT_EQ(e.target, "common");  // where a mount's log files take it
    EXPECT_EQ(e.field("module"), "qoznativeclient_core::uni_client_jov");
  }
  EXPECT_EQ(warnings, 5u);
}

TEST_F(JovSpaces, QuotaAndUsage) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "f", std::string(1000, 'u')));
  auto s1 = run(client->get_bucket_quota("i1#s1"));
  ASSERT_TRUE(s1) << s1.error().to_string();
  ASSERT_TRUE(s1->quota);
  EXPECT_EQ(s1->quota->quota, std::to_string(kQuota));
  EXPECT_EQ(s1->quota->storage_size_quota, std::to_string(kQuota));
  EXPECT_EQ(s1->storage_size_used, "1000");

  auto s2 = run(client->get_bucket_quota("i1#s2"));
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s2->quota) << "a space without a quota answers none";
  EXPECT_EQ(s2->storage_size_used, "0");

  EXPECT_EQ(describe(run(client->get_bucket_quota("i1#s9")).error()), "404 NoSuchSpace");
  jov->faults().add({.operation = "GetSpace", .status = 200,
                     .body = R"({"Space":{"SpaceID":"s1","Quota":{"StorageSizeQuota":1048576}}})"});
  auto numbers = run(client->get_bucket_quota("i1#s1"));
  ASSERT_FALSE(numbers);
  EXPECT_TRUE(numbers.error().message().starts_with("json error: ")) << numbers.error().message();
  jov->faults().add({.operation = "GetSpace", .status = 200, .body = R"({"Space":{"SpaceID":"s1"}})"});
  auto bare = run(client->get_bucket_quota("i1#s1"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->quota);
  EXPECT_FALSE(bare->storage_size_used);
}

}  // namespace
}  // namespace qoz::nc::jovtest
