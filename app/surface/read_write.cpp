#include "app/surface/read_write.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "app/surface/entry_points.hpp"
#include "app/surface/file_info.hpp"
#include "app/surface/pending_response.hpp"
#include "app/surface/status_map.hpp"
#include "base/log.hpp"
#include "base/run_blocking.hpp"
#include "core/bridge/streams.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/scheduler/fs_scheduler.hpp"
#include "core/scheduler/sync_drive.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;
using base::log::kv;

namespace {

constexpr std::int32_t kAccessModeMask = 3;
constexpr std::int32_t kWriteOnly = 1;
constexpr std::int32_t kReadWrite = 2;

bool is_symlink(WinFspFileSystem& core, std::uint64_t ino) {
  auto inode = core.dispatcher().inode_table->find_inode(ino);
  return inode && inode->kind() == fs::kind::symlink;
}

boost::asio::awaitable<NTSTATUS> run_lazy_open_transfer(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh) {
  const auto& transfer = core.calls().lazy_open_transfer;
  if (!transfer) co_return fsp::STATUS_SUCCESS;
  auto gate = core.gates().gate(ino);
  co_return co_await transfer(ino, fh, std::move(gate));
}

NTSTATUS drive_check(WinFspFileSystem& core, boost::asio::awaitable<NTSTATUS> check) {
  const auto runtime = core.dispatcher().bridge->runtime();
  auto status = fs::drive_dispatcher_step(&runtime, std::move(check));
  return status ? *status : errno_to_ntstatus(status.error());
}

}  // namespace

boost::asio::awaitable<NTSTATUS> async_check_handle_for_read(WinFspFileSystem& core, std::uint64_t ino,
                                                             std::uint64_t fh) {
  const auto& d = core.dispatcher();
  if (auto inode = d.inode_table->find_inode(ino)) {
    if (inode->kind() == fs::kind::symlink) co_return fsp::STATUS_NOT_SUPPORTED;
    if (inode->kind() == fs::kind::file) {
      if (NTSTATUS status = co_await run_lazy_open_transfer(core, ino, fh); !fsp::nt_success(status)) co_return status;
    }
  }
  auto handle = d.handle_table->lookup_handle(fh);
  if (!handle || handle->ino != ino) co_return fsp::STATUS_INVALID_HANDLE;
  if (handle->resource.kind == fs::HandleKind::Directory) co_return fsp::STATUS_FILE_IS_A_DIRECTORY;
  if ((handle->open_flags & kAccessModeMask) == kWriteOnly) co_return fsp::STATUS_ACCESS_DENIED;
  co_return fsp::STATUS_SUCCESS;
}

NTSTATUS check_handle_for_read(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh) {
  return drive_check(core, async_check_handle_for_read(core, ino, fh));
}

boost::asio::awaitable<NTSTATUS> async_check_handle_for_size_change(WinFspFileSystem& core, std::uint64_t ino,
                                                                    std::uint64_t fh) {
  const auto& d = core.dispatcher();
  if (is_symlink(core, ino)) co_return fsp::STATUS_NOT_SUPPORTED;
  if (core.read_only()) co_return fsp::STATUS_MEDIA_WRITE_PROTECTED;
  auto handle = d.handle_table->lookup_handle(fh);
  if (!handle) co_return fsp::STATUS_INVALID_HANDLE;
  if (handle->ino != ino) co_return fsp::STATUS_ACCESS_DENIED;
  if (NTSTATUS status = co_await run_lazy_open_transfer(core, ino, fh); !fsp::nt_success(status)) co_return status;
  handle = d.handle_table->lookup_handle(fh);
  if (!handle) co_return fsp::STATUS_INVALID_HANDLE;
  const std::int32_t mode = handle->open_flags & kAccessModeMask;
  if (mode != kWriteOnly && mode != kReadWrite) co_return fsp::STATUS_ACCESS_DENIED;
  co_return fsp::STATUS_SUCCESS;
}

NTSTATUS check_handle_for_size_change(WinFspFileSystem& core, std::uint64_t ino, std::uint64_t fh) {
  return drive_check(core, async_check_handle_for_size_change(core, ino, fh));
}

