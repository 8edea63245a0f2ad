#include "app/surface/file_system_host.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/surface/callbacks.hpp"
#include "app/surface/core_wiring.hpp"
#include "app/surface/security_identity.hpp"
#include "platform/fsp/posix_map.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

namespace {

constexpr char16_t kFileSystemName[] = u"QozFsp";

double seconds_of(const fs::ConfigDuration& duration) {
  return static_cast<double>(duration.seconds) + duration.nanos / 1e9;
}

// The id maps to a SID that maps back to it.
NTSTATUS identity_round_trip(std::uint32_t id, SidClass sid_class) {
  if (id == kNoId || id == 65534) return fsp::STATUS_INVALID_SID;
  std::optional<fsp::Sid> sid;
  const NTSTATUS status =
      sid_class == SidClass::user ? fsp::FspPosixMapUidToSid(id, &sid) : fsp::FspPosixMapGidToSid(id, &sid);
  if (!fsp::nt_success(status)) return status;
  if (!sid) return fsp::STATUS_INVALID_SID;
  std::uint32_t back = 0;
  const NTSTATUS back_status = fsp::FspPosixMapSidToUid(sid->data(), &back);
  if (!fsp::nt_success(back_status)) return back_status;
  return back == id ? fsp::STATUS_SUCCESS : fsp::STATUS_INVALID_SID;
}

}  // namespace

fsp::FSP_FSCTL_VOLUME_PARAMS volume_params(const fs::FuseConfig& config) {
  fsp::FSP_FSCTL_VOLUME_PARAMS params{};
  params.Version = sizeof params;
  params.SectorSize = 4096;
  params.SectorsPerAllocationUnit = 1;
  params.MaxComponentLength = 255;
  params.IrpCapacity = config.irp_capacity;
  params.CaseSensitiveSearch = 1;
  params.CasePreservedNames = 1;
  params.UnicodeOnDisk = 1;
  params.PersistentAcls = 1;
  params.ReparsePoints = 1;
  params.ReadOnlyVolume = config.ro ? 1 : 0;
  params.PassQueryDirectoryFileName = 1;
  params.UmFileContextIsUserContext2 = 1;
  std::memcpy(params.FileSystemName, kFileSystemName, sizeof kFileSystemName - sizeof(char16_t));
  return params;
}

fsp::FspLinuxMountOptions linux_mount_options(const fs::FuseConfig& config) {
  fsp::FspLinuxMountOptions options;
  options.entry_timeout = seconds_of(config.kernel_entry_ttl);
  options.attr_timeout = seconds_of(config.kernel_attr_ttl);
  options.negative_timeout = seconds_of(config.negative_ttl);
  options.allow_other = config.allow_other;
  options.max_background = config.max_background;
  options.max_write = config.max_write;
  options.fs_name = config.bucket.empty() ? "qoz-fsp" : "qoz-fsp:" + config.bucket;
  return options;
}

std::expected<void, std::string> map_default_identity(std::uint32_t uid, std::uint32_t gid) {
  const std::pair<std::uint32_t, SidClass> ids[] = {{uid, SidClass::user}, {gid, SidClass::group}};
  for (const auto& [id, sid_class] : ids) {
    const NTSTATUS status = identity_round_trip(id, sid_class);
    if (!fsp::nt_success(status)) {
      return std::unexpected(fmt::format("默认身份 {} 不能可靠转换为 Windows SID，NTSTATUS={:#010x}", id,
                                         static_cast<std::uint32_t>(status)));
    }
  }
  return {};
}

std::expected<void, std::string> check_ntstatus(std::string_view call, NTSTATUS status) {
  if (fsp::nt_success(status)) return {};
  return std::unexpected(fmt::format("{} 失败，NTSTATUS=0x{:08X}", call, static_cast<std::uint32_t>(status)));
}

std::expected<std::unique_ptr<FileSystemHost>, std::string> FileSystemHost::create(
    const fsp::FSP_FSCTL_VOLUME_PARAMS& params, std::unique_ptr<fsp::FSP_FILE_SYSTEM_INTERFACE> table) {
  std::u16string device = u"WinFsp.Disk";
  fsp::FSP_FILE_SYSTEM* file_system = nullptr;
  if (auto checked = check_ntstatus("FspFileSystemCreate",
                                    fsp::FspFileSystemCreate(device.data(), &params, table.get(), &file_system));
      !checked) {
    return std::unexpected(checked.error());
  }
  if (file_system == nullptr) return std::unexpected(std::string("FspFileSystemCreate 成功但没有返回文件系统对象"));
  return std::unique_ptr<FileSystemHost>(new FileSystemHost(file_system, std::move(table)));
}

