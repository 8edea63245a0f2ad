// The bridge's rename and hidden-copy calls over real HTTP against qoz-emulator: a flat bucket, a
// hierarchical bucket and a directory-service space (fixed and as an instance mount).
#include <functional>

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include "tests/core/support/bridge_over.hpp"
#include "tests/core/support/space_bridge.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/inode_table/local_change.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::fs::bridge {
namespace {

std::int32_t number(const std::expected<void, FsError>& r) { return r ? 0 : r.error().number(); }

// A file and a folder moved and copied aside, the same on every back end. `root` is the key
// prefix of the mount's objects (the mount prefix, or a space on an instance mount).
void rename_round_trip(base::Runtime& rt, NcBridge& bridge, const std::string& root) {
  auto status = [&](const std::string& key) { return rt.block_on(bridge.get_file_status(key)).value(); };
  ASSERT_TRUE(rt.block_on(bridge.put_object(root + "f", {}, std::nullopt)).value());
  ASSERT_TRUE(rt.block_on(bridge.create_dir_marker(root + "d/")).value());
  ASSERT_TRUE(rt.block_on(bridge.put_object(root + "d/inner", {}, std::nullopt)).value());
  ASSERT_TRUE(rt.block_on(bridge.put_object(root + "taken", {}, std::nullopt)).value());

  // A file: to a free name, then refused onto an existing one when overwriting is forbidden.
  auto moved = rt.block_on(bridge.rename(root + "f", root + "g", false, true)).value();
  ASSERT_TRUE(moved) << moved.error().display();
  auto gone = status(root + "f");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto there = status(root + "g");
  ASSERT_TRUE(there && *there);
  EXPECT_FALSE((*there)->is_dir);
  EXPECT_FALSE(rt.block_on(bridge.rename(root + "g", root + "taken", false, true)).value());
  ASSERT_TRUE(status(root + "g").value());

  // A folder with what is below it.
  auto folder = rt.block_on(bridge.rename(root + "d/", root + "e/", true, false)).value();
  ASSERT_TRUE(folder) << folder.error().display();
  auto inner = status(root + "e/inner");
  ASSERT_TRUE(inner && *inner);
  auto old_inner = status(root + "d/inner");
  ASSERT_TRUE(old_inner);
  EXPECT_FALSE(*old_inner);

  // A hidden copy: a fresh key under the hidden prefix, copied only while the source is the one
  // observed; the listing of the hidden area finds it.
  auto hidden = bridge.make_hidden_key(root + "g");
  ASSERT_TRUE(hidden) << hidden.error().display();
  EXPECT_TRUE(hidden->starts_with(root + ".fuse_hidden")) << *hidden;
  const auto source = (*status(root + "g"))->etag.value_or("");
  auto stale = rt.block_on(bridge.copy_to_hidden_key(root + "g", *hidden, {"\"not-the-etag\"", 0, std::nullopt})).value();
  EXPECT_FALSE(stale);
  auto copied = rt.block_on(bridge.copy_to_hidden_key(root + "g", *hidden, {source, 0, std::nullopt})).value();
  ASSERT_TRUE(copied) << copied.error().display() << " etag " << source;
  EXPECT_FALSE(copied->empty());
  auto stat = rt.block_on(bridge.hidden_object_stat(*hidden, false)).value();
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->etag, *copied);
  auto listed = rt.block_on(bridge.list_objects(root + ".fuse_hidden", 10)).value();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().key, *hidden);
  EXPECT_GT(listed->front().last_modified, std::chrono::system_clock::time_point{});
}

class NcBridgeRenameTest : public nc::testing::EmulatorServicesTest {
 protected:
  std::shared_ptr<NcBridge> make_bridge(std::string bucket, std::string prefix = "") {
    return bridge_over(runtime_, core(), {FixedNamespace{std::move(bucket), std::move(prefix)}, ".fuse_hidden"},
                       StorageType::qoz);
  }
};

TEST_F(NcBridgeRenameTest, FilesFoldersAndHiddenCopiesOnFlatAndHierarchicalBuckets) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = make_bridge(bucket, "m/");
    rename_round_trip(runtime_, *bridge, "m/");
    EXPECT_EQ(bridge->hidden_object_roots(), std::vector<std::string>{"m/.fuse_hidden"});
  }
}

