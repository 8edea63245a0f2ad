#include "core/bridge/nc_streams.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs::bridge {

namespace {

using boost::asio::awaitable;

constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

StreamError offset_error(std::uint64_t offset, std::uint64_t length) {
  return StreamError::client(fmt::format("read range overflow, offset: {}, length: {}", offset, length));
}

}  // namespace

StreamError stream_error_of(const nc::UniError& error) {
  StreamError out;
  out.kind = error.is_server() ? StreamError::Kind::server : StreamError::Kind::client;
  out.status_code = error.status_code();
  out.message = error.to_string();
  out.debug = error.debug();
  out.error = nc_error_to_errno(error);
  return out;
}

// Read streams.

awaitable<StreamValue<std::size_t>> NcReadStream::async_read_into(std::uint64_t offset, std::span<std::byte> dest) {
  if (offset > kMaxOffset) co_return std::unexpected(offset_error(offset, dest.size()));
  auto read = co_await stream_->read_into(static_cast<std::int64_t>(offset), dest);
  if (!read) co_return std::unexpected(stream_error_of(read.error()));
  co_return *read;
}

awaitable<StreamValue<HeldBytes>> NcReadStream::async_read_held(std::uint64_t offset, std::size_t size) {
  if (offset > kMaxOffset) co_return std::unexpected(offset_error(offset, size));
  const auto length = static_cast<std::int64_t>(std::min<std::uint64_t>(size, kMaxOffset));
  auto read = co_await stream_->read_chunks(static_cast<std::int64_t>(offset), length);
  if (!read) co_return std::unexpected(stream_error_of(read.error()));
  auto chunks = std::make_shared<std::vector<nc::UniChunk>>(std::move(*read));
  HeldBytes held;
  held.pieces.reserve(chunks->size());
  std::size_t total = 0;
  for (const auto& chunk : *chunks) {
    // Never more than was asked for, whatever the stream answers.
    const std::size_t n = std::min(chunk.bytes.size(), size - total);
    if (n == 0) break;
    held.pieces.push_back(chunk.bytes.first(n));
    total += n;
  }
  held.owner = std::move(chunks);
  co_return held;
}

awaitable<StreamResult> NcReadStream::async_close() {
  co_await stream_->close();
  co_return StreamResult{};
}

// Sequential write streams.

awaitable<StreamValue<std::uint64_t>> NcWriteStream::async_write(std::uint64_t offset,
                                                                 std::span<const std::byte> data) {
  if (offset > kMaxOffset) co_return std::unexpected(StreamError::client("write offset overflow"));
  auto written = co_await stream_->async_write(data, static_cast<std::int64_t>(offset));
  if (!written) co_return std::unexpected(stream_error_of(written.error()));
  co_return *written;
}

std::uint64_t NcWriteStream::size() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stream_->current_size(), 0));
}

awaitable<FlushResult> NcWriteStream::async_flush() {
  auto flushed = co_await stream_->async_flush();
  if (!flushed) co_return std::unexpected(stream_error_of(flushed.error()));
  const auto object = stream_->object_result();
  std::optional<std::string> etag;
  if (!object.etag.empty()) etag = object.etag;
  co_return FlushedObject{std::move(etag), size()};
}

awaitable<StreamResult> NcWriteStream::async_close() {
  auto closed = co_await stream_->async_close();
  // The error in its record form with every field: the text callers put into their close
  // failures and log lines.
  if (!closed) co_return std::unexpected(closed.error().debug());
  co_return StreamResult{};
}

awaitable<StreamResult> NcWriteStream::abort_on_release(std::string_view reason) {
  QLOG(debug, kNcBridgeLog, "write stream aborted on release", base::log::kv("key", stream_->key()),
       base::log::kv("reason", reason));
  auto aborted = co_await stream_->abort_on_release();
  if (!aborted) co_return std::unexpected(aborted.error().debug());
  co_return StreamResult{};
}

// Random read-write streams.

