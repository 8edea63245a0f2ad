// ReadOnlyRandomStream: a view of a random read-write stream for readers other than its writer.
// It holds one shared reference to the stream and nothing of its own: reads are served by the
// stream (local data not yet uploaded included); writes, flush, truncate and abort are refused
// with "{} is not allowed on RandomReadWriteStream loaded via load_for_read"; its close never
// uploads, it only reports what the object holds (and closes a stream that has nothing unflushed).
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
  // Forwarded to the stream.
  std::optional<UniTextMap> async_get_meta() const { return stream_->async_get_meta(); }
  const std::shared_ptr<WriteContext>& write_context() const noexcept { return stream_->write_context(); }
  bool can_force_close(std::chrono::seconds idle) const { return stream_->can_force_close(idle); }

  StreamStatus status() const { return stream_->status(); }
  std::int64_t size() const noexcept { return stream_->size(); }

 private:
  RandomReadWriteStreamRef stream_;
};

}  // namespace qoz::nc::rw
