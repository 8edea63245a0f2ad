// The bridge's service calls for statfs, readlink and the reservation of create, over real HTTP
// against qoz-emulator: a flat bucket, a hierarchical bucket and a directory-service space.
#include <gtest/gtest.h>

#include "tests/core/support/bridge_over.hpp"
#include "tests/core/support/space_bridge.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::fs::bridge {
namespace {

// Create-only put, replace-if-unchanged put, status and conditional delete of one key: the life
// of a reservation, the same on every back end.
void reservation_round_trip(base::Runtime& rt, NcBridge& bridge, const std::string& key) {
  auto made = rt.block_on(bridge.put_object(key, {{"mode", "33188"}}, std::nullopt)).value();
  ASSERT_TRUE(made) << made.error().error.display();
  ASSERT_TRUE(*made);
  const std::string etag = **made;

  auto again = rt.block_on(bridge.put_object(key, {}, std::nullopt)).value();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PutFailure::Kind::conflict);

  auto status = rt.block_on(bridge.get_file_status(key)).value();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->key, key);
  EXPECT_FALSE((*status)->is_dir);
  EXPECT_EQ((*status)->size, 0u);
  EXPECT_EQ((*status)->etag, etag);
  EXPECT_EQ((*status)->user_metadata.at("mode"), "33188");

  auto stale = rt.block_on(bridge.put_object(key, {}, std::string("\"not-the-etag\""))).value();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, PutFailure::Kind::conflict);
  auto replaced = rt.block_on(bridge.put_object(key, {{"mode", "33261"}}, etag)).value();
  ASSERT_TRUE(replaced && *replaced);

  auto refused = rt.block_on(bridge.delete_object(key, std::string("\"not-the-etag\""))).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::errno_value(err::estale));
  auto deleted = rt.block_on(bridge.delete_object(key, **replaced)).value();
  ASSERT_TRUE(deleted) << deleted.error().display();
  auto absent = rt.block_on(bridge.get_file_status(key)).value();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

class NcBridgeCallsTest : public nc::testing::EmulatorServicesTest {
 protected:
  std::shared_ptr<NcBridge> make_bridge(std::string bucket, std::string prefix = "") {
    return bridge_over(runtime_, core(), {FixedNamespace{std::move(bucket), std::move(prefix)}, ".fuse_hidden"});
  }
};

TEST_F(NcBridgeCallsTest, ReservationOnFlatAndHierarchicalBuckets) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = make_bridge(bucket, "m/");
    reservation_round_trip(runtime_, *bridge, "m/new-file");
  }
}

TEST_F(NcBridgeCallsTest, DeleteFailuresMapByStatus) {
  ASSERT_TRUE(emu_->put_object("bkt", "f", "x"));
  auto bridge = make_bridge("bkt");
  for (auto [status, want] : {std::pair{409, err::eexist}, std::pair{412, err::estale}, std::pair{403, err::eacces},
                              std::pair{400, err::einval}, std::pair{429, err::eagain}, std::pair{431, err::e2big},
                              std::pair{503, err::eio}}) {
    emu_->faults().add(fault("DeleteObject", status));
    auto failed = runtime_.block_on(bridge->delete_object("f", std::nullopt)).value();
    ASSERT_FALSE(failed) << status;
    EXPECT_EQ(failed.error(), FsError::errno_value(want)) << status;
  }
  // The service's error codes change nothing: the status alone decides.
  for (const char* ec : {"0017-00000002", "0005-00000013"}) {
    auto rule = fault("DeleteObject", 409);
    rule.error_ec = ec;
    emu_->faults().add(rule);
    auto failed = runtime_.block_on(bridge->delete_object("f", std::nullopt)).value();
    ASSERT_FALSE(failed) << ec;
    EXPECT_EQ(failed.error(), FsError::errno_value(err::eexist)) << ec;
  }
  EXPECT_TRUE(emu_->object_data("bkt", "f"));
  // An object already gone (the answer 404) is a delete done.
  emu_->faults().add(fault("DeleteObject", 404));
  EXPECT_TRUE(runtime_.block_on(bridge->delete_object("f", std::nullopt)).value());
  EXPECT_TRUE(runtime_.block_on(bridge->delete_object("never-there", std::nullopt)).value());
}

TEST_F(NcBridgeCallsTest, PutIntoAMissingBucketIsNotFound) {
  auto bridge = make_bridge("no-such-bucket");
  auto put = runtime_.block_on(bridge->put_object("f", {}, std::nullopt)).value();
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, PutFailure::Kind::not_found);
  EXPECT_EQ(put.error().error, FsError::errno_value(err::enoent));
}

