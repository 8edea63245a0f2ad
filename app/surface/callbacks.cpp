#include "app/surface/callbacks.hpp"

#include <cstring>

#include "app/surface/callback_guard.hpp"
#include "app/surface/entry_points.hpp"
#include "app/surface/file_info.hpp"
#include "app/surface/read_write.hpp"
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

NTSTATUS close(FSP_FILE_SYSTEM* file_system, fsp::PVOID file_context) {
  return callback_guard("Close", [&]() -> NTSTATUS {
    CallbackContext* context = callback_context(file_system);
    if (context == nullptr || file_context == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    std::unique_ptr<WinFileContext> file(static_cast<WinFileContext*>(file_context));
    file->pending->wait_idle();
    const NTSTATUS status = file->is_dir ? fsp::STATUS_INVALID_DEVICE_REQUEST
                                         : win_close_file(*context->core, file->ino, file->fh);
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
    if (!file.is_dir) {
      if (NTSTATUS status = win_flush(locked->core(), file.ino, file.fh); !fsp::nt_success(status)) return status;
    }
    auto info = fill_file_info_for_inode(locked->core(), file.ino);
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
    if (size == nullptr) return fsp::STATUS_INVALID_PARAMETER;
    const std::size_t capacity = *size;
    *size = data->size();
    if (buffer == nullptr || capacity < data->size()) return fsp::STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data->data(), data->size());
    return fsp::STATUS_SUCCESS;
  });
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

}  // namespace

std::unique_ptr<fsp::FSP_FILE_SYSTEM_INTERFACE> new_file_system_interface(const WinFspFileSystem& core) {
  auto table = std::make_unique<fsp::FSP_FILE_SYSTEM_INTERFACE>();
  std::memset(static_cast<void*>(table.get()), 0, sizeof *table);
  table->GetVolumeInfo = get_volume_info;
  table->SetVolumeLabel = set_volume_label;
  table->Close = close;
  table->Flush = flush;
  table->GetReparsePoint = get_reparse_point;
  const CoreCalls& calls = core.calls();
  if (calls.read) table->Read = read;
  if (calls.write && calls.getattr_info) table->Write = write;
  return table;
}

}  // namespace qoz::app::surface