boost::asio::awaitable<std::expected<std::uint32_t, NTSTATUS>> win_read(WinFspFileSystem& core, std::uint64_t ino,
                                                                         std::uint64_t fh, std::uint64_t offset,
                                                                         fs::ReadDestination into) {
  if (NTSTATUS status = co_await async_check_handle_for_read(core, ino, fh); !fsp::nt_success(status)) {
    co_return std::unexpected(status);
  }
  const std::size_t length = into.bytes.size();
  auto count = co_await core.calls().read(ino, fh, offset, std::move(into));
  if (!count) co_return std::unexpected(errno_to_ntstatus(count.error()));
  if (*count == 0 && length != 0) co_return std::unexpected(fsp::STATUS_END_OF_FILE);
  if (*count > length) co_return std::unexpected(fsp::STATUS_INVALID_PARAMETER);
  co_return static_cast<std::uint32_t>(*count);
}

boost::asio::awaitable<std::expected<std::uint32_t, NTSTATUS>> win_write(WinFspFileSystem& core, std::uint64_t ino,
                                                                          std::uint64_t fh, std::uint64_t offset,
                                                                          fs::WriteData data,
                                                                          bool write_to_end_of_file,
                                                                          bool constrained_io) {
  if (NTSTATUS status = co_await async_check_handle_for_size_change(core, ino, fh); !fsp::nt_success(status)) {
    co_return std::unexpected(status);
  }
  auto gate = core.gates().gate(ino);
  auto permit = co_await base::Semaphore::acquire_owned(gate);
  if (!permit) co_return std::unexpected(fsp::STATUS_UNEXPECTED_IO_ERROR);

  std::uint64_t effective_offset = offset;
  std::uint64_t effective_length = data.bytes.size();
  if (write_to_end_of_file || constrained_io) {
    auto info = co_await core.calls().getattr_info(ino);
    if (!info) co_return std::unexpected(info.error());
    const std::uint64_t size = info->file_size;
    if (write_to_end_of_file) effective_offset = size;
    if (constrained_io) {
      effective_length = write_to_end_of_file || offset >= size ? 0 : std::min<std::uint64_t>(data.bytes.size(), size - offset);
    }
  }

  std::uint32_t written = 0;
  std::uint64_t done = 0;
  while (done < effective_length) {
    const std::uint64_t chunk = std::min(kWriteChunkSize, effective_length - done);
    if (effective_offset > std::numeric_limits<std::uint64_t>::max() - done) {
      co_return std::unexpected(fsp::STATUS_UNEXPECTED_IO_ERROR);
    }
    fs::WriteData piece{data.owner, data.bytes.subspan(done, chunk), data.caller_completes};
    auto result = co_await core.calls().write(ino, fh, effective_offset + done, std::move(piece));
    if (!result) {
      const NTSTATUS status = errno_to_ntstatus(result.error());
      if (written == 0) co_return std::unexpected(status);
      QLOG(warn, kWindowsApiTarget, "Windows 分块写入后发生错误，返回已写字节数", kv("ino", ino), kv("fh", fh),
           kv("written", written), kv("error", status));
      co_return written;
    }
    const std::uint64_t total = std::uint64_t{written} + *result;
    written = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
    done += chunk;
    if (*result < chunk) break;
  }
  co_return written;
}

namespace {

struct ReadWork {
  PendingResponse response;
  std::shared_ptr<WinFspFileSystem> core;
  std::shared_ptr<base::Semaphore> request_lock;
  std::uint64_t ino;
  std::uint64_t fh;
  std::uint64_t offset;
  base::log::Span span;

  // A read stream hands over the buffers it fetched the bytes into, and the host gives those to
  // the kernel: the bytes are not copied on their way (a random read-write stream copies into
  // the reply buffer instead). The response is shared with the read: the buffer is the host's
  // until the response is sent, and a response dropped unanswered answers only when the read's
  // stream task no longer writes into it.
  static boost::asio::awaitable<void> run(ReadWork self, fs::RequestContextPtr) {
    auto permit = co_await base::Semaphore::acquire_owned(self.request_lock);
    if (!permit) co_return;  // never closed; the response answers as dropped
    co_await serve(std::move(self), std::move(*permit), false);
  }

