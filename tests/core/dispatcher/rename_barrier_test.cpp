#include "core/dispatcher/rename_barrier.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "tests/base/toolkit_test_support.hpp"
#include "core/rename/core_unlink.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;

TEST(RenameBarrierRegistry, CoverageAndOverlapAreBytePrefixes) {
  auto registry = std::make_shared<RenameBarrierRegistry>();
  EXPECT_EQ(registry->find("a/b/c"), nullptr);
  auto hold = registry->register_barrier("a/b/");
  ASSERT_TRUE(hold);
  for (const char* covered : {"a/b/", "a/b/c", "a/b/c/d"}) EXPECT_EQ(registry->find(covered), hold->barrier()) << covered;
  for (const char* free : {"a/bc", "a/b", "a/"}) EXPECT_EQ(registry->find(free), nullptr) << free;

  EXPECT_EQ(registry->register_barrier("a/").error(), hold->barrier());
  EXPECT_EQ(registry->register_barrier("a/b/c/").error(), hold->barrier());
  auto sibling = registry->register_barrier("a/bc/");
  ASSERT_TRUE(sibling);

  // A release wakes its waiters, frees the keys and leaves no entry behind.
  base::testing::Loop loop;
  auto waiter = loop.spawn(hold->barrier()->wait());
  loop.settle();
  hold->release();
  ASSERT_TRUE(loop.finish(waiter));
  EXPECT_EQ(registry->find("a/b/c"), nullptr);
  EXPECT_TRUE(registry->register_barrier("a/b/c/"));  // the hold is dropped at once again
  EXPECT_EQ(registry->entries(), 1u);                 // only "a/bc/" is left
}

struct BarrierProtocolFixture : testing::CoreOpFixture {
  base::VirtualClock vclock;
  base::ScopedClock use{vclock};
  base::log::LogCapture capture{"debug"};
};

TEST_F(BarrierProtocolFixture, PathOperationsWaitForTheRenameAndWarnWhenItLasts) {
  child(1, "d", kind::directory);
  const auto dir = *d.inode_table->find_child_ino(1, "d");
  child(dir, "f", kind::file);
  auto hold = d.rename_barriers->register_barrier("p/d/");
  ASSERT_TRUE(hold);

  const EntryOpHooks hooks{};  // outlives the unlink, which keeps a reference to it
  const auto events_before = d.stats->recorded();
  auto op = base::spawn(bridge->runtime(), unlink(d, hooks, {}, dir, "f", std::nullopt));
  for (int pass = 1; pass <= 14; ++pass) {
    ASSERT_TRUE(vclock.wait_for_sleepers(1));
    // Each pass that warns is a statistics event too; the quiet ones are not.
    EXPECT_EQ(d.stats->recorded() - events_before, static_cast<std::uint64_t>(std::max(0, pass - 12))) << pass;
    if (pass < 14) vclock.advance(10s);
  }
  EXPECT_TRUE(bridge->has("p/d/f"));  // nothing happened while the barrier stood

  const auto events = capture.with_target("qoz_fuse_lite::fuse_dispatcher");
  int quiet = 0, loud = 0;
  for (const auto& e : events) {
    if (e.message == "path op: barrier active, retrying after wait") ++quiet;
    if (e.message.starts_with("path op: rename barrier wait suspiciously long")) {
      ++loud;
      EXPECT_EQ(e.field("retries"), std::to_string(12 + loud));
    }
  }
  EXPECT_EQ(quiet, 12);
  EXPECT_EQ(loud, 2);

  hold->release();
  EXPECT_TRUE(op.join_blocking().value());
  EXPECT_FALSE(bridge->has("p/d/f"));
}

TEST_F(BarrierProtocolFixture, KeysOutsideTheBarrierDoNotWait) {
  child(1, "d", kind::directory);
  child(1, "dx", kind::file);
  auto hold = d.rename_barriers->register_barrier("p/d/");
  ASSERT_TRUE(hold);
  EXPECT_TRUE(bridge->runtime_.block_on(unlink(d, EntryOpHooks{}, {}, 1, "dx", std::nullopt)).value());
}

}  // namespace
}  // namespace qoz::fs
