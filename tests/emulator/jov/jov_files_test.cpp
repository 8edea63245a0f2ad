// File reads, uploads, conditions, deletes, metadata and quota.
#include <thread>

#include "tests/emulator/jov/jov_fixture.hpp"

namespace qoz::emulator::jovtest {
namespace {

using JovFiles = JovEmulatorTest;
namespace json = boost::json;

TEST_F(JovFiles, UploadAnswersTheRecordAndReadsCarryTheFileHeaders) {
  const std::string data = "The quick brown fox";
  const auto up = put("docs/fox.txt", data, {{"Content-Type", "text/plain"}, {"x-jov-meta-Color", "red"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const auto rec = json_of(up);
  EXPECT_EQ(rec.at("InstanceID").as_string(), "i1");
  EXPECT_EQ(rec.at("SpaceID").as_string(), "s1");
  EXPECT_EQ(rec.at("FilePath").as_string(), "docs/fox.txt");
  EXPECT_EQ(rec.at("Size").to_number<std::int64_t>(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(rec.at("HashCrc64Ecma").to_number<std::uint64_t>(), crc64_xz(data));
  EXPECT_EQ(rec.at("Meta").at("color").as_string(), "red");
  EXPECT_EQ(up.header("x-jov-version-id"), std::string(rec.at("VersionId").as_string()));
  EXPECT_FALSE(up.header("x-jov-file-hash-crc32c").empty());

  for (const auto& r : {get("docs/fox.txt"), head("docs/fox.txt")}) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("x-jov-file-size"), std::to_string(data.size()));
    EXPECT_EQ(r.header("x-jov-file-etag"), std::string(rec.at("Etag").as_string()));
    EXPECT_EQ(r.header("x-jov-file-hash-crc64-ecma"), std::to_string(crc64_xz(data)));
    EXPECT_EQ(r.header("x-jov-file-updated-at"), std::to_string(rec.at("UpdatedAt").to_number<std::int64_t>()));
    EXPECT_EQ(r.header("x-jov-is-folder"), "false");
    EXPECT_EQ(r.header("x-jov-file-is-folder"), "false");
    EXPECT_EQ(r.header("x-jov-meta-color"), "red");
  }
  EXPECT_EQ(get("docs/fox.txt").body, data);
  // Times are milliseconds since 1970.
  EXPECT_GT(rec.at("UpdatedAt").to_number<std::int64_t>(), 1'600'000'000'000);

  // Parents are real folders, answered with both folder flags.
  const auto folder = head("docs");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.header("x-jov-is-folder"), "true");
  EXPECT_EQ(folder.header("x-jov-file-is-folder"), "true");
  EXPECT_TRUE(jov->folder_exists("i1", "s1", "docs"));
}

TEST_F(JovFiles, RangesAndConditions) {
  ASSERT_EQ(put("r.bin", "0123456789").status, 200);
  const auto etag = head("r.bin").header("x-jov-file-etag");
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"", 200, "0123456789", ""},
      {"items=1-2", 200, "0123456789", ""},
      {"bytes=10-", 416, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = get("r.bin", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(r.error_code(), "InvalidRange");
      continue;
    }
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(r.header("x-jov-file-size"), "10") << "the whole file's size, also for a range";
  }
  EXPECT_EQ(get("r.bin", {{"If-Match", etag}}).status, 200);
  EXPECT_EQ(get("r.bin", {{"If-Match", "other"}}).error_code(), "PreconditionFailed");
  EXPECT_EQ(put("r.bin", "x", {{"If-Match", "other"}}).status, 412);
  EXPECT_EQ(put("r.bin", "x", {{"If-None-Match", "*"}}).status, 412);
  EXPECT_EQ(put("new.bin", "x", {{"If-None-Match", "*"}}).status, 200);
  EXPECT_EQ(put("r.bin", "abc", {{"If-Match", etag}}).status, 200);
  EXPECT_EQ(get("r.bin").body, "abc");
}

TEST_F(JovFiles, DeletesAndMissingFiles) {
  ASSERT_EQ(put("d/one", "1").status, 200);
  const auto missing = get("d/none");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error_code(), "NoSuchFile");
  EXPECT_EQ(head("d/none").status, 404);
  const auto path = files_path("i1", "s1", "d/one");
  EXPECT_EQ(client->send({.method = "DELETE", .path = path, .headers = {{"If-Match", "nope"}}}).status, 412);
  const auto gone = client->send({.method = "DELETE", .path = path});
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(client->send({.method = "DELETE", .path = path}).error_code(), "NoSuchFile");
  // An empty folder goes through the file path; a full one does not.
  ASSERT_EQ(put("e/f/x", "1").status, 200);
  EXPECT_EQ(client->send({.method = "DELETE", .path = files_path("i1", "s1", "e/")}).error_code(), "FolderNotEmpty");
  EXPECT_EQ(client->send({.method = "DELETE", .path = files_path("i1", "s1", "e/f/x")}).status, 204);
  EXPECT_EQ(client->send({.method = "DELETE", .path = files_path("i1", "s1", "e/f/")}).status, 204);
  EXPECT_FALSE(jov->folder_exists("i1", "s1", "e/f"));
  // Unknown spaces and instances.
  EXPECT_EQ(get("x", {}, "nospace").error_code(), "NoSuchSpace");
  JovClient other(jov->port(), kJovKeys);
  EXPECT_EQ(other.send({.path = files_path("i9", "s1", "x")}).error_code(), "NoSuchInstance");
  // A file cannot sit where a folder is, nor under a file.
  EXPECT_EQ(put("e", "x").error_code(), "PathConflict");
  ASSERT_EQ(put("plain", "x").status, 200);
  EXPECT_EQ(put("plain/child", "x").error_code(), "PathConflict");
}

TEST_F(JovFiles, MetadataUpdate) {
  ASSERT_EQ(put("m.json", "{}", {{"x-jov-meta-a", "1"}}).status, 200);
  const auto set = action("PUT", "m.json", "meta", {{"ContentType", "application/json"}, {"Meta", {{"B", "2"}}}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json_of(set).at("FilePath").as_string(), "m.json");
  const auto h = head("m.json");
  EXPECT_EQ(h.header("content-type"), "application/json");
  EXPECT_EQ(h.header("x-jov-meta-b"), "2");
  EXPECT_FALSE(h.has("x-jov-meta-a")) << "Meta replaces the whole map";
  EXPECT_EQ(action("PUT", "m.json", "meta", {{"ModifyTime", 1500}}).status, 200);
  EXPECT_EQ(head("m.json").header("x-jov-file-updated-at"), "1500");
  EXPECT_EQ(action("PUT", "missing", "meta", {}).error_code(), "NoSuchFile");
  EXPECT_EQ(action("PUT", "m.json", "meta", {{"Meta", {{"bad name", "v"}}}}).status, 400);
  EXPECT_EQ(action("PUT", "m.json", "meta", {{"Meta", {{"k", "line\nbreak"}}}}).status, 400);
}

TEST_F(JovFiles, QuotaAndUsage) {
  const std::string half(kQuota / 2, 'h');
  ASSERT_EQ(put("q/1", half).status, 200);
  ASSERT_EQ(put("q/2", half).status, 200);
  EXPECT_EQ(jov->space_usage("i1", "s1"), kQuota);
  const auto over = put("q/3", "x");
  EXPECT_EQ(over.status, 403);
  EXPECT_EQ(over.error_code(), "QuotaExceeded");
  EXPECT_EQ(put("q/2", "small").status, 200) << "replacing a file counts only the difference";
  const auto space = client->send({.path = "/v1/instances/i1/spaces/s1"});
  ASSERT_EQ(space.status, 200);
  const auto info = json_of(space).at("Space").as_object();
  EXPECT_EQ(info.at("Usage").at("StorageSizeUsed").as_string(), std::to_string(kQuota / 2 + 5));
  EXPECT_EQ(info.at("Quota").at("StorageSizeQuota").as_string(), std::to_string(kQuota));
  EXPECT_EQ(info.at("Quota").at("Quota").as_string(), std::to_string(kQuota));
  EXPECT_EQ(client->send({.method = "DELETE", .path = files_path("i1", "s1", "q/1")}).status, 204);
  EXPECT_EQ(jov->space_usage("i1", "s1"), 5u);
}

TEST_F(JovFiles, EmptyFilesAndFolderMarkers) {
  const auto r = client->send({.method = "POST", .path = files_path("i1", "s1", "short"), .headers = {}, .body = ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(jov->file_data("i1", "s1", "short"), "");
  EXPECT_EQ(put("folder/", "").status, 200);
  EXPECT_TRUE(jov->folder_exists("i1", "s1", "folder"));
  EXPECT_EQ(put("folder2/", "data").status, 400);
  // Dot segments are names like any other; nothing resolves them.
  ASSERT_EQ(put("dots/./x/../y", "dots").status, 200);
  EXPECT_EQ(jov->file_data("i1", "s1", "dots/./x/../y"), "dots");
  EXPECT_FALSE(jov->file_data("i1", "s1", "dots/y"));
}

TEST_F(JovFiles, ConcurrentWritersAndReadersKeepTheSpaceConsistent) {
  constexpr int kThreads = 6;
  constexpr int kFiles = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      JovClient c(jov->port(), kJovKeys);
      for (int i = 0; i < kFiles; ++i) {
        const auto path = files_path("i1", "s1", "c/" + std::to_string(t) + "/" + std::to_string(i));
        const std::string data(100 + i, static_cast<char>('a' + t));
        if (c.send({.method = "POST", .path = path, .body = data}).status != 200) ++failures;
        if (c.send({.path = path}).body != data) ++failures;
        if (i % 3 == 0 && c.send({.method = "DELETE", .path = path}).status != 204) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::uint64_t expected = 0;
  for (int i = 0; i < kFiles; ++i) {
    if (i % 3 != 0) expected += kThreads * (100 + i);
  }
  EXPECT_EQ(jov->space_usage("i1", "s1"), expected);
}

}  // namespace
}  // namespace qoz::emulator::jovtest
