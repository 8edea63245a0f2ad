#include "app/surface/pending_response.hpp"

#include "base/log.hpp"
#include "core/scheduler/fs_scheduler.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;
using base::log::kv;

PendingResponse::PendingResponse(fsp::FSP_FILE_SYSTEM* file_system, PendingCount file_pending,
                                 PendingCount mount_pending, std::uint32_t kind, std::uint64_t hint, void* buffer,
                                 std::uint32_t length)
    : file_system_(file_system),
      file_pending_(std::move(file_pending)),
      mount_pending_(std::move(mount_pending)),
      buffer_(buffer),
      length_(length) {
  response_.Size = sizeof response_;
  response_.Kind = kind;
  response_.Hint = hint;
}

PendingResponse::PendingResponse(PendingResponse&& other) noexcept
    : file_system_(std::exchange(other.file_system_, nullptr)),
      file_pending_(std::move(other.file_pending_)),
      mount_pending_(std::move(other.mount_pending_)),
      response_(other.response_),
      buffer_(other.buffer_),
      length_(other.length_),
      answered_(std::exchange(other.answered_, true)) {}

PendingResponse::~PendingResponse() {
  if (file_system_ != nullptr && !answered_) {
    response_.IoStatus.Information = 0;
    response_.IoStatus.Status = fsp::STATUS_UNEXPECTED_IO_ERROR;
    send();
  }
  file_pending_.release();
  mount_pending_.release();
}

void PendingResponse::send() {
  if (answered_ || file_system_ == nullptr) return;
  answered_ = true;
  fsp::FspFileSystemSendResponse(file_system_, &response_);
}

void PendingResponse::answer(NTSTATUS status, std::uint32_t information) {
  response_.IoStatus.Status = status;
  response_.IoStatus.Information = fsp::nt_success(status) ? information : 0;
  send();
}

void PendingResponse::answer_read(std::uint32_t information, fsp::FspReadPieces pieces) {
  if (answered_ || file_system_ == nullptr) return;
  answered_ = true;
  response_.IoStatus.Status = fsp::STATUS_SUCCESS;
  response_.IoStatus.Information = information;
  fsp::FspFileSystemSendReadResponse(file_system_, &response_, std::move(pieces));
}

std::expected<AsyncFileSnapshot, NTSTATUS> snapshot_file_context(fsp::FSP_FILE_SYSTEM* file_system,
                                                                 void* file_context) {
  CallbackContext* context = callback_context(file_system);
  if (context == nullptr || file_context == nullptr) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  auto& file = *static_cast<WinFileContext*>(file_context);
  std::lock_guard lock(file.mutex);
  if (file.poisoned) return std::unexpected(fsp::STATUS_UNEXPECTED_IO_ERROR);
  auto counted = file.pending->try_add();
  if (!counted) return std::unexpected(fsp::STATUS_UNEXPECTED_IO_ERROR);
  const bool alone = file.pending->count() == 1;
  return AsyncFileSnapshot{file.access, std::move(*counted), file.request_lock, file.ino, file.fh, file.is_dir,
                           context->core, file.snapshot_slot, alone};
}

std::expected<PendingResponse, NTSTATUS> capture_pending_response(fsp::FSP_FILE_SYSTEM* file_system, void* buffer,
                                                                  std::uint32_t length, PendingCount file_pending) {
  CallbackContext* context = callback_context(file_system);
  if (context == nullptr) return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  auto* operation = fsp::FspFileSystemGetOperationContext();
  if (operation == nullptr || operation->Request == nullptr) return std::unexpected(fsp::STATUS_UNEXPECTED_IO_ERROR);
  auto mount_pending = context->pending->try_add();
  if (!mount_pending) return std::unexpected(fsp::STATUS_UNEXPECTED_IO_ERROR);
  return PendingResponse(file_system, std::move(file_pending), std::move(*mount_pending), operation->Request->Kind,
                         operation->Request->Hint, buffer, length);
}

NTSTATUS spawn_async_request(WinFspFileSystem& core, AsyncKind kind, AsyncTask task,
                             std::optional<std::uint64_t> order_key) {
  const bool io = kind != AsyncKind::readdir;
  const std::string_view label = kind == AsyncKind::read ? "read" : kind == AsyncKind::write ? "write" : "readdir";
  const auto& d = core.dispatcher();
  std::optional<std::size_t> pin;
  if (order_key) pin = static_cast<std::size_t>(*order_key);
  auto spawned = fs::spawn_request(d.scheduler, d.bridge->runtime(), io, label, std::move(task), pin);
  if (spawned) return fsp::STATUS_SUCCESS;
  // The rejection hands the task back unstarted; dropping it answers its request.
  spawned.error().body = nullptr;
  return fsp::STATUS_UNEXPECTED_IO_ERROR;
}

NTSTATUS submit_pending(WinFspFileSystem& core, AsyncKind kind, AsyncTask task,
                        std::optional<std::uint64_t> order_key) {
  const NTSTATUS status = spawn_async_request(core, kind, std::move(task), order_key);
  if (!fsp::nt_success(status)) {
    QLOG(warn, kAsyncIoTarget, "WinFsp 异步提交失败，挂起响应已由 RAII 完成", kv("status", status));
  }
  return fsp::STATUS_PENDING;
}

}  // namespace qoz::app::surface
