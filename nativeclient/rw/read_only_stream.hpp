// ReadOnlyRandomStream: a view of a random read-write stream for readers other than its writer
// (RandomWriteStreamContext::load_for_read hands it out).
//
// What callers can rely on:
// - The view holds one shared reference to the stream and nothing of its own (no lock, flag or
//   status): it keeps the stream object alive like any other holder, and reads and changes the
//   stream's own write context.
// - Reads are the stream's (local data not yet uploaded included); status queries and the
//   operations of the context's background work are forwarded unchanged, so they act on the stream
//   exactly as through the writer's handle.
// - Every operation that would change the file is refused at once, taking no lock and changing
//   nothing, with "{} is not allowed on RandomReadWriteStream loaded via load_for_read": write,
//   flush, truncate, abort, both rebinds, the attribute updates ("async_set_attr" to merge,
//   "async_replace_attr" to replace) and the pending-delete mark.
// - Its close never uploads. It is an exclusive operation of the stream (busy counted, io_lock
//   held for writing), so it waits for and excludes the writer's flush, close and abort. It answers
//   what the stream's content is known as, and closes an opened stream only when nothing of it is
//   unflushed and it stands for a stored object; a stream with unflushed changes stays opened and
//   is answered with an empty etag and its current size: the writer's own close sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nativeclient/rw/random_read_write_stream.hpp"

namespace qoz::nc::rw {

class ReadOnlyRandomStream {
 public:
  explicit ReadOnlyRandomStream(RandomReadWriteStreamRef stream) : stream_(std::move(stream)) {}

  // Forwarded to the stream.
  const std::shared_ptr<WriteContext>& write_context() const noexcept { return stream_->write_context(); }
  bool set_status_unless_final(std::string reason) { return stream_->set_status_unless_final(std::move(reason)); }
  UniResult<void> replace_stream(const std::string& reason) { return stream_->replace_stream(reason); }
  bool try_detach_closed(std::chrono::seconds closed_for) { return stream_->try_detach_closed(closed_for); }
  boost::asio::awaitable<UniResult<void>> background_async_abort(std::vector<base::JoinHandle<void>>* aborts = nullptr);
  boost::asio::awaitable<UniResult<bool>> background_writeback_close();
  boost::asio::awaitable<UniResult<void>> force_async_close_and_recycle();
  boost::asio::awaitable<UniResult<void>> async_close_and_invalid();
  boost::asio::awaitable<UniResult<std::size_t>> recycle_uploaded_part_local_cache(std::chrono::seconds closed_for);
  boost::asio::awaitable<UniResult<std::size_t>> force_recycle_uploaded_part_local_cache();
  boost::asio::awaitable<UniResult<std::size_t>> force_upload_part_and_recycle_local_cache(std::chrono::seconds idle,
                                                                                            std::uint64_t target);
  boost::asio::awaitable<std::optional<std::vector<PartRef>>> select_background_flush(std::chrono::milliseconds interval,
                                                                                      std::int64_t threshold,
                                                                                      bool try_lock);
  bool is_attached() const { return stream_->is_attached(); }
  bool is_open() const { return stream_->is_open(); }
  bool is_pending_delete() const { return stream_->is_pending_delete(); }
  bool is_closed_longer_than(std::chrono::seconds span) const { return stream_->is_closed_longer_than(span); }
  bool can_force_close(std::chrono::seconds idle) const { return stream_->can_force_close(idle); }
  boost::asio::awaitable<UniResult<std::string>> async_read(std::int64_t offset, std::int64_t length);
  std::optional<UniTextMap> async_get_meta() const { return stream_->async_get_meta(); }

  // Refused.
  boost::asio::awaitable<UniResult<void>> async_write(std::int64_t offset, std::span<const std::byte> data);
  boost::asio::awaitable<UniResult<CloseRecord>> async_flush();
  boost::asio::awaitable<UniResult<void>> async_truncate(std::int64_t size);
  boost::asio::awaitable<UniResult<void>> async_abort();
  boost::asio::awaitable<UniResult<void>> async_rebind_key(std::string new_key, std::optional<ObjectBase> new_base);
  boost::asio::awaitable<UniResult<PreRebindGuard>> async_pre_rebind_key();
  boost::asio::awaitable<UniResult<void>> async_update_attr(bool replace, UniTextMap meta);
  boost::asio::awaitable<UniResult<void>> async_set_attr(UniTextMap meta);
  boost::asio::awaitable<UniResult<void>> async_replace_attr(UniTextMap meta);
  boost::asio::awaitable<UniResult<void>> async_mark_pending_delete();

  // The view's own close (above).
  boost::asio::awaitable<UniResult<CloseRecord>> async_close();

  StreamStatus status() const { return stream_->status(); }
  std::int64_t size() const noexcept { return stream_->size(); }

 private:
  RandomReadWriteStreamRef stream_;
};

}  // namespace qoz::nc::rw
