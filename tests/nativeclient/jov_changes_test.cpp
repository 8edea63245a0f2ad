// Deletes, copies, renames and metadata changes through the directory adapter.
#include "tests/nativeclient/jov_fixture.hpp"

namespace qoz::nc::jovtest {
namespace {

using JovChanges = JovAdapterTest;

TEST_F(JovChanges, DeletesOfFilesFoldersAndBatches) {
  for (const auto* p : {"d/a", "d/sub/b", "k", "plain"}) ASSERT_TRUE(jov->put_file("i1", "s1", p, "x"));
  ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", "empty/", std::nullopt, 0, {}, std::nullopt, std::nullopt)));

  auto file = run(client->delete_object("i1#s1", "plain", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->status_code, 204u);
  EXPECT_FALSE(file->request_id.empty());
  EXPECT_FALSE(jov->file_data("i1", "s1", "plain"));

  // A key ending in "/" without recursion goes to the file path: an empty folder may go that way...
  EXPECT_TRUE(run(client->delete_object("i1#s1", "empty/", std::nullopt, std::nullopt, false)));
  EXPECT_FALSE(jov->folder_exists("i1", "s1", "empty"));
  // ...a folder with contents may not.
  EXPECT_EQ(describe(run(client->delete_object("i1#s1", "d/", std::nullopt, std::nullopt, false)).error()),
            "409 FolderNotEmpty");
  auto folder = run(client->delete_object("i1#s1", "d/", std::nullopt, std::nullopt, true));
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(folder->status_code, 200u);
  EXPECT_FALSE(jov->folder_exists("i1", "s1", "d"));
  EXPECT_FALSE(jov->file_data("i1", "s1", "d/sub/b"));
  EXPECT_EQ(describe(run(client->delete_object("i1#s1", "d/", std::nullopt, std::nullopt, true)).error()),
            "404 NoSuchFolder");

  EXPECT_EQ(describe(run(client->delete_object("i1#s1", "k", std::nullopt, "\"stale\"", false)).error()),
            "412 PreconditionFailed");
  EXPECT_EQ(data("k"), "x");

  ASSERT_TRUE(jov->put_file("i1", "s1", "b1", "1"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "b3", "3"));
  auto batch = run(client->delete_multi_objects("i1#s1", {"b1", "b2", "b3"}));
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->deleted.size(), 2u);
  EXPECT_EQ(batch->deleted[0].key, "b1");
  EXPECT_EQ(batch->deleted[1].key, "b3");
  EXPECT_FALSE(batch->deleted[0].delete_marker);
  ASSERT_EQ(batch->error.size(), 1u);
  EXPECT_EQ(batch->error[0].key, "b2");
  EXPECT_EQ(batch->error[0].code, "NoSuchFile");
  EXPECT_EQ(batch->status_code, 204u);
  EXPECT_FALSE(batch->request_id.empty());
  EXPECT_FALSE(jov->file_data("i1", "s1", "b1"));

  for (const auto& keys : {std::vector<std::string>{}, std::vector<std::string>{"gone1", "gone2"}}) {
    auto none = run(client->delete_multi_objects("i1#s1", keys));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status_code, 0u);
    EXPECT_TRUE(none->request_id.empty());
    EXPECT_TRUE(none->header.empty());
  }
  auto bad = run(client->delete_multi_objects("nohash", {"a"}));
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->error.size(), 1u);
  EXPECT_EQ(bad->error[0].code, "");
  EXPECT_EQ(bad->error[0].message, "invalid namespace");
}

