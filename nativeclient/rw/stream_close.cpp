// RandomReadWriteStream's ends: the close (at once, or deferred to the flush loop), the close and
// invalidate of a closing context, the displacement and detachment of a stream in its context's
// registry, the abort (the user's discard or the context's retirement of a failed stream) and the
// pending-delete marks of an unlinked file. Kept apart from the commit it calls into because it
// owns the stream's status moves at the end of its life.
#include "nativeclient/rw/random_read_write_stream.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task.hpp"
#include "nativeclient/rw/stream_internal.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;
using namespace stream_detail;

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::async_close() {
  if (context_->status().kind == StreamStatus::Kind::pending_delete) {
    co_return std::unexpected(client_error_from_str("pending delete status cannot be closed"));
  }
  co_return co_await gated_attempts([this](bool give_way) -> awaitable<UniResult<CloseRecord>> {
    if (context_->settings.writeback_close) {
      // Deferred: the flush loop commits the stream; an earlier request keeps its time. A stream an
      // unlink marked while this waited for the lock keeps the request too: the flush loop never
      // commits a stream pending delete, and its discard drops the request.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(base::system_now().time_since_epoch()).count();
      std::int64_t none = 0;
      context_->writeback_requested_ms.compare_exchange_strong(none, std::max<std::int64_t>(ms, 1));
      co_return CloseRecord{"", context_->size.load(), {}};
    }
    // An unlink may have marked the stream while the close waited for the lock: its content must
    // not come back as the object.
    if (context_->status().kind == StreamStatus::Kind::pending_delete) {
      co_return std::unexpected(client_error_from_str("pending delete status cannot be closed"));
    }
    co_return co_await close_step(give_way);
  });
}

awaitable<UniResult<CloseRecord>> RandomReadWriteStream::close_step(bool give_way) {
  auto flushed = co_await front_flush(give_way);
  if (!flushed) co_return flushed;
  context_->modified.store(false);
  context_->has_written.store(false);
  if (auto pushed = co_await set_object_meta(); !pushed) co_return std::unexpected(std::move(pushed.error()));
  // Closed as of the status change, not as of the end of the flush: the metadata push (a permit and
  // a request) came between, and the time decides when the closed stream is detached.
  CloseRecord record = *flushed;
  record.time = now_utc();
  context_->compare_and_set_status(StreamStatus{}, StreamStatus{StreamStatus::Kind::closed, std::move(record), {}});
  const auto now = context_->status().kind;
  if (now == StreamStatus::Kind::closed || now == StreamStatus::Kind::detached ||
      now == StreamStatus::Kind::pending_delete) {
    context_->clear_writeback_request();
  }
  co_return flushed;
}

awaitable<UniResult<bool>> RandomReadWriteStream::background_writeback_close() {
  if (context_->writeback_requested_ms.load() == 0) co_return false;
  std::optional<BusyMark> busy(std::in_place, context_->busy);
  auto guard = co_await context_->io_lock.write();
  if (context_->writeback_requested_ms.load() == 0) co_return false;
  const auto s = context_->status();
  switch (s.kind) {
    case StreamStatus::Kind::closed:
    case StreamStatus::Kind::detached:
      context_->clear_writeback_request();
      co_return true;
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      co_return std::unexpected(invalid_status());
    case StreamStatus::Kind::pending_delete:
      // Its object is gone: nothing to commit; the request stays until the stream is discarded.
      co_return false;
    case StreamStatus::Kind::opened:
      break;
  }
  auto closed = co_await close_step(may_give_way(writeback_yields_));
  if (!closed && is_yield_for_gc(closed.error())) {
    // No room to make a part local: the recycle is woken and a later pass closes the stream (after
    // yield_retry_limit such passes, streaming the bodies that have no room).
    ++writeback_yields_;
    guard.unlock();
    busy.reset();
    co_await retry_backoff(nullptr);
    co_return false;
  }
  writeback_yields_ = 0;
  if (!closed) {
    // A failure the close step did not record itself (the attribute push) still fails the stream:
    // the close was promised to the caller, so it must not be retried silently forever.
    record_failure(closed.error());
    co_return std::unexpected(std::move(closed.error()));
  }
  co_return context_->writeback_requested_ms.load() == 0;
}

