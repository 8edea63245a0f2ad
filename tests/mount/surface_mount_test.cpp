// The program's mounted file system (core, request surface, host) mounted for real over the
// bridge fake: mounting, answering the kernel, and the stop order that unmounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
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
  void mount_over(std::shared_ptr<fs::testing::FakeBridge> bridge,
                  const std::function<void(fs::FuseConfig&)>& configure = {}) {
    auto factory = surface_file_system(
        [bridge](const fs::FuseConfig&) -> std::expected<std::shared_ptr<fs::bridge::NCBridge>, std::string> {
          return bridge;
        });
    fs::FuseConfig config;
    config.bucket = "b";
    config.allow_other = false;
    config.uid = ::getuid();
    config.gid = ::getgid();
    if (configure) configure(config);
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

// Creating and deleting files in a folder lists it no more: the kernel asks for the folder's
// attributes before each create and delete in it (a change there drops what it cached), and those
// questions go to the handle of the folder's last open instead of opening it again, which would
// list it again once a change made its listing stale. The attribute time-out is long here so that
// the handle outlives any pause of a busy machine.
TEST_F(SurfaceMountTest, CreatesAndDeletesInAFolderListItNoMore) {
  auto bridge = std::make_shared<fs::testing::FakeBridge>();
  mount_over(bridge, [](fs::FuseConfig& config) {
    config.kernel_attr_ttl = fs::ConfigDuration::from_secs(60);
    config.kernel_entry_ttl = fs::ConfigDuration::from_secs(60);
  });
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string dir = folder_ + "/d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << std::strerror(errno);
  struct stat before {};
  ASSERT_EQ(::stat(dir.c_str(), &before), 0) << std::strerror(errno);
  const int listed = bridge->dir_listings.load();
  constexpr int kFiles = 100;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  EXPECT_EQ(bridge->dir_listings.load(), listed) << "listings of the folder during " << kFiles << " creates";
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    ASSERT_EQ(::unlink(path.c_str()), 0) << path << ": " << std::strerror(errno);
  }
  EXPECT_EQ(bridge->dir_listings.load(), listed) << "listings of the folder during " << kFiles << " deletes";
  // The folder's times are the file system's, asked of the kept handle: they moved.
  struct stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0) << std::strerror(errno);
  EXPECT_GT(after.st_mtim.tv_sec * 1'000'000'000LL + after.st_mtim.tv_nsec,
            before.st_mtim.tv_sec * 1'000'000'000LL + before.st_mtim.tv_nsec);
  ASSERT_EQ(::rmdir(dir.c_str()), 0) << std::strerror(errno);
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
