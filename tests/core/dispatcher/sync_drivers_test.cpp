#include "core/dispatcher/sync_drivers.hpp"

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "core/config/fuse_config.hpp"
#include "core/dispatcher/volume_url.hpp"
#include "core/inode_table/inode_table.hpp"

namespace qoz::fs {
namespace {

using boost::asio::awaitable;

TEST(SyncDrivers, LockStepsFromAPlatformThread) {
  base::Runtime runtime({.worker_threads = 2, .name = "sd"});
  auto table = std::make_shared<InodeTable>(InodeTableOptions{"", "", 10});
  auto stats = std::make_shared<DispatcherStats>("v", "b", "qoz", false);
  DispatcherLocks locks(table, stats);
  const auto exec = runtime.executor();
  for (const boost::asio::any_io_executor* rt : {&exec, static_cast<const boost::asio::any_io_executor*>(nullptr)}) {
    auto guard = block_on_data_io_lock(locks, rt, 1);
    ASSERT_TRUE(guard);
    // A second driver waits until a runtime task releases the first hold.
    auto release = runtime.spawn([](DataIoGuard held) -> awaitable<void> {
      co_await base::sleep_for(std::chrono::milliseconds(20));
      held.hold.unlock();
    }(std::move(*guard)));
    auto second = block_on_data_io_lock(locks, rt, 1);
    EXPECT_TRUE(second);
    release.join_blocking();
  }
  auto unknown = block_on_read_locked_inode(locks, &exec, 99);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(locks.namespace_lock_entry(99)->readers(), 0u);
  auto on_worker = runtime.block_on([&]() -> awaitable<bool> {
    auto r = block_on_namespace_read(locks, &exec, 1);
    co_return !r && r.error().is_internal();
  }());
  EXPECT_TRUE(*on_worker);
}

TEST(VolumeUrl, Forms) {
  struct Case {
    StorageType type;
    std::optional<std::string> prefix;
    std::string want;
  } cases[] = {
      {StorageType::qoz, "x", "http://b/qoz/x/"},
      {StorageType::qoz, "x/", "http://b/qoz/x/"},
      {StorageType::jov, std::nullopt, "http://b/jov/"},
  };
  for (const auto& c : cases) {
    FuseConfig config;
    config.bucket = "b";
    config.storage_type = c.type;
    config.prefix = c.prefix;
    EXPECT_EQ(build_volume_url(config)->volume(), c.want);
  }
  FuseConfig none;
  none.metrics_sdk = MetricsSdk::none;
  EXPECT_FALSE(build_volume_url(none)->enabled());
}

}  // namespace
}  // namespace qoz::fs
