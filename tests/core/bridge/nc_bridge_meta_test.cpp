// The bridge's metadata and setattr calls over real HTTP against qoz-emulator: the metadata stat,
// the metadata replacement and the empty put of a truncate to 0, on a flat bucket, a hierarchical
// bucket and a directory-service space; and the shared-session hook slot.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "tests/core/support/bridge_over.hpp"
#include "tests/core/support/space_bridge.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/inode_table/local_change.hpp"
#include "tests/core/support/fake_streams.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::fs::bridge {
namespace {

// Stat, replace the metadata twice, truncate to empty: the same on every back end. The object
// under `key` exists with content "hello" and no user metadata.
void metadata_round_trip(base::Runtime& rt, NcBridge& bridge, const std::string& key) {
  const std::uint64_t epoch = current_publish_epoch();
  auto stat = rt.block_on(bridge.stat_for_meta(key)).value();
  ASSERT_TRUE(stat && *stat) << (stat ? "absent" : stat.error().display());
  EXPECT_EQ((*stat)->query_epoch, epoch);
  EXPECT_TRUE((*stat)->is_file);
  EXPECT_EQ((*stat)->size, 5u);
  EXPECT_FALSE((*stat)->etag.empty());
  EXPECT_TRUE((*stat)->user_meta.empty());

  auto first = rt.block_on(bridge.set_object_meta(key, {{"mode", "33188"}, {"gid", "7"}})).value();
  ASSERT_TRUE(first) << first.error().display();
  const std::map<std::string, std::string> meta{{"mode", "33261"}, {"uid", "1000"}, {"mtime", "1655526400"}};
  auto set = rt.block_on(bridge.set_object_meta(key, meta)).value();
  ASSERT_TRUE(set) << set.error().display();
  auto after = rt.block_on(bridge.stat_for_meta(key)).value();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->user_meta, meta);  // replaced whole: "gid" is gone
  EXPECT_EQ((*after)->size, 5u);          // the content stays

  auto put = rt.block_on(bridge.put_empty_object(key, {{"mode", "33188"}})).value();
  ASSERT_TRUE(put) << put.error().display();
  ASSERT_TRUE(*put);
  auto empty = rt.block_on(bridge.stat_for_meta(key)).value();
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->size, 0u);
  EXPECT_EQ((*empty)->etag, **put);
  EXPECT_EQ((*empty)->user_meta, (std::map<std::string, std::string>{{"mode", "33188"}}));

  auto missing = rt.block_on(bridge.stat_for_meta(key + "-none")).value();
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
  auto refused = rt.block_on(bridge.set_object_meta(key + "-none", meta)).value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::errno_value(err::enoent));
}

class NcBridgeMetaTest : public nc::testing::EmulatorServicesTest {
 protected:
  std::shared_ptr<NcBridge> make_bridge(std::string bucket, std::string prefix = "") {
    return bridge_over(runtime_, core(), {FixedNamespace{std::move(bucket), std::move(prefix)}, ".fuse_hidden"});
  }
};

TEST_F(NcBridgeMetaTest, MetadataRoundTripOnFlatAndHierarchicalBuckets) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = make_bridge(bucket, "m/");
    const std::uint64_t before_put = base::filetime_from_system(base::system_now());
    ASSERT_TRUE(emu_->put_object(bucket, "m/f", "hello"));
    const std::uint64_t after_put = base::filetime_from_system(base::system_now());
    // The object's modification time, as the HEAD tells it (to the second).
    auto stored = runtime_.block_on(bridge->stat_for_meta("m/f")).value();
    ASSERT_TRUE(stored && *stored);
    EXPECT_GE((*stored)->mtime, before_put - before_put % 10'000'000);
    EXPECT_LE((*stored)->mtime, after_put);
    metadata_round_trip(runtime_, *bridge, "m/f");
    // A rewrite keeps the object's storage class.
    auto stat = runtime_.block_on(bridge->stat_for_meta("m/f")).value();
    ASSERT_TRUE(stat && *stat);
    EXPECT_EQ((*stat)->storage_class, "STANDARD");
  }
}

TEST_F(NcBridgeMetaTest, DirectoryMarkerStatsAsAFolder) {
  ASSERT_TRUE(emu_->put_object("tree", "d/", ""));
  auto bridge = make_bridge("tree");
  auto stat = runtime_.block_on(bridge->stat_for_meta("d/")).value();
  ASSERT_TRUE(stat && *stat) << (stat ? "absent" : stat.error().display());
  EXPECT_FALSE((*stat)->is_file);
  EXPECT_EQ((*stat)->size, 0u);
}

TEST_F(NcBridgeMetaTest, ServiceFailuresMapToErrorNumbers) {
  ASSERT_TRUE(emu_->put_object("bkt", "f", "x"));
  auto bridge = make_bridge("bkt");
  emu_->faults().add(fault("SetObjectMeta", 403));
  auto set = runtime_.block_on(bridge->set_object_meta("f", {{"a", "b"}})).value();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), FsError::errno_value(err::eacces));
  emu_->faults().add(fault("PutObject", 503));
  auto put = runtime_.block_on(bridge->put_empty_object("f", {})).value();
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), FsError::errno_value(err::eio));
  EXPECT_EQ(emu_->object_data("bkt", "f"), std::optional<std::string>("x"));
}

