// setattr through the core's entry points over the real bridge and qoz-emulator: mode, owner and
// times reach the object's metadata and a second core over the same service reads them back; a
// truncate to 0 on the sequential path writes the empty object with the file's metadata.
#include <gtest/gtest.h>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/dispatcher/core_setattr.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"

namespace qoz::fs {
namespace {

class SetattrOverHttp : public nc::testing::EmulatorServicesTest {
 protected:
  std::shared_ptr<bridge::NcBridge> make_bridge(const std::string& bucket) {
    bridge::NcBridgeParts parts;
    parts.names = {bridge::FixedNamespace{bucket, "m/"}, ".fuse_hidden"};
    parts.runtime = std::shared_ptr<base::Runtime>(std::shared_ptr<void>(), &runtime_);
    parts.client = std::make_shared<nc::QozClient>(core());
    parts.remove_local_folders = false;
    return std::make_shared<bridge::NcBridge>(std::move(parts));
  }
  FuseDispatcher mount(const std::shared_ptr<bridge::NcBridge>& bridge, const std::string& bucket, bool compatible) {
    FuseConfig config;
    config.bucket = bucket;
    config.prefix = "m";
    config.compatible_mode = compatible;
    return new_fuse_dispatcher(config, bridge, 2);
  }
  // The file as a lookup finds it: the object's etag and size, its metadata not loaded.
  std::uint64_t seen(FuseDispatcher& d, const std::string& name) {
    auto stat = runtime_.block_on(d.bridge->stat_for_meta("m/" + name)).value().value();
    ChildObservation obs;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    obs.attrs.etag = stat->etag;
    obs.attrs.size = stat->size;
    return materialize_child_entry(*d.inode_table, kRootIno, name, obs, [](std::uint64_t) { return false; })->ino;
  }
};

TEST_F(SetattrOverHttp, ModeOwnerAndTimesReadBackByASecondCore) {
  for (const char* bucket : {"bkt", "tree"}) {
    for (bool compatible : {true, false}) {
      SCOPED_TRACE(std::string(bucket) + (compatible ? " compatible" : " plain"));
      auto bridge = make_bridge(bucket);
      ASSERT_TRUE(emu_->put_object(bucket, "m/f", "hello"));
      ASSERT_TRUE(runtime_.block_on(bridge->set_object_meta("m/f", {{"keep", "1"}})).value());
      FuseDispatcher d = mount(bridge, bucket, compatible);
      const auto ino = seen(d, "f");
      const FileTime when = 133000000000000000ULL;
      auto done = setattr(d, SetattrRequest{.ino = ino,
                                            .mode = 0600,
                                            .uid = 501,
                                            .gid = 20,
                                            .atime = TimeOrNow::at(when),
                                            .mtime = TimeOrNow::at(when)});
      ASSERT_TRUE(done) << done.error().display();

      FuseDispatcher again = mount(bridge, bucket, compatible);
      const auto other = seen(again, "f");
      auto inode = again.inode_table->find_inode(other);
      auto stat = runtime_.block_on(bridge->stat_for_meta("m/f")).value().value();
      EXPECT_EQ(stat->user_meta.at("keep"), "1");  // the object's other metadata stays
      EXPECT_EQ(stat->size, 5u);
      ASSERT_TRUE(observe_refresh_if_fresh(*inode, current_publish_epoch(), snapshot_inode_attrs(*inode, false),
                                           stat->user_meta, true, true));
      const PosixMeta posix = posix_attr_snapshot(*inode);
      EXPECT_EQ(posix.mode, 0100600u);
      EXPECT_EQ(posix.uid, 501u);
      EXPECT_EQ(posix.gid, 20u);
      EXPECT_EQ(posix.atime, when);
      EXPECT_EQ(posix.mtime, when);
      EXPECT_TRUE(posix.ctime);
    }
  }
}

TEST_F(SetattrOverHttp, SequentialTruncateToZeroWritesTheEmptyObject) {
  auto bridge = make_bridge("bkt");
  ASSERT_TRUE(emu_->put_object("bkt", "m/f", "hello"));
  ASSERT_TRUE(runtime_.block_on(bridge->set_object_meta("m/f", {{"mode", "33188"}})).value());
  FuseDispatcher d = mount(bridge, "bkt", false);
  const auto ino = seen(d, "f");
  set_cached_user_meta(d.inode_table->find_inode(ino), {{"mode", "33188"}}, false);
  auto done = setattr(d, SetattrRequest{.ino = ino, .size = 0});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(emu_->object_data("bkt", "m/f"), std::optional<std::string>(""));
  auto stat = runtime_.block_on(bridge->stat_for_meta("m/f")).value().value();
  EXPECT_EQ(stat->user_meta.at("mode"), "33188");
  EXPECT_EQ(done->attrs.size, 0u);
  EXPECT_EQ(done->attrs.etag, stat->etag);
}

}  // namespace
}  // namespace qoz::fs
