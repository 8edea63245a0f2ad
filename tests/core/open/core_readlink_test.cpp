#include "core/open/core_readlink.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "tests/core/support/fake_bridge.hpp"

namespace qoz::fs {
namespace {

struct ReadlinkFixture : ::testing::Test {
  std::shared_ptr<testing::FakeBridge> bridge = std::make_shared<testing::FakeBridge>("readlink");
  FuseDispatcher d = new_fuse_dispatcher(FuseConfig{}, bridge, 2);

  std::uint64_t child(std::string_view name, std::uint8_t kind) {
    ChildObservation observation;
    observation.kind = kind;
    observation.mode = ObservationMode::Local;
    auto made = materialize_child_entry(*d.inode_table, kRootIno, name, observation, {});
    EXPECT_TRUE(made) << made.error().display();
    return made->ino;
  }
  void put(const std::string& key, std::string content) {
    std::lock_guard lock(bridge->mutex);
    bridge->objects[key].content = std::move(content);
  }
};

TEST_F(ReadlinkFixture, FirstReadCachesTheTrimmedTarget) {
  base::log::LogCapture capture("debug");
  const auto link = child("link", kind::symlink);
  put("link", "  ../some/target\n");
  EXPECT_EQ(readlink(d, link).value(), "../some/target");
  // Answered from the inode, even though the object changed since.
  put("link", "elsewhere");
  EXPECT_EQ(readlink(d, link).value(), "../some/target");
  EXPECT_EQ(bridge->get_object_calls, 1);
  EXPECT_TRUE(capture.contains("readlink: cache hit"));

  // An unlinked link has no target, cached or not.
  d.inode_table->find_inode(link)->fill_unlink_record(1);
  EXPECT_EQ(readlink(d, link).error().number(), err::enoent);
}

TEST_F(ReadlinkFixture, RefusalsBeforeAndAfterTheRead) {
  const auto file = child("file", kind::file);
  const auto dir = child("dir", kind::directory);
  EXPECT_EQ(readlink(d, file).error().number(), err::einval);
  EXPECT_EQ(readlink(d, dir).error().number(), err::einval);
  EXPECT_EQ(readlink(d, 9999).error().number(), err::enoent);
  EXPECT_EQ(bridge->get_object_calls, 0);

  // A target as long as the host allows is fine; one byte more is refused without being read whole.
  const auto longest = child("longest", kind::symlink);
  put("longest", std::string(kSymlinkTargetMax, 'a'));
  EXPECT_EQ(readlink(d, longest).value().size(), kSymlinkTargetMax);
  const auto huge = child("huge", kind::symlink);
  put("huge", std::string(1 << 20, 'a'));
  EXPECT_EQ(readlink(d, huge).error().number(), err::enametoolong);

  // Failures leave the cache empty: a later read goes to the service again.
  const auto bad = child("bad", kind::symlink);
  put("bad", "\xff\xfe");
  EXPECT_EQ(readlink(d, bad).error().text(), "Symlink target is not valid UTF-8: \xEF\xBF\xBD\xEF\xBF\xBD");
  const auto gone = child("gone", kind::symlink);
  EXPECT_EQ(readlink(d, gone).error().text(), "Failed to read symlink target: errno 2");
  put("gone", "back");
  EXPECT_EQ(readlink(d, gone).value(), "back");

  // A read that throws is a dropped task: EIO, logged with the link's key, nothing cached.
  base::log::LogCapture capture("error");
  const auto dropped = child("dropped", kind::symlink);
  put("dropped", "t");
  bridge->get_object_throws = true;
  EXPECT_EQ(readlink(d, dropped).error().number(), err::eio);
  bridge->get_object_throws = false;
  ASSERT_EQ(capture.count("readlink: task dropped"), 1u);
  for (const auto& event : capture.events()) {
    if (event.message != "readlink: task dropped") continue;
    EXPECT_EQ(event.field("ino"), std::to_string(dropped));
    EXPECT_EQ(event.field("key"), "dropped");
  }
  EXPECT_EQ(readlink(d, dropped).value(), "t");
}

// A bridge whose target read runs `during_read` before it answers: what happens to the link while
// its object is read.
struct RacingBridge : testing::FakeBridge {
  using FakeBridge::FakeBridge;
  std::function<void()> during_read;
  boost::asio::awaitable<std::expected<bridge::ObjectPrefix, FsError>> get_object_prefix(
      std::string key, std::uint64_t max_bytes) override {
    auto answer = co_await FakeBridge::get_object_prefix(std::move(key), max_bytes);
    if (during_read) during_read();
    co_return answer;
  }
};

// A link stored here ("e1") that another client rewrote while its earlier target was being read:
// the version is adopted meanwhile, and the earlier target is answered once but not kept, so the
// next readlink reads the adopted object.
TEST(ReadlinkRace, ATargetReadBeforeAnAdoptionIsNotCached) {
  auto racing = std::make_shared<RacingBridge>("readlink-race");
  FuseDispatcher d = new_fuse_dispatcher(FuseConfig{}, racing, 2);
  ChildObservation observation;
  observation.kind = kind::symlink;
  observation.mode = ObservationMode::Local;
  auto made = materialize_child_entry(*d.inode_table, kRootIno, "link", observation, {});
  ASSERT_TRUE(made) << made.error().display();
  const InodeRef inode = d.inode_table->find_inode(made->ino);
  ASSERT_TRUE(inode);
  {
    std::unique_lock lock(inode->state_lock);
    apply_attr_observation(*inode, inode->state, update::Publish{"e1", 1, 100});
  }
  {
    std::lock_guard lock(racing->mutex);
    racing->objects["link"].content = "earlier";
  }
  bool raced = false;
  racing->during_read = [&] {
    if (std::exchange(raced, true)) return;
    {
      std::lock_guard lock(racing->mutex);
      racing->objects["link"].content = "theirs";
    }
    std::unique_lock lock(inode->state_lock);
    const AttrSnapshot theirs{std::nullopt, "e2", base::steady_now(), 6, 300};
    ASSERT_TRUE(apply_refresh_observation(*inode, inode->state, theirs, false, 1, OpenWriters::none));
    ASSERT_EQ(inode->state.local->etag, "e2");
  };
  EXPECT_EQ(readlink(d, made->ino).value(), "earlier");
  EXPECT_EQ(readlink(d, made->ino).value(), "theirs");
  EXPECT_EQ(racing->get_object_calls, 2);
  EXPECT_EQ(readlink(d, made->ino).value(), "theirs");
  EXPECT_EQ(racing->get_object_calls, 2);
}

}  // namespace
}  // namespace qoz::fs
