// Asynchronous answers: Read, Write and ReadDirectory return STATUS_PENDING at once and answer
// later, from a task on the native-client runtime, through FspFileSystemSendResponse (a Write
// served on its receiving thread answers the same way, before its callback returns).
//
// Protocol. The callback takes a snapshot of its file context under the context's mutex and
// counts the request on the file's counter (so synchronous callbacks and Close on that file wait
// for it); capture_pending_response counts it on the mount's counter and keeps the request's Kind
// and Hint in a 128-byte response record. The PendingResponse is then owned by exactly one task.
// Its task fills the response, calls send() (answered), and drops it. Dropped unanswered — the
// scheduler refused the task, the task failed, was cancelled or was dropped at runtime shutdown —
// it answers STATUS_UNEXPECTED_IO_ERROR with 0 bytes itself. Either way exactly one answer, and
// both counts are released only after it was sent, so the unmount drain (which waits for the
// mount's count to reach zero before the host is deleted) never lets a late answer reach a
// deleted file system.
//
// Tasks of one open file take its request_lock (one permit, first come first served) for their
// whole run, response included; tasks of different files run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/surface/callback_context.hpp"
#include "base/log_span.hpp"
#include "base/log_span_task.hpp"
#include "core/scheduler/request_context.hpp"

namespace qoz::app::surface {

inline constexpr std::string_view kAsyncIoTarget = "qoz_fsp::windows::callbacks::async_io";

// What a task needs of its open file, copied under the context's mutex.
struct AsyncFileSnapshot {
  AccessFlags access;
  PendingCount file_pending;  // already counted for this request
  std::shared_ptr<base::Semaphore> request_lock;
  std::uint64_t ino = 0;
  std::uint64_t fh = 0;
  bool is_dir = false;
  std::shared_ptr<WinFspFileSystem> core;
  std::shared_ptr<SnapshotSlot> snapshot_slot;
  // No other request of the file was in flight when this one was counted: nothing that came
  // before it is still waiting to run.
  bool alone = false;
};

class PendingResponse {
 public:
  PendingResponse(platform::fsp::FSP_FILE_SYSTEM* file_system, PendingCount file_pending, PendingCount mount_pending,
                  std::uint32_t kind, std::uint64_t hint, void* buffer, std::uint32_t length);
  PendingResponse(PendingResponse&& other) noexcept;
  PendingResponse& operator=(PendingResponse&&) = delete;
  PendingResponse(const PendingResponse&) = delete;
  ~PendingResponse();

  platform::fsp::FSP_FSCTL_TRANSACT_RSP& response() noexcept { return response_; }
  void* buffer() const noexcept { return buffer_; }
  std::uint32_t length() const noexcept { return length_; }
  bool answered() const noexcept { return answered_; }

  // Sends the response as filled; at most once.
  void send();
  // Fills the status and byte count, then sends.
  void answer(NTSTATUS status, std::uint32_t information);
  // A read's success with its bytes in `pieces` rather than in the request's buffer.
  void answer_read(std::uint32_t information, platform::fsp::FspReadPieces pieces);

 private:
  platform::fsp::FSP_FILE_SYSTEM* file_system_;
  PendingCount file_pending_;
  PendingCount mount_pending_;
  platform::fsp::FSP_FSCTL_TRANSACT_RSP response_{};
  void* buffer_;
  std::uint32_t length_;
  bool answered_ = false;
};

std::expected<AsyncFileSnapshot, NTSTATUS> snapshot_file_context(platform::fsp::FSP_FILE_SYSTEM* file_system,
                                                                 void* file_context);
// Takes over `file_pending`: released on failure.
std::expected<PendingResponse, NTSTATUS> capture_pending_response(platform::fsp::FSP_FILE_SYSTEM* file_system,
                                                                  void* buffer, std::uint32_t length,
                                                                  PendingCount file_pending);

enum class AsyncKind : std::uint8_t { read, write, readdir };

// The work of one accepted request; it owns its PendingResponse and must answer it.
using AsyncTask = std::function<boost::asio::awaitable<void>(fs::RequestContextPtr)>;

// Wraps move-only work (owning its PendingResponse) as a task. Work provides
//   static boost::asio::awaitable<void> run(Work self, fs::RequestContextPtr context);
// which takes the work into its coroutine frame, and `span`, the request's span of the callback
// that submitted it: the task re-enters it every time it runs, so its log lines (and those of the
// core operations it awaits) carry the request's req_id and callback. Never started, the work is
// dropped with the task.
template <class Work>
AsyncTask make_async_task(Work work) {
  auto holder = std::make_shared<std::optional<Work>>(std::in_place, std::move(work));
  return [holder](fs::RequestContextPtr context) {
    Work taken = std::move(**holder);
    holder->reset();
    base::log::Span span = taken.span;
    return base::log::run_in_span(std::move(span), Work::run(std::move(taken), std::move(context)));
  };
}

// Hands the task to the scheduler (I/O queue for read and write, metadata queue for readdir). On
// refusal the task is dropped at once (its PendingResponse answers) and STATUS_UNEXPECTED_IO_ERROR
// is returned for the log. Tasks with one `order_key` (an open file's handle) run on one runtime
// worker and start in the order they were submitted, so they queue on the file's request_lock in
// the order the requests arrived.
NTSTATUS spawn_async_request(WinFspFileSystem& core, AsyncKind kind, AsyncTask task,
                             std::optional<std::uint64_t> order_key = std::nullopt);

// The last steps of every submission: spawn, log a refusal, and answer STATUS_PENDING (the
// request is answered through its PendingResponse in every case).
NTSTATUS submit_pending(WinFspFileSystem& core, AsyncKind kind, AsyncTask task,
                        std::optional<std::uint64_t> order_key = std::nullopt);

}  // namespace qoz::app::surface
