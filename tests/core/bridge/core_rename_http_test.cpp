// Rename and unlink through the core's entry points over the real bridge, against qoz-emulator: a
// flat bucket, a hierarchical bucket and a directory-service space. Open handles follow renames;
// files removed or replaced while open live on in hidden copies until their last close.
#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/rename/core_rename.hpp"
#include "core/sync/core_sync.hpp"
#include "core/rename/core_unlink.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/core/support/bridge_over.hpp"
#include "tests/core/support/core_teardown.hpp"
#include "tests/core/support/open_handles.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::fs {
namespace {

using Result = std::expected<void, FsError>;

// One mount over one back end: objects are written through the bridge and made known to the core
// as a lookup would.
struct Mount {
  base::Runtime& rt;
  std::shared_ptr<bridge::NcBridge> bridge;
  FuseDispatcher d;
  RenameHooks hooks;
  EntryOpHooks entry_hooks;

  // The aborts of opens the core abandoned end here; the runtime is the test fixture's, stopped later
  // on the test's thread.
  ~Mount() { testing::tear_down_core(d); }

  std::string prefix() { return **d.inode_table->directory_prefix(kRootIno); }
  // `known`: the inode learns the object's etag and CRC-64 as a lookup would; without, only its size.
  std::uint64_t make(std::uint64_t parent, const std::string& name, bool dir, const std::string& content = "",
                     bool known = true) {
    const std::string key = **d.inode_table->directory_prefix(parent) + name + (dir ? "/" : "");
    std::optional<std::string> etag;
    if (dir) {
      EXPECT_TRUE(rt.block_on(bridge->create_dir_marker(key)).value());
    } else {
      auto put = rt.block_on(bridge->put_object(key, {}, std::nullopt)).value();
      EXPECT_TRUE(put) << put.error().error.display();
      if (!content.empty()) {
        // Replace the empty object with the content through the service's own put.
        auto location = bridge::to_nc_location(bridge->names(), key).value();
        nc::UniChunks body;
        body.push_back(http::Chunk::from_string(content));
        auto written = rt.block_on(nc::timed::put_object(bridge->client()->core(), location.namespace_id,
                                                         location.key, std::move(body),
                                                         static_cast<std::int64_t>(content.size()),
                                                         nc::UniWriteOptions{}, std::nullopt))
                           .value();
        EXPECT_TRUE(written);
        etag = written->etag;
      } else {
        etag = *put;
      }
    }
    auto status = rt.block_on(bridge->hidden_object_stat(key, dir)).value();
    EXPECT_TRUE(status && *status);
    ChildObservation obs;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    obs.kind = dir ? kind::directory : kind::file;
    if (known) {
      obs.attrs.etag = (*status)->etag;
      obs.attrs.crc64 = (*status)->crc64;
    }
    obs.attrs.size = (*status)->size;
    return materialize_child_entry(*d.inode_table, parent, name, obs, [](std::uint64_t) { return false; })->ino;
  }
  Result mv(std::uint64_t parent, const std::string& name, std::uint64_t newparent, const std::string& newname) {
    return rt.block_on(rename(d, hooks, RenameArgs{parent, name, newparent, newname, false, {}})).value();
  }
  Result rm(std::uint64_t parent, const std::string& name) {
    return rt.block_on(unlink(d, entry_hooks, {}, parent, name, std::nullopt)).value();
  }
  std::optional<std::string> content(const std::string& key) {
    auto got = rt.block_on(bridge->get_object_prefix(key, 1 << 16)).value();
    if (!got) return std::nullopt;
    return got->bytes;
  }
  std::string key_of(std::uint64_t ino) { return *d.inode_table->find_inode(ino)->current_key(); }
};

void open_files_follow_renames_and_removals(Mount& m) {
  const std::string p = m.prefix();
  const auto dir = m.make(kRootIno, "d", true);
  const auto inner = m.make(dir, "a", false, "inner bytes");
  const auto f = m.make(kRootIno, "f", false, "file bytes");
  const auto t = m.make(kRootIno, "t", false, "replaced bytes");

  // A file open for reading is renamed: its handle names the new key, where the bytes are.
  auto [f_fh, f_reader] = testing::open_reader(m.d, f);
  ASSERT_TRUE(m.mv(kRootIno, "f", kRootIno, "g"));
  EXPECT_EQ(f_reader->resource.key->get(), p + "g");
  EXPECT_EQ(m.content(p + "g"), "file bytes");
  EXPECT_FALSE(m.content(p + "f"));

  // A folder with an open file below it.
  auto [a_fh, a_reader] = testing::open_reader(m.d, inner);
  base::log::LogCapture capture("warn");
  auto moved_dir = m.mv(kRootIno, "d", kRootIno, "e");
  ASSERT_TRUE(moved_dir) << moved_dir.error().display();
  EXPECT_FALSE(capture.contains("rename: source resource migration failed"));
  EXPECT_EQ(m.key_of(inner), p + "e/a");
  EXPECT_EQ(a_reader->resource.key->get(), p + "e/a");
  EXPECT_EQ(m.content(p + "e/a"), "inner bytes");
  EXPECT_FALSE(m.content(p + "d/a"));

  // Renamed onto a file that is still open: that file's bytes move to a hidden copy its handle
  // keeps reading; the copy goes with the last close.
  auto [t_fh, t_reader] = testing::open_reader(m.d, t);
  ASSERT_TRUE(m.mv(kRootIno, "g", kRootIno, "t"));
  EXPECT_EQ(m.content(p + "t"), "file bytes");
  const std::string hidden = m.key_of(t);
  EXPECT_TRUE(hidden.starts_with(p + ".fuse_hidden")) << hidden;
  EXPECT_EQ(t_reader->resource.key->get(), hidden);
  EXPECT_EQ(m.content(hidden), "replaced bytes");
  ASSERT_TRUE(release(m.d, t, t_fh));
  EXPECT_FALSE(m.content(hidden));

  // Unlinked while open: the name and the object go, the bytes stay readable until the close.
  ASSERT_TRUE(m.rm(dir, "a"));
  EXPECT_FALSE(m.content(p + "e/a"));
  const std::string inner_hidden = m.key_of(inner);
  EXPECT_EQ(a_reader->resource.key->get(), inner_hidden);
  EXPECT_EQ(m.content(inner_hidden), "inner bytes");
  ASSERT_TRUE(release(m.d, inner, a_fh));
  EXPECT_FALSE(m.content(inner_hidden));
  ASSERT_TRUE(release(m.d, f, f_fh));

  // A folder onto an empty folder: the empty one is replaced.
  const auto empty = m.make(kRootIno, "x", true);
  auto onto = m.mv(kRootIno, "e", kRootIno, "x");
  ASSERT_TRUE(onto) << onto.error().display();
  EXPECT_EQ(m.key_of(dir), p + "x/");
  EXPECT_TRUE(m.d.inode_table->find_inode(empty)->unlinked());
  EXPECT_EQ(m.d.inode_table->find_child_ino(kRootIno, "x"), dir);
}

class CoreRenameHttpTest : public nc::testing::EmulatorServicesTest {
 protected:
  // A mount of the prefix "m" of the bucket "bkt".
  auto bridge_of_m() {
    return bridge::bridge_over(runtime_, core(), {bridge::FixedNamespace{"bkt", "m/"}, ".fuse_hidden"},
                               StorageType::qoz);
  }
  static FuseConfig config_of_m() {
    FuseConfig config;
    config.bucket = "bkt";
    config.prefix = "m";
    return config;
  }
};

// The CRC-64 the service stores for an open file stays with it: a rename keeps it on the inode (and
// on the reader pinned to the moved object), and the hidden copy of a file unlinked while open,
// whose etag the inode did not know, carries the one the service answered.
TEST_F(CoreRenameHttpTest, OpenFilesKeepTheServicesCrc64) {
  constexpr std::uint64_t kCrc = 0x995DC9BBDF1939FAULL;  // of "123456789"
  auto bridge = bridge_of_m();
  Mount m{runtime_, bridge, new_fuse_dispatcher(config_of_m(), bridge, 2), {}, {}};
  const auto crc_of = [&](std::uint64_t ino) {
    auto inode = m.d.inode_table->find_inode(ino);
    std::shared_lock lock(inode->state_lock);
    return inode->state.crc64;
  };

  const auto f = m.make(kRootIno, "f", false, "123456789");
  ASSERT_EQ(crc_of(f), kCrc);
  auto [f_fh, f_reader] = testing::open_reader(m.d, f);
  ASSERT_TRUE(m.mv(kRootIno, "f", kRootIno, "g"));
  EXPECT_EQ(crc_of(f), kCrc);
  ASSERT_TRUE(release(m.d, f, f_fh));

  const auto u = m.make(kRootIno, "u", false, "123456789", false);
  auto [u_fh, u_reader] = testing::open_reader(m.d, u);
  ASSERT_TRUE(m.rm(kRootIno, "u"));
  const auto copy = m.d.inode_table->find_inode(u)->internal_copy.get();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->crc64, kCrc);
  EXPECT_EQ(m.content(m.key_of(u)), "123456789");
  ASSERT_TRUE(release(m.d, u, u_fh));
}