awaitable<StreamValue<std::size_t>> NcRandomStream::async_read_into(std::uint64_t offset, std::span<std::byte> dest) {
  if (offset > kMaxOffset || dest.size() > kMaxOffset - offset) {
    co_return std::unexpected(offset_error(offset, dest.size()));
  }
  const auto size = stream_->size();
  if (dest.empty() || static_cast<std::int64_t>(offset) >= size) co_return std::size_t{0};
  const auto length = std::min<std::uint64_t>(dest.size(), static_cast<std::uint64_t>(size) - offset);
  auto read = co_await stream_->async_read(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length));
  if (!read) co_return std::unexpected(stream_error_of(read.error()));
  const auto n = std::min(read->size(), dest.size());
  std::memcpy(dest.data(), read->data(), n);
  co_return n;
}

awaitable<StreamValue<std::uint64_t>> NcRandomStream::async_write(std::uint64_t offset,
                                                                  std::span<const std::byte> data) {
  if (offset > kMaxOffset || data.size() > kMaxOffset - offset) {
    co_return std::unexpected(StreamError::client(fmt::format("write range overflow, offset: {}, length: {}", offset,
                                                              data.size())));
  }
  auto written = co_await stream_->async_write(static_cast<std::int64_t>(offset), data);
  if (!written) co_return std::unexpected(stream_error_of(written.error()));
  co_return data.size();
}

awaitable<StreamValue<void>> NcRandomStream::async_truncate(std::uint64_t size) {
  if (size > kMaxOffset) co_return std::unexpected(StreamError::client("truncate size overflow"));
  auto cut = co_await stream_->async_truncate(static_cast<std::int64_t>(size));
  if (!cut) co_return std::unexpected(stream_error_of(cut.error()));
  co_return StreamValue<void>{};
}

std::uint64_t NcRandomStream::size() const {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stream_->size(), 0));
}

awaitable<StreamValue<void>> NcRandomStream::async_update_attr(bool replace, UserMeta meta) {
  nc::UniTextMap map(std::make_move_iterator(meta.begin()), std::make_move_iterator(meta.end()));
  auto updated = co_await stream_->async_update_attr(replace, std::move(map));
  if (!updated) co_return std::unexpected(stream_error_of(updated.error()));
  co_return StreamValue<void>{};
}

std::optional<UserMeta> NcRandomStream::user_meta() const {
  auto meta = stream_->async_get_meta();
  if (!meta) return std::nullopt;
  return UserMeta(meta->begin(), meta->end());
}

std::shared_ptr<nc::rw::PreRebindGuard> NcRandomStream::hold() const {
  std::lock_guard lock(hold_mutex_);
  return hold_;
}

awaitable<StreamValue<void>> NcRandomStream::async_hold_for_rebind() {
  auto serial = co_await holding_->lock();
  if (hold()) co_return StreamValue<void>{};
  auto held = co_await stream_->async_pre_rebind_key();
  if (!held) co_return std::unexpected(stream_error_of(held.error()));
  auto guard = std::make_shared<nc::rw::PreRebindGuard>(std::move(*held));
  std::lock_guard lock(hold_mutex_);
  hold_ = std::move(guard);
  co_return StreamValue<void>{};
}

void NcRandomStream::release_rebind_hold() {
  std::shared_ptr<nc::rw::PreRebindGuard> released;
  std::lock_guard lock(hold_mutex_);
  released = std::move(hold_);
}

awaitable<StreamValue<void>> NcRandomStream::async_mark_pending_delete() {
  auto held = hold();
  nc::UniResult<void> marked;
  if (held) {
    marked = co_await held->async_mark_pending_delete();
  } else {
    marked = co_await stream_->async_mark_pending_delete();
  }
  if (!marked) co_return std::unexpected(stream_error_of(marked.error()));
  co_return StreamValue<void>{};
}

awaitable<StreamValue<void>> NcRandomStream::async_clear_pending_delete() {
  auto held = hold();
  nc::UniResult<void> cleared;
  if (held) {
    cleared = co_await held->async_clear_pending_delete();
  } else {
    cleared = co_await stream_->async_clear_pending_delete();
  }
  if (!cleared) co_return std::unexpected(stream_error_of(cleared.error()));
  co_return StreamValue<void>{};
}

