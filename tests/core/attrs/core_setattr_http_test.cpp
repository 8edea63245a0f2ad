// setattr through the core's entry points over the real bridge and qoz-emulator: mode, owner and
// times reach the object's metadata and a second core over the same service reads them back; a
// truncate to 0 on the sequential path writes the empty object with the file's metadata.
#include <gtest/gtest.h>

#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/stream_openers.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/open_inputs.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/core/support/core_teardown.hpp"
#include "tests/nativeclient/services/emulator_fixture.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/qoz_emulator_client.hpp"
#include "tests/support/temp_dir.hpp"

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
    FuseDispatcher d = new_fuse_dispatcher(config, bridge, 2);
    teardown_.track(d);
    // This bridge has no random-write context: metadata goes by the direct road (the stream road
    // is tested on a mount below).
    auto openers = std::make_shared<StreamOpeners>(*d.stream_openers);
    openers->random = nullptr;
    d.stream_openers = std::move(openers);
    return d;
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
  // The cores the test dropped: their aborts end before the client closes and the runtime stops.
  void TearDown() override {
    teardown_.end({});
    nc::testing::EmulatorServicesTest::TearDown();
  }

  testing::CoreTeardown teardown_;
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

// The whole mount's path: the bridge built from the configuration (its random-write opens and its
// shared-session hook), the dispatcher over it.
class SetattrOnAMount : public SetattrOverHttp {
 protected:
  FuseConfig config() {
    FuseConfig c = default_fuse_config();
    c.bucket = "bkt";
    c.prefix = "m";
    c.region = "r1";
    c.endpoint = fmt::format("http://{}:{}", emu_->endpoint_host(), emu_->port());
    c.access_key_id = test_support::kQozAccessKeyId;
    c.secret_access_key = test_support::kQozSecretAccessKey;
    c.temp_dir = temp_.path();
    c.max_io_buffer_size = 64 << 20;
    c.metrics_sdk = MetricsSdk::none;
    c.max_nc_threads = 2;
    c.max_retry_count = 0;
    return c;
  }
  void SetUp() override {
    SetattrOverHttp::SetUp();
    auto made = bridge::new_nc_bridge(config(), {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    ASSERT_TRUE(made) << bridge::describe_bridge_init_error(made.error());
    real_ = *made;
    d_ = new_fuse_dispatcher(config(), real_, 2);
  }
  void TearDown() override {
    teardown_.end({&d_}, [this] {
      if (real_) real_->shutdown();
    });
    SetattrOverHttp::TearDown();
  }
  std::uint64_t complete_file(const std::string& name, const std::string& content) {
    EXPECT_TRUE(emu_->put_object("bkt", "m/" + name, content));
    return seen(d_, name);
  }

  test_support::TempDir temp_{"setattr-mount"};
  std::shared_ptr<bridge::NcBridge> real_;
  FuseDispatcher d_;
};

TEST_F(SetattrOnAMount, TruncateDownAndUpOfAClosedFile) {
  const auto ino = complete_file("f", "hello world");
  auto down = setattr(d_, SetattrRequest{.ino = ino, .size = 5});
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(emu_->object_data("bkt", "m/f"), std::optional<std::string>("hello"));
  EXPECT_EQ(down->attrs.size, 5u);
  auto up = setattr(d_, SetattrRequest{.ino = ino, .size = 8});
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(emu_->object_data("bkt", "m/f"), std::optional<std::string>(std::string("hello\0\0\0", 8)));
  auto stat = runtime_.block_on(real_->stat_for_meta("m/f")).value().value();
  EXPECT_EQ(up->attrs.etag, stat->etag);
}

TEST_F(SetattrOnAMount, ChmodOfAClosedFileKeepsItsContent) {
  const auto ino = complete_file("f", "hello world");
  auto done = setattr(d_, SetattrRequest{.ino = ino, .mode = 0600, .uid = 7});
  ASSERT_TRUE(done) << done.error().display();
  auto stat = runtime_.block_on(real_->stat_for_meta("m/f")).value().value();
  EXPECT_EQ(stat->user_meta.at("mode"), "33152");
  EXPECT_EQ(stat->user_meta.at("uid"), "7");
  EXPECT_EQ(emu_->object_data("bkt", "m/f"), std::optional<std::string>("hello world"));
}

// An object stored with an Expires header keeps it through a chmod, a utime and a truncate that
// rewrite it through a stream of their own, also a "never" of year 9999 that no nanosecond clock
// holds: each rewrite sends the date as the service held it.
TEST_F(SetattrOnAMount, RewritesKeepTheObjectsExpires) {
  const auto ino = complete_file("f", "hello world");
  const auto expires = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::seconds{86399};
  nc::UniMetaParameters attrs;
  attrs.expires = expires;
  ASSERT_TRUE(runtime_.block_on(nc::timed::set_object_meta(core(), "bkt", "m/f", std::nullopt, attrs)).value());
  auto expires_now = [&] { return runtime_.block_on(real_->stat_for_meta("m/f")).value().value()->base.expires; };
  ASSERT_EQ(expires_now(), expires);
  const SetattrRequest changes[] = {
      {.ino = ino, .mode = 0600},
      {.ino = ino, .mtime = TimeOrNow::at(133000000000000000ULL)},
      {.ino = ino, .size = 5},
  };
  std::size_t rewrites = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(&change - changes);
    emu_->clear_requests();
    auto done = setattr(d_, change);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(expires_now(), expires);
    for (const auto& request : emu_->requests()) {
      if (request.operation == "SetObjectMeta" || request.operation == "PutObject" ||
          request.operation == "CreateMultipartUpload") {
        ++rewrites;
        EXPECT_EQ(request.header("Expires"), std::optional<std::string>("Fri, 31 Dec 9999 23:59:59 GMT"))
            << request.operation;
      }
    }
  }
  EXPECT_GE(rewrites, 2u);  // the chmod's metadata write and the truncate's upload
  EXPECT_EQ(emu_->object_data("bkt", "m/f"), std::optional<std::string>("hello"));
}

// A truncate of a file no writer holds rewrites the object through a stream of its own. Its check
// of the object is one HEAD of the key: the status call and the one-key listing tell no headers,
// and the rewritten object keeps every header it had (and its user metadata) beside the new size.
TEST_F(SetattrOnAMount, TruncateChecksTheObjectWithOneHeadAndKeepsItsHeaders) {
  ASSERT_TRUE(emu_->put_object("bkt", "m/f", "hello world"));
  nc::UniMetaParameters attrs;
  attrs.content_type = "text/x-note";
  attrs.cache_control = "max-age=60";
  attrs.content_disposition = "attachment; filename=\"f.txt\"";
  attrs.content_encoding = "identity";
  attrs.content_language = "de";
  attrs.expires = std::chrono::sys_days{std::chrono::year{2031} / 1 / 2} + std::chrono::hours{3};
  attrs.meta = {{"keep", "1"}};
  ASSERT_TRUE(runtime_.block_on(nc::timed::set_object_meta(core(), "bkt", "m/f", std::nullopt, attrs)).value());
  auto stat_now = [&] { return *runtime_.block_on(real_->stat_for_meta("m/f")).value().value(); };
  const bridge::MetaStat before = stat_now();
  ASSERT_EQ(before.base.content_type, "text/x-note");
  ASSERT_TRUE(before.base.expires);
  // Known as a lookup leaves it: the object's identity and its user metadata.
  const auto ino = seen(d_, "f");
  set_cached_user_meta(d_.inode_table->find_inode(ino), before.user_meta, false);

  emu_->clear_requests();
  auto done = setattr(d_, SetattrRequest{.ino = ino, .size = 5});
  ASSERT_TRUE(done) << done.error().display();
  const auto requests = emu_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().operation + " " + requests.front().key, "HeadObject m/f");  // the check
  std::size_t heads = 0, writes = 0;
  for (const auto& request : requests) {
    if (request.operation == "HeadObject") ++heads;
    if (request.operation == "PutObject" || request.operation == "CreateMultipartUpload") {
      ++writes;
      EXPECT_EQ(request.header("Content-Type"), std::optional<std::string>("text/x-note"));
      EXPECT_EQ(request.header("Expires"), std::optional<std::string>("Thu, 02 Jan 2031 03:00:00 GMT"));
    }
    EXPECT_NE(request.operation, "GetFileStatus");
    EXPECT_NE(request.operation, "ListObjectsType2");
  }
  EXPECT_EQ(heads, 1u);
  EXPECT_EQ(writes, 1u);

