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
#include "core/dispatcher/core_statfs.hpp"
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

  std::unique_ptr<MountedFileSystem> mounted_;
  std::string folder_;
};

TEST_F(SurfaceMountTest, MountsAnswersStatfsAndUnmountsAtStop) {
  auto bridge = std::make_shared<fs::testing::FakeBridge>();
  auto factory = surface_file_system([bridge](const fs::FuseConfig&) -> std::expected<std::shared_ptr<fs::bridge::NCBridge>, std::string> {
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

  struct statvfs volume {};
  ASSERT_EQ(::statvfs(folder_.c_str(), &volume), 0) << std::strerror(errno);
  EXPECT_EQ(volume.f_bsize, 4096u);
  EXPECT_EQ(volume.f_blocks, fs::kDefaultStatfs.blocks);

  mounted_->stop();
  EXPECT_FALSE(is_mounted(folder_)) << "stop unmounts";
  EXPECT_EQ(mounted_->shutdown(), 0u);
  mounted_.reset();
}

}  // namespace
}  // namespace qoz::app::surface
