// The owner of one mounted file system on the host: the volume parameters, the interface table,
// the user context, the pending-request drain, the mount and the dispatcher.
//
// Stop order (the destructor): stop the dispatcher (no callback starts any more), drain (wait,
// without a time limit, until every accepted asynchronous request has been answered), delete the
// file system (unmounting it), then free the table and the user context. So no late answer ever
// reaches a deleted file system. The core is shut down by its owner afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/mounted_fs.hpp"
#include "app/surface/callback_context.hpp"
#include "core/bridge/nc_bridge.hpp"
#include "platform/fsp/file_system.hpp"

namespace qoz::app::surface {

platform::fsp::FSP_FSCTL_VOLUME_PARAMS volume_params(const fs::FuseConfig& config);
platform::fsp::FspLinuxMountOptions linux_mount_options(const fs::FuseConfig& config);

// The default owner and group must map to a SID and back (65534 and all ones never do).
std::expected<void, std::string> map_default_identity(std::uint32_t uid, std::uint32_t gid);
// "{call} 失败，NTSTATUS=0x{:08X}" for a failure status.
std::expected<void, std::string> check_ntstatus(std::string_view call, NTSTATUS status);

class FileSystemHost {
 public:
  static std::expected<std::unique_ptr<FileSystemHost>, std::string> create(
      const platform::fsp::FSP_FSCTL_VOLUME_PARAMS& params,
      std::unique_ptr<platform::fsp::FSP_FILE_SYSTEM_INTERFACE> table);
  ~FileSystemHost();
  FileSystemHost(const FileSystemHost&) = delete;
  FileSystemHost& operator=(const FileSystemHost&) = delete;

  platform::fsp::FSP_FILE_SYSTEM* file_system() const noexcept { return file_system_; }
  void set_user_context(std::unique_ptr<CallbackContext> context);
  std::expected<void, std::string> register_pending_drain(std::function<void()> drain);
  std::expected<void, std::string> set_linux_options(const platform::fsp::FspLinuxMountOptions& options);
  std::expected<void, std::string> start_dispatcher(const std::string& mount_point, std::uint64_t threads);
  bool started() const noexcept { return started_; }

 private:
  FileSystemHost(platform::fsp::FSP_FILE_SYSTEM* file_system,
                 std::unique_ptr<platform::fsp::FSP_FILE_SYSTEM_INTERFACE> table)
      : file_system_(file_system), table_(std::move(table)) {}

  platform::fsp::FSP_FILE_SYSTEM* file_system_;
  std::unique_ptr<platform::fsp::FSP_FILE_SYSTEM_INTERFACE> table_;
  std::unique_ptr<CallbackContext> context_;
  std::function<void()> drain_;
  bool started_ = false;
};

// The mounted file system of the program over the request surface: builds the core from the
// configuration with `make_bridge`, mounts it on start, stops in the host's order, and shuts the
// core down last.
using BridgeMaker =
    std::function<std::expected<std::shared_ptr<fs::bridge::NCBridge>, std::string>(const fs::FuseConfig&)>;
FileSystemFactory surface_file_system(BridgeMaker make_bridge);

}  // namespace qoz::app::surface
