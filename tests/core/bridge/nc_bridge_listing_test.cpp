// The bridge's directory listings over real HTTP against qoz-emulator: a flat bucket, a
// hierarchical bucket, a directory-service space and the root of a directory-service instance
// with its space snapshot.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/virtual_clock.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/inode_table/local_change.hpp"
#include "tests/core/support/space_bridge.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "nativeclient/services/list_stream.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::fs::bridge {
namespace {

const ListedEntry* find(const DirectoryListing& listing, const std::string& key) {
  for (const auto& e : listing.entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

class NcBridgeListingTest : public nc::testing::EmulatorServicesTest {
 protected:
  std::shared_ptr<NcBridge> make_bridge(std::string bucket, std::string prefix = "") {
    return bridge_over(runtime_, core(), {FixedNamespace{std::move(bucket), std::move(prefix)}, ".fuse_hidden"},
                          StorageType::qoz);
  }
  DirectoryListing list(NcBridge& bridge, const std::string& key) {
    auto got = runtime_.block_on(bridge.bridge_list_directory(key, std::nullopt)).value();
    EXPECT_TRUE(got) << got.error().display();
    return got ? std::move(*got) : DirectoryListing{};
  }
};

TEST_F(NcBridgeListingTest, ObjectsAndFoldersOfOneLevelOnFlatAndHierarchicalBuckets) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = make_bridge(bucket, "m/");
    for (const char* key : {"m/d/", "m/d/plain.bin", "m/d/sub/deep/x", "m/d/.fuse_hidden/0000", "m/dx"}) {
      ASSERT_TRUE(emu_->put_object(bucket, key, "abc"));
    }
    auto made = runtime_.block_on(bridge->put_object("m/d/link", {{"mode", "41471"}}, std::nullopt)).value();
    ASSERT_TRUE(made);
    const std::uint64_t before = current_publish_epoch();
    const DirectoryListing listing = list(*bridge, "m/d/");
    EXPECT_FALSE(listing.generation);

    // Nothing is filtered: the marker and the hidden folder come back too.
    const ListedEntry* marker = find(listing, "m/d/");
    ASSERT_NE(marker, nullptr);
    EXPECT_FALSE(marker->not_directory);
    EXPECT_FALSE(marker->is_common_prefix);
    EXPECT_EQ(marker->size, 0);
    EXPECT_NE(find(listing, "m/d/.fuse_hidden/"), nullptr);
    EXPECT_EQ(find(listing, "m/dx"), nullptr);

    // A file without a mode: its kind comes from a HEAD; with a mode the listing decides.
    const ListedEntry* plain = find(listing, "m/d/plain.bin");
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->not_directory);
    EXPECT_TRUE(plain->attrs_complete);
    EXPECT_TRUE(plain->own_attrs);
    EXPECT_EQ(plain->size, 3);
    EXPECT_FALSE(plain->etag.empty());
    EXPECT_GT(plain->mtime, 116444736000000000ULL);
    const ListedEntry* link = find(listing, "m/d/link");
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->not_directory);
    EXPECT_EQ(link->user_meta.at("mode"), "41471");

    const ListedEntry* sub = find(listing, "m/d/sub/");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->is_common_prefix);
    EXPECT_FALSE(sub->not_directory);
    EXPECT_EQ(find(listing, "m/d/sub/deep/x"), nullptr);

    // Objects first, then common prefixes; every entry carries the epoch of the listing's start.
    bool seen_prefix = false;
    for (const auto& e : listing.entries) {
      if (e.is_common_prefix) seen_prefix = true;
      EXPECT_FALSE(seen_prefix && !e.is_common_prefix) << e.key;
      EXPECT_GE(e.query_epoch, before);
      EXPECT_EQ(e.query_epoch, listing.entries.front().query_epoch);
    }
  }
}

