// The bridge's lookup calls over real HTTP against qoz-emulator: the status of a key with its
// implicit-directory and sibling rules, the lookup of a key as a file or as a directory, and the
// namespace query of an instance mount, on a flat bucket, a hierarchical bucket and a
// directory-service space.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/core/support/bridge_over.hpp"
#include "tests/core/support/space_bridge.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/scheduler/backend_call.hpp"
#include "core/scheduler/fs_scheduler.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::fs::bridge {
namespace {

constexpr std::uint64_t kUnix = 116444736000000000ULL;

class NcBridgeLookupTest : public nc::testing::EmulatorServicesTest {
 protected:
  std::shared_ptr<NcBridge> make_bridge(std::string bucket) {
    return bridge_over(runtime_, core(), {FixedNamespace{std::move(bucket), ""}, ".fuse_hidden"});
  }
};

TEST_F(NcBridgeLookupTest, StatusAndLookupClassifyKeysOnBothBuckets) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    ASSERT_TRUE(emu_->put_object(bucket, "f", "abc"));
    ASSERT_TRUE(emu_->put_object(bucket, "e/", ""));
    ASSERT_TRUE(emu_->put_object(bucket, "ab.txt", "1"));
    if (std::string(bucket) == "bkt") {
      ASSERT_TRUE(emu_->put_object(bucket, "d/x", "12"));
    }
    auto bridge = make_bridge(bucket);
    // A symbolic link: an ordinary object whose metadata carries the link's mode.
    auto link = runtime_.block_on(bridge->put_object("sym", {{"mode", "41471"}}, std::nullopt)).value();
    ASSERT_TRUE(link);
    // A folder stored without its slash, the marker in its metadata.
    ASSERT_TRUE(runtime_.block_on(bridge->put_object("y", {{"x-qoz-directory", "true"}}, std::nullopt)).value());

    struct Case {
      const char* key;
      int call;  // 0 status, 1 lookup as a file, 2 lookup as a directory
      std::optional<std::string> want_key;
      StatKind kind;
      std::uint64_t size;
    };
    std::vector<Case> cases = {
        {"f", 0, "f", StatKind::file, 3},
        {"ab", 0, std::nullopt, StatKind::file, 0},  // only a sibling "ab.txt"
        {"none", 0, std::nullopt, StatKind::file, 0},
        {"f", 1, "f", StatKind::file, 3},
        // An object of the other kind is answered as it is: the caller judges it.
        {"f", 2, "f", StatKind::file, 3},
        {"e/", 1, "e/", StatKind::directory, 0},
        {"e/", 2, "e/", StatKind::directory, 0},
        {"y", 1, "y", StatKind::directory, 0},
        {"y", 2, "y", StatKind::directory, 0},
        {"e", 1, std::nullopt, StatKind::file, 0},   // only its folder marker exists
        {"ab", 1, std::nullopt, StatKind::file, 0},  // the listing finds only the sibling
        {"", 2, std::nullopt, StatKind::file, 0},    // the empty key as a directory: the listing
        {"sym", 1, "sym", StatKind::file, 0},
    };
    cases.push_back({"e", 0, "e/", StatKind::directory, 0});  // its folder marker
    if (std::string(bucket) == "bkt") {
      // A hierarchical bucket has no folder that exists only through the keys below it.
      cases.push_back({"d", 0, "d/", StatKind::implicit_directory, 0});
      cases.push_back({"d/", 2, "d/", StatKind::implicit_directory, 0});
      cases.push_back({"d", 1, std::nullopt, StatKind::file, 0});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " call " + std::to_string(c.call));
      set_publish_epoch_for_test(40);
      auto got = c.call == 0 ? runtime_.block_on(bridge->get_file_status_entry(c.key)).value()
                             : runtime_.block_on(bridge->lookup_object_any_kind(c.key, c.call == 2)).value();
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(got->has_value(), c.want_key.has_value());
      if (!c.want_key) continue;
      const auto& entry = **got;
      EXPECT_EQ(entry.key, *c.want_key);
      EXPECT_EQ(entry.kind, c.kind);
      EXPECT_EQ(entry.is_file, c.kind == StatKind::file);
      EXPECT_EQ(entry.size, c.size);
      EXPECT_EQ(entry.query_epoch, 40u);
      if (c.kind == StatKind::implicit_directory) {
        EXPECT_TRUE(entry.etag.empty());
        EXPECT_TRUE(entry.user_meta.empty());
        EXPECT_EQ(entry.mtime, kUnix);
      } else {
        EXPECT_FALSE(entry.etag.empty());
        EXPECT_GT(entry.mtime, kUnix);
      }
      if (std::string(c.key) == "sym") {
        EXPECT_EQ(entry.user_meta.at("mode"), "41471");
      }
    }
  }
}