// A folder stored as an object without "/" that says it is a folder, known under that key as a
// lookup finds it, is replaced by a folder moved onto it: the replaced folder is asked for under
// its own key.
TEST_F(CoreRenameHttpTest, AFolderIsMovedOntoAnEmptyFolderStoredWithoutSlash) {
  auto bridge = bridge_of_m();
  Mount m{runtime_, bridge, new_fuse_dispatcher(config_of_m(), bridge, 2), {}, {}};
  const auto moving = m.make(kRootIno, "e", true);
  ASSERT_TRUE(runtime_.block_on(bridge->put_object("m/y", {{"x-qoz-directory", "true"}}, std::nullopt)).value());
  auto looked_up = runtime_.block_on(bridge->get_file_status_entry("m/y")).value();
  ASSERT_TRUE(looked_up && *looked_up);
  ASSERT_EQ((*looked_up)->key, "m/y");
  ASSERT_EQ((*looked_up)->kind, bridge::StatKind::directory);
  ChildObservation obs;
  obs.query_epoch = current_publish_epoch();
  obs.settle = true;
  obs.take_kernel_ref = true;
  obs.kind = kind::directory;
  obs.observed_key = make_text((*looked_up)->key);
  const auto empty = materialize_child_entry(*m.d.inode_table, kRootIno, "y", obs, [](std::uint64_t) { return false; });
  ASSERT_TRUE(empty);
  ASSERT_EQ(m.key_of(empty->ino), "m/y");

  auto onto = m.mv(kRootIno, "e", kRootIno, "y");
  ASSERT_TRUE(onto) << onto.error().display();
  EXPECT_EQ(m.d.inode_table->find_child_ino(kRootIno, "y"), moving);
  EXPECT_TRUE(m.d.inode_table->find_inode(empty->ino)->unlinked());
}

