// Listing a space through the directory adapter: files and folders, paging, the parameters always
// sent, and names from the answer that are never handed upward.
#include "base/log_capture.hpp"
#include "tests/nativeclient/jov_fixture.hpp"

namespace qoz::nc::jovtest {
namespace {

using JovListing = JovAdapterTest;

std::vector<std::string> keys_of(const UniListObjectsOutput& page) {
  std::vector<std::string> out;
  for (const auto& o : page.contents) out.push_back(o.key);
  for (const auto& p : page.common_prefixes) out.push_back(p.prefix);
  return out;
}

TEST_F(JovListing, FilesAndFoldersOfOneLevel) {
  for (const auto* p : {"a/1", "a/2", "a/b/3", "z"}) ASSERT_TRUE(jov->put_file("i1", "s1", p, "x"));
  UniMetaParameters meta;
  meta.meta = {{"mode", "33188"}};
  ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", "a/m", chunks_of({"meta"}), 4, {}, meta, std::nullopt)));
  sent();
  auto top = run(client->list_objects("i1#s1", "", -1, "", "", "", true));
  ASSERT_TRUE(top) << top.error().to_string();
  EXPECT_EQ(sent().at(0).target, "/v1/instances/i1/spaces/s1/files?prefix=&delimiter=&limit=-1&marker=")
      << "every parameter goes out, empty ones and a negative limit included";
  EXPECT_EQ(keys_of(*top), (std::vector<std::string>{"a/1", "a/2", "a/b/3", "a/m", "z"}));

  auto inside = run(client->list_objects("i1#s1", "a/", 100, "/", "", "", false));
  ASSERT_TRUE(inside);
  EXPECT_EQ(keys_of(*inside), (std::vector<std::string>{"a/1", "a/2", "a/m", "a/b/"}));
  EXPECT_FALSE(inside->is_truncated);
  EXPECT_EQ(inside->status_code, 200u);
  const auto& m = inside->contents.at(2);
  EXPECT_EQ(m.bucket, "i1#s1");
  EXPECT_EQ(m.content_length, 4);
  EXPECT_EQ(m.hash_crc64ecma, crc64_of("meta"));
  EXPECT_EQ(m.meta, (UniTextMap{{"mode", "33188"}}));
  EXPECT_EQ(m.storage_class, UniStorageClass::standard);
  EXPECT_EQ(m.object_type, "file");
  EXPECT_TRUE(m.last_modified);
  EXPECT_FALSE(m.is_dir);
  const auto& folder = inside->common_prefixes.at(0);
  EXPECT_TRUE(folder.last_modified);
  EXPECT_FALSE(folder.meta);
  EXPECT_FALSE(folder.is_dir);

  // Pages of two: every entry exactly once.
  std::vector<std::string> seen;
  std::string token;
  for (int page = 0; page < 10; ++page) {
    auto p = run(client->list_objects("i1#s1", "a/", 2, "/", token, "", false));
    ASSERT_TRUE(p);
    for (auto& k : keys_of(*p)) seen.push_back(k);
    if (!p->is_truncated) break;
    token = p->next_continuation_token;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/1", "a/2", "a/b/", "a/m"}));
}

TEST_F(JovListing, UntrustedNamesAreSkippedWithAWarning) {
  const std::string body = R"({"Prefix":"d/","Marker":"","NextMarker":"","Delimiter":"/","MaxKeys":100,
    "IsTruncated":false,
    "Files":[{"FilePath":"d/ok.txt","Size":1},{"FilePath":""},{"FilePath":"d/."},{"FilePath":"d/.."},
             {"FilePath":"d/../escape"},{"FilePath":"d/sub/deeper"},{"FilePath":"d/nul\u0000x"},
             {"FilePath":"elsewhere/f"}],
    "Folders":[{"Folder":"d/good/"},{"Folder":"d/../"},{"Folder":"d/x/y/"},{"Folder":"d//"}]})";
  jov->faults().add({.operation = "ListFiles", .status = 200, .body = body});
  base::log::LogCapture capture("warn");
  auto page = run(client->list_objects("i1#s1", "d/", 100, "/", "", "", false));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(keys_of(*page), (std::vector<std::string>{"d/ok.txt", "d/good/"}));
  EXPECT_EQ(page->left_out, 10u);  // counted for a walk, which must not go on without them
  std::size_t warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message != "listing entry skipped") continue;
    ++warnings;
    // Under the target a mount's log files take, named by the adapter's module.
    EXPECT_EQ(e.target, "common");
    EXPECT_EQ(e.field("module"), "qoznativeclient_core::uni_client_jov");
  }
  EXPECT_EQ(warnings, 10u);
  EXPECT_TRUE(capture.contains("d/nul\\x00x")) << "the NUL is shown, not written raw";

  // A listing without delimiter walks keys, never names: every key inside the prefix is kept as
  // the service holds it, and only one outside it is left out.
  const std::string walk_body = R"({"Prefix":"d/","Marker":"","NextMarker":"","Delimiter":"","MaxKeys":100,
    "IsTruncated":false,
    "Files":[{"FilePath":"d/./x"},{"FilePath":"d//x"},{"FilePath":"d/nul\u0000x"},{"FilePath":"d/ok.txt"},
             {"FilePath":"elsewhere/f"},{"FilePath":""}],
    "Folders":[]})";
  jov->faults().add({.operation = "ListFiles", .status = 200, .body = walk_body});
  auto walk = run(client->list_objects("i1#s1", "d/", 100, "", "", "", false));
  ASSERT_TRUE(walk) << walk.error().to_string();
  EXPECT_EQ(keys_of(*walk), (std::vector<std::string>{"d/./x", "d//x", std::string("d/nul\0x", 7), "d/ok.txt"}));
  EXPECT_EQ(walk->left_out, 2u);
}