TEST_F(NcBridgeLookupTest, FailuresMapToErrorNumbers) {
  ASSERT_TRUE(emu_->put_object("bkt", "f", "abc"));
  auto bridge = make_bridge("bkt");
  // A missing bucket is an error, not an absent key.
  for (auto [status, ec, want] : {std::tuple{404, "0006-00000001", err::enoent}, std::tuple{403, "", err::eacces},
                                  std::tuple{503, "", err::eio}}) {
    auto f = fault("GetFileStatus", status);
    f.error_ec = ec;
    emu_->faults().add(f);
    auto failed = runtime_.block_on(bridge->lookup_object_any_kind("f", false)).value();
    ASSERT_FALSE(failed) << status;
    EXPECT_EQ(failed.error(), FsError::errno_value(want)) << status;
  }
  emu_->faults().add(fault("ListObjectsType2", 403));
  auto listed = runtime_.block_on(bridge->lookup_object_any_kind("f/", false)).value();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), FsError::errno_value(err::eacces));
  // The object service has no namespaces.
  auto ns = runtime_.block_on(bridge->namespace_exists("s1")).value();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error(), FsError::internal("GetNamespace is only valid for JOV instance mounts"));
}

TEST_F(NcBridgeLookupTest, AnEntryCarriesTheEpochReadBeforeItsFirstRequest) {
  ASSERT_TRUE(emu_->put_object("bkt", "f", "abc"));
  auto bridge = make_bridge("bkt");
  set_publish_epoch_for_test(40);
  // The status answers at once; the listing that describes the object is held back while a local
  // change moves the publish counter.
  auto held = fault("ListObjectsType2", 0);
  held.delay = std::chrono::milliseconds(1500);
  emu_->faults().add(held);
  auto pending = std::async(std::launch::async, [&] { return runtime_.block_on(bridge->lookup_object_any_kind("f", false)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_requests("GetFileStatus") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(count_requests("GetFileStatus"), 1u);
  EXPECT_EQ(count_requests("ListObjectsType2"), 0u);  // still held: the counter moves during the lookup
  set_publish_epoch_for_test(41);
  auto got = pending.get().value();
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().display());
  EXPECT_EQ((*got)->key, "f");
  EXPECT_EQ((*got)->query_epoch, 40u);
  EXPECT_EQ(current_publish_epoch(), 41u);
}

TEST_F(NcBridgeLookupTest, HeadRunsAsAScheduledMetadataRequestOrDirectly) {
  ASSERT_TRUE(emu_->put_object("bkt", "f", "abc"));
  ASSERT_TRUE(emu_->put_object("bkt", "d/", ""));
  auto bridge = make_bridge("bkt");
  auto dir_mode = runtime_.block_on(bridge->put_object("m", {{"mode", "16877"}}, std::nullopt)).value();
  ASSERT_TRUE(dir_mode);
  auto head = [&](const char* key, bool scheduled, BackendCallScope scope = {}) {
    return runtime_.block_on(bridge->run_bridge_call(key, scheduled, std::move(scope))).value();
  };
  // No scheduler linked yet: a scheduled HEAD runs directly.
  auto f = head("f", true);
  ASSERT_TRUE(f && *f) << (f ? "" : f.error().display());
  EXPECT_EQ((*f)->key, "f");
  EXPECT_EQ((*f)->kind, StatKind::file);
  EXPECT_EQ((*f)->size, 3u);
  auto none = head("none", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto scheduler = FsScheduler::create(SchedulerSettings{1, 1, std::nullopt, std::nullopt, 4});
  ASSERT_TRUE(bridge->attach_scheduler(scheduler));
  EXPECT_FALSE(bridge->attach_scheduler(scheduler));  // linked once
  for (const char* key : {"d/", "m"}) {
    auto folder = head(key, true);
    ASSERT_TRUE(folder && *folder) << key;
    EXPECT_EQ((*folder)->kind, StatKind::directory) << key;
  }
  // Made inside a request that holds the only permit: it runs under that request, not after it.
  {
    auto permit = base::Semaphore::try_acquire_owned(scheduler->meta_queue().concurrency_sem).value();
    auto request = new_request_context(scheduler->id(), false, std::move(permit));
    auto nested = head("f", true, BackendCallScope{ContextCapture(request), nullptr});
    ASSERT_TRUE(nested && *nested);
    EXPECT_EQ(scheduler->in_flight(), 0u);
    release_request_context(request);
  }
  scheduler->stop_scheduler();
  emu_->clear_requests();
  auto refused = head("f", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::errno_value(err::eintr));
  EXPECT_EQ(count_requests("HeadObject"), 0u);
  ASSERT_TRUE(head("f", false));  // unscheduled: the stop does not matter
  EXPECT_EQ(count_requests("HeadObject"), 1u);
  scheduler.reset();
  auto after = head("f", true);  // the scheduler is gone: directly again
  ASSERT_TRUE(after && *after);
}

TEST_F(NcBridgeLookupTest, MetadataStatChecksAFolderWithoutAMarkerByItsListing) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    ASSERT_TRUE(emu_->put_object(bucket, "d/", ""));
    auto bridge = make_bridge(bucket);
    ASSERT_TRUE(runtime_.block_on(bridge->put_object("m", {{"mode", "16877"}}, std::nullopt)).value());
    emu_->clear_requests();
    for (const char* key : {"d/", "m"}) {
      auto stat = runtime_.block_on(bridge->stat_for_meta(key)).value();
      ASSERT_TRUE(stat && *stat) << key << ": " << (stat ? "none" : stat.error().display());
      EXPECT_FALSE((*stat)->is_file) << key;
    }
    EXPECT_EQ(count_requests("HeadObject"), 2u);
  }
}

class NcBridgeSpaceLookupTest : public SpaceBridgeTest {};

TEST_F(NcBridgeSpaceLookupTest, LookupsInASpaceAndNamespacesOfTheInstance) {
  ASSERT_TRUE(jov->put_file("i1", "s1", "docs/readme.txt", "hello"));
  auto space = make_bridge(FixedNamespace{"i1#s1", ""});
  auto file = runtime.block_on(space->lookup_object_any_kind("docs/readme.txt", false)).value();
  ASSERT_TRUE(file && *file) << (file ? "" : file.error().display());
  EXPECT_EQ((*file)->kind, StatKind::file);
  EXPECT_EQ((*file)->size, 5u);
  EXPECT_GT((*file)->mtime, kUnix);
  auto folder = runtime.block_on(space->get_file_status_entry("docs")).value();
  ASSERT_TRUE(folder && *folder) << (folder ? "" : folder.error().display());
  EXPECT_NE((*folder)->kind, StatKind::file);
  EXPECT_EQ((*folder)->key, "docs");  // the service names a folder without its slash
  auto as_dir = runtime.block_on(space->lookup_object_any_kind("docs/", true)).value();
  ASSERT_TRUE(as_dir && *as_dir);
  auto missing = runtime.block_on(space->lookup_object_any_kind("docs/none", false)).value();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  for (const char* key : {"docs/", "docs/readme.txt"}) {
    auto stat = runtime.block_on(space->stat_for_meta(key)).value();
    ASSERT_TRUE(stat && *stat) << key << ": " << (stat ? "none" : stat.error().display());
    EXPECT_EQ((*stat)->is_file, std::string(key) == "docs/readme.txt") << key;
  }

  auto instance = make_bridge(InstanceNamespace{"i1"});
  for (auto [name, want] : {std::pair{"s1", true}, std::pair{"s2", true}, std::pair{"s9", false}}) {
    auto exists = runtime.block_on(instance->namespace_exists(name)).value();
    ASSERT_TRUE(exists) << name << ": " << exists.error().display();
    EXPECT_EQ(*exists, want) << name;
  }
  for (const char* bad : {"", ".", "..", "a/b"}) {
    auto refused = runtime.block_on(instance->namespace_exists(bad)).value();
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().is_internal()) << bad;
  }
  auto via_instance = runtime.block_on(instance->lookup_object_any_kind("s1/docs/readme.txt", false)).value();
  ASSERT_TRUE(via_instance && *via_instance);
  EXPECT_EQ((*via_instance)->key, "s1/docs/readme.txt");
}

}  // namespace
}  // namespace qoz::fs::bridge