  EXPECT_EQ(emu_->object_data("bkt", "m/f"), std::optional<std::string>("hello"));
  const bridge::MetaStat after = stat_now();
  EXPECT_EQ(after.base, before.base);
  EXPECT_EQ(after.user_meta.at("keep"), "1");
  EXPECT_EQ(after.size, 5u);
  EXPECT_EQ(done->attrs.etag, after.etag);
}

TEST_F(SetattrOnAMount, ChmodOfADirectoryWritesItsMarker) {
  ASSERT_TRUE(emu_->put_object("bkt", "m/d/", ""));
  ChildObservation obs;
  obs.query_epoch = current_publish_epoch();
  obs.settle = true;
  obs.take_kernel_ref = true;
  obs.kind = kind::directory;
  const auto ino =
      materialize_child_entry(*d_.inode_table, kRootIno, "d", obs, [](std::uint64_t) { return false; })->ino;
  auto done = setattr(d_, SetattrRequest{.ino = ino, .mode = 0700, .gid = 12});
  ASSERT_TRUE(done) << done.error().display();
  auto stat = runtime_.block_on(real_->stat_for_meta("m/d/")).value().value();
  EXPECT_FALSE(stat->is_file);
  EXPECT_EQ(stat->user_meta.at("mode"), "16832");  // 040700
  EXPECT_EQ(stat->user_meta.at("gid"), "12");
  EXPECT_EQ(emu_->object_data("bkt", "m/d/"), std::optional<std::string>(""));
}