TEST_F(NcBridgeMetaTest, SymlinkObjectPutsItsTargetUnderItsCondition) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = make_bridge(bucket);
    using Kind = PutCondition::Kind;
    auto made = runtime_.block_on(bridge->put_symlink_object("l", "../target", {}, {Kind::create_only, ""})).value();
    ASSERT_TRUE(made && *made) << (made ? "no etag" : made.error().error.display());
    EXPECT_EQ(emu_->object_data(bucket, "l"), std::optional<std::string>("../target"));
    auto stat = runtime_.block_on(bridge->stat_for_meta("l")).value();
    ASSERT_TRUE(stat && *stat);
    EXPECT_EQ((*stat)->base.content_type, "application/octet-stream");

    auto again = runtime_.block_on(bridge->put_symlink_object("l", "x", {}, {Kind::create_only, ""})).value();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, PutFailure::Kind::conflict);
    auto stale = runtime_.block_on(bridge->put_symlink_object("l", "x", {}, {Kind::if_match, "\"other\""})).value();
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, PutFailure::Kind::conflict);
    auto replaced =
        runtime_.block_on(bridge->put_symlink_object("l", "new/target", {{"mode", "41471"}}, {Kind::if_match, **made}))
            .value();
    ASSERT_TRUE(replaced);
    auto any = runtime_.block_on(bridge->put_symlink_object("l", "last", {}, {Kind::any, ""})).value();
    ASSERT_TRUE(any);
    EXPECT_EQ(emu_->object_data(bucket, "l"), std::optional<std::string>("last"));
  }
}

// A hook that hands out one stream for one key and keeps every session.
struct OneStreamHook : SharedSessionHook {
  std::shared_ptr<RandomReadWriteStream> stream;
  std::string key;
  int closes = 0;
  bool closed_for_shutdown = false;
  boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> check(
      NcLocation location, std::uint64_t) override {
    co_return location.key == key ? stream : nullptr;
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(NcLocation location, std::uint64_t,
                                                              std::shared_ptr<RandomReadWriteStream> s) override {
    co_return location.key == key && s == stream;
  }
  boost::asio::awaitable<void> close(bool shutdown) override {
    ++closes;
    closed_for_shutdown = shutdown;
    co_return;
  }
};

TEST_F(NcBridgeMetaTest, SharedSessionHookIsInstalledOnceAndToldOfShutdown) {
  auto bridge = make_bridge("bkt", "m/");
  auto none = runtime_.block_on(bridge->check_shared_session("m/f", 2)).value();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto kept = runtime_.block_on(bridge->release_shared_session("m/f", 2, nullptr)).value();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);

  auto hook = std::make_shared<OneStreamHook>();
  hook->key = "m/f";  // the native-client key under the mount prefix
  hook->stream = std::make_shared<fs::testing::FakeRwStream>();
  EXPECT_TRUE(bridge->install_shared_session_hook(hook));
  EXPECT_FALSE(bridge->install_shared_session_hook(std::make_shared<OneStreamHook>()));
  auto found = runtime_.block_on(bridge->check_shared_session("m/f", 2)).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, hook->stream);
  auto released = runtime_.block_on(bridge->release_shared_session("m/f", 2, hook->stream)).value();
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);

  bridge->shutdown();
  EXPECT_EQ(hook->closes, 1);
  EXPECT_TRUE(hook->closed_for_shutdown);
}

// A hook that cannot hold a session yet (the random-write context before the mount's first open)
// is answered for at once: a check or release does not queue behind a hook call in progress.
TEST_F(NcBridgeMetaTest, AHookNotYetEngagedIsAnsweredWithoutWaitingForTheSlot) {
  struct GatedHook : OneStreamHook {
    std::atomic<bool> engaged_now{true}, entered{false}, open{false};
    bool engaged() const override { return engaged_now.load(); }
    boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> check(
        NcLocation location, std::uint64_t ino) override {
      entered = true;
      while (!open.load()) co_await base::sleep_for(std::chrono::milliseconds(1));
      co_return co_await OneStreamHook::check(std::move(location), ino);
    }
  };
  auto bridge = make_bridge("bkt", "m/");
  auto hook = std::make_shared<GatedHook>();
  hook->key = "m/f";
  hook->stream = std::make_shared<fs::testing::FakeRwStream>();
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  auto held = base::spawn(bridge->runtime(), bridge->check_shared_session("m/f", 2));  // holds the slot
  while (!hook->entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hook->engaged_now = false;
  auto check = base::spawn(bridge->runtime(), bridge->check_shared_session("m/f", 2));
  auto release = base::spawn(bridge->runtime(), bridge->release_shared_session("m/f", 2, hook->stream));
  for (int i = 0; i < 10000 && !(check.is_finished() && release.is_finished()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(check.is_finished());
  EXPECT_TRUE(release.is_finished());
  hook->open = true;
  EXPECT_EQ(runtime_.block_on(check.join()).value().value().value(), nullptr);
  EXPECT_FALSE(runtime_.block_on(release.join()).value().value().value());
  EXPECT_EQ(runtime_.block_on(held.join()).value().value().value(), hook->stream);  // engaged when it began
  bridge->shutdown();
}

class NcBridgeSpaceMetaTest : public SpaceBridgeTest {};

TEST_F(NcBridgeSpaceMetaTest, MetadataRoundTripInASpace) {
  auto space = make_bridge(FixedNamespace{"i1#s1", ""});
  ASSERT_TRUE(jov->put_file("i1", "s1", "f", "hello"));
  metadata_round_trip(runtime, *space, "f");
}

}  // namespace
}  // namespace qoz::fs::bridge
