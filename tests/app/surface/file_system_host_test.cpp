#include "app/surface/file_system_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/surface/callbacks.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

TEST(FileSystemHost, VolumeParameters) {
  fs::FuseConfig config;
  config.irp_capacity = 300;
  config.ro = true;
  const auto params = volume_params(config);
  EXPECT_EQ(params.Version, 504);
  EXPECT_EQ(params.SectorSize, 4096);
  EXPECT_EQ(params.SectorsPerAllocationUnit, 1);
  EXPECT_EQ(params.MaxComponentLength, 255);
  EXPECT_EQ(params.IrpCapacity, 300u);
  EXPECT_EQ(params.FileInfoTimeout, 0u);
  EXPECT_TRUE(params.CaseSensitiveSearch && params.CasePreservedNames && params.UnicodeOnDisk &&
              params.PersistentAcls && params.ReparsePoints && params.PassQueryDirectoryFileName &&
              params.UmFileContextIsUserContext2);
  EXPECT_FALSE(params.NamedStreams || params.HardLinks || params.ExtendedAttributes || params.ReparsePointsAccessCheck);
  EXPECT_EQ(params.ReadOnlyVolume, 1u);
  EXPECT_EQ(std::u16string(params.FileSystemName), u"QozFsp");
  EXPECT_EQ(params.Prefix[0], u'\0');
}

TEST(FileSystemHost, DefaultIdentityAndStatusTexts) {
  EXPECT_TRUE(map_default_identity(1000, 1000));
  EXPECT_EQ(map_default_identity(65534, 0).error(), "默认身份 65534 不能可靠转换为 Windows SID，NTSTATUS=0xc0000078");
  EXPECT_EQ(map_default_identity(0, 0xFFFFFFFF).error(),
            "默认身份 4294967295 不能可靠转换为 Windows SID，NTSTATUS=0xc0000078");
  EXPECT_TRUE(check_ntstatus("X", fsp::STATUS_PENDING));
  EXPECT_EQ(check_ntstatus("FspFileSystemSetMountPoint", fsp::STATUS_OBJECT_NAME_COLLISION).error(),
            "FspFileSystemSetMountPoint 失败，NTSTATUS=0xC0000035");
}

TEST(FileSystemHost, RefusesBadStartsAndDrainsAtStop) {
  bool drained = false;
  {
    auto host = FileSystemHost::create(volume_params({}), std::make_unique<fsp::FSP_FILE_SYSTEM_INTERFACE>());
    ASSERT_TRUE(host) << host.error();
    ASSERT_TRUE((*host)->register_pending_drain([&] { drained = true; }));
    EXPECT_EQ((*host)->register_pending_drain([] {}).error(), "挂起请求收尾必须在启动前注册一次");
    EXPECT_EQ((*host)->start_dispatcher("/tmp", 1).error(), "接收线程数不得小于 2");
    EXPECT_EQ((*host)->start_dispatcher("/tmp", 1ULL << 32).error(), "接收线程数超出 WinFsp 范围");
    EXPECT_EQ((*host)->start_dispatcher(std::string("Z:\0", 3), 4).error(), "挂载点包含 NUL");
    EXPECT_FALSE((*host)->started());
  }
  EXPECT_TRUE(drained) << "a host that never started still drains before it is deleted";
}

TEST(FileSystemHost, StopWaitsForEveryAcceptedRequestBeforeDeleting) {
  auto pending = PendingCounter::create();
  auto in_flight = pending->try_add();
  std::atomic<bool> answered{false};
  std::atomic<bool> drained_after_answer{false};
  auto host = FileSystemHost::create(volume_params({}), std::make_unique<fsp::FSP_FILE_SYSTEM_INTERFACE>());
  ASSERT_TRUE(host);
  ASSERT_TRUE((*host)->register_pending_drain([&, pending] {
    pending->wait_idle();
    drained_after_answer = answered.load();
  }));
  std::thread answering([&] {
    answered = true;
    in_flight.reset();
  });
  host->reset();  // stop, drain, delete
  answering.join();
  EXPECT_TRUE(drained_after_answer.load());
}

}  // namespace
}  // namespace qoz::app::surface
