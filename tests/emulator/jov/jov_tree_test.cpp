// Folders, listings, copies, renames and spaces.
#include "tests/emulator/jov/jov_fixture.hpp"

namespace qoz::emulator::jovtest {
namespace {

using JovTree = JovEmulatorTest;
namespace json = boost::json;

std::vector<std::string> names(const json::object& page, const char* list, const char* field) {
  std::vector<std::string> out;
  for (const auto& e : page.at(list).as_array()) out.emplace_back(e.at(field).as_string());
  return out;
}

TEST_F(JovTree, ListingWithPrefixDelimiterLimitAndMarker) {
  for (const auto* p : {"a/1", "a/2", "a/b/3", "a/c/4", "z"}) ASSERT_EQ(put(p, "x").status, 200);
  ASSERT_EQ(client->send({.method = "POST", .path = folders_path("i1", "s1", "a/empty")}).status, 200);
  const auto list = [&](Pairs q) {
    const auto r = client->send({.path = "/v1/instances/i1/spaces/s1/files", .query = std::move(q)});
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r);
  };
  const auto top = list({{"prefix", ""}, {"delimiter", "/"}, {"limit", "-1"}, {"marker", ""}});
  EXPECT_EQ(names(top, "Files", "FilePath"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(names(top, "Folders", "Folder"), (std::vector<std::string>{"a/"}));
  EXPECT_FALSE(top.at("IsTruncated").as_bool());

  const auto inside = list({{"prefix", "a/"}, {"delimiter", "/"}});
  EXPECT_EQ(names(inside, "Files", "FilePath"), (std::vector<std::string>{"a/1", "a/2"}));
  EXPECT_EQ(names(inside, "Folders", "Folder"), (std::vector<std::string>{"a/b/", "a/c/", "a/empty/"}));
  const auto& file = inside.at("Files").as_array()[0].as_object();
  EXPECT_EQ(file.at("Size").to_number<std::int64_t>(), 1);
  EXPECT_EQ(file.at("HashCrc64Ecma").to_number<std::uint64_t>(), crc64_xz("x"));
  EXPECT_EQ(file.at("StorageClass").as_string(), "STANDARD");

  // Pages of two: files and folders count together, and a folder's contents never reappear.
  std::vector<std::string> seen;
  std::string marker;
  for (int page = 0; page < 5; ++page) {
    const auto p = list({{"prefix", "a/"}, {"delimiter", "/"}, {"limit", "2"}, {"marker", marker}});
    for (const auto& n : names(p, "Files", "FilePath")) seen.push_back(n);
    for (const auto& n : names(p, "Folders", "Folder")) seen.push_back(n);
    if (!p.at("IsTruncated").as_bool()) break;
    marker = std::string(p.at("NextMarker").as_string());
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2", "a/b/", "a/c/", "a/empty/"}));

  const auto all = list({{"prefix", "a/"}});
  EXPECT_EQ(names(all, "Files", "FilePath"), (std::vector<std::string>{"a/1", "a/2", "a/b/3", "a/c/4"}));
  EXPECT_TRUE(all.at("Folders").as_array().empty());
}

TEST_F(JovTree, FolderCreationRenameAndDelete) {
  const auto make = [&](const std::string& p) { return client->send({.method = "POST", .path = folders_path("i1", "s1", p)}); };
  EXPECT_EQ(make("p/q").status, 200);
  EXPECT_TRUE(jov->folder_exists("i1", "s1", "p"));
  EXPECT_EQ(make("p/q").error_code(), "FolderAlreadyExists");
  ASSERT_EQ(put("p/q/f.txt", "f").status, 200);
  ASSERT_EQ(put("p/q/sub/g.txt", "g").status, 200);

  const auto rename = [&](const std::string& from, const std::string& to, bool forbid) {
    return client->send({.method = "POST", .path = folders_path("i1", "s1", from),
                         .body = json::serialize(json::object{{"NewFolderPath", to}, {"ForbidOverwrite", forbid}})});
  };
  const auto moved = rename("p/q/", "r/s/", false);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json_of(moved).at("FolderPath").as_string(), "r/s/");
  EXPECT_EQ(jov->file_data("i1", "s1", "r/s/f.txt"), "f");
  EXPECT_EQ(jov->file_data("i1", "s1", "r/s/sub/g.txt"), "g");
  EXPECT_FALSE(jov->file_data("i1", "s1", "p/q/f.txt"));
  EXPECT_FALSE(jov->folder_exists("i1", "s1", "p/q"));
  EXPECT_TRUE(jov->folder_exists("i1", "s1", "r/s/sub"));

  EXPECT_EQ(rename("nothing", "x", false).error_code(), "NoSuchFolder");
  EXPECT_EQ(rename("r", "r/s/inner", false).status, 400);
  ASSERT_EQ(make("t").status, 200);
  EXPECT_EQ(rename("r/s", "t", true).error_code(), "FolderAlreadyExists");
  ASSERT_EQ(put("u/file", "1").status, 200);
  EXPECT_EQ(rename("r/s", "u", false).error_code(), "FolderNotEmpty");
  EXPECT_EQ(rename("r/s", "t", false).status, 200) << "an empty folder is replaced";
  EXPECT_EQ(jov->file_data("i1", "s1", "t/f.txt"), "f");

  const auto deleted = client->send({.method = "DELETE", .path = folders_path("i1", "s1", "t/")});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json_of(deleted).at("FolderPath").as_string(), "t/");
  EXPECT_FALSE(jov->file_data("i1", "s1", "t/sub/g.txt"));
  EXPECT_EQ(jov->space_usage("i1", "s1"), 1u);
  EXPECT_EQ(client->send({.method = "DELETE", .path = folders_path("i1", "s1", "t")}).error_code(), "NoSuchFolder");
}

TEST_F(JovTree, FileRenameAndCopy) {
  ASSERT_EQ(put("src.txt", "source").status, 200);
  ASSERT_EQ(put("other.txt", "other").status, 200);
  EXPECT_EQ(action("POST", "src.txt", "rename", {{"NewFilePath", "other.txt"}, {"ForbidOverwrite", true}}).error_code(),
            "FileAlreadyExists");
  const auto renamed = action("POST", "src.txt", "rename", {{"NewFilePath", "n/dst.txt"}, {"ForbidOverwrite", false}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json_of(renamed).at("FilePath").as_string(), "n/dst.txt");
  EXPECT_EQ(jov->file_data("i1", "s1", "n/dst.txt"), "source");
  EXPECT_FALSE(jov->file_data("i1", "s1", "src.txt"));
  EXPECT_EQ(action("POST", "src.txt", "rename", {{"NewFilePath", "x"}, {"ForbidOverwrite", false}}).error_code(), "NoSuchFile");

  const auto etag = head("n/dst.txt").header("x-jov-file-etag");
  const auto copied = action("POST", "n/dst.txt", "copy",
                             {{"CopyToSpaceId", "s2"}, {"CopyToPath", "c/copy.txt"}, {"AutoRename", false}}, {},
                             {{"x-jov-copy-source-if-match", etag}});
  ASSERT_EQ(copied.status, 200) << copied.body;
  const auto out = json_of(copied);
  EXPECT_EQ(out.at("Status").as_string(), "Success");
  EXPECT_EQ(out.at("CopyToSpaceId").as_string(), "s2");
  EXPECT_EQ(out.at("CopyToFilePath").as_string(), "c/copy.txt");
  EXPECT_EQ(jov->file_data("i1", "s2", "c/copy.txt"), "source");
  const auto again = action("POST", "n/dst.txt", "copy", {{"CopyToSpaceId", "s2"}, {"CopyToPath", "c/copy.txt"}, {"AutoRename", true}});
  EXPECT_EQ(json_of(again).at("CopyToFilePath").as_string(), "c/copy (1).txt");
  EXPECT_EQ(action("POST", "n/dst.txt", "copy", {{"CopyToSpaceId", "s2"}, {"CopyToPath", "y"}}, {},
                   {{"x-jov-copy-source-if-match", "stale"}})
                .status,
            412);
  EXPECT_EQ(action("POST", "n/dst.txt", "copy", {{"CopyToSpaceId", "s9"}, {"CopyToPath", "y"}}).error_code(), "NoSuchSpace");
  EXPECT_EQ(action("POST", "none", "copy", {{"CopyToSpaceId", "s2"}, {"CopyToPath", "y"}}).error_code(), "NoSuchFile");
}

TEST_F(JovTree, SpacesAreListedAndRead) {
  for (int i = 3; i <= 5; ++i) ASSERT_TRUE(jov->create_space({.instance = "i1", .space = "s" + std::to_string(i)}));
  std::vector<std::string> seen;
  std::string marker;
  for (int page = 0; page < 5; ++page) {
    Pairs q{{"limit", "2"}};
    if (!marker.empty()) q.emplace_back("marker", marker);
    const auto r = client->send({.path = "/v1/instances/i1/spaces", .query = q});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto p = json_of(r);
    for (const auto& n : names(p, "Spaces", "SpaceID")) seen.push_back(n);
    if (!p.at("IsTruncated").as_bool()) break;
    marker = std::string(p.at("NextMarker").as_string());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"s1", "s2", "s3", "s4", "s5"}));
  const auto filtered = json_of(client->send({.path = "/v1/instances/i1/spaces", .query = {{"ownerType", "group"}, {"ownerId", "g7"}}}));
  EXPECT_EQ(names(filtered, "Spaces", "SpaceID"), (std::vector<std::string>{"s2"}));
  EXPECT_EQ(client->send({.path = "/v1/instances/i9/spaces"}).error_code(), "NoSuchInstance");

  const auto s2 = json_of(client->send({.path = "/v1/instances/i1/spaces/s2"})).at("Space").as_object();
  EXPECT_EQ(s2.at("InstanceID").as_string(), "i1");
  EXPECT_EQ(s2.at("Name").as_string(), "s2");
  EXPECT_EQ(s2.at("OwnerId").as_string(), "g7");
  EXPECT_FALSE(s2.contains("Quota")) << "no quota, no Quota object";
  EXPECT_EQ(s2.at("Usage").at("StorageSizeUsed").as_string(), "0");
  EXPECT_EQ(client->send({.path = "/v1/instances/i1/spaces/none"}).error_code(), "NoSuchSpace");
  EXPECT_EQ(client->send({.method = "DELETE", .path = "/v1/instances/i1/spaces/s2"}).status, 405);
}

}  // namespace
}  // namespace qoz::emulator::jovtest