  // The read under the file's request_lock. `here`: driven to its end on the receiving thread.
  static boost::asio::awaitable<void> serve(ReadWork self, base::SemaphorePermit /*held to the end*/, bool here) {
    auto response = std::make_shared<PendingResponse>(std::move(self.response));
    auto held = std::make_shared<fs::bridge::HeldBytes>();
    fs::ReadDestination into{response, std::span(static_cast<std::byte*>(response->buffer()), response->length()),
                             held, here};
    auto count = co_await win_read(*self.core, self.ino, self.fh, self.offset, std::move(into));
    if (!count) {
      response->answer(count.error(), 0);
    } else if (held->owner) {
      response->answer_read(*count, fsp::FspReadPieces{std::move(held->owner), std::move(held->pieces)});
    } else {
      response->answer(fsp::STATUS_SUCCESS, *count);
    }
  }
};

struct WriteWork {
  PendingResponse response;
  std::shared_ptr<WinFspFileSystem> core;
  std::shared_ptr<base::Semaphore> request_lock;
  std::uint64_t ino;
  std::uint64_t fh;
  std::uint64_t offset;
  bool write_to_end_of_file;
  bool constrained_io;
  base::log::Span span;

  static boost::asio::awaitable<void> run(WriteWork self, fs::RequestContextPtr) {
    auto permit = co_await base::Semaphore::acquire_owned(self.request_lock);
    if (!permit) co_return;  // never closed; the response answers as dropped
    co_await serve(std::move(self), std::move(*permit), false);
  }

