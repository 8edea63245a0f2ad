#include "app/surface/change_entries.hpp"

#include "app/surface/entry_points.hpp"
#include "app/surface/file_info.hpp"
#include "app/surface/path_resolution.hpp"
#include "app/surface/read_write.hpp"
#include "app/surface/status_map.hpp"
#include "base/log.hpp"
#include "core/open/core_handles.hpp"
#include "core/sync/core_sync.hpp"
#include "core/attrs/windows_meta.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;
using base::log::kv;

namespace {

bool append_only_handle(WinFspFileSystem& core, std::uint64_t fh) {
  auto handle = core.dispatcher().handle_table->lookup_handle(fh);
  return handle && (handle->open_flags & kOpenAppend) != 0;
}

// Size change through the handle, answered with the new information.
std::expected<fs::WindowsFileInfo, NTSTATUS> truncate_and_report(WinFspFileSystem& core, std::uint64_t ino,
                                                                 std::uint64_t fh, std::uint64_t size) {
  auto changed = core.calls().set_size(ino, fh, size);
  if (!changed) return std::unexpected(errno_to_ntstatus(changed.error()));
  return file_info_of(core, *changed);
}

// The checks of a size change, then `request_check` (the refusal of the request's own arguments,
// answered only for a handle that passed), then `body` under the inode's gate.
template <class Body>
std::expected<fs::WindowsFileInfo, NTSTATUS> size_change(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh,
                                                         Body&& body, NTSTATUS request_check = fsp::STATUS_SUCCESS) {
  return run_scheduled<fs::WindowsFileInfo>(core, fs::FsOp::SetFileSize,
                                            [&]() -> std::expected<fs::WindowsFileInfo, NTSTATUS> {
                                              if (NTSTATUS status = check_handle_for_size_change(core, ino, fh);
                                                  !fsp::nt_success(status)) {
                                                return std::unexpected(status);
                                              }
                                              if (append_only_handle(core, fh)) return std::unexpected(fsp::STATUS_ACCESS_DENIED);
                                              if (!fsp::nt_success(request_check)) return std::unexpected(request_check);
                                              auto gate = core.gates().gate(ino);
                                              auto permit = hold_gate_blocking(gate);
                                              if (!permit) return std::unexpected(fsp::STATUS_CANCELLED);
                                              return body();
                                            });
}

}  // namespace

std::expected<fs::WindowsFileInfo, NTSTATUS> win_set_allocation_size(WinFspFileSystem& core, std::uint64_t ino,
                                                                     std::uint64_t fh, std::uint64_t size) {
  return size_change(core, ino, fh, [&]() -> std::expected<fs::WindowsFileInfo, NTSTATUS> {
    auto current = win_get_file_info(core, ino);
    if (!current) return std::unexpected(current.error());
    if (size >= current->file_size) return *current;
    return truncate_and_report(core, ino, fh, size);
  });
}

std::expected<fs::WindowsFileInfo, NTSTATUS> win_set_file_size(WinFspFileSystem& core, std::uint64_t ino,
                                                               std::uint64_t fh, std::uint64_t size) {
  return size_change(core, ino, fh, [&] { return truncate_and_report(core, ino, fh, size); });
}

std::expected<fs::WindowsFileInfo, NTSTATUS> win_overwrite(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh,
                                                           std::uint32_t attributes, bool replace_attributes) {
  const NTSTATUS attributes_check =
      (attributes & ~fs::kCreatableWinAttributes) != 0 ? fsp::STATUS_NOT_SUPPORTED : fsp::STATUS_SUCCESS;
  auto overwrite = [&]() -> std::expected<fs::WindowsFileInfo, NTSTATUS> {
    auto current = win_get_file_info(core, ino);
    if (!current) return std::unexpected(current.error());
    if (auto truncated = truncate_and_report(core, ino, fh, 0); !truncated) return std::unexpected(truncated.error());
    const std::uint64_t now = filetime_from_system_time(base::system_now());
    BasicInfoChange change;
    change.last_access_time = now;
    change.last_write_time = now;
    change.change_time = now;
    change.attributes =
        attributes | (replace_attributes ? 0U : current->file_attributes) | fs::kFileAttributeArchive;
    return core.calls().apply_basic_info(ino, change);
  };
  return size_change(core, ino, fh, overwrite, attributes_check);
}