void FileSystemHost::set_user_context(std::unique_ptr<CallbackContext> context) {
  context_ = std::move(context);
  file_system_->UserContext = context_.get();
}

std::expected<void, std::string> FileSystemHost::register_pending_drain(std::function<void()> drain) {
  if (started_ || drain_) return std::unexpected(std::string("挂起请求收尾必须在启动前注册一次"));
  drain_ = std::move(drain);
  return {};
}

std::expected<void, std::string> FileSystemHost::set_linux_options(const fsp::FspLinuxMountOptions& options) {
  return check_ntstatus("FspFileSystemSetLinuxMountOptions", fsp::FspFileSystemSetLinuxMountOptions(file_system_, options));
}

std::expected<void, std::string> FileSystemHost::start_dispatcher(const std::string& mount_point, std::uint64_t threads) {
  if (threads > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("接收线程数超出 WinFsp 范围"));
  if (threads < 2) return std::unexpected(std::string("接收线程数不得小于 2"));
  if (mount_point.find('\0') != std::string::npos) return std::unexpected(std::string("挂载点包含 NUL"));
  if (started_) return std::unexpected(std::string("WinFsp dispatcher 已启动"));
  auto wide = fsp::utf8_to_utf16(mount_point);
  if (!wide) return std::unexpected(std::string("挂载点不是有效的 UTF-8"));
  if (auto checked = check_ntstatus("FspFileSystemSetMountPoint", fsp::FspFileSystemSetMountPoint(file_system_, wide->data()));
      !checked) {
    return checked;
  }
  if (auto checked = check_ntstatus("FspFileSystemStartDispatcher",
                                    fsp::FspFileSystemStartDispatcher(file_system_, static_cast<fsp::ULONG>(threads)));
      !checked) {
    return checked;
  }
  started_ = true;
  return {};
}

FileSystemHost::~FileSystemHost() {
  if (started_) fsp::FspFileSystemStopDispatcher(file_system_);
  if (auto drain = std::exchange(drain_, nullptr)) drain();
  fsp::FspFileSystemDelete(file_system_);
  table_.reset();
  context_.reset();
}

namespace {

class SurfaceMountedFileSystem final : public MountedFileSystem {
 public:
  explicit SurfaceMountedFileSystem(std::shared_ptr<fs::FileSystem> core)
      : core_(std::move(core)),
        windows_(std::make_shared<WinFspFileSystem>(core_, core_calls_of(core_->dispatcher))) {}
  ~SurfaceMountedFileSystem() override { stop(); }

  std::expected<void, AppError> start(const std::string& mount_point, std::function<void()> ended) override {
    const auto& config = *core_->dispatcher.options;
    auto fail = [](std::string text) { return std::unexpected(AppError::make(ErrorKind::other, std::move(text))); };
    if (auto mapped = map_default_identity(config.uid, config.gid); !mapped) return fail(mapped.error());
    auto host = FileSystemHost::create(volume_params(config), new_file_system_interface(*windows_));
    if (!host) return fail(host.error());
    auto context = new_callback_context(windows_);
    auto pending = context->pending;
    (*host)->set_user_context(std::move(context));
    if (auto drained = (*host)->register_pending_drain([pending] { pending->wait_idle(); }); !drained) {
      return fail(drained.error());
    }
    auto linux_options = linux_mount_options(config);
    linux_options.on_session_end = std::move(ended);
    if (auto options = (*host)->set_linux_options(linux_options); !options) return fail(options.error());
    if (auto started = (*host)->start_dispatcher(mount_point, core_->dispatcher.total_concurrency); !started) {
      return fail(started.error());
    }
    host_ = std::move(*host);
    return {};
  }

  void stop() noexcept override { host_.reset(); }

  std::uint64_t shutdown() noexcept override {
    stop();
    if (shut_down_) return 0;
    shut_down_ = true;
    return fs::shutdown_file_system(*core_);
  }

 private:
  std::shared_ptr<fs::FileSystem> core_;
  std::shared_ptr<WinFspFileSystem> windows_;
  std::unique_ptr<FileSystemHost> host_;
  bool shut_down_ = false;
};

}  // namespace

FileSystemFactory surface_file_system(BridgeMaker make_bridge) {
  return [make_bridge = std::move(make_bridge)](
             const fs::FuseConfig& config) -> std::expected<std::unique_ptr<MountedFileSystem>, AppError> {
    auto built = fs::build_file_system(config, make_bridge);
    if (!built) return std::unexpected(AppError::make(ErrorKind::other, built.error()));
    return std::make_unique<SurfaceMountedFileSystem>(std::shared_ptr<fs::FileSystem>(std::move(*built)));
  };
}

}  // namespace qoz::app::surface