// The HEAD that completes a listed object settles it even when it too leaves the kind open (no
// content type, no marker, no mode): the entry counts as a file and is not asked about again.
TEST_F(NcBridgeListingTest, AnObjectItsHeadLeavesUndecidedIsCompleteAfterIt) {
  auto bridge = make_bridge("bkt", "m/");
  ASSERT_TRUE(emu_->put_object("bkt", "m/u/plain", "abc"));
  emulator::FaultRule untyped;
  untyped.operation = "HeadObject";
  untyped.key_regex = "^m/u/plain$";
  untyped.count = -1;
  untyped.headers = {{"Content-Type", ""}};
  emu_->faults().add(untyped);
  const DirectoryListing listing = list(*bridge, "m/u/");
  emu_->faults().clear();
  const ListedEntry* plain = find(listing, "m/u/plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->attrs_complete);
  EXPECT_TRUE(plain->not_directory);
  EXPECT_EQ(plain->size, 3);
  EXPECT_FALSE(plain->marker_known);
}

TEST_F(NcBridgeListingTest, AllPagesComeBackAndEmptyOrFailingListingsAnswer) {
  auto bridge = make_bridge("bkt");
  for (int i = 0; i < 1003; ++i) ASSERT_TRUE(emu_->put_object("bkt", fmt::format("big/{:04}", i), ""));
  emu_->clear_requests();
  const DirectoryListing big = list(*bridge, "big/");
  EXPECT_EQ(big.entries.size(), 1003u);
  EXPECT_EQ(count_requests("ListObjectsType2"), 2u);

  EXPECT_TRUE(list(*bridge, "nothing/").entries.empty());

  emu_->faults().add(fault("ListObjectsType2", 503));
  auto failed = runtime_.block_on(bridge->bridge_list_directory("big/", std::nullopt)).value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FsError::errno_value(err::eio));
}

TEST_F(NcBridgeListingTest, FolderProbeCountsVisibleObjectsOnly) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = make_bridge(bucket, "m/");
    for (const char* key : {"m/only-marker/", "m/h/", "m/h/.fuse_hidden/x", "m/x/", "m/x/a/b/c", "m/x/gone"}) {
      ASSERT_TRUE(emu_->put_object(bucket, key, ""));
    }
    ASSERT_TRUE(emu_->put_object(bucket, "m/.fuse_hidden/copy", ""));
    auto probe = [&](std::string prefix, std::unordered_set<std::string> excluded, bool count_marker) {
      auto got = runtime_.block_on(bridge->prefix_has_visible_object_excluding(std::move(prefix), std::move(excluded),
                                                                              count_marker))
                     .value();
      EXPECT_TRUE(got) << got.error().display();
      return got && *got;
    };
    EXPECT_FALSE(probe("m/only-marker/", {}, false));
    EXPECT_TRUE(probe("m/only-marker/", {}, true));
    EXPECT_FALSE(probe("m/none/", {}, true));
    // Objects below the hidden-object prefix never make a folder visible.
    EXPECT_FALSE(probe("m/.fuse_hidden/", {}, true));
    EXPECT_TRUE(probe("m/x/", {"m/x/gone"}, false));
    // A hierarchical bucket keeps the folders above a/b/c as objects of their own, which stay
    // visible when only the object is excluded.
    const bool folders_kept = std::string_view(bucket) == "tree";
    EXPECT_EQ(probe("m/x/", {"m/x/gone", "m/x/a/b/c"}, false), folders_kept);
    EXPECT_FALSE(probe("m/x/", {"m/x/gone", "m/x/a/b/c", "m/x/a/", "m/x/a/b/"}, false));
  }
  auto bridge = make_bridge("bkt");
  emu_->faults().add(fault("ListObjectsType2", 403));
  auto failed = runtime_.block_on(bridge->prefix_has_visible_object_excluding("m/x/", {}, false)).value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FsError::errno_value(err::eacces));
}

