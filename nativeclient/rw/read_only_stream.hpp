// ReadOnlyRandomStream: a view of a random read-write stream for readers other than its writer.
// It holds one shared reference to the stream and nothing of its own: reads are served by the
// stream (local data not yet uploaded included); writes, flush, truncate and abort are refused
// with "{} is not allowed on RandomReadWriteStream loaded via load_for_read"; its close never
// uploads, it only reports what the object holds (and closes a stream that has nothing unflushed).
// Status queries and the operations of the context's background work are forwarded unchanged.
#pragma once

#include <memory>

#include "nativeclient/rw/random_read_write_stream.hpp"

namespace qoz::nc::rw {

class ReadOnlyRandomStream {
 public:
  explicit ReadOnlyRandomStream(RandomReadWriteStreamRef stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<UniResult<std::string>> async_read(std::int64_t offset, std::int64_t length);
  boost::asio::awaitable<UniResult<void>> async_write(std::int64_t offset, std::span<const std::byte> data);
  boost::asio::awaitable<UniResult<CloseRecord>> async_flush();
  boost::asio::awaitable<UniResult<void>> async_truncate(std::int64_t size);
  boost::asio::awaitable<UniResult<void>> async_abort();
  boost::asio::awaitable<UniResult<CloseRecord>> async_close();
  // Refused as the writer's own operations are: "async_rebind_key", "async_pre_rebind_key",
  // "async_set_attr" (merge) or "async_replace_attr" (replace), "async_mark_pending_delete".
  boost::asio::awaitable<UniResult<void>> async_rebind_key(std::string new_key, std::optional<ObjectBase> new_base);
  boost::asio::awaitable<UniResult<void>> async_pre_rebind_key();
  boost::asio::awaitable<UniResult<void>> async_update_attr(bool replace, UniTextMap meta);
  boost::asio::awaitable<UniResult<void>> async_mark_pending_delete();
  // Forwarded to the stream: its status queries and the background and context operations, which
  // act on the stream exactly as they do through the writer's handle.
  const std::shared_ptr<WriteContext>& write_context() const noexcept { return stream_->write_context(); }
  bool set_status_unless_final(std::string reason) { return stream_->set_status_unless_final(std::move(reason)); }
  UniResult<void> replace_stream(const std::string& reason) { return stream_->replace_stream(reason); }
  bool try_detach_closed(std::chrono::seconds closed_for) { return stream_->try_detach_closed(closed_for); }
  boost::asio::awaitable<UniResult<void>> background_async_abort(std::vector<base::JoinHandle<void>>* aborts = nullptr);
  boost::asio::awaitable<UniResult<bool>> background_writeback_close();
  boost::asio::awaitable<UniResult<void>> force_async_close_and_recycle();
  boost::asio::awaitable<UniResult<void>> async_close_and_invalid();
  boost::asio::awaitable<UniResult<std::size_t>> recycle_uploaded_part_local_cache(std::chrono::seconds min_age);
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
  std::optional<UniTextMap> async_get_meta() const { return stream_->async_get_meta(); }

  StreamStatus status() const { return stream_->status(); }
  std::int64_t size() const noexcept { return stream_->size(); }

 private:
  RandomReadWriteStreamRef stream_;
};

}  // namespace qoz::nc::rw
