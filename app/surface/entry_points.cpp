#include "app/surface/entry_points.hpp"

#include <limits>

#include "app/surface/path_resolution.hpp"
#include "app/surface/reparse_codec.hpp"
#include "base/log.hpp"
#include "core/open/core_readlink.hpp"
#include "core/lookup/core_statfs.hpp"
#include "core/sync/core_sync.hpp"
#include "core/sync/release_at_once.hpp"
#include "core/attrs/windows_meta.hpp"
#include "core/inode_table/inode_accessors.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;
using base::log::kv;

namespace {

std::uint64_t bytes_of_blocks(std::uint64_t blocks) {
  if (blocks >> 52) return std::numeric_limits<std::uint64_t>::max();
  return blocks * fs::kStatfsBlockSize;
}

NTSTATUS status_of(const std::expected<void, fs::FsError>& result) {
  return result ? fsp::STATUS_SUCCESS : errno_to_ntstatus(result.error());
}

}  // namespace

std::expected<VolumeSize, NTSTATUS> win_get_volume_info(WinFspFileSystem& core) {
  // Unknown is not zero: a failure stays the answer (a volume of size 0 would read as full). Every
  // failure, a query the scheduler did not admit or a refused statfs, is warned about.
  const auto unknown = [](NTSTATUS status) -> std::expected<VolumeSize, NTSTATUS> {
    QLOG(warn, kWindowsApiTarget, "Windows 容量查询未获准入，返回未知容量", kv("status", status));
    return std::unexpected(status);
  };
  auto request = fs::SyncRequest::begin(core.dispatcher().scheduler, fs::FsOp::StatFs);
  if (!request) return unknown(errno_to_ntstatus(request.error()));
  auto reply = fs::statfs(core.dispatcher());
  if (!reply) return unknown(errno_to_ntstatus(reply.error()));
  return VolumeSize{bytes_of_blocks(reply->blocks), bytes_of_blocks(reply->bavail)};
}

NTSTATUS win_flush(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh) {
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::Flush, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    const auto& d = core.dispatcher();
    if (auto inode = d.inode_table->find_inode(ino); inode && inode->kind() == fs::kind::symlink) {
      return fsp::STATUS_SUCCESS;
    }
    if (auto handle = d.handle_table->lookup_handle(fh); handle && handle->resource.kind == fs::HandleKind::Directory) {
      return fsp::STATUS_SUCCESS;
    }
    return status_of(fs::flush(d, ino, fh));
  });
  return result ? *result : result.error();
}

NTSTATUS win_flush_volume(WinFspFileSystem& core) {
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::Flush, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    NTSTATUS first = fsp::STATUS_SUCCESS;
    for (const RegisteredHandle& handle : core.open_handles().snapshot()) {
      if (handle.is_dir) continue;
      const NTSTATUS status = win_flush(core, handle.ino, handle.fh);
      if (!fsp::nt_success(status) && core.open_handles().find(handle.fh) && fsp::nt_success(first)) first = status;
    }
    return first;
  });
  return result ? *result : result.error();
}

NTSTATUS win_close_file(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh) {
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::Reserved21, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    core.open_handles().remove(fh);
    // A handle without a stream is mostly released right here (release_at_once.hpp).
    auto at_once = fs::release_streamless_at_once(core.dispatcher(), ino, fh);
    const NTSTATUS status = status_of(at_once ? *at_once : fs::release(core.dispatcher(), ino, fh));
    // A failed release is counted, so that the unmount reports it.
    if (!fsp::nt_success(status)) core.core().close_failures.fetch_add(1);
    return status;
  });
  return result ? *result : result.error();
}

namespace {

std::expected<std::vector<std::byte>, NTSTATUS> reparse_data_of(WinFspFileSystem& core, std::uint64_t ino,
                                                                const fs::InodeRef& inode) {
  if (!inode) return std::unexpected(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
  if (inode->kind() != fs::kind::symlink) return std::unexpected(fsp::STATUS_NOT_A_REPARSE_POINT);
  auto target = fs::readlink(core.dispatcher(), ino);
  if (!target) return std::unexpected(errno_to_ntstatus(target.error()));
  bool platform_windows = false;
  if (auto meta = fs::cached_user_meta(*inode)) platform_windows = fs::parse_windows_meta(*meta).link_platform_windows;
  return build_reparse_buffer(*target, platform_windows);
}

}  // namespace

std::expected<std::vector<std::byte>, NTSTATUS> get_reparse_point_entry(WinFspFileSystem& core, std::uint64_t ino) {
  using Result = std::expected<std::vector<std::byte>, NTSTATUS>;
  return run_scheduled<std::vector<std::byte>>(core, fs::FsOp::ReparsePoint, [&]() -> Result {
    return reparse_data_of(core, ino, core.dispatcher().inode_table->find_inode(ino));
  });
}

std::expected<std::vector<std::byte>, NTSTATUS> win_reparse_point_by_name(WinFspFileSystem& core,
                                                                          std::u16string_view path) {
  using Result = std::expected<std::vector<std::byte>, NTSTATUS>;
  return run_scheduled<std::vector<std::byte>>(core, fs::FsOp::ReparsePoint, [&]() -> Result {
    // The lookup's reference (resolved.hold) keeps the inode the name found until its link is
    // read: an eviction or a rename in between cannot swap it for another inode.
    auto resolved = resolve_path(core, path);
    if (!resolved) return std::unexpected(resolved.error());
    return reparse_data_of(core, resolved->ino, resolved->inode);
  });
}

}  // namespace qoz::app::surface