TEST_F(NcBridgeCallsTest, FileStatusClassifiesTheAnsweredKey) {
  for (const char* key : {"d/x", "ab.txt", "f", "e/"}) ASSERT_TRUE(emu_->put_object("bkt", key, key == std::string("f") ? "abc" : ""));
  ASSERT_TRUE(emu_->put_object("tree", "dir/", ""));
  ASSERT_TRUE(emu_->put_object("tree", "dir/x", "1"));
  auto flat = make_bridge("bkt");
  auto tree = make_bridge("tree");

  struct Case {
    NcBridge* bridge;
    const char* key;
    std::optional<std::string> want_key;  // nothing: not found
    bool want_dir;
    std::uint64_t want_size;
  };
  const Case cases[] = {
      {flat.get(), "f", "f", false, 3},
      {flat.get(), "d", "d/", true, 0},    // only a deeper key: an implicit folder
      {flat.get(), "ab", std::nullopt, false, 0},  // only a sibling "ab.txt"
      {flat.get(), "e", "e/", true, 0},    // its folder marker
      {flat.get(), "none", std::nullopt, false, 0},
      {tree.get(), "dir/", "dir/", true, 0},
      {tree.get(), "dir/x", "dir/x", false, 1},
      {tree.get(), "dir/y", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = runtime_.block_on(c.bridge->get_file_status(c.key)).value();
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->has_value(), c.want_key.has_value());
    if (!c.want_key) continue;
    EXPECT_EQ((*got)->key, *c.want_key);
    EXPECT_EQ((*got)->is_dir, c.want_dir);
    EXPECT_EQ((*got)->size, c.want_size);
  }

  // A missing bucket is an error, not an absent key; other failures map to their numbers.
  for (auto [status, ec, want] : {std::tuple{404, "0006-00000001", err::enoent}, std::tuple{403, "", err::eacces}}) {
    auto f = fault("GetFileStatus", status);
    f.error_ec = ec;
    emu_->faults().add(f);
    auto failed = runtime_.block_on(flat->get_file_status("f")).value();
    ASSERT_FALSE(failed) << status;
    EXPECT_EQ(failed.error(), FsError::errno_value(want)) << status;
  }
}

TEST_F(NcBridgeCallsTest, ObjectPrefixReadsOneBoundedRange) {
  ASSERT_TRUE(emu_->put_object("bkt", "link", "target/path"));
  ASSERT_TRUE(emu_->put_object("bkt", "empty", ""));
  auto bridge = make_bridge("bkt");
  emu_->clear_requests();
  auto head = runtime_.block_on(bridge->get_object_prefix("link", 4)).value();
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->bytes, "targ");
  EXPECT_EQ(head->object_size, 11u);
  EXPECT_EQ(count_requests("GetObject"), 1u);

  auto whole = runtime_.block_on(bridge->get_object_prefix("link", 4096)).value();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, "target/path");
  EXPECT_EQ(whole->object_size, 11u);

  auto empty = runtime_.block_on(bridge->get_object_prefix("empty", 4096)).value();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->bytes, "");
  EXPECT_EQ(empty->object_size, 0u);

  auto missing = runtime_.block_on(bridge->get_object_prefix("none", 4096)).value();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FsError::errno_value(err::enoent));
}

TEST_F(NcBridgeCallsTest, TheObjectServiceHasNoBucketQuota) {
  auto bridge = make_bridge("bkt");
  auto quota = runtime_.block_on(bridge->get_bucket_quota()).value();
  ASSERT_FALSE(quota);
  const auto* client = std::get_if<NcClientError>(&quota.error());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->message, "get_bucket_quota not supported for qoz client");
}

class NcBridgeSpaceCallsTest : public SpaceBridgeTest {};

TEST_F(NcBridgeSpaceCallsTest, ReservationStatusAndQuotaInASpace) {
  auto space = make_bridge(FixedNamespace{"i1#s1", ""});
  reservation_round_trip(runtime, *space, "new-file");
  // A delete of the file the directory service reports already gone is a delete done, and the
  // file stays gone.
  auto gone = runtime.block_on(space->delete_object("new-file", std::nullopt)).value();
  ASSERT_TRUE(gone) << gone.error().display();
  auto still_gone = runtime.block_on(space->get_file_status("new-file")).value();
  ASSERT_TRUE(still_gone) << still_gone.error().display();
  EXPECT_FALSE(*still_gone);

  ASSERT_TRUE(jov->put_file("i1", "s1", "docs/readme.txt", "hello"));
  auto folder = runtime.block_on(space->get_file_status("docs")).value();
  ASSERT_TRUE(folder && *folder) << (folder ? "" : folder.error().display());
  EXPECT_TRUE((*folder)->is_dir);
  auto file = runtime.block_on(space->get_file_status("docs/readme.txt")).value();
  ASSERT_TRUE(file && *file);
  EXPECT_FALSE((*file)->is_dir);
  EXPECT_EQ((*file)->size, 5u);
  auto prefix = runtime.block_on(space->get_object_prefix("docs/readme.txt", 3)).value();
  ASSERT_TRUE(prefix) << prefix.error().display();
  EXPECT_EQ(prefix->bytes, "hel");
  EXPECT_EQ(prefix->object_size, 5u);

  auto quota = runtime.block_on(space->get_bucket_quota()).value();
  ASSERT_TRUE(quota);
  ASSERT_TRUE(quota->quota);
  EXPECT_EQ(quota->quota->storage_size_quota, std::to_string(nc::jovtest::kQuota));
  EXPECT_TRUE(quota->storage_size_used);

  // On an instance mount the space is the first path element.
  auto instance = make_bridge(InstanceNamespace{"i1"});
  auto via_instance = runtime.block_on(instance->get_file_status("s1/docs/readme.txt")).value();
  ASSERT_TRUE(via_instance && *via_instance);
  EXPECT_EQ((*via_instance)->key, "s1/docs/readme.txt");
}

}  // namespace
}  // namespace qoz::fs::bridge