awaitable<FlushResult> NcRandomStream::async_flush() {
  auto flushed = co_await stream_->async_flush();
  if (!flushed) co_return std::unexpected(stream_error_of(flushed.error()));
  std::optional<std::string> etag;
  if (!flushed->etag.empty()) etag = flushed->etag;
  co_return FlushedObject{std::move(etag), static_cast<std::uint64_t>(std::max<std::int64_t>(flushed->size, 0))};
}

awaitable<StreamValue<void>> NcRandomStream::async_close() {
  auto closed = co_await stream_->async_close();
  if (!closed) co_return std::unexpected(stream_error_of(closed.error()));
  // The stream leaves its context here, out of reach of the recycle that would drop the local
  // copies of its committed parts later: they go now (a deferred close keeps them until it commits).
  (void)co_await stream_->release_closed();
  unregister();
  co_return StreamValue<void>{};
}

awaitable<StreamValue<void>> NcRandomStream::async_abort() {
  auto held = hold();
  nc::UniResult<void> aborted;
  if (held) {
    aborted = co_await held->async_abort();
  } else {
    aborted = co_await stream_->async_abort();
  }
  if (!aborted) co_return std::unexpected(stream_error_of(aborted.error()));
  unregister();
  co_return StreamValue<void>{};
}

void NcRandomStream::unregister() {
  auto context = identity_.context.lock();
  if (!context) return;
  // The current key (a rename may have moved the stream); an aborted stream counts as failed for
  // load(), so the registration is matched by identity.
  context->remove_if_registered(identity_.bucket, stream_->write_context()->key(), identity_.number, stream_);
}

std::optional<MaterializedObject> NcRandomStream::materialized() const {
  // An object the service answered without an etag is still the stream's object: callers that
  // need its identity refuse it rather than take another version for it.
  auto base = stream_->write_context()->object_base();
  if (!base) return std::nullopt;
  auto key = from_nc_location(identity_.names, identity_.bucket, base->key);
  if (!key) return std::nullopt;
  return MaterializedObject{std::move(*key), base->etag, base->size, base->crc64};
}

awaitable<StreamValue<void>> NcRandomStream::async_rebind_key(std::string new_key, std::optional<RebindBase> base) {
  auto mapped = [&](const std::string& key) -> std::expected<std::string, StreamError> {
    auto location = to_nc_location(identity_.names, key);
    if (!location) return std::unexpected(StreamError{StreamError::Kind::client, 0, "rebind key does not map", location.error(), {}});
    if (location->namespace_id != identity_.bucket) {
      return std::unexpected(
          StreamError{StreamError::Kind::client, 0, "rebind crosses namespaces", FsError::errno_value(err::exdev), {}});
    }
    return std::move(location->key);
  };
  auto to = mapped(new_key);
  if (!to) co_return std::unexpected(to.error());
  std::optional<nc::rw::ObjectBase> new_base;
  if (base) {
    auto from = mapped(base->key);
    if (!from) co_return std::unexpected(from.error());
    new_base = nc::rw::ObjectBase{std::move(*from), base->etag, 0, std::nullopt};
  }
  const std::string current = stream_->write_context()->key();
  auto context = identity_.context.lock();
  auto held = hold();
  nc::UniResult<void> done;
  if (auto live = context ? context->load(identity_.bucket, current, identity_.number) : nc::UniResult<nc::rw::RandomReadWriteStreamRef>{};
      context && live && *live == stream_) {
    done = co_await context->rebind_key(identity_.bucket, current, std::move(*to), std::move(new_base), identity_.number,
                                        held.get());
  } else if (held) {
    // Not (or no longer) registered: only the stream itself moves.
    nc::rw::RegistryMove no_registration;
    done = co_await held->async_rebind_key(std::move(*to), std::move(new_base), std::move(no_registration));
  } else {
    nc::rw::RegistryMove no_registration;
    done = co_await stream_->async_rebind_key(std::move(*to), std::move(new_base), std::move(no_registration));
  }
  if (!done) co_return std::unexpected(stream_error_of(done.error()));
  co_return StreamValue<void>{};
}

}  // namespace qoz::fs::bridge