TEST_F(CoreRenameHttpTest, OpenFilesFollowRenamesAndRemovalsOnBothBuckets) {
  for (const char* bucket : {"bkt", "tree"}) {
    SCOPED_TRACE(bucket);
    auto bridge = bridge::bridge_over(runtime_, core(), {bridge::FixedNamespace{bucket, "m/"}, ".fuse_hidden"},
                              StorageType::qoz);
    FuseConfig config;
    config.bucket = bucket;
    config.prefix = "m";
    Mount m{runtime_, bridge, new_fuse_dispatcher(config, bridge, 2), {}, {}};
    open_files_follow_renames_and_removals(m);
  }
}

class CoreRenameSpaceHttpTest : public nc::jovtest::JovAdapterTest {};

TEST_F(CoreRenameSpaceHttpTest, OpenFilesFollowRenamesAndRemovalsInASpace) {
  auto c = std::make_shared<nc::ClientCore>();
  c->backend = client;
  c->metrics = std::make_shared<nc::testing::RecordingMetrics>();
  c->executor = runtime.executor();
  c->blocking = runtime.blocking_executor();
  auto bridge = bridge::bridge_over(runtime, std::move(c), {bridge::FixedNamespace{"i1#s1", ""}, ".fuse_hidden"},
                            StorageType::jov);
  FuseConfig config;
  config.bucket = "i1#s1";
  Mount m{runtime, bridge, new_fuse_dispatcher(config, bridge, 2), {}, {}};
  open_files_follow_renames_and_removals(m);
}

}  // namespace
}  // namespace qoz::fs