// A rename asks for the moves alone: nothing after an object's move and no folder marker written
// back above the source. A folder that only held the moved entry goes with it on the flat bucket,
// as it does after a delete; the hierarchical bucket keeps its folders itself.
TEST_F(NcBridgeRenameTest, ARenameWritesBackNoFolderMarker) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    const bool flat = std::string_view(bucket) == "bkt";
    auto bridge = make_bridge(bucket);
    ASSERT_TRUE(emu_->put_object(bucket, "a/b/only", "x"));
    ASSERT_TRUE(emu_->put_object(bucket, "p/q/r/x", "y"));
    emu_->clear_requests();
    auto moved = runtime_.block_on(bridge->rename("a/b/only", "moved", false, false)).value();
    ASSERT_TRUE(moved) << moved.error().display();
    // The object moves by the service's rename, and nothing is asked after it.
    const auto requests = emu_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().operation, "RenameObject") << requests.back().target;
    auto folder = runtime_.block_on(bridge->rename("p/q/r/", "s/", true, false)).value();
    ASSERT_TRUE(folder) << folder.error().display();
    for (const auto& r : emu_->requests()) {
      EXPECT_FALSE(r.operation == "PutObject" && r.key.ends_with('/') && !r.key.starts_with("s/")) << r.target;
    }
    for (const char* key : {"a/b/", "p/q/"}) {
      auto status = runtime_.block_on(bridge->get_file_status(key)).value();
      ASSERT_TRUE(status) << key;
      EXPECT_EQ(static_cast<bool>(*status), !flat) << key;
    }
  }
}

// A source gone from the service answers ENOENT, whichever status call finds it missing:
// the status of a key in the form the kind asks for, or the HEAD of one in the other form.
TEST_F(NcBridgeRenameTest, AMissingSourceAnswersNotFound) {
  auto bridge = make_bridge("bkt");
  // Only a neighbour that starts with the same letters is there.
  ASSERT_TRUE(emu_->put_object("bkt", "goner", "x"));
  struct Case {
    const char* from;
    const char* to;
    bool recursive;
  };
  for (const Case& c : {Case{"gone", "there", false}, Case{"gone/", "there/", true}, Case{"gone", "there", true},
                        Case{"gone/", "there", false}}) {
    SCOPED_TRACE(c.from + std::string(c.recursive ? " recursive" : ""));
    EXPECT_EQ(number(runtime_.block_on(bridge->rename(c.from, c.to, c.recursive, false)).value()), err::enoent);
  }
  auto kept = runtime_.block_on(bridge->get_file_status("goner")).value();
  ASSERT_TRUE(kept && *kept);
}

// A folder named without its "/" and moved as a file is refused by the client before any move:
// a client error with a cause, which the bridge reports as an internal error with errno 5.
TEST_F(NcBridgeRenameTest, AFolderMovedAsAFileIsRefusedBeforeAnyMove) {
  const std::string bucket = "bkt";
  auto bridge = make_bridge(bucket);
  ASSERT_TRUE(emu_->put_object(bucket, "d/inner", "x"));
  emu_->clear_requests();
  auto refused = runtime_.block_on(
      async_rename(bridge->client(), NcLocation{bucket, "d"}, NcLocation{bucket, "e"}, false, nc::RenameOptions{}));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), nc::UniError(nc::UniClientError{
                                  "rename folder is not allowed",
                                  nc::UniErrorCause{nc::UniErrorCause::Kind::other, "-3"}, ""}));
  EXPECT_EQ(refused->error().debug(),
            "QozClientError { message: \"rename folder is not allowed\", cause: Some(DefaultError(\"-3\")), "
            "request_url: \"\" }");

  base::log::LogCapture capture("qoz_fuse_lite::nc_bridge=warn");
  auto through_bridge = runtime_.block_on(bridge->rename("d", "e", false, false)).value();
  ASSERT_FALSE(through_bridge);
  EXPECT_EQ(through_bridge.error(), FsError::internal("NC client error: rename folder is not allowed"));
  const auto warns = capture.with_target("qoz_fuse_lite::nc_bridge");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "rename(bridge): client.async_rename failed");
  EXPECT_EQ(warns[0].field("errno"), "5");
  EXPECT_FALSE(warns[0].field("status_code"));

  // Only the status of the source was asked for.
  for (const auto& r : emu_->requests()) {
    EXPECT_TRUE(r.operation == "GetFileStatus" || r.operation == "HeadBucket") << r.operation << " " << r.target;
  }
  EXPECT_EQ(emu_->object_data(bucket, "d/inner"), "x");
}