  // The write under the file's request_lock. The stream takes the bytes straight from the request
  // buffer, which stays the host's until the response is sent; the response is shared with the
  // write, as a read's is (see ReadWork). `here`: driven to its end on the receiving thread.
  static boost::asio::awaitable<void> serve(WriteWork self, base::SemaphorePermit /*held to the end*/, bool here) {
    auto response = std::make_shared<PendingResponse>(std::move(self.response));
    fs::WriteData data{response, std::span(static_cast<const std::byte*>(response->buffer()), response->length()),
                       here};
    auto written = co_await win_write(*self.core, self.ino, self.fh, self.offset, std::move(data),
                                      self.write_to_end_of_file, self.constrained_io);
    if (!written) {
      response->answer(written.error(), 0);
      co_return;
    }
    if (*written > response->length()) {
      response->answer(fsp::STATUS_INVALID_PARAMETER, 0);
      co_return;
    }
    if (auto info = fill_file_info_for_inode(*self.core, self.ino)) {
      copy_file_info(*info, &response->response().Rsp.Write.FileInfo);
    } else {
      QLOG_IN(self.span, warn, kWindowsApiTarget, "写入已完成，但读取文件信息失败", kv("ino", self.ino),
              kv("status", info.error()));
    }
    response->answer(fsp::STATUS_SUCCESS, *written);
  }
};

// One of the reads served on the threads that received them. A read served there may wait for
// the service (a stream's first window, a random read), holding the host thread meanwhile; at most
// half of the host's threads do so at once, so that the others keep taking requests. A read past
// that bound takes the task path.
class ReadHereSlot {
 public:
  static std::optional<ReadHereSlot> take(WinFspFileSystem& core) {
    const std::uint64_t bound = std::max<std::uint64_t>(1, core.dispatcher().total_concurrency / 2);
    auto& count = core.reads_served_here();
    std::uint64_t now = count.load();
    do {
      if (now >= bound) return std::nullopt;
    } while (!count.compare_exchange_weak(now, now + 1));
    return ReadHereSlot(count);
  }
  ReadHereSlot(ReadHereSlot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  ReadHereSlot& operator=(ReadHereSlot&&) = delete;
  ~ReadHereSlot() {
    if (count_ != nullptr) count_->fetch_sub(1);
  }

 private:
  explicit ReadHereSlot(std::atomic<std::uint64_t>& count) : count_(&count) {}
  std::atomic<std::uint64_t>* count_;
};

// What a read or write served on the thread that received it holds before it starts.
struct StartedHere {
  base::SemaphorePermit request_lock;
  fs::SyncRequest request;
};

// A read or write is served on the thread that received it, rather than handed to a runtime
// worker, when it can start at once: the thread is a host thread (not a runtime worker, not already
// driving a request of its own), no earlier request of the file is still in flight (so none is
// overtaken), the file's request_lock is free and the scheduler's I/O queue has a free permit.
// Everything else takes the task path. Either way the same body runs, with the same checks and the
// same answer. A sequential reader's requests come one after another in the host's order of the
// file's reads, so each finds the one before answered and is served where it arrived: no runtime
// worker is woken for it, and its answer can be written by the same thread (see the host).
std::optional<StartedHere> try_start_here(WinFspFileSystem& core, const AsyncFileSnapshot& snapshot, fs::FsOp op) {
  if (!snapshot.alone || base::detail::on_runtime_worker() || fs::driving_this_thread()) return std::nullopt;
  auto lock = base::Semaphore::try_acquire_owned(snapshot.request_lock);
  if (!lock) return std::nullopt;
  auto request = fs::SyncRequest::try_begin(core.dispatcher().scheduler, op);
  if (!request) return std::nullopt;
  return StartedHere{std::move(*lock), std::move(*request)};
}

// Drives a read's or write's body, started by try_start_here, to its end on this thread: it is
// answered before the drive returns (a body that ended early answers through its response). This
// thread sleeps through the body's blocking jobs anyway (a part file's read or write): they run
// here rather than on the blocking pool. `failure` is logged when the drive itself fails.
void serve_here(boost::asio::awaitable<void> body, const char* failure) {
  const base::BlockingInPlace blocking_here;
  auto served = fs::drive_on_this_thread(std::move(body));
  if (!served) QLOG(error, kAsyncIoTarget, failure, kv("error", base::to_string(served.error())));
}

}  // namespace

NTSTATUS submit_async_read(fsp::FSP_FILE_SYSTEM* file_system, void* file_context, void* buffer, std::uint64_t offset,
                           std::uint32_t length, std::uint32_t* bytes_transferred) {
  auto snapshot = snapshot_file_context(file_system, file_context);
  if (!snapshot) return snapshot.error();
  if (bytes_transferred == nullptr || (buffer == nullptr && length != 0)) return fsp::STATUS_INVALID_PARAMETER;
  *bytes_transferred = 0;
  if (!snapshot->access.read) return fsp::STATUS_ACCESS_DENIED;
  auto response = capture_pending_response(file_system, buffer, length, std::move(snapshot->file_pending));
  if (!response) return response.error();
  WinFspFileSystem& core = *snapshot->core;
  ReadWork work{std::move(*response), snapshot->core, snapshot->request_lock, snapshot->ino, snapshot->fh, offset,
                base::log::current_thread_span()};
  const std::optional<ReadHereSlot> slot = snapshot->alone ? ReadHereSlot::take(core) : std::nullopt;
  if (auto started = slot ? try_start_here(core, *snapshot, fs::FsOp::Read) : std::nullopt) {
    serve_here(ReadWork::serve(std::move(work), std::move(started->request_lock), true),
               "read served on the receiving thread ended without finishing");
    return fsp::STATUS_PENDING;
  }
  const std::uint64_t fh = snapshot->fh;  // the file's tasks start in the order of its requests
  return submit_pending(core, AsyncKind::read, make_async_task(std::move(work)), fh);
}

NTSTATUS submit_async_write(fsp::FSP_FILE_SYSTEM* file_system, void* file_context, void* buffer, std::uint64_t offset,
                            std::uint32_t length, bool write_to_end_of_file, bool constrained_io,
                            std::uint32_t* bytes_transferred, fsp::FSP_FSCTL_FILE_INFO* file_info) {
  if (file_info == nullptr) return fsp::STATUS_INVALID_PARAMETER;
  auto snapshot = snapshot_file_context(file_system, file_context);
  if (!snapshot) return snapshot.error();
  if (bytes_transferred == nullptr || (buffer == nullptr && length != 0)) return fsp::STATUS_INVALID_PARAMETER;
  *bytes_transferred = 0;
  if (!snapshot->access.write) return fsp::STATUS_ACCESS_DENIED;
  auto response = capture_pending_response(file_system, buffer, length, std::move(snapshot->file_pending));
  if (!response) return response.error();
  WinFspFileSystem& core = *snapshot->core;
  WriteWork work{std::move(*response), snapshot->core, snapshot->request_lock, snapshot->ino, snapshot->fh, offset,
                 write_to_end_of_file, constrained_io, base::log::current_thread_span()};
  if (auto started = try_start_here(core, *snapshot, fs::FsOp::Write)) {
    serve_here(WriteWork::serve(std::move(work), std::move(started->request_lock), true),
               "write served on the receiving thread ended without finishing");
    return fsp::STATUS_PENDING;
  }
  const std::uint64_t fh = snapshot->fh;  // the file's tasks start in the order of its requests
  return submit_pending(core, AsyncKind::write, make_async_task(std::move(work)), fh);
}

}  // namespace qoz::app::surface