// Millisecond times before 1970 and beyond what the time type holds, and storage-class names.
TEST_F(JovListing, TimesAndStorageClassesOfEntries) {
  const std::string body = R"({"IsTruncated":false,"NextMarker":"n",
    "Files":[{"FilePath":"a","UpdatedAt":-1,"StorageClass":"STANDARD","HashCrc32c":7},
             {"FilePath":"b","UpdatedAt":1500,"StorageClass":""},
             {"FilePath":"c","UpdatedAt":9223372036854775807,"StorageClass":"IA"},
             {"FilePath":"d","StorageClass":"standard"}],
    "Folders":[{"Folder":"e/","UpdatedAt":0}]})";
  jov->faults().add({.operation = "ListFiles", .status = 200, .body = body});
  auto page = run(client->list_objects("i1#s1", "", 10, "/", "", "", false));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->contents.size(), 4u);
  using std::chrono::milliseconds;
  EXPECT_EQ(page->contents[0].last_modified, UniTime(milliseconds(-1)));  // 1969-12-31T23:59:59.999
  EXPECT_EQ(page->contents[1].last_modified, UniTime(milliseconds(1500)));
  EXPECT_FALSE(page->contents[2].last_modified) << "beyond the time type: absent, not an error";
  EXPECT_EQ(page->contents[3].last_modified, UniTime(milliseconds(0)));
  EXPECT_EQ(page->contents[0].storage_class, UniStorageClass::standard);
  EXPECT_EQ(page->contents[1].storage_class, UniStorageClass::unset);
  EXPECT_EQ(page->contents[2].storage_class, UniStorageClass::ia);
  EXPECT_EQ(page->contents[3].storage_class, UniStorageClass::unset);
  EXPECT_EQ(page->contents[0].hash_crc32c, 7u);
  EXPECT_FALSE(page->contents[1].hash_crc32c);
  ASSERT_EQ(page->common_prefixes.size(), 1u);
  EXPECT_EQ(page->common_prefixes[0].last_modified, UniTime(milliseconds(0)));
  EXPECT_EQ(page->next_continuation_token, "n");
}

TEST_F(JovListing, FailuresOfTheListing) {
  auto missing = run(client->list_objects("i1#none", "", 10, "/", "", "", false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(describe(missing.error()), "404 NoSuchSpace");
  jov->faults().add({.operation = "ListFiles", .status = 200, .body = R"({"Files":[{"Size":1}]})"});
  auto undecodable = run(client->list_objects("i1#s1", "", 10, "/", "", "", false));
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().message().starts_with("json error: ")) << undecodable.error().message();
}

}  // namespace
}  // namespace qoz::nc::jovtest
