// Ending the resource of one handle record: the abort forms and the shutdown close.
#include "base/log.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/scheduler/blocking_call.hpp"
#include "core/scheduler/blocking_lock.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kUserAbort = "user abort";

bool is_reader(HandleKind kind) {
  return kind == HandleKind::Reader || kind == HandleKind::ReaderSecondary;
}

bool has_session(const HandleRecord& record) {
  return (record.resource.kind == HandleKind::RandomWrite ||
          record.resource.kind == HandleKind::SessionReader) &&
         record.resource.session;
}

constexpr std::string_view kAbortLog = "qoz_fuse_lite::inode_write";

// The error of a session abort that failed; nothing when it succeeded or finished nothing. Each
// form logs it from its own line.
std::optional<std::string> abort_failure(const std::optional<FinishResult>& result) {
  if (!result || *result) return std::nullopt;
  return result->error().display();
}

// Aborts the record's sequential write stream through blocking_call; failures are not reported
// (the stream goes with the record).
void abort_seq_blocking(const HandleRecord& record, const boost::asio::any_io_executor& runtime,
                        std::string_view label, std::optional<base::Duration> hard_timeout) {
  auto stream = record.resource.write_stream;
  if (!stream) return;
  (void)blocking_call(runtime, label, hard_timeout,
                      [&](ContextCapture) { return stream->abort_on_release(kUserAbort); });
}

// The session's random-write resource, aborted as the blocking release would: the abort's error.
std::optional<std::string> abort_session_blocking(const HandleRecord& record, const boost::asio::any_io_executor& runtime,
                                                  std::optional<base::Duration> hard_timeout) {
  return abort_failure(abort_random_write_blocking(*record.resource.session, true, runtime, hard_timeout));
}

}  // namespace

boost::asio::awaitable<void> abort_handle(HandleRecordRef record) {
  const HandleKind kind = record->resource.kind;
  if (kind == HandleKind::SeqWrite) {
    if (auto stream = record->resource.write_stream) (void)co_await stream->abort_on_release(kUserAbort);
    co_return;
  }
  if (has_session(*record)) {
    if (auto error = abort_failure(co_await abort_random_write(*record->resource.session, kReleaseAbort, std::nullopt))) {
      QLOG(warn, kAbortLog, "random-write abort failed", base::log::kv("error", *error));
    }
  }
}

void abort_handle_blocking(const HandleRecordRef& record, const boost::asio::any_io_executor& runtime) {
  if (record->resource.kind == HandleKind::SeqWrite) {
    abort_seq_blocking(*record, runtime, "fh_table::blocking_call", std::nullopt);
  } else if (has_session(*record)) {
    if (auto error = abort_session_blocking(*record, runtime, std::nullopt)) {
      QLOG(warn, kAbortLog, "random-write abort failed", base::log::kv("error", *error));
    }
  }
}

void abort_handle_for_shutdown(const HandleRecordRef& record,
                               const boost::asio::any_io_executor& runtime,
                               std::optional<base::Duration> hard_timeout) {
  if (record->resource.kind == HandleKind::SeqWrite) {
    abort_seq_blocking(*record, runtime, "fh_table::shutdown_drain", hard_timeout);
  } else if (has_session(*record)) {
    if (auto error = abort_session_blocking(*record, runtime, hard_timeout)) {
      QLOG(warn, kAbortLog, "random-write abort failed", base::log::kv("error", *error));
    }
  }
}

std::expected<void, StreamCloseError> close_handle_for_shutdown(
    const HandleRecordRef& record, const boost::asio::any_io_executor& runtime,
    std::optional<base::Duration> hard_timeout) {
  const auto& res = record->resource;
  auto close_through = [&](auto stream) -> std::expected<void, StreamCloseError> {
    const std::string key = record->key();
    auto outcome = blocking_call(runtime, "fh_table::shutdown_drain", hard_timeout,
                                 [&](ContextCapture) { return stream->async_close(); });
    if (!outcome) return std::unexpected(StreamCloseError::task_dropped(key));
    if (!*outcome) {
      return std::unexpected(
          StreamCloseError::failed(key, fmt::format("op={} error={}", "close", outcome->error())));
    }
    return {};
  };
  if (is_reader(res.kind)) {
    auto reader = record->read_stream();
    if (!reader) return {};
    return close_through(reader);
  }
  if (res.kind == HandleKind::SeqWrite) {
    if (!res.write_stream) return {};
    return close_through(res.write_stream);
  }
  if (has_session(*record)) {
    if (auto result = abort_random_write_blocking(*res.session, false, runtime, hard_timeout)) return *result;
    return {};
  }
  if (res.kind == HandleKind::Directory && res.directory && res.directory_form == 2) {
    std::shared_ptr<bridge::ListStream> stream;
    std::string key;
    {
      auto guard = blocking_lock(res.directory->mutex);
      if (!guard) return std::unexpected(StreamCloseError::task_dropped(res.directory->key));
      stream = std::move(res.directory->list_stream);
      key = res.directory->key;
    }
    if (!stream) return {};
    auto outcome = blocking_call(runtime, "fh_table::shutdown_drain", hard_timeout,
                                 [&](ContextCapture) -> boost::asio::awaitable<bool> {
                                   co_await stream->close();
                                   co_return true;
                                 });
    if (!outcome) return std::unexpected(StreamCloseError::task_dropped(key));
  }
  return {};
}

}  // namespace qoz::fs