TEST_F(JovChanges, CopiesWithinTheInstance) {
  ASSERT_TRUE(jov->put_file("i1", "s2", "src", "copied bytes"));
  auto etag = run(client->head_object("i1#s2", "src", std::nullopt, std::nullopt))->object.etag;
  UniWriteOptions standard;
  standard.storage_class = "STANDARD";
  auto copy = run(client->copy_object("i1#s1", "dst/x", "i1#s2", "src", etag, "COPY", standard, std::nullopt,
                                      std::nullopt));
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_TRUE(copy->etag.empty()) << "the service's copy answer has no ETag";
  EXPECT_EQ(data("dst/x"), "copied bytes");
  const auto requests = sent();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/v1/instances/i1/spaces/s2/files/src:copy");
  EXPECT_EQ(requests.back().header("x-jov-copy-source-if-match"), etag);

  auto stale = run(client->copy_object("i1#s1", "dst/y", "i1#s2", "src", "\"old\"", std::nullopt, {}, std::nullopt,
                                       std::nullopt));
  EXPECT_EQ(describe(stale.error()), "412 PreconditionFailed");

  jov->faults().add({.operation = "CopyFile", .status = 200, .body = R"({"Status":"Failed"})"});
  auto failed = run(client->copy_object("i1#s1", "dst/z", "i1#s2", "src", std::nullopt, std::nullopt, {},
                                        std::nullopt, std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid response: copy_file response status is not Success: Failed");
  jov->faults().add({.operation = "CopyFile", .status = 200, .body = R"({"Status":"SUCCESS"})"});
  EXPECT_TRUE(run(client->copy_object("i1#s1", "dst/z", "i1#s2", "src", std::nullopt, std::nullopt, {}, std::nullopt,
                                      std::nullopt)));
}

TEST_F(JovChanges, RenamesOfFilesAndFolders) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "r/a.txt", "a"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "r/taken", "t"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "tree/x/y", "y"));

  const std::string odd = "r/\"quoted\" back\\slash ünï";
  auto moved = run(client->rename_object("i1#s1", "r/a.txt", odd, false, false));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->status_code, 200u);
  EXPECT_EQ(data(odd), "a");
  EXPECT_FALSE(jov->file_data("i1", "s1", "r/a.txt"));
  EXPECT_EQ(sent().back().target, "/v1/instances/i1/spaces/s1/files/r/a.txt:rename");

  auto guarded = run(client->rename_object("i1#s1", odd, "r/taken", false, true));
  ASSERT_FALSE(guarded);
  EXPECT_EQ(describe(guarded.error()), "409 FileAlreadyExists");
  EXPECT_EQ(data("r/taken"), "t");
  EXPECT_TRUE(run(client->rename_object("i1#s1", odd, "r/taken", false, false)));
  EXPECT_EQ(data("r/taken"), "a");

  auto folder = run(client->rename_folder("i1#s1", "tree/", "moved/", false, false));
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(data("moved/x/y"), "y");
  EXPECT_FALSE(jov->folder_exists("i1", "s1", "tree"));
  EXPECT_EQ(sent().back().target, "/v1/instances/i1/spaces/s1/folders/tree/");
  EXPECT_EQ(describe(run(client->rename_folder("i1#s1", "tree/", "again/", false, false)).error()),
            "404 NoSuchFolder");
}

TEST_F(JovChanges, MetadataIsRewrittenInPlace) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "m", "data"));
  UniMetaParameters meta;
  meta.content_type = "text/markdown";
  meta.meta = {{"mode", "33188"}, {"uid", "42"}};
  auto set = run(client->set_object_meta("i1#s1", "m", std::nullopt, meta));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->status_code, 200u);
  auto head = run(client->head_object("i1#s1", "m", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.content_type, "text/markdown");
  EXPECT_EQ(head->object.meta, meta.meta);
  EXPECT_EQ(data("m"), "data");
  EXPECT_EQ(sent().front().target, "/v1/instances/i1/spaces/s1/files/m:meta");
  EXPECT_EQ(describe(run(client->set_object_meta("i1#s1", "nope", std::nullopt, meta)).error()), "404 NoSuchFile");
}

// The service's metadata route serves files only: a folder's metadata is replaced by writing the
// existing folder again, which keeps what it holds; a missing folder is not made.
TEST_F(JovChanges, FolderMetadataIsRewrittenInPlace) {
  UniMetaParameters first;
  first.meta = {{"mode", "16877"}};
  ASSERT_TRUE(run(client->put_object_from_buffer("i1#s1", "fold/", std::nullopt, 0, {}, first, std::nullopt)));
  ASSERT_TRUE(jov->put_file("i1", "s1", "fold/inside", "kept"));
  UniMetaParameters meta;
  meta.meta = {{"mode", "17407"}, {"uid", "1000"}};
  auto set = run(client->set_object_meta("i1#s1", "fold/", std::nullopt, meta));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->status_code, 200u);
  EXPECT_EQ(sent().back().target, "/v1/instances/i1/spaces/s1/files/fold/");
  auto head = run(client->head_object("i1#s1", "fold/", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->object.meta, meta.meta);
  EXPECT_EQ(data("fold/inside"), "kept");
  EXPECT_FALSE(run(client->set_object_meta("i1#s1", "gone/", std::nullopt, meta)));
  EXPECT_FALSE(jov->folder_exists("i1", "s1", "gone"));
}

}  // namespace
}  // namespace qoz::nc::jovtest
