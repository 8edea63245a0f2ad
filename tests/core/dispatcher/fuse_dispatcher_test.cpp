#include "core/dispatcher/fuse_dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"
#include "base/virtual_clock.hpp"
#include "core/sync/copy_delete_retries.hpp"
#include "tests/core/support/fake_bridge.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs {
namespace {

using testing::FakeBridge;

struct FileSystemFixture : ::testing::Test {
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::function<std::expected<std::shared_ptr<bridge::NCBridge>, std::string>(const FuseConfig&)> make =
      [this](const FuseConfig&) { return std::shared_ptr<bridge::NCBridge>(bridge); };
  FuseConfig config() {
    FuseConfig c;
    c.bucket = "b";
    c.prefix = "p";
    return c;
  }
};

TEST_F(FileSystemFixture, ConstructionRefusalsAndCredentials) {
  auto stream = config();
  stream.readdir_mode = ReaddirMode::stream;
  EXPECT_EQ(build_file_system(stream, make).error(), "Windows 适配层目前只支持 readdir_mode=snapshot");

  auto missing = config();
  missing.credential_filepath = "/nonexistent/creds.json";
  EXPECT_EQ(build_file_system(missing, make).error(),
            "credential_filepath '/nonexistent/creds.json' is not usable at startup: credential file not "
            "found at startup: '/nonexistent/creds.json'");

  const auto path = std::filesystem::temp_directory_path() / ("qoz-fsd-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"AK":"ak1","SK":"sk1"})";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto with_file = config();
  with_file.credential_filepath = path;
  with_file.security_token = "from-config";
  auto fs = build_file_system(with_file, make);
  ASSERT_TRUE(fs) << fs.error();
  EXPECT_EQ((*fs)->dispatcher.options->access_key_id, "ak1");
  EXPECT_FALSE((*fs)->dispatcher.options->security_token);  // the file has none
  EXPECT_TRUE((*fs)->has_watcher());
  EXPECT_EQ((*fs)->dispatcher.inode_table->mount_prefix(), "p/");
  EXPECT_EQ(shutdown_file_system(**fs), 0u);
  EXPECT_FALSE((*fs)->has_watcher());
  std::filesystem::remove(path);
}

TEST_F(FileSystemFixture, ShutdownDrainsAndCountsFailures) {
  auto fs = build_file_system(config(), make).value();
  EXPECT_FALSE(fs->has_watcher());
  auto& table = fs->dispatcher.handle_table;
  auto stream = std::make_shared<testing::FakeWriteStream>();
  stream->close.result = std::unexpected(std::string("boom"));
  auto record = std::make_shared<HandleRecord>();
  record->resource.kind = HandleKind::SeqWrite;
  record->resource.key = std::make_shared<KeyCell>("p/f");
  record->resource.write_stream = stream;
  insert_handle(table->try_reserve_handle_slot().value(), record);
  fs->close_failures = 2;
  EXPECT_EQ(shutdown_file_system(*fs), 3u);
  EXPECT_TRUE(table->closed());
  EXPECT_TRUE(fs->dispatcher.scheduler->stopped());
  EXPECT_EQ(stream->abort.calls.load(), 1);
  EXPECT_EQ(bridge->shutdowns, 1);
}

// Hidden-copy deletes still owed at unmount get a few more attempts; a copy that stays on the
// service counts as a failed clean-up of the mount.
TEST_F(FileSystemFixture, ShutdownTriesOwedCopyDeletesAFewTimesMore) {
  struct Case {
    int failures;  // deletes that fail before the service answers again
    std::uint64_t left;
  } cases[] = {{kCopyDeleteUnmountRounds - 1, 0}, {kCopyDeleteUnmountRounds, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    base::VirtualClock vclock;  // the background retries wait for time that never passes here
    base::ScopedClock use{vclock};
    auto fs = build_file_system(config(), make).value();
    fs->dispatcher.copy_delete_retries->add("p/.h/a", bridge->put("p/.h/a"));
    bridge->delete_failures = c.failures;
    EXPECT_EQ(shutdown_file_system(*fs), c.left);
    EXPECT_EQ(bridge->has("p/.h/a"), c.left == 1);
  }
}

}  // namespace
}  // namespace qoz::fs