class NcBridgeSpaceListingTest : public SpaceBridgeTest {
 protected:
  std::shared_ptr<NcBridge> make_bridge(NamespaceForm form, base::Duration space_ttl = {}) {
    return bridge_over(runtime, space_core(), {std::move(form), ".fuse_hidden"}, StorageType::jov, space_ttl);
  }
  std::vector<std::string> keys(NcBridge& bridge, const std::string& key, std::optional<std::uint64_t>* generation) {
    auto got = runtime.block_on(bridge.bridge_list_directory(key, std::nullopt)).value();
    EXPECT_TRUE(got) << got.error().display();
    std::vector<std::string> out;
    if (!got) return out;
    if (generation) *generation = got->generation;
    for (const auto& e : got->entries) out.push_back(e.key);
    return out;
  }
};

TEST_F(NcBridgeSpaceListingTest, ASpaceListsFilesAndFolders) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "docs/readme.txt", "hello"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "docs/img/a.png", "x"));
  ASSERT_TRUE(jov->put_file("i1", "s1", "top.txt", "t"));
  auto space = make_bridge(FixedNamespace{"i1#s1", ""});
  auto root = runtime.block_on(space->bridge_list_directory("", std::nullopt)).value();
  ASSERT_TRUE(root) << root.error().display();
  const ListedEntry* top = find(*root, "top.txt");
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->not_directory);
  EXPECT_EQ(top->size, 1);
  const ListedEntry* docs = find(*root, "docs/");
  ASSERT_NE(docs, nullptr);
  EXPECT_TRUE(docs->is_common_prefix);
  EXPECT_FALSE(docs->not_directory);

  EXPECT_EQ(keys(*space, "docs/", nullptr), (std::vector<std::string>{"docs/readme.txt", "docs/img/"}));
  // On an instance mount the same files sit below the space's folder.
  auto instance = make_bridge(InstanceNamespace{"i1"});
  EXPECT_EQ(keys(*instance, "s1/docs/", nullptr), (std::vector<std::string>{"s1/docs/readme.txt", "s1/docs/img/"}));
}

TEST_F(NcBridgeSpaceListingTest, FolderProbeInASpaceAndAcrossSpaces) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "docs/readme.txt", "hello"));
  auto space = make_bridge(FixedNamespace{"i1#s1", ""});
  auto visible = runtime.block_on(space->prefix_has_visible_object_excluding("docs/", {}, false)).value();
  ASSERT_TRUE(visible) << visible.error().display();
  EXPECT_TRUE(*visible);
  auto excluded = runtime.block_on(space->prefix_has_visible_object_excluding("docs/", {"docs/readme.txt"}, false))
                      .value();
  ASSERT_TRUE(excluded);
  EXPECT_FALSE(*excluded);
  // On an instance mount an excluded key in another space is refused before anything is listed.
  auto instance = make_bridge(InstanceNamespace{"i1"});
  auto refused = runtime.block_on(instance->prefix_has_visible_object_excluding("s1/docs/", {"s2/x"}, false)).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), FsError::internal("excluded key belongs to a different NC namespace").display());
}

TEST_F(NcBridgeSpaceListingTest, InstanceRootListsSpacesDirectlyWithoutASnapshot) {
  auto instance = make_bridge(InstanceNamespace{"i1"});
  std::optional<std::uint64_t> generation = 7;
  EXPECT_EQ(keys(*instance, "", &generation), (std::vector<std::string>{"s1/", "s2/"}));
  EXPECT_FALSE(generation);
  EXPECT_FALSE(instance->space_snapshot_generation());
  auto root = runtime.block_on(instance->bridge_list_directory("", std::nullopt)).value();
  ASSERT_TRUE(root);
  for (const auto& e : root->entries) {
    EXPECT_FALSE(e.attrs_present);
    EXPECT_TRUE(e.is_common_prefix);
  }
  // A space created later shows at once.
  ASSERT_TRUE(jov->create_space({.instance = "i1", .space = "s0", .name = "zero", .meta = {}}));
  EXPECT_EQ(keys(*instance, "", nullptr), (std::vector<std::string>{"s0/", "s1/", "s2/"}));
}

