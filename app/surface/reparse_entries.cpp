#include "app/surface/reparse_entries.hpp"

#include "app/surface/entry_points.hpp"
#include "app/surface/inode_gates.hpp"
#include "app/surface/reparse_codec.hpp"
#include "app/surface/status_map.hpp"
#include "base/log.hpp"
#include "core/attrs/core_win_attributes.hpp"
#include "core/rename/windows_symlink.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;
using base::log::kv;

namespace {

constexpr std::uint32_t kSymlinkTag = 0xA000000C;
constexpr std::size_t kReparseHeaderOnly = 8;

NTSTATUS refusal_status(const fs::WinRefusal& refusal) {
  if (const auto* error = std::get_if<fs::FsError>(&refusal)) return errno_to_ntstatus(*error);
  return std::get<std::int32_t>(refusal);
}

std::uint32_t read_u32(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

// The inode's pending Windows attributes and times are written first: the conversion builds the
// new object's metadata from the cached map.
NTSTATUS persist_windows_meta(WinFspFileSystem& core, std::uint64_t ino, const fs::InodeRef& inode) {
  auto persisted = fs::persist_pending_windows_meta(core.dispatcher(), ino, *inode, "reparse_point");
  if (!persisted) return refusal_status(persisted.error());
  return fsp::STATUS_SUCCESS;
}

}  // namespace

std::expected<OpenResult, NTSTATUS> convert_reparse_point(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh,
                                                          std::optional<std::string> target) {
  const auto& d = core.dispatcher();
  if (core.read_only()) return std::unexpected(fsp::STATUS_MEDIA_WRITE_PROTECTED);
  auto handle = d.handle_table->lookup_handle(fh);
  if (!handle) return std::unexpected(fsp::STATUS_INVALID_HANDLE);
  if (handle->ino != ino) return std::unexpected(fsp::STATUS_ACCESS_DENIED);
  auto gate = core.gates().gate(ino);
  auto permit = hold_gate_blocking(gate);
  if (!permit) return std::unexpected(fsp::STATUS_CANCELLED);

  auto inode = d.inode_table->find_inode(ino);
  if (!inode) return std::unexpected(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
  const bool old_is_dir = inode->is_dir();
  if (inode->kind() == fs::kind::file) {
    if (NTSTATUS flushed = win_flush(core, ino, fh); !fsp::nt_success(flushed)) return std::unexpected(flushed);
  }
  if (NTSTATUS persisted = persist_windows_meta(core, ino, inode); !fsp::nt_success(persisted)) {
    return std::unexpected(persisted);
  }
  auto converted = fs::convert_inode_kind(d, ino, fh, std::move(target));
  if (!converted) return std::unexpected(refusal_status(converted.error()));
  core.open_handles().insert(converted->fh, converted->ino, converted->is_dir);

  // The old handle belongs to the retired inode; a failure to close it does not undo the change.
  if (NTSTATUS closed = win_close(core, ino, fh, old_is_dir); !fsp::nt_success(closed)) {
    QLOG(error, fs::kSymlinkOpsTarget, "软链接转换后的旧句柄清理失败", kv("ino", ino), kv("fh", fh),
         kv("status", closed));
  }
  return OpenResult{converted->ino, converted->fh, converted->info, converted->is_dir};
}

std::expected<OpenResult, NTSTATUS> set_reparse_point_entry(WinFspFileSystem& core, std::uint64_t ino,
                                                            std::uint64_t fh, std::span<const std::byte> buffer) {
  return run_scheduled<OpenResult>(core, fs::FsOp::Create, [&]() -> std::expected<OpenResult, NTSTATUS> {
    auto target = parse_reparse_buffer(buffer);
    if (!target) return std::unexpected(target.error());
    return convert_reparse_point(core, ino, fh, std::move(*target));
  });
}

std::expected<OpenResult, NTSTATUS> delete_reparse_point_entry(WinFspFileSystem& core, std::uint64_t ino,
                                                               std::uint64_t fh, std::span<const std::byte> buffer) {
  return run_scheduled<OpenResult>(core, fs::FsOp::Create, [&]() -> std::expected<OpenResult, NTSTATUS> {
    if (buffer.size() != kReparseHeaderOnly || read_u32(buffer, 0) != kSymlinkTag ||
        (read_u32(buffer, 4) & 0xFFFF) != 0) {
      return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
    }
    if (!fs::inode_is_symlink(core.dispatcher(), ino)) return std::unexpected(fsp::STATUS_NOT_A_REPARSE_POINT);
    return convert_reparse_point(core, ino, fh, std::nullopt);
  });
}

}  // namespace qoz::app::surface