UniResult<void> RandomReadWriteStream::replace_stream(const std::string& reason) {
  // Only tried: an operation that holds the stream or is queued for it keeps it. One that has
  // marked the stream busy but is not queued yet (a rebind waiting for the rebind lock) finds it
  // replaced when it gets there and refuses.
  auto guard = context_->io_lock.try_write();
  if (!guard) return std::unexpected(client_error_from_str("cannot replace a busy write stream"));
  if (context_->writeback_requested_ms.load() != 0) {
    return std::unexpected(client_error_from_str("cannot replace a write stream with a pending writeback close"));
  }
  const auto s = context_->status();
  switch (s.kind) {
    case StreamStatus::Kind::opened:
    case StreamStatus::Kind::pending_delete:
      context_->set_status(StreamStatus{StreamStatus::Kind::aborted, {}, reason});
      break;
    case StreamStatus::Kind::closed:
      context_->set_status(StreamStatus{StreamStatus::Kind::detached, s.record, {}});
      break;
    default:
      break;
  }
  return {};
}

bool RandomReadWriteStream::try_detach_closed(std::chrono::seconds closed_for) {
  const auto s = context_->status();
  if (s.kind == StreamStatus::Kind::detached) return true;
  if (s.kind != StreamStatus::Kind::closed) return false;
  auto guard = context_->io_lock.try_write();
  if (!guard) return false;
  if (!(s.record.time < now_utc() - closed_for)) return false;
  return context_->compare_and_set_status(s, StreamStatus{StreamStatus::Kind::detached, s.record, {}});
}

awaitable<UniResult<void>> RandomReadWriteStream::async_close_and_invalid() {
  for (int attempt = 0;; co_await retry_backoff(&attempt)) {
    const BusyMark busy{context_->busy};
    auto guard = co_await context_->io_lock.write();
    const auto s = context_->status();
    if (s.kind == StreamStatus::Kind::pending_delete) {
      // Its object was unlinked: a flush would write it back. Its data and upload are discarded.
      context_->set_status(StreamStatus{StreamStatus::Kind::invalid, {}, "invoke async_invalid due to context closed"});
      (void)co_await abort_locked("invoke async_abort", nullptr, ReleaseLine::close_and_invalid);
      co_return UniResult<void>{};
    }
    if (s.kind == StreamStatus::Kind::aborted || s.kind == StreamStatus::Kind::invalid) {
      // A failed stream: no stream can commit its data any more. Everything local goes (with the
      // warning when it held unflushed changes), and so does the upload that nothing can complete.
      (void)co_await abort_locked("invoke async_abort", nullptr, ReleaseLine::close_and_invalid);
      co_return UniResult<void>{};
    }
    if (s.kind == StreamStatus::Kind::opened) {
      auto flushed = co_await front_flush(may_give_way(attempt));
      // No room to make a part local: the stream is released for the recycle and flushed again.
      if (!flushed && is_yield_for_gc(flushed.error())) continue;
      if (!flushed) {
        QLOG(warn, common_log_target(),
             fmt::format("[random_read_write_stream] try to flush failed, bucket: {}, key: {}, {}",
                         context_->settings.bucket, context_->key(), flushed.error().to_string()), base::log::kv("module", kStreamLogModule));
        // The writes of a stream still live when the context closes were never committed: they
        // stay on disk and the failure goes up, so that the context keeps the staging folder.
        co_return co_await keep_unflushed_data(std::move(flushed.error()));
      }
      context_->modified.store(false);
      if (auto pushed = co_await set_object_meta(); !pushed) {
        QLOG(warn, common_log_target(),
             fmt::format("[random_read_write_stream] sync attr before invalid failed, bucket: {}, key: {}, {}",
                         context_->settings.bucket, context_->key(), pushed.error().to_string()), base::log::kv("module", kStreamLogModule));
      }
    }
    // An upload left open by a commit that sent nothing (a truncate emptied it and the service
    // refused its abort then): nothing can use it any more.
    if (!context_->upload_id().empty()) co_await abort_upload_of_removed_parts();
    const auto now = context_->status();
    if (now.kind != StreamStatus::Kind::aborted && now.kind != StreamStatus::Kind::invalid) {
      context_->set_status(StreamStatus{StreamStatus::Kind::invalid, {}, "invoke async_invalid due to context closed"});
    }
    context_->clear_writeback_request();
    co_await release_all(all_parts(), ReleaseLine::close_and_invalid);
    co_return UniResult<void>{};
  }
}

awaitable<UniResult<void>> RandomReadWriteStream::keep_unflushed_data(UniError failure) {
  // Unsaved bytes of memory parts move to files, so that they are kept on disk as a file part's
  // are; freed with the part they would be lost.
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    if (!co_await part->keep_unsaved_memory_on_disk()) {
      QLOG(error, common_log_target(), "[random_read_write_stream] unflushed part data could not be moved to disk",
           kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("part", part->part_number), base::log::kv("module", kStreamLogModule));
    }
  }
  if (const auto kind = context_->status().kind;
      kind != StreamStatus::Kind::aborted && kind != StreamStatus::Kind::invalid) {
    context_->set_status(StreamStatus{StreamStatus::Kind::invalid, {}, "invoke async_invalid due to context closed"});
  }
  context_->clear_writeback_request();
  co_return std::unexpected(std::move(failure));
}