// Every page of the space listing and every space query is a request of its own in the metrics
// and the audit, with no bucket.
TEST_F(NcBridgeSpaceListingTest, SpacePagesAreAccountedAsListNamespaces) {
  auto core = space_core();
  auto metrics = std::static_pointer_cast<nc::testing::RecordingMetrics>(core->metrics);
  auto instance = bridge_over(runtime, core, {InstanceNamespace{"i1"}, ".fuse_hidden"}, StorageType::jov);
  base::log::LogCapture capture("debug");
  auto spaces = runtime.block_on(instance->bridge_list_namespaces()).value();
  ASSERT_TRUE(spaces) << spaces.error().display();
  // A space's existence query goes under the listing's name too, with no bucket either.
  auto exists = runtime.block_on(instance->namespace_exists("s1")).value();
  ASSERT_TRUE(exists && *exists);
  std::size_t accounted = 0;
  for (const auto& call : metrics->calls()) {
    if (call.name != "uniclient.req.succeed") continue;
    bool listing = false, no_bucket = false;
    for (const auto& [label, value] : call.labels) {
      listing = listing || (label == "action" && value == "list_namespaces");
      no_bucket = no_bucket || (label == "bucket" && value.empty());
    }
    accounted += listing && no_bucket;
  }
  EXPECT_EQ(accounted, 2u);
  EXPECT_EQ(capture.count("list_namespaces for bucket , request_id"), 2u);
}

// The list stream of a directory: its namespace and the epoch before the open; the root of an
// instance mount has spaces, not objects.
TEST_F(NcBridgeSpaceListingTest, DirectoryListStreamsOpenBelowASpaceOnly) {
  auto instance = make_bridge(InstanceNamespace{"i1"});
  const std::uint64_t before = current_publish_epoch();
  auto docs = open_dir_listing_stream(instance, "s1/docs/");
  ASSERT_TRUE(docs) << docs.error().display();
  EXPECT_EQ(docs->namespace_id, "i1#s1");
  EXPECT_EQ(docs->bridge, instance);
  EXPECT_NE(docs->stream, nullptr);
  EXPECT_EQ(docs->epoch, before);
  runtime.block_on(docs->stream->close()).value();
  auto root = open_dir_listing_stream(instance, "");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), FsError::internal("JOV instance root does not support object ListStream"));
}

TEST_F(NcBridgeSpaceListingTest, InstanceRootServesItsSnapshotAndRefreshesItInTheBackground) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto instance = make_bridge(InstanceNamespace{"i1"}, std::chrono::seconds(300));
  std::optional<std::uint64_t> generation;
  EXPECT_EQ(keys(*instance, "", &generation), (std::vector<std::string>{"s1/", "s2/"}));
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(instance->space_snapshot_generation(), 1u);

  ASSERT_TRUE(jov->create_space({.instance = "i1", .space = "s0", .name = "zero", .meta = {}}));
  vclock.advance(std::chrono::seconds(299));
  EXPECT_EQ(keys(*instance, "", &generation), (std::vector<std::string>{"s1/", "s2/"}));  // still fresh
  vclock.advance(std::chrono::seconds(2));
  // Stale: the old snapshot is served at once and one refresh loads the new list.
  EXPECT_EQ(keys(*instance, "", &generation), (std::vector<std::string>{"s1/", "s2/"}));
  EXPECT_EQ(generation, 1u);
  runtime.block_on(instance->join_space_refresh()).value();
  EXPECT_EQ(keys(*instance, "", &generation), (std::vector<std::string>{"s0/", "s1/", "s2/"}));
  EXPECT_EQ(generation, 2u);
}

}  // namespace
}  // namespace qoz::fs::bridge