NTSTATUS win_rename(WinFspFileSystem& core, std::u16string_view old_path, std::u16string_view new_path,
                    bool replace_if_exists) {
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::Rename, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    auto from = resolve_parent_and_name(core, old_path);
    if (!from) return from.error();
    auto to = resolve_parent_and_name(core, new_path);
    if (!to) return to.error();
    if (from->first.ino == to->first.ino && from->second == to->second) {
      auto prefix = core.dispatcher().inode_table->directory_prefix(from->first.ino);
      if (!prefix) return directory_check_status(prefix.error());
      if ((*prefix)->size() + from->second.size() > 1024) return fsp::STATUS_NAME_TOO_LONG;
      return fsp::STATUS_SUCCESS;
    }
    auto source = resolve_path(core, old_path);
    if (!source) return source.error();
    const bool directory = source->inode && source->inode->is_dir();
    source = std::unexpected(fsp::STATUS_SUCCESS);  // give back its reference before renaming
    const bool no_replace = !replace_if_exists || directory;
    auto renamed = core.calls().rename(from->first.ino, from->second, to->first.ino, to->second, no_replace);
    if (renamed) return fsp::STATUS_SUCCESS;
    const NTSTATUS status = errno_to_ntstatus(renamed.error());
    if (directory && replace_if_exists &&
        (status == fsp::STATUS_OBJECT_NAME_COLLISION || status == fsp::STATUS_NOT_A_DIRECTORY ||
         status == fsp::STATUS_DIRECTORY_NOT_EMPTY)) {
      return fsp::STATUS_ACCESS_DENIED;
    }
    return status;
  });
  return status_or_success(result);
}

namespace {

NTSTATUS check_identity(const PosixIdentity& identity) {
  if (identity.uid == kNoId || identity.gid == kNoId || identity.mode > 0xFFFF) return fsp::STATUS_INVALID_PARAMETER;
  return fsp::STATUS_SUCCESS;
}

std::expected<fs::UserMetaMap, NTSTATUS> new_windows_meta(std::uint32_t attributes) {
  auto meta = fs::initial_windows_meta(attributes);
  if (!meta) return std::unexpected(meta.error());
  return std::move(*meta);
}

}  // namespace

std::expected<OpenResult, NTSTATUS> win_create_file(WinFspFileSystem& core, std::u16string_view path,
                                                    const CreateRequest& request) {
  return run_scheduled<OpenResult>(core, fs::FsOp::Create, [&]() -> std::expected<OpenResult, NTSTATUS> {
    if (NTSTATUS status = check_identity(request.identity); !fsp::nt_success(status)) return std::unexpected(status);
    auto split = split_parent_and_name(path);
    if (!split) return std::unexpected(split.error());
    auto meta = new_windows_meta(request.attributes | fs::kFileAttributeArchive);
    const std::int32_t mode = request.write && request.read ? 2 : request.write ? 1 : 0;
    const std::int32_t flags =
        kOpenCreate | mode | (request.append ? kOpenAppend : 0) | (request.exclusive ? kOpenExclusive : 0);
    const auto& [folders, name] = *split;
    std::expected<std::pair<ResolvedInode, std::uint64_t>, fs::FsError> created;
    if (meta && !folders.empty() && core.calls().create_in_path) {
      // The folder's lookup and the create in one wait on the core.
      created = core.calls().create_in_path(folders, core.dispatcher().bridge->has_namespace(), name,
                                            request.identity.mode & 07777, flags, request.identity.uid,
                                            request.identity.gid, *meta);
    } else {
      auto parent = resolve_windows_path(core, folders, false);
      if (!parent) return std::unexpected(errno_to_ntstatus(parent.error()));
      if (!meta) return std::unexpected(meta.error());
      created = core.calls().create(parent->ino, name, request.identity.mode & 07777, flags, request.identity.uid,
                                    request.identity.gid, *meta);
    }
    if (!created) return std::unexpected(errno_to_ntstatus(created.error()));
    auto& [answer, fh] = *created;
    auto info = file_info_of(core, answer);
    if (!info) {
      if (auto released = fs::release(core.dispatcher(), answer.ino, fh); !released) {
        QLOG(warn, kWindowsApiTarget, "创建回复失败后清理句柄失败", kv("ino", answer.ino),
             kv("cleanup_error", released.error().display()));
      }
      return std::unexpected(fsp::STATUS_NOT_SUPPORTED);
    }
    core.open_handles().insert(fh, answer.ino, false);
    return OpenResult{answer.ino, fh, *info, false};
  });
}

