#include "app/surface/callbacks.hpp"

#include <cstring>

#include "app/surface/callback_guard.hpp"
#include "app/surface/entry_points.hpp"
#include "app/surface/change_entries.hpp"
#include "app/surface/file_entries.hpp"
#include "app/surface/file_info.hpp"
#include "app/surface/security_identity.hpp"
#include "app/surface/windows_path.hpp"
#include "app/surface/read_directory.hpp"
#include "app/surface/read_write.hpp"
#include "app/surface/reparse_codec.hpp"
#include "app/surface/reparse_entries.hpp"
#include "base/log.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;
using base::log::kv;
using fsp::FSP_FILE_SYSTEM;
using fsp::FSP_FSCTL_FILE_INFO;

namespace {

NTSTATUS get_volume_info(FSP_FILE_SYSTEM* file_system, fsp::FSP_FSCTL_VOLUME_INFO* volume_info) {
  return callback_guard("GetVolumeInfo", [&]() -> NTSTATUS {
    CallbackContext* context = callback_context(file_system);
    if (context == nullptr || volume_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto size = win_get_volume_info(*context->core);
    if (!size) return size.error();
    *volume_info = fsp::FSP_FSCTL_VOLUME_INFO{};
    volume_info->TotalSize = size->total_bytes;
    volume_info->FreeSize = size->free_bytes;
    const std::size_t units = std::char_traits<char16_t>::length(kVolumeLabel);
    volume_info->VolumeLabelLength = static_cast<fsp::UINT16>(units * sizeof(char16_t));
    std::memcpy(volume_info->VolumeLabel, kVolumeLabel, units * sizeof(char16_t));
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS set_volume_label(FSP_FILE_SYSTEM*, fsp::PWSTR, fsp::FSP_FSCTL_VOLUME_INFO*) {
  return callback_guard("SetVolumeLabel", [] { return fsp::STATUS_NOT_SUPPORTED; });
}

constexpr fsp::UINT32 kAcceptedAttributes = 0x25B7;
constexpr std::string_view kMetadataTarget = "qoz_fsp::windows::callbacks::metadata";

// A name from the host: null is STATUS_INVALID_PARAMETER.
std::expected<std::u16string, NTSTATUS> name_of(const char16_t* name) {
  if (name == nullptr) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  return read_wide_name(name);
}

// Hands reparse data to the host: the size needed always, the bytes when they fit.
NTSTATUS copy_reparse_data(const std::vector<std::byte>& data, fsp::PVOID buffer, fsp::SIZE_T* size) {
  if (size == nullptr) return fsp::STATUS_INVALID_PARAMETER;
  const std::size_t capacity = *size;
  *size = data.size();
  if (buffer == nullptr || capacity < data.size()) return fsp::STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, data.data(), data.size());
  return fsp::STATUS_SUCCESS;
}

// Completes a successful open: the information is copied and the file context made. Without
// either pointer the handle just opened is closed again, so no handle leaks.
NTSTATUS install_file_context(WinFspFileSystem& core, const OpenResult& result, const AccessFlags& access,
                              fsp::PVOID* pfile_context, FSP_FSCTL_FILE_INFO* file_info) {
  if (file_info != nullptr) {
    copy_file_info(result.info, file_info);
    if (pfile_context != nullptr) {
      auto file = std::make_unique<WinFileContext>();
      file->access = access;
      file->ino = result.ino;
      file->fh = result.fh;
      file->is_dir = result.is_dir;
      *pfile_context = file.release();
      return fsp::STATUS_SUCCESS;
    }
  }
  (void)win_close(core, result.ino, result.fh, result.is_dir);
  return fsp::STATUS_INVALID_PARAMETER;
}

bool append_disposition(fsp::UINT32 disposition) { return (disposition >= 1 && disposition <= 3) || disposition > 5; }

NTSTATUS open(FSP_FILE_SYSTEM* file_system, fsp::PWSTR file_name, fsp::UINT32 create_options,
              fsp::UINT32 granted_access, fsp::PVOID* pfile_context, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("Open", [&]() -> NTSTATUS {
    CallbackContext* context = callback_context(file_system);
    if (context == nullptr || file_name == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto name = name_of(file_name);
    if (!name) return name.error();
    const bool want_dir = (create_options & fsp::FILE_DIRECTORY_FILE) != 0;
    const bool want_file = (create_options & fsp::FILE_NON_DIRECTORY_FILE) != 0;
    if (want_dir && want_file) return fsp::STATUS_INVALID_PARAMETER;
    const DirectoryOption option = want_file  ? DirectoryOption::must_be_file
                                   : want_dir ? DirectoryOption::must_be_directory
                                              : DirectoryOption::either;
    const AccessFlags access = access_flags_from_granted(granted_access);
    const fsp::UINT32 disposition = create_options >> 24;
    const bool write = access.write || disposition == fsp::FILE_SUPERSEDE || disposition == fsp::FILE_OVERWRITE ||
                       disposition == fsp::FILE_OVERWRITE_IF;
    const bool append = access.append_only && append_disposition(disposition);
    auto opened = win_open(*context->core, *name, access.read, write, append, option);
    if (!opened) return opened.error();
    return install_file_context(*context->core, *opened, access, pfile_context, file_info);
  });
}

NTSTATUS get_file_info(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("GetFileInfo", [&]() -> NTSTATUS {
    if (file_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    auto info = win_get_file_info(locked->core(), locked->file().ino);
    if (!info) return info.error();
    copy_file_info(*info, file_info);
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS get_reparse_point_by_name(FSP_FILE_SYSTEM* file_system, fsp::PVOID, fsp::PWSTR file_name, fsp::BOOLEAN,
                                   fsp::PVOID buffer, fsp::SIZE_T* size) {
  return callback_guard("GetReparsePointByName", [&]() -> NTSTATUS {
    CallbackContext* context = callback_context(file_system);
    if (context == nullptr || file_name == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto name = name_of(file_name);
    if (!name) return name.error();
    if (buffer == nullptr && size == nullptr) {
      auto info = win_file_info_by_path(*context->core, *name);
      if (!info) return info.error();
      return (info->file_attributes & fsp::FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fsp::STATUS_SUCCESS
                                                                               : fsp::STATUS_NOT_A_REPARSE_POINT;
    }
    auto data = win_reparse_point_by_name(*context->core, *name);
    if (!data) return data.error();
    return copy_reparse_data(*data, buffer, size);
  });
}

NTSTATUS get_security_by_name(FSP_FILE_SYSTEM* file_system, fsp::PWSTR file_name, fsp::UINT32* pfile_attributes,
                              fsp::PSECURITY_DESCRIPTOR descriptor, fsp::SIZE_T* descriptor_size) {
  return callback_guard("GetSecurityByName", [&]() -> NTSTATUS {
    CallbackContext* context = callback_context(file_system);
    if (context == nullptr || file_name == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto name = name_of(file_name);
    if (!name) return name.error();
    auto answer = get_security_by_name_entry(*context->core, *name);
    if (!answer) {
      fsp::UINT32 index = 0;
      if (fsp::FspFileSystemFindReparsePoint(file_system, get_reparse_point_by_name, nullptr, file_name, &index)) {
        if (pfile_attributes != nullptr) *pfile_attributes = index;
        return fsp::STATUS_REPARSE;
      }
      return answer.error();
    }
    if (pfile_attributes != nullptr) *pfile_attributes = answer->first.file_attributes;
    if (descriptor == nullptr && descriptor_size == nullptr) return fsp::STATUS_SUCCESS;
    auto built = posix_security_descriptor(answer->second);
    if (!built) return built.error();
    return hand_over_descriptor(built->get(), descriptor, descriptor_size);
  });
}

NTSTATUS get_security(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PSECURITY_DESCRIPTOR descriptor,
                      fsp::SIZE_T* descriptor_size) {
  return callback_guard("GetSecurity", [&]() -> NTSTATUS {
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    auto identity = get_security_entry(locked->core(), locked->file().ino, locked->file().fh);
    if (!identity) return identity.error();
    auto built = posix_security_descriptor(*identity);
    if (!built) return built.error();
    return hand_over_descriptor(built->get(), descriptor, descriptor_size);
  });
}

// Saves what the host asks for when a handle that wrote is cleaned up: the archive bit and the
// write and change times, as one basic-information change, also when the archive bit is set
// already: every change stamps the file's POSIX change time and writes its metadata. The access
// time and allocation size are not acted on.
NTSTATUS save_cleanup_attributes(WinFspFileSystem& core, const WinFileContext& file, fsp::ULONG flags) {
  if ((flags & (fsp::FspCleanupSetArchiveBit | fsp::FspCleanupSetLastWriteTime | fsp::FspCleanupSetChangeTime)) == 0) {
    return fsp::STATUS_SUCCESS;
  }
  auto current = fill_file_info_for_inode(core, file.ino);
  if (!current) return current.error();
  const std::uint64_t now = filetime_from_system_time(base::system_now());
  BasicInfoChange change;
  if ((flags & fsp::FspCleanupSetLastWriteTime) != 0) change.last_write_time = now;
  if ((flags & fsp::FspCleanupSetChangeTime) != 0) change.change_time = now;
  if ((flags & fsp::FspCleanupSetArchiveBit) != 0) change.attributes = current->file_attributes | fsp::FILE_ATTRIBUTE_ARCHIVE;
  auto saved = win_set_basic_info(core, file.ino, file.fh, change);
  if (!saved) {
    QLOG(error, kMetadataTarget, "WinFsp Cleanup 属性保存失败", kv("ino", file.ino), kv("status", saved.error()));
    return saved.error();
  }
  return fsp::STATUS_SUCCESS;
}

NTSTATUS cleanup(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR file_name, fsp::ULONG flags) {
  return callback_guard("Cleanup", [&]() -> NTSTATUS {
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    WinFileContext& file = locked->file();
    if ((flags & fsp::FspCleanupDelete) == 0) return save_cleanup_attributes(locked->core(), file, flags);
    auto name = name_of(file_name);
    if (!name) return name.error();
    const NTSTATUS status = win_cleanup_delete(locked->core(), *name, file.ino, file.is_dir);
    if (!fsp::nt_success(status)) {
      QLOG(error, kCallbacksTarget, "WinFsp Cleanup 删除失败", kv("ino", file.ino), kv("status", status));
    }
    return status;
  });
}

NTSTATUS can_delete(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR) {
  return callback_guard("CanDelete", [&]() -> NTSTATUS {
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    return win_can_delete(locked->core(), locked->file().ino, locked->file().is_dir);
  });
}

NTSTATUS set_basic_info(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::UINT32 attributes,
                        fsp::UINT64 creation_time, fsp::UINT64 last_access_time, fsp::UINT64 last_write_time,
                        fsp::UINT64 change_time, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("SetBasicInfo", [&]() -> NTSTATUS {
    if (file_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    auto present = [](fsp::UINT64 time) { return time != 0 ? std::optional<std::uint64_t>(time) : std::nullopt; };
    BasicInfoChange change{present(creation_time), present(last_access_time), present(last_write_time),
                           present(change_time),
                           attributes != fsp::INVALID_FILE_ATTRIBUTES ? std::optional(attributes) : std::nullopt};
    WinFileContext& file = locked->file();
    std::expected<fs::WindowsFileInfo, NTSTATUS> info;
    if (change.empty()) {
      info = fill_file_info_for_inode(locked->core(), file.ino);
    } else {
      if (!file.access.write_attributes) return fsp::STATUS_ACCESS_DENIED;
      info = win_set_basic_info(locked->core(), file.ino, file.fh, change);
    }
    if (!info) return info.error();
    copy_file_info(*info, file_info);
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS create(FSP_FILE_SYSTEM* file_system, fsp::PWSTR file_name, fsp::UINT32 create_options,
                fsp::UINT32 granted_access, fsp::UINT32 attributes, fsp::PSECURITY_DESCRIPTOR descriptor, fsp::UINT64,
                fsp::PVOID* pfile_context, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("Create", [&]() -> NTSTATUS {
    if (pfile_context == nullptr || file_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    if ((attributes & ~kAcceptedAttributes) != 0 || descriptor == nullptr) return fsp::STATUS_NOT_SUPPORTED;
    CallbackContext* context = callback_context(file_system);
    if (context == nullptr || file_name == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto name = name_of(file_name);
    if (!name) return name.error();
    const bool want_dir = (create_options & fsp::FILE_DIRECTORY_FILE) != 0;
    if (want_dir && (create_options & fsp::FILE_NON_DIRECTORY_FILE) != 0) return fsp::STATUS_INVALID_PARAMETER;
    const AccessFlags access = access_flags_from_granted(granted_access);
    const fsp::UINT32 disposition = create_options >> 24;
    WinFspFileSystem& core = *context->core;
    auto* operation = fsp::FspFileSystemGetOperationContext();
    auto identity = create_identity_from_request(descriptor, core.default_identity(want_dir),
                                                 operation != nullptr ? operation->Request : nullptr);
    if (!identity) return identity.error();
    CreateRequest request{attributes, *identity, access.read, access.write,
                          access.append_only && append_disposition(disposition), disposition == fsp::FILE_CREATE};
    std::expected<OpenResult, NTSTATUS> created;
    if (want_dir) {
      created = win_create_directory(core, *name, request);
    } else {
      if (disposition != fsp::FILE_SUPERSEDE && disposition != fsp::FILE_CREATE && disposition != fsp::FILE_OPEN_IF &&
          disposition != fsp::FILE_OVERWRITE_IF) {
        return fsp::STATUS_INVALID_PARAMETER;
      }
      created = win_create_file(core, *name, request);
    }
    if (!created) return created.error();
    return install_file_context(core, *created, access, pfile_context, file_info);
  });
}

NTSTATUS overwrite(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::UINT32 attributes,
                   fsp::BOOLEAN replace_attributes, fsp::UINT64, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("Overwrite", [&]() -> NTSTATUS {
    if (file_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    if (locked->file().is_dir) return fsp::STATUS_INVALID_PARAMETER;
    if ((attributes & ~kAcceptedAttributes) != 0) return fsp::STATUS_NOT_SUPPORTED;
    auto info = win_overwrite(locked->core(), locked->file().ino, locked->file().fh, attributes, replace_attributes != 0);
    if (!info) return info.error();
    copy_file_info(*info, file_info);
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS set_file_size(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::UINT64 new_size,
                       fsp::BOOLEAN set_allocation_size, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("SetFileSize", [&]() -> NTSTATUS {
    if (file_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    WinFileContext& file = locked->file();
    if (file.is_dir) return fsp::STATUS_INVALID_PARAMETER;
    if (!file.access.write_data) return fsp::STATUS_ACCESS_DENIED;
    auto info = set_allocation_size != 0 ? win_set_allocation_size(locked->core(), file.ino, file.fh, new_size)
                                         : win_set_file_size(locked->core(), file.ino, file.fh, new_size);
    if (!info) return info.error();
    copy_file_info(*info, file_info);
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS rename(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR file_name, fsp::PWSTR new_file_name,
                fsp::BOOLEAN replace_if_exists) {
  return callback_guard("Rename", [&]() -> NTSTATUS {
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    auto from = name_of(file_name);
    if (!from) return from.error();
    auto to = name_of(new_file_name);
    if (!to) return to.error();
    auto source = win_file_info_by_path(locked->core(), *from);
    if (!source || source->index_number != locked->file().ino) return fsp::STATUS_INVALID_PARAMETER;
    return win_rename(locked->core(), *from, *to, replace_if_exists != 0);
  });
}

NTSTATUS get_dir_info_by_name(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR file_name,
                              fsp::FSP_FSCTL_DIR_INFO* dir_info) {
  return callback_guard("GetDirInfoByName", [&]() -> NTSTATUS {
    if (dir_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    if (!locked->file().is_dir || file_name == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    auto name = read_wide_name(file_name);
    if (!name) return name.error();
    if (name->size() > kMaxComponentUnits) return fsp::STATUS_NAME_TOO_LONG;
    auto info = get_dir_info_by_name_entry(locked->core(), locked->file().ino, *name);
    if (!info) return info.error();
    std::memset(dir_info, 0, sizeof(fsp::FSP_FSCTL_DIR_INFO));
    dir_info->Size = static_cast<fsp::UINT16>(sizeof(fsp::FSP_FSCTL_DIR_INFO) + 2 * name->size());
    copy_file_info(*info, &dir_info->FileInfo);
    std::memcpy(dir_info->FileNameBuf, name->data(), 2 * name->size());
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS set_security(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::SECURITY_INFORMATION information,
                      fsp::PSECURITY_DESCRIPTOR descriptor) {
  return callback_guard("SetSecurity", [&]() -> NTSTATUS {
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    const AccessFlags& access = locked->file().access;
    if ((information & (fsp::DACL_SECURITY_INFORMATION | fsp::PROTECTED_DACL_SECURITY_INFORMATION)) != 0 &&
        !access.write_dac) {
      return fsp::STATUS_ACCESS_DENIED;
    }
    if ((information & (fsp::OWNER_SECURITY_INFORMATION | fsp::GROUP_SECURITY_INFORMATION)) != 0 &&
        !access.write_owner) {
      return fsp::STATUS_ACCESS_DENIED;
    }
    return windows_set_security(locked->core(), locked->file().ino, locked->file().fh, information, descriptor);
  });
}

NTSTATUS resolve_reparse_points(FSP_FILE_SYSTEM* file_system, fsp::PWSTR file_name, fsp::UINT32 reparse_point_index,
                                fsp::BOOLEAN resolve_last_component, fsp::IO_STATUS_BLOCK* io_status, fsp::PVOID buffer,
                                fsp::SIZE_T* size) {
  return callback_guard("ResolveReparsePoints", [&]() -> NTSTATUS {
    if (file_name == nullptr || io_status == nullptr || buffer == nullptr || size == nullptr) {
      return fsp::STATUS_INVALID_PARAMETER;
    }
    return fsp::FspFileSystemResolveReparsePoints(file_system, get_reparse_point_by_name, nullptr, file_name,
                                                  reparse_point_index, resolve_last_component, io_status, buffer, size);
  });
}

NTSTATUS close(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context) {
  return callback_guard("Close", [&]() -> NTSTATUS {
    CallbackContext* context = callback_context(file_system);
    if (context == nullptr || file_context == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    std::unique_ptr<WinFileContext> file(static_cast<WinFileContext*>(file_context));
    file->pending->wait_idle();
    const NTSTATUS status = win_close(*context->core, file->ino, file->fh, file->is_dir);
    if (!fsp::nt_success(status)) {
      QLOG(error, kCallbacksTarget, "WinFsp Close 收尾失败", kv("ino", file->ino), kv("fh", file->fh),
           kv("status", status));
    }
    return status;
  });
}

NTSTATUS flush(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("Flush", [&]() -> NTSTATUS {
    if (file_context == nullptr) {
      CallbackContext* context = callback_context(file_system);
      if (context == nullptr) return fsp::STATUS_INVALID_PARAMETER;
      context->pending->wait_idle();
      return win_flush_volume(*context->core);
    }
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    WinFileContext& file = locked->file();
    std::expected<fs::WindowsFileInfo, NTSTATUS> info;
    if (file.is_dir) {
      info = win_get_file_info(locked->core(), file.ino);
    } else {
      if (NTSTATUS status = win_flush(locked->core(), file.ino, file.fh); !fsp::nt_success(status)) return status;
      info = fill_file_info_for_inode(locked->core(), file.ino);
    }
    if (!info) return info.error();
    if (file_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    copy_file_info(*info, file_info);
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS get_reparse_point(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR, fsp::PVOID buffer,
                           fsp::SIZE_T* size) {
  return callback_guard("GetReparsePoint", [&]() -> NTSTATUS {
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    auto data = get_reparse_point_entry(locked->core(), locked->file().ino);
    if (!data) return data.error();
    return copy_reparse_data(*data, buffer, size);
  });
}

// SetReparsePoint and DeleteReparsePoint: the file may come back as a new inode with a new handle,
// which the file context takes over (its directory snapshot starts empty again).
NTSTATUS change_reparse_point(std::string_view callback, FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context,
                              fsp::PVOID buffer, fsp::SIZE_T size, bool remove) {
  return callback_guard(callback, [&]() -> NTSTATUS {
    if (size > kMaxReparseBufferSize) return fsp::STATUS_INVALID_PARAMETER;
    if (buffer == nullptr || size < 8) return fsp::STATUS_INVALID_PARAMETER;
    auto locked = lock_file_context(file_system, file_context);
    if (!locked) return locked.error();
    WinFileContext& file = locked->file();
    if (!file.access.change_reparse) return fsp::STATUS_ACCESS_DENIED;
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(buffer), size);
    auto converted = remove ? delete_reparse_point_entry(locked->core(), file.ino, file.fh, bytes)
                            : set_reparse_point_entry(locked->core(), file.ino, file.fh, bytes);
    if (!converted) return converted.error();
    file.ino = converted->ino;
    file.fh = converted->fh;
    file.is_dir = converted->is_dir;
    std::lock_guard slot(file.snapshot_slot->mutex);
    file.snapshot_slot->snapshot.reset();
    return fsp::STATUS_SUCCESS;
  });
}

NTSTATUS set_reparse_point(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR, fsp::PVOID buffer,
                           fsp::SIZE_T size) {
  return change_reparse_point("SetReparsePoint", file_system, file_context, buffer, size, false);
}

NTSTATUS delete_reparse_point(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR, fsp::PVOID buffer,
                              fsp::SIZE_T size) {
  return change_reparse_point("DeleteReparsePoint", file_system, file_context, buffer, size, true);
}

NTSTATUS read(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PVOID buffer, fsp::UINT64 offset,
             fsp::ULONG length, fsp::ULONG* bytes_transferred) {
  return callback_guard("Read", [&] {
    return submit_async_read(file_system, file_context, buffer, offset, length, bytes_transferred);
  });
}

NTSTATUS write(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PVOID buffer, fsp::UINT64 offset,
               fsp::ULONG length, fsp::BOOLEAN write_to_end_of_file, fsp::BOOLEAN constrained_io,
               fsp::ULONG* bytes_transferred, FSP_FSCTL_FILE_INFO* file_info) {
  return callback_guard("Write", [&] {
    return submit_async_write(file_system, file_context, buffer, offset, length, write_to_end_of_file != 0,
                              constrained_io != 0, bytes_transferred, file_info);
  });
}

NTSTATUS read_directory(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context, fsp::PWSTR, fsp::PWSTR marker,
                        fsp::PVOID buffer, fsp::ULONG length, fsp::ULONG* bytes_transferred) {
  return callback_guard("ReadDirectory", [&] {
    return submit_async_read_directory(file_system, file_context, marker, buffer, length, bytes_transferred);
  });
}

}  // namespace

std::unique_ptr<fsp::FSP_FILE_SYSTEM_INTERFACE> new_file_system_interface(const WinFspFileSystem& core) {
  auto table = std::make_unique<fsp::FSP_FILE_SYSTEM_INTERFACE>();
  std::memset(static_cast<void*>(table.get()), 0, sizeof *table);
  table->GetVolumeInfo = get_volume_info;
  table->SetVolumeLabel = set_volume_label;
  const CoreCalls& calls = core.calls();
  // A file context exists only once the core can resolve, open and close files and directories.
  const bool files = calls.lookup && calls.getattr && calls.open_file && calls.open_dir && calls.release_dir;
  if (calls.lookup && calls.getattr) table->GetSecurityByName = get_security_by_name;
  if (files) {
    table->Open = open;
    table->Close = close;
    table->Flush = flush;
    table->GetFileInfo = get_file_info;
    table->GetSecurity = get_security;
    table->GetReparsePoint = get_reparse_point;
    table->CanDelete = can_delete;
    table->ResolveReparsePoints = resolve_reparse_points;
    if (calls.create && calls.mkdir) table->Create = create;
    // Converting a file into a link and back needs the core's own tables and service calls.
    if (calls.lazy_open_transfer) {
      table->SetReparsePoint = set_reparse_point;
      table->DeleteReparsePoint = delete_reparse_point;
    }
    if (calls.set_size && calls.apply_basic_info) {
      table->Overwrite = overwrite;
      table->SetFileSize = set_file_size;
    }
    if (calls.rename) table->Rename = rename;
    if (calls.dir_info_lookup) table->GetDirInfoByName = get_dir_info_by_name;
    if (calls.set_security) table->SetSecurity = set_security;
    if (calls.apply_basic_info) {
      table->SetBasicInfo = set_basic_info;
      table->Cleanup = cleanup;
    }
  }
  // The asynchronous requests of open files.
  if (calls.read) table->Read = read;
  if (calls.write && calls.getattr_info) table->Write = write;
  if (calls.populate_dir_children && calls.readdir_entry && calls.getattr_info) table->ReadDirectory = read_directory;
  return table;
}

}  // namespace qoz::app::surface