// The shared-session hook over the bridge's random-write context (the bridge construction installs
// the same; installing it here is a no-op once it has).
struct ContextHook : bridge::SharedSessionHook {
  bridge::NcBridge* real = nullptr;
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
      bridge::NcLocation location, std::uint64_t ino) override {
    co_return co_await real->random_write_check(std::move(location), ino);
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(
      bridge::NcLocation location, std::uint64_t ino, std::shared_ptr<bridge::RandomReadWriteStream> stream) override {
    co_return co_await real->random_write_release(std::move(location), ino, std::move(stream));
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
};

TEST_F(SetattrOnAMount, ChmodOfAFileOpenForRandomWriteGoesThroughItsStream) {
  auto hook = std::make_shared<ContextHook>();
  hook->real = real_.get();
  (void)real_->install_shared_session_hook(hook);
  const auto ino = complete_file("f", "hello world");
  auto inode = d_.inode_table->find_inode(ino);
  // The file opened for random writing as the open operation does it (with the metadata a lookup
  // cached): the bridge's stream, registered in the inode's write sessions.
  set_cached_user_meta(inode, {{"keep", "1"}}, false);
  bridge::RandomWriteOpenRequest request;
  request.user_metadata = object_user_meta_for(*inode);
  request.mode = open_attr_snapshot(*inode).value();
  auto opened = runtime_.block_on(real_->open_random_write_stream("m/f", static_cast<std::int64_t>(ino), request))
                    .value();
  ASSERT_TRUE(opened) << opened.error().display();
  auto session =
      register_write_session(*inode, "m/f", opened->stream, true, real_->runtime(), d_.write_cleanups).value();
  const std::string data = "HELLO";
  auto wrote = runtime_.block_on(opened->stream->async_write(0, std::as_bytes(std::span(data.data(), data.size()))))
                   .value();
  ASSERT_TRUE(wrote);

  auto done = setattr(d_, SetattrRequest{.ino = ino, .mode = 0600});
  ASSERT_TRUE(done) << done.error().display();
  auto stat = runtime_.block_on(real_->stat_for_meta("m/f")).value().value();
  EXPECT_EQ(stat->user_meta.at("mode"), "33152");
  EXPECT_EQ(emu_->object_data("bkt", "m/f"), std::optional<std::string>("HELLO world"));
  EXPECT_EQ(session->entity()->snapshot().sessions, 1u);  // the writer still holds its stream
  auto closed = runtime_.block_on(abort_random_write(*session, kReleaseClose, std::nullopt)).value();
  ASSERT_TRUE(closed && *closed);
}

}  // namespace
}  // namespace qoz::fs