// A hidden copy is of the kind it was made as: a marker naming the other kind is a stale copy.
// A found copy carries the publish epoch read before its HEAD, and a file the CRC-64 the service
// stores (none for an empty one, whose stored 0 is no value). The HEAD goes to the key as given: a
// folder whose own object has no "/" (one that says it is a folder) is found under that key, and a
// folder key without "/" does not stand for the marker with one on a flat bucket.
TEST_F(NcBridgeRenameTest, HiddenCopyStatChecksTheKindByItsMarker) {
  auto bridge = make_bridge("bkt");
  auto put = [&](const std::string& key, std::map<std::string, std::string> meta) {
    ASSERT_TRUE(runtime_.block_on(bridge->put_object(key, std::move(meta), std::nullopt)).value());
  };
  put(".fuse_hidden/plain", {});
  put(".fuse_hidden/said-dir", {{"x-qoz-directory", "true"}});
  put(".fuse_hidden/d/", {{"x-qoz-directory", "false"}});
  put(".fuse_hidden/e/", {{"x-qoz-directory", "true"}});
  ASSERT_TRUE(emu_->put_object("bkt", ".fuse_hidden/data", "123456789"));
  struct Case {
    const char* key;
    bool is_dir;
    std::int32_t error;  // 0: found; -1: missing
    std::optional<std::uint64_t> crc64 = std::nullopt;
  } cases[] = {
      {".fuse_hidden/plain", false, 0},
      {".fuse_hidden/data", false, 0, 0x995DC9BBDF1939FAULL},
      {".fuse_hidden/said-dir", false, err::estale},
      {".fuse_hidden/said-dir", true, 0},
      {".fuse_hidden/d/", true, err::estale},
      {".fuse_hidden/e/", true, 0},
      {".fuse_hidden/e", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::uint64_t epoch = current_publish_epoch();
    auto stat = runtime_.block_on(bridge->hidden_object_stat(c.key, c.is_dir)).value();
    if (c.error < 0) {
      ASSERT_TRUE(stat) << stat.error().display();
      EXPECT_FALSE(*stat);
      continue;
    }
    if (c.error != 0) {
      ASSERT_FALSE(stat);
      EXPECT_EQ(stat.error(), FsError::errno_value(c.error));
      continue;
    }
    ASSERT_TRUE(stat && *stat) << (stat ? "missing" : stat.error().display());
    EXPECT_EQ((*stat)->is_dir, c.is_dir);
    EXPECT_FALSE((*stat)->etag.empty());
    EXPECT_EQ((*stat)->query_epoch, epoch);
    EXPECT_EQ((*stat)->crc64, c.crc64);
  }
  auto gone = runtime_.block_on(bridge->hidden_object_stat(".fuse_hidden/none", false)).value();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(NcBridgeRenameTest, KeyLengthChecksOfAFolderRename) {
  auto bridge = make_bridge("bkt");
  const std::string deep = "d/" + std::string(1000, 'x');
  ASSERT_TRUE(emu_->put_object("bkt", deep, "x"));
  // A longer prefix pushes the rewritten key over the limit; a shorter one cannot.
  EXPECT_EQ(number(runtime_.block_on(bridge->check_rename_key_lengths("d/", std::string(40, 'n') + "/")).value()),
            err::enametoolong);
  const auto lists = count_requests("ListObjectsV2") + count_requests("ListObjects");
  EXPECT_TRUE(runtime_.block_on(bridge->check_rename_key_lengths("d/", "e/")).value());
  EXPECT_EQ(count_requests("ListObjectsV2") + count_requests("ListObjects"), lists);  // nothing listed
  EXPECT_EQ(number(bridge->rename_source_destination("d/", std::string(40, 'n') + "/", {deep})), err::enametoolong);
  EXPECT_EQ(number(bridge->rename_source_destination("d/", "e/", {"elsewhere/k"})), err::einval);
  EXPECT_TRUE(bridge->rename_source_destination("d/", "e/", {deep}));
}

// The walk below the old key is the client's list stream: its failures are the stream's, mapped
// like any other client answer, and its failure line is written.
TEST_F(NcBridgeRenameTest, KeyLengthCheckOfAFailingListing) {
  auto bridge = make_bridge("bkt");
  ASSERT_TRUE(emu_->put_object("bkt", "d/a", "x"));
  auto refused = fault("ListObjectsType2", 403);
  auto cut = emulator::FaultRule::json_answer(
      R"({"Name":"bkt","Prefix":"d/","MaxKeys":1000,"IsTruncated":true,"Contents":[{"Key":"d/a","ETag":"e","Size":1}]})");
  cut.operation = "ListObjectsType2";
  struct Case {
    const char* name;
    emulator::FaultRule rule;
    std::function<void(const FsError&)> check;
  };
  const Case cases[] = {
      {"refused", refused, [](const FsError& e) { EXPECT_EQ(e, FsError::errno_value(err::eacces)); }},
      {"truncated page without a token", cut,
       [](const FsError& e) {
         ASSERT_TRUE(e.is_internal()) << e.display();
         EXPECT_TRUE(e.text().starts_with("NC client error: the listing was cut short")) << e.text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::LogCapture capture("error");
    emu_->faults().add(c.rule);
    auto failed = runtime_.block_on(bridge->check_rename_key_lengths("d/", "longer/")).value();
    ASSERT_FALSE(failed);
    c.check(failed.error());
    EXPECT_TRUE(capture.contains("[list_stream] list objects in bucket bkt failed"));
  }
  // Nothing left behind: the same check passes once the service answers.
  EXPECT_TRUE(runtime_.block_on(bridge->check_rename_key_lengths("d/", "longer/")).value());
}

class NcBridgeSpaceRenameTest : public SpaceBridgeTest {};

TEST_F(NcBridgeSpaceRenameTest, FilesFoldersAndHiddenCopiesInASpace) {
  auto space = make_bridge(FixedNamespace{"i1#s1", ""});
  rename_round_trip(runtime, *space, "");

  // On an instance mount each space is its own namespace: no rename or copy crosses spaces, and
  // hidden keys stay in the file's space.
  auto instance = make_bridge(InstanceNamespace{"i1"});
  EXPECT_EQ(number(runtime.block_on(instance->rename("s1/g", "s2/g", false, false)).value()), err::exdev);
  EXPECT_EQ(number(instance->plan_rename_locations("s1/g", "s2/g")), err::exdev);
  auto hidden = instance->make_hidden_key("s1/e/inner");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->starts_with("s1/.fuse_hidden")) << *hidden;
  EXPECT_FALSE(instance->make_hidden_key("no-space-segment"));
  EXPECT_TRUE(instance->hidden_object_roots().empty());
}

// The directory service answers a folder under its name with or without the "/" (a folder looked
// up by its name keeps the key without it): either form finds the folder, as a folder.
TEST_F(NcBridgeSpaceRenameTest, AFolderIsFoundByEitherFormOfItsKey) {
  auto space = make_bridge(FixedNamespace{"i1#s1", ""});
  ASSERT_TRUE(runtime.block_on(space->create_dir_marker("d/")).value());
  for (const char* key : {"d", "d/"}) {
    SCOPED_TRACE(key);
    auto stat = runtime.block_on(space->hidden_object_stat(key, true)).value();
    ASSERT_TRUE(stat && *stat) << (stat ? "missing" : stat.error().display());
    EXPECT_TRUE((*stat)->is_dir);
    auto as_file = runtime.block_on(space->hidden_object_stat(key, false)).value();
    ASSERT_FALSE(as_file);
    EXPECT_EQ(as_file.error(), FsError::errno_value(err::estale));
  }
}

}  // namespace
}  // namespace qoz::fs::bridge
