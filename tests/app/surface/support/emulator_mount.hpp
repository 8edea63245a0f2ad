// The request surface over a real core on qoz-emulator, served by the host's operations without a
// kernel mount: the kernel's requests through FuseOps, the Windows calls through the callback
// table, the service through real HTTP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/surface/callback_context.hpp"
#include "app/surface/callbacks.hpp"
#include "app/surface/core_wiring.hpp"
#include "core/bridge/new_nc_bridge.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "tests/app/surface/support/reparse_calls.hpp"
#include "tests/support/loopback.hpp"

namespace qoz::app::surface::testing {

struct EmulatorMount {
  std::shared_ptr<fs::FileSystem> file_system;
  std::shared_ptr<WinFspFileSystem> core;
  std::unique_ptr<CallbackContext> context;
  std::unique_ptr<platform::fsp::FSP_FILE_SYSTEM_INTERFACE> table;
  platform::fsp::FSP_FILE_SYSTEM* host = nullptr;
  std::size_t expected_failed_closes = 0;

  ~EmulatorMount() {
    if (host != nullptr) platform::fsp::FspFileSystemDelete(host);
    if (file_system) {
      EXPECT_EQ(fs::shutdown_file_system(*file_system), expected_failed_closes) << "failed closes";
    }
  }
  platform::fsp::fuse3::FuseOps& ops() { return host->Host->ops(); }

  ReparseCalls calls() const { return {table.get(), host}; }
  ReparseCalls::Opened open(const std::u16string& path) const { return calls().open(path); }
  NTSTATUS set_link(WinFileContext* file, const std::string& target) const { return calls().set_link(file, target); }
  NTSTATUS remove_link(WinFileContext* file) const { return calls().remove_link(file); }
  NTSTATUS close(WinFileContext* file) { return table->Close(host, file); }
  std::uint32_t attributes(WinFileContext* file) {
    platform::fsp::FSP_FSCTL_FILE_INFO info{};
    EXPECT_EQ(table->GetFileInfo(host, file, &info), platform::fsp::STATUS_SUCCESS);
    return info.FileAttributes;
  }
  // The mode type bits of a name of the root, or 0 when it does not resolve.
  std::uint32_t type_of(std::string_view name) {
    auto found = ops().lookup(kRootNode, name);
    return found ? found->attr.st_mode & S_IFMT : 0;
  }
  std::string link_of(std::string_view name) {
    auto found = ops().lookup(kRootNode, name);
    if (!found) return "<lookup errno " + std::to_string(found.error()) + ">";
    return ops().readlink(found->node).value_or("<readlink failed>");
  }
};

inline std::unique_ptr<EmulatorMount> mount_on_emulator(const fs::FuseConfig& config) {
  auto built = fs::build_file_system(config, [](const fs::FuseConfig& c)
                                                 -> std::expected<std::shared_ptr<fs::bridge::NCBridge>, std::string> {
    auto made = fs::bridge::new_nc_bridge(c, {std::make_shared<test_support::LoopbackResolver>(), std::nullopt});
    if (!made) return std::unexpected(fs::bridge::describe_bridge_init_error(made.error()));
    return std::shared_ptr<fs::bridge::NCBridge>(*made);
  });
  EXPECT_TRUE(built) << (built ? "" : built.error());
  if (!built) return nullptr;
  auto out = std::make_unique<EmulatorMount>();
  out->file_system = std::move(*built);
  out->core = std::make_shared<WinFspFileSystem>(out->file_system, core_calls_of(out->file_system->dispatcher));
  out->context = new_callback_context(out->core);
  out->table = new_file_system_interface(*out->core);
  platform::fsp::FSP_FSCTL_VOLUME_PARAMS params{};
  params.Version = sizeof params;
  params.SectorSize = 4096;
  params.MaxComponentLength = 255;
  std::u16string device = u"WinFsp.Disk";
  EXPECT_EQ(platform::fsp::FspFileSystemCreate(device.data(), &params, out->table.get(), &out->host),
            platform::fsp::STATUS_SUCCESS);
  out->host->UserContext = out->context.get();
  return out;
}

}  // namespace qoz::app::surface::testing
