// QozClient on the directory service (a hierarchical space): renames within a space are single
// service calls, between spaces a copy of every file and folder; status and deletes behave as on an
// object bucket.
#include <gtest/gtest.h>

#include "nativeclient/qoz_client.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::nc {
namespace {

class QozClientJovTest : public jovtest::JovAdapterTest {
 protected:
  void SetUp() override {
    JovAdapterTest::SetUp();
    auto core = std::make_shared<ClientCore>();
    core->backend = client;
    core->metrics = std::make_shared<testing::RecordingMetrics>();
    core->executor = runtime.executor();
    core->blocking = runtime.blocking_executor();
    facade = std::make_shared<QozClient>(core);
  }
  void TearDown() override {
    if (client) (void)runtime.block_on(client->close());
  }
  std::size_t count(std::string_view operation) {
    std::size_t n = 0;
    for (const auto& r : sent()) n += r.operation == operation;
    return n;
  }
  std::shared_ptr<QozClient> facade;
};

TEST_F(QozClientJovTest, RenamesAreServiceCallsWithoutRecursiveMkdir) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "tree/x/y", "y"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "r/a.txt", "a"));
  sent();
  RenameOptions opts{.recursive_mkdir = true, .rebuild_parent = true};
  auto folder = runtime.block_on(facade->rename_folder("i1#s1", "moved", "i1#s1", "tree", opts)).value();
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(data("moved/x/y"), "y");
  EXPECT_FALSE(jov->folder_exists("i1", "s1", "tree"));
  auto file = runtime.block_on(facade->rename_object("i1#s1", "r/b.txt", "i1#s1", "r/a.txt", "", opts, -1, 0)).value();
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(data("r/b.txt"), "a");
  for (const auto& r : sent()) {
    EXPECT_EQ(r.target.find("recursive"), std::string::npos) << r.target;
    EXPECT_NE(r.operation, "CopyFile");
  }
  auto inside = runtime.block_on(facade->rename_folder("i1#s1", "moved/x/deeper", "i1#s1", "moved", std::nullopt)).value();
  ASSERT_FALSE(inside);
  EXPECT_TRUE(is_rename_into_own_subtree(inside.error()));
  EXPECT_TRUE(sent().empty());
}

// The service lists folders only as common prefixes: a move to another space recreates the
// folders below the source (an empty one as a marker, the others through the files in them) and
// deletes each emptied folder, deepest first, before the source folder itself.
TEST_F(QozClientJovTest, FolderMovedToAnotherSpaceTakesItsSubFolders) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    std::vector<const char*> empty_folders;
    std::vector<const char*> moved_folders;  // below the destination
  };
  const Case cases[] = {
      {"files and a sub-folder", {"tree/z", "tree/x/y"}, {}, {"x"}},
      {"empty and nested folders", {"tree/z", "tree/x/y"}, {"tree/e/", "tree/x/w/v/"}, {"x", "e", "x/w", "x/w/v"}},
      {"an empty folder", {}, {"tree/"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : c.files) ASSERT_TRUE(jov->put_file("i1", "s1", f, f));
    for (const char* d : c.empty_folders) {
      auto made = runtime.block_on(
          timed::put_object(facade->core(), "i1#s1", d, UniChunks{}, 0, UniWriteOptions{}, std::nullopt));
      ASSERT_TRUE(made && *made) << d;
    }
    auto moved = runtime.block_on(facade->rename_folder("i1#s2", "moved", "i1#s1", "tree", std::nullopt)).value();
    ASSERT_TRUE(moved) << moved.error().to_string();
    for (const char* f : c.files) EXPECT_EQ(data(std::string("moved") + (f + 4), "s2"), f);
    EXPECT_TRUE(jov->folder_exists("i1", "s2", "moved"));
    for (const char* d : c.moved_folders) EXPECT_TRUE(jov->folder_exists("i1", "s2", std::string("moved/") + d)) << d;
    EXPECT_FALSE(jov->folder_exists("i1", "s1", "tree"));
    for (const char* f : c.files) EXPECT_EQ(data(f), "<missing>");
    for (const char* d : c.empty_folders) EXPECT_FALSE(jov->folder_exists("i1", "s1", d)) << d;
    ASSERT_TRUE(runtime.block_on(facade->delete_object("i1#s2", "moved/", std::nullopt, std::nullopt, std::nullopt,
                                                       true)).value());
  }
}

// A client built from its options names the program to the directory service too.
TEST_F(QozClientJovTest, BuiltClientsNameTheProgramToTheService) {
  QozClientOptions o;
  o.storage_type = NcStorageType::jov;
  o.region = "cn-beijing";
  o.endpoint = jov->url();
  o.access_key_id = jovtest::kAk;
  o.secret_access_key = jovtest::kSk;
  o.max_retry_count = 0;
  o.executor = runtime.executor();
  o.blocking = runtime.blocking_executor();
  auto built = runtime.block_on(QozClient::create(std::move(o)));
  ASSERT_TRUE(built);
  ASSERT_TRUE(*built) << built->error().to_string();
  sent();
  ASSERT_TRUE(runtime.block_on((**built)->get_object_status("i1#s1", "missing", true)).value());
  const auto requests = sent();
  ASSERT_FALSE(requests.empty());
  const auto agent = requests.back().header("User-Agent").value_or("");
  EXPECT_NE(agent.find("(qoz-fuse-lite/1.0.1)"), std::string::npos) << agent;
  runtime.block_on((**built)->close(5, true));
}

TEST_F(QozClientJovTest, StatusOfFilesFoldersAndMissingKeys) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "d/f", "abc"));
  auto file = runtime.block_on(facade->get_object_status("i1#s1", "d/f", true)).value();
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE((*file)->is_object);
  EXPECT_EQ((*file)->size, 3);
  auto folder = runtime.block_on(facade->get_object_status("i1#s1", "d", true)).value();
  ASSERT_TRUE(folder && *folder) << (folder ? "absent" : folder.error().to_string());
  EXPECT_FALSE((*folder)->is_object);
  auto missing = runtime.block_on(facade->get_object_status("i1#s1", "nothing", true)).value();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace qoz::nc
