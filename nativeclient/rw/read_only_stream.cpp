#include "nativeclient/rw/read_only_stream.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

UniError view_refusal(std::string_view operation) {
  return client_error_from_str(
      fmt::format("{} is not allowed on RandomReadWriteStream loaded via load_for_read", operation));
}

// What a stream in `s` is known as without looking at its data: a closed or detached stream its
// commit's record, a failed one a refusal; nullopt for an opened or pending-delete stream.
std::optional<UniResult<CloseRecord>> view_settled_answer(const StreamStatus& s) {
  switch (s.kind) {
    case StreamStatus::Kind::closed:
    case StreamStatus::Kind::detached:
      return UniResult<CloseRecord>(s.record);
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      return UniResult<CloseRecord>(std::unexpected(client_error_from_str("invalid write stream status")));
    case StreamStatus::Kind::opened:
    case StreamStatus::Kind::pending_delete:
      break;
  }
  return std::nullopt;
}

}  // namespace

awaitable<UniResult<std::string>> ReadOnlyRandomStream::async_read(std::int64_t offset, std::int64_t length) {
  co_return co_await stream_->async_read(offset, length);
}

awaitable<UniResult<void>> ReadOnlyRandomStream::background_async_abort(std::vector<base::JoinHandle<void>>* aborts) {
  co_return co_await stream_->background_async_abort(aborts);
}
awaitable<UniResult<bool>> ReadOnlyRandomStream::background_writeback_close() {
  co_return co_await stream_->background_writeback_close();
}
awaitable<UniResult<void>> ReadOnlyRandomStream::force_async_close_and_recycle() {
  co_return co_await stream_->force_async_close_and_recycle();
}
awaitable<UniResult<void>> ReadOnlyRandomStream::async_close_and_invalid() {
  co_return co_await stream_->async_close_and_invalid();
}
awaitable<UniResult<std::size_t>> ReadOnlyRandomStream::recycle_uploaded_part_local_cache(
    std::chrono::seconds closed_for) {
  co_return co_await stream_->recycle_uploaded_part_local_cache(closed_for);
}
awaitable<UniResult<std::size_t>> ReadOnlyRandomStream::force_recycle_uploaded_part_local_cache() {
  co_return co_await stream_->force_recycle_uploaded_part_local_cache();
}
awaitable<UniResult<std::size_t>> ReadOnlyRandomStream::force_upload_part_and_recycle_local_cache(
    std::chrono::seconds idle, std::uint64_t target) {
  co_return co_await stream_->force_upload_part_and_recycle_local_cache(idle, target);
}
awaitable<std::optional<std::vector<PartRef>>> ReadOnlyRandomStream::select_background_flush(
    std::chrono::milliseconds interval, std::int64_t threshold, bool try_lock) {
  co_return co_await stream_->select_background_flush(interval, threshold, try_lock);
}

awaitable<UniResult<void>> ReadOnlyRandomStream::async_write(std::int64_t, std::span<const std::byte>) {
  co_return std::unexpected(view_refusal("async_write"));
}
awaitable<UniResult<CloseRecord>> ReadOnlyRandomStream::async_flush() {
  co_return std::unexpected(view_refusal("async_flush"));
}
awaitable<UniResult<void>> ReadOnlyRandomStream::async_truncate(std::int64_t) {
  co_return std::unexpected(view_refusal("async_truncate"));
}
awaitable<UniResult<void>> ReadOnlyRandomStream::async_abort() { co_return std::unexpected(view_refusal("async_abort")); }
awaitable<UniResult<void>> ReadOnlyRandomStream::async_rebind_key(std::string, std::optional<ObjectBase>) {
  co_return std::unexpected(view_refusal("async_rebind_key"));
}
awaitable<UniResult<PreRebindGuard>> ReadOnlyRandomStream::async_pre_rebind_key() {
  co_return std::unexpected(view_refusal("async_pre_rebind_key"));
}
awaitable<UniResult<void>> ReadOnlyRandomStream::async_update_attr(bool replace, UniTextMap) {
  co_return std::unexpected(view_refusal(replace ? "async_replace_attr" : "async_set_attr"));
}
awaitable<UniResult<void>> ReadOnlyRandomStream::async_set_attr(UniTextMap meta) {
  co_return co_await async_update_attr(false, std::move(meta));
}
awaitable<UniResult<void>> ReadOnlyRandomStream::async_replace_attr(UniTextMap meta) {
  co_return co_await async_update_attr(true, std::move(meta));
}
awaitable<UniResult<void>> ReadOnlyRandomStream::async_mark_pending_delete() {
  co_return std::unexpected(view_refusal("async_mark_pending_delete"));
}

awaitable<UniResult<CloseRecord>> ReadOnlyRandomStream::async_close() {
  const auto& context = stream_->write_context();
  if (auto early = view_settled_answer(context->status())) co_return std::move(*early);
  std::optional<BusyMark> busy(std::in_place, context->busy);
  auto guard = co_await context->io_lock.write();
  const auto s = context->status();
  std::optional<UniResult<CloseRecord>> answer = view_settled_answer(s);
  if (!answer && s.kind == StreamStatus::Kind::opened) {
    // A truncate or an attribute change not yet sent counts as a write here: a stream closed over
    // it would answer the writer's own close from its record and the change would never be sent.
    if (context->has_written.load() || context->modified.load() || context->attrs_need_sync()) {
      QLOG(debug, common_log_target(), "[readonly_random_read_write_stream] async_close encounter has_written",
           base::log::kv("module", kStreamLogModule));
    } else if (auto base = context->object_base()) {
      const CloseRecord record{base->etag, base->size,
                               std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now())};
      (void)context->compare_and_set_status(s, StreamStatus{StreamStatus::Kind::closed, record, {}});
      answer = UniResult<CloseRecord>(record);
    } else {
      QLOG(debug, common_log_target(), "[readonly_random_read_write_stream] async_close encounter object_info is none",
           base::log::kv("module", kStreamLogModule));
    }
  }
  // Unflushed changes, no stored object yet, or pending delete: the content's current size.
  if (!answer) answer = UniResult<CloseRecord>(CloseRecord{"", context->size.load(), {}});
  busy.reset();
  guard.unlock();
  co_return std::move(*answer);
}

}  // namespace qoz::nc::rw