std::expected<OpenResult, NTSTATUS> win_create_directory(WinFspFileSystem& core, std::u16string_view path,
                                                         const CreateRequest& request) {
  return run_scheduled<OpenResult>(core, fs::FsOp::Mkdir, [&]() -> std::expected<OpenResult, NTSTATUS> {
    if (NTSTATUS status = check_identity(request.identity); !fsp::nt_success(status)) return std::unexpected(status);
    // Admitted before anything is made: a refusal leaves no folder behind. Every failure below
    // gives the slot back.
    auto slot = fs::admit_open_handle(core.dispatcher());
    if (!slot) return std::unexpected(status_from_errno(slot.error()));
    auto parent = resolve_parent_and_name(core, path);
    if (!parent) return std::unexpected(parent.error());
    auto meta = new_windows_meta(request.attributes);
    if (!meta) return std::unexpected(meta.error());
    auto made = core.calls().mkdir(parent->first.ino, parent->second, request.identity.mode & 07777,
                                   request.identity.uid, request.identity.gid, *meta);
    if (!made) return std::unexpected(errno_to_ntstatus(made.error()));
    // From here the folder exists; a failure to answer for it leaves it in place.
    auto fail = [&](NTSTATUS status) {
      QLOG(error, kWindowsApiTarget, "目录已创建，但 WinFsp 打开目录句柄失败", kv("ino", made->ino));
      return std::unexpected(status);
    };
    if (!made->inode) return fail(fsp::STATUS_OBJECT_NAME_NOT_FOUND);
    auto info = file_info_of(core, *made);
    if (!info) return fail(info.error());
    // The new folder's handle lists nothing until ReadDirectory asks.
    auto fh = register_lazy_handle(core, made->ino, std::move(*slot));
    if (!fh) return fail(fh.error());
    core.open_handles().insert(*fh, made->ino, true);
    return OpenResult{made->ino, *fh, *info, true};
  });
}

std::expected<fs::WindowsFileInfo, NTSTATUS> get_dir_info_by_name_entry(WinFspFileSystem& core, std::uint64_t dir,
                                                                        std::u16string_view name) {
  using Result = std::expected<fs::WindowsFileInfo, NTSTATUS>;
  return run_scheduled<fs::WindowsFileInfo>(core, fs::FsOp::Lookup, [&]() -> Result {
    auto text = platform::fsp::utf16_to_utf8(name);
    if (!text || text->empty() || text->find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos) {
      return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
    }
    if (*text == "." || *text == "..") {
      if (auto prefix = core.dispatcher().inode_table->directory_prefix(dir); !prefix) {
        return std::unexpected(directory_check_status(prefix.error()));
      }
      return *text == "." ? win_get_file_info(core, dir) : win_parent_file_info(core, dir);
    }
    return core.calls().dir_info_lookup(dir, *text);
  });
}

NTSTATUS windows_set_security(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh,
                              std::uint32_t security_information, const void* descriptor) {
  auto result = run_scheduled<NTSTATUS>(core, fs::FsOp::SetBasicInfo, [&]() -> std::expected<NTSTATUS, NTSTATUS> {
    if (core.read_only()) return fsp::STATUS_MEDIA_WRITE_PROTECTED;
    auto handle = core.dispatcher().handle_table->lookup_handle(fh);
    if (!handle) return fsp::STATUS_INVALID_HANDLE;
    if (handle->ino != ino) return fsp::STATUS_ACCESS_DENIED;
    auto gate = core.gates().gate(ino);
    auto permit = hold_gate_blocking(gate);
    if (!permit) return fsp::STATUS_CANCELLED;
    if (auto info = win_get_file_info(core, ino); !info) return info.error();
    // The core reads the current identity under its locks and merges the descriptor into it there.
    return core.calls().set_security(ino, [&](const PosixIdentity& current) {
      return apply_set_security(current, security_information, descriptor);
    });
  });
  return status_or_success(result);
}

}  // namespace qoz::app::surface