awaitable<UniResult<void>> RandomReadWriteStream::background_async_abort(std::vector<base::JoinHandle<void>>* aborts) {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await abort_locked("invoke background_async_abort", aborts);
}

awaitable<UniResult<void>> RandomReadWriteStream::async_abort() {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await abort_locked();
}

namespace {

// The abort of the stream's multipart upload, under one permit (in a task of its own when
// `background`); on success the stream forgets the upload. The upload (and the key it is under)
// is read once the permit is held: another abort that held it first may have ended it, and then
// nothing is sent.
awaitable<void> abort_upload(std::shared_ptr<WriteContext> context, bool background = false) {
  auto permit = co_await context->acquire_upload_permit();
  // The key first: a rebind forgets the upload before the stream takes its new key.
  const std::string key = context->key();
  std::string upload_id = context->upload_id();
  if (upload_id.empty()) co_return;
  const std::string bucket = context->settings.bucket;
  auto aborted = co_await abort_multipart(*context, key, std::move(upload_id));
  if (!aborted) {
    const std::string text = aborted.error().to_string();
    if (background) {
      QLOG(error, common_log_target(),
           fmt::format("[random_read_write_stream] try to abort multipart upload failed in background, bucket {}, "
                       "key {}, error {}",
                       bucket, key, text), base::log::kv("module", kStreamLogModule));
    } else {
      QLOG(error, common_log_target(),
           fmt::format("[random_read_write_stream] try to abort multipart upload failed, bucket {}, key {}, error {}",
                       bucket, key, text), base::log::kv("module", kStreamLogModule));
    }
  }
}

}  // namespace

awaitable<UniResult<void>> RandomReadWriteStream::abort_locked(std::string_view reason,
                                                              std::vector<base::JoinHandle<void>>* aborts,
                                                              ReleaseLine line) {
  context_->clear_writeback_request();
  const auto s = context_->status();
  if (s.kind == StreamStatus::Kind::opened || s.kind == StreamStatus::Kind::pending_delete) {
    context_->set_status(StreamStatus{StreamStatus::Kind::aborted, {}, std::string(reason)});
  }
  // A closed (or, since, detached) stream holds an upload only when a commit that sent nothing
  // could not abort one a truncate emptied: nothing needs it, and it goes now. Every stream has a
  // context of its own, so the upload is never another stream's.
  // No stream can commit anything of an aborted stream: every part's local data goes (files and
  // their temp-file quota with it), whatever it held, and the upload goes below.
  if (const std::size_t dropped = co_await release_all(all_parts(), line); dropped != 0) {
    QLOG(warn, common_log_target(),
         "[random_read_write_stream] unflushed part data of an aborted stream released: no stream can commit it",
         kv("bucket", context_->settings.bucket), kv("key", context_->key()), kv("parts", dropped),
         kv("reason", context_->status().reason), base::log::kv("module", kStreamLogModule));
  }
  if (context_->upload_id().empty()) co_return UniResult<void>{};
  if (aborts) {
    // The caller joins it: the recycle pass does not wait on the service for a stream it dropped.
    aborts->push_back(base::spawn(context_->settings.client->executor, abort_upload(context_, true)));
  } else {
    co_await abort_upload(context_);
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> RandomReadWriteStream::async_mark_pending_delete() {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await mark_pending_delete_locked();
}

awaitable<UniResult<void>> RandomReadWriteStream::mark_pending_delete_locked() {
  for (;;) {
    const auto s = context_->status();
    switch (s.kind) {
      case StreamStatus::Kind::opened:
      case StreamStatus::Kind::closed:
        if (context_->compare_and_set_status(s, StreamStatus{StreamStatus::Kind::pending_delete, {}, {}})) {
          co_return UniResult<void>{};
        }
        break;  // lost a race: read the status again
      case StreamStatus::Kind::pending_delete:
        co_return UniResult<void>{};
      default:
        co_return std::unexpected(invalid_status());
    }
  }
}

awaitable<UniResult<void>> RandomReadWriteStream::async_clear_pending_delete() {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await clear_pending_delete_locked();
}

awaitable<UniResult<void>> RandomReadWriteStream::clear_pending_delete_locked() {
  for (;;) {
    const auto s = context_->status();
    switch (s.kind) {
      case StreamStatus::Kind::pending_delete:
        if (context_->compare_and_set_status(s, StreamStatus{})) co_return UniResult<void>{};
        break;  // lost a race: read the status again
      case StreamStatus::Kind::opened:
        co_return UniResult<void>{};
      default:
        co_return std::unexpected(invalid_status());
    }
  }
}

}  // namespace qoz::nc::rw
