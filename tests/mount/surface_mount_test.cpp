// The program's mounted file system (core, request surface, host) mounted for real over the
// bridge fake: mounting, answering the kernel, and the stop order that unmounts.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "app/surface/file_system_host.hpp"
#include "core/lookup/core_statfs.hpp"
#include "tests/core/support/fake_bridge.hpp"

namespace qoz::app::surface {
namespace {

bool is_mounted(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + folder + " ") != std::string::npos) return true;
  }
  return false;
}

class SurfaceMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    ::close(fd);
    char folder[] = "/tmp/qoz-fsp-surface-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    if (mounted_) {
      mounted_->shutdown();
      mounted_.reset();
    }
    // Last resort: a lazy unmount, so no test leaves a mount behind.
    if (!folder_.empty() && is_mounted(folder_)) ::umount2(folder_.c_str(), MNT_DETACH);
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }

  // Mounts the program's file system over `bridge` in the test's folder (skips the test when the
  // kernel refuses); callers return when HasFatalFailure() or IsSkipped().
  void mount_over(std::shared_ptr<fs::testing::FakeBridge> bridge) {
    auto factory = surface_file_system(
        [bridge](const fs::FuseConfig&) -> std::expected<std::shared_ptr<fs::bridge::NCBridge>, std::string> {
          return bridge;
        });
    fs::FuseConfig config;
    config.bucket = "b";
    config.allow_other = false;
    config.uid = ::getuid();
    config.gid = ::getgid();
    auto built = factory(config);
    ASSERT_TRUE(built) << built.error().text;
    mounted_ = std::move(*built);
    auto started = mounted_->start(folder_, [] {});
    if (!started && started.error().text.find("0xC0000022") != std::string::npos) {
      GTEST_SKIP() << "the kernel refused to mount here";
    }
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(is_mounted(folder_));
  }

  std::unique_ptr<MountedFileSystem> mounted_;
  std::string folder_;
};

TEST_F(SurfaceMountTest, MountsAnswersStatfsAndUnmountsAtStop) {
  auto bridge = std::make_shared<fs::testing::FakeBridge>();
  mount_over(bridge);
  if (HasFatalFailure() || IsSkipped()) return;

  struct statvfs volume {};
  ASSERT_EQ(::statvfs(folder_.c_str(), &volume), 0) << std::strerror(errno);
  EXPECT_EQ(volume.f_bsize, 4096u);
  EXPECT_EQ(volume.f_blocks, fs::kDefaultStatfs.blocks);

  mounted_->stop();
  EXPECT_FALSE(is_mounted(folder_)) << "stop unmounts";
  EXPECT_EQ(mounted_->shutdown(), 0u);
  mounted_.reset();
}

// fsync through a descriptor that wrote nothing stores what another descriptor of the file wrote:
// the file's shared write stream is flushed while both stay open.
TEST_F(SurfaceMountTest, FsyncOfAnotherDescriptorStoresTheFilesWrites) {
  auto bridge = std::make_shared<fs::testing::FakeBridge>();
  mount_over(bridge);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string path = folder_ + "/f";
  const int writer = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  const std::string text = "written through the first descriptor";
  ASSERT_EQ(::pwrite(writer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  std::shared_ptr<fs::testing::FakeRwStream> stream;
  {
    std::lock_guard lock(bridge->mutex);
    ASSERT_EQ(bridge->random_streams.size(), 1u);
    stream = bridge->random_streams.begin()->second;
  }
  const int flushed_before = stream->flush.op.calls;
  ASSERT_EQ(::fsync(other), 0) << std::strerror(errno);
  EXPECT_GT(stream->flush.op.calls, flushed_before);
  EXPECT_EQ(stream->content.bytes, text);
  ::close(other);
  ::close(writer);
}

}  // namespace
}  // namespace qoz::app::surface
