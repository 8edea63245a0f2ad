// Folder creation as mkdir uses it (metadata kept, a second create refused), conditions on missing
// files, and the quota of the space made at start.
#include "tests/emulator/jov/jov_fixture.hpp"

namespace qoz::emulator::jovtest {
namespace {

using JovFolders = JovEmulatorTest;

// Both ways of making a folder: the folder call and an empty upload whose path ends in "/".
struct CreateRoute {
  const char* name;
  std::string (*path)(const std::string& folder);
  int second_create_status;  // with If-None-Match: *
  const char* second_create_code;
};
const CreateRoute kRoutes[] = {
    {"folders", [](const std::string& f) { return folders_path("i1", "s1", f + "/"); }, 409, "FolderAlreadyExists"},
    {"files", [](const std::string& f) { return files_path("i1", "s1", f + "/"); }, 412, "PreconditionFailed"},
};

TEST_F(JovFolders, CreationKeepsItsMetadataAndASecondExclusiveCreateIsRefused) {
  for (const auto& route : kRoutes) {
    SCOPED_TRACE(route.name);
    const std::string folder = std::string("made-by-") + route.name;
    const Pairs headers{{"x-jov-meta-mode", "16877"}, {"x-jov-meta-uid", "1000"}, {"x-jov-meta-gid", "100"},
                        {"If-None-Match", "*"}};
    const auto first = client->send({.method = "POST", .path = route.path(folder), .headers = headers});
    ASSERT_EQ(first.status, 200) << first.body;

    const auto head = client->send({.method = "HEAD", .path = files_path("i1", "s1", folder + "/")});
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("x-jov-is-folder"), "true");
    EXPECT_EQ(head.header("x-jov-meta-mode"), "16877");
    EXPECT_EQ(head.header("x-jov-meta-uid"), "1000");
    EXPECT_EQ(head.header("x-jov-meta-gid"), "100");

    // A child made later does not change the parent's metadata.
    ASSERT_EQ(put(folder + "/child", "c").status, 200);

    const auto again = client->send({.method = "POST", .path = route.path(folder), .headers = headers});
    EXPECT_EQ(again.status, route.second_create_status) << again.body;
    EXPECT_EQ(again.error_code(), route.second_create_code);
    EXPECT_EQ(client->send({.method = "HEAD", .path = files_path("i1", "s1", folder + "/")}).header("x-jov-meta-mode"),
              "16877")
        << "a refused create leaves the folder as it was";
  }
  // Without the condition an upload of the marker replaces the folder's metadata, as a setattr does.
  ASSERT_EQ(client->send({.method = "POST", .path = files_path("i1", "s1", "made-by-files/"),
                          .headers = {{"x-jov-meta-mode", "16832"}}})
                .status,
            200);
  const auto head = client->send({.method = "HEAD", .path = files_path("i1", "s1", "made-by-files/")});
  EXPECT_EQ(head.header("x-jov-meta-mode"), "16832");
  EXPECT_FALSE(head.has("x-jov-meta-uid"));
  // A folder made implicitly as a parent has no metadata; a conditional write on a missing one is 404.
  ASSERT_EQ(client->send({.method = "POST", .path = folders_path("i1", "s1", "outer/inner/"),
                          .headers = {{"x-jov-meta-mode", "16877"}}})
                .status,
            200);
  EXPECT_FALSE(client->send({.method = "HEAD", .path = files_path("i1", "s1", "outer/")}).has("x-jov-meta-mode"));
  EXPECT_EQ(client->send({.method = "POST", .path = files_path("i1", "s1", "absent/"), .headers = {{"If-Match", "*"}}})
                .status,
            404);
}

// A conditional write on a file that is not there answers 404 as the missing file, not 412.
TEST_F(JovFolders, IfMatchOnAMissingFileIsNotFound) {
  EXPECT_EQ(put("nothing-here", "x", {{"If-Match", "\"e\""}}).error_code(), "NoSuchFile");
  const auto id = std::string(json_of(action("POST", "later.bin", "initiateMultipart", {})).at("UploadId").as_string());
  const auto part = client->send({.method = "PUT", .path = files_path("i1", "s1", "later.bin") + ":uploadPart",
                                  .query = {{"uploadId", id}, {"partNumber", "1"}}, .body = "p"});
  const std::string etag(json_of(part).at("ETag").as_string());
  const boost::json::array parts{boost::json::object{{"PartNumber", 1}, {"ETag", etag}}};
  const auto done = action("POST", "later.bin", "completeMultipart", {{"UploadId", id}, {"Parts", parts}}, {},
                           {{"If-Match", "\"e\""}});
  EXPECT_EQ(done.status, 404);
  EXPECT_EQ(done.error_code(), "NoSuchFile");
  EXPECT_FALSE(jov->file_data("i1", "s1", "later.bin"));
}

TEST(JovDefaultSpace, HasAQuotaUnlessOneIsGiven) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> quota;
    std::optional<std::string> expected;  // StorageSizeQuota, absent: no Quota record
  };
  const Case cases[] = {
      {"default", std::nullopt, std::to_string(kDefaultJovQuotaBytes)},
      {"given", 4096, "4096"},
      {"unlimited", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JovEmulatorOptions options{.instance = "i1", .space = "s1"};
    if (c.quota) options.quota_bytes = *c.quota;
    auto jov = JovEmulator::start(options);
    ASSERT_TRUE(jov) << jov.error();
    JovClient client((*jov)->port(), std::nullopt);
    const auto r = client.send({.path = "/v1/instances/i1/spaces/s1"});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto space = boost::json::parse(r.body).at("Space").as_object();
    if (!c.expected) {
      EXPECT_FALSE(space.contains("Quota"));
      continue;
    }
    ASSERT_TRUE(space.contains("Quota")) << r.body;
    EXPECT_EQ(space.at("Quota").at("StorageSizeQuota").as_string(), *c.expected);
    EXPECT_EQ(space.at("Quota").at("Quota").as_string(), *c.expected);
  }
}

}  // namespace
}  // namespace qoz::emulator::jovtest
