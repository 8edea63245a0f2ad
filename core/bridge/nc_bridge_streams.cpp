// The bridge's stream calls: read and write streams for handles, and the random read-write streams
// of the mount's one random read-write context (built at the first random-write open).
#include <chrono>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "core/bridge/nc_bridge_impl.hpp"
#include "core/bridge/nc_errors.hpp"
#include "core/bridge/nc_streams.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs::bridge {

namespace {

using boost::asio::awaitable;

nc::rw::ObjectBase native_base(const StreamBase& base) {
  return nc::rw::ObjectBase{"", base.etag, static_cast<std::int64_t>(base.size), base.crc64};
}

StreamBase core_base(const nc::rw::ObjectBase& base) {
  return StreamBase{base.etag, static_cast<std::uint64_t>(std::max<std::int64_t>(base.size, 0)), base.crc64};
}

}  // namespace

awaitable<std::expected<std::shared_ptr<ReadStream>, FsError>> NcBridge::open_read_stream(
    std::string key, std::int64_t stream_id, std::uint64_t size, std::optional<std::string> etag,
    std::optional<std::uint64_t> crc64) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  QLOG(debug, kNcBridgeLog, "open_read_stream", base::log::kv("key", key), base::log::kv("stream_id", stream_id));
  nc::ReadOpen open;
  open.bucket = std::move(location->namespace_id);
  open.key = std::move(location->key);
  open.size = size;
  open.etag = std::move(etag);
  open.crc64 = crc64;
  open.sse = parts_.sse;
  co_return std::make_shared<NcReadStream>(parts_.client->open_read_stream(std::move(open)));
}

awaitable<std::expected<std::shared_ptr<WriteStream>, FsError>> NcBridge::open_write_stream(
    std::string key, UserMeta user_metadata, std::optional<StreamBase> append_to) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  std::optional<nc::UniMetaParameters> attributes;
  if (!user_metadata.empty()) {
    attributes.emplace();
    attributes->meta = nc::UniTextMap(user_metadata.begin(), user_metadata.end());
  }
  // An object carried into a new upload keeps its user metadata only through `attributes`.
  nc::UniResult<nc::WriteStreamHandle> opened;
  if (append_to) {
    nc::write::EtagSize base{append_to->etag, static_cast<std::int64_t>(append_to->size), append_to->crc64.value_or(0)};
    opened = co_await parts_.client->open_write_stream_for_existing_object(
        std::move(location->namespace_id), std::move(location->key), parts_.write_options, std::nullopt,
        std::move(attributes), std::move(base), parts_.write_options.sse);
  } else {
    opened = co_await parts_.client->open_write_stream_for_new_object(
        std::move(location->namespace_id), std::move(location->key), parts_.write_options, std::nullopt,
        std::move(attributes));
  }
  if (!opened) {
    QLOG(debug, kNcBridgeLog, "open_write_stream failed", base::log::kv("key", key),
         base::log::kv("error", opened.error().to_string()));
    co_return std::unexpected(nc_error_to_errno(opened.error()));
  }
  co_return std::make_shared<NcWriteStream>(std::move(opened->stream));
}

std::shared_ptr<RandomReadWriteStream> NcBridge::random_adapter(
    const std::shared_ptr<nc::rw::RandomWriteStreamContext>& context, const nc::rw::RandomReadWriteStreamRef& stream,
    const NcLocation& location, std::int64_t ino) {
  std::lock_guard lock(adapters_mutex_);
  std::erase_if(adapters_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = adapters_[stream.get()];
  if (auto live = slot.lock()) return live;
  auto adapter = std::make_shared<NcRandomStream>(
      stream, RandomStreamIdentity{context, location.namespace_id, location.key, ino, parts_.names});
  slot = adapter;
  return adapter;
}

awaitable<std::expected<std::shared_ptr<nc::rw::RandomWriteStreamContext>, FsError>>
NcBridge::random_write_context_or_build() {
  if (auto context = random_write_context_.load()) co_return context;
  auto made = co_await parts_.client->new_random_write_context(parts_.random_write);
  if (!made) co_return std::unexpected(nc_error_to_errno(made.error()));
  random_write_context_.store(*made);
  co_return std::move(*made);
}

awaitable<std::expected<RandomWriteOpenOutcome, FsError>> NcBridge::open_random_write_stream(
    std::string key, std::int64_t ino, RandomWriteOpenRequest request) {
  auto location = to_nc_location(parts_.names, key);
  if (!location) co_return std::unexpected(location.error());
  // From here on the checks and releases wait for the mutex: a build may be under way.
  random_write_started_.store(true);
  nc::rw::OpenMode mode;
  if (const auto* fresh = std::get_if<bool>(&request.mode)) {
    mode.fresh = *fresh;
  } else {
    mode.base = native_base(std::get<StreamBase>(request.mode));
  }
  // Nothing given leaves the stream without a record of its own: an open that writes nothing then
  // leaves the object's metadata as it is.
  if (!request.user_metadata.empty() || request.attributes != MetaWriteRequest{}) {
    nc::UniMetaParameters record;
    record.cache_control = std::move(request.attributes.cache_control);
    record.content_disposition = std::move(request.attributes.content_disposition);
    record.content_encoding = std::move(request.attributes.content_encoding);
    record.content_language = std::move(request.attributes.content_language);
    nc::set_meta_content_type(record, std::move(request.attributes.content_type));
    record.expires = request.attributes.expires;
    record.meta = nc::UniTextMap(request.user_metadata.begin(), request.user_metadata.end());
    mode.attributes = std::move(record);
  }
  // The context's build and every open, load and currency check run one at a time under the mutex.
  auto guard = co_await random_write_mutex_->lock();
  auto built = co_await random_write_context_or_build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto context = std::move(*built);
  auto opened = co_await context->open_stream_with(location->namespace_id, location->key, ino, std::move(mode));
  if (!opened) co_return std::unexpected(nc_error_to_errno(opened.error()));
  RandomWriteOpenOutcome outcome;
  outcome.stream = random_adapter(context, opened->stream, *location, ino);
  outcome.reused = opened->reused;
  if (opened->base) outcome.base = core_base(*opened->base);
  co_return outcome;
}

awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> NcBridge::random_write_check(
    NcLocation location, std::uint64_t ino) {
  if (!random_write_started_.load()) co_return nullptr;  // no open yet: nothing to wait for
  auto guard = co_await random_write_mutex_->lock();
  auto context = random_write_context_.load();
  if (!context) co_return nullptr;  // the builds so far failed
  const auto number = static_cast<std::int64_t>(ino);
  auto loaded = context->load(location.namespace_id, location.key, number);
  if (!loaded) co_return std::unexpected(nc_error_to_errno(loaded.error()));
  if (!*loaded) co_return nullptr;
  co_return random_adapter(context, *loaded, location, number);
}

awaitable<std::expected<bool, FsError>> NcBridge::random_write_release(NcLocation location, std::uint64_t ino,
                                                                       std::shared_ptr<RandomReadWriteStream> stream) {
  if (!random_write_started_.load()) co_return false;
  auto guard = co_await random_write_mutex_->lock();
  auto context = random_write_context_.load();
  if (!context) co_return false;
  const auto* adapter = dynamic_cast<const NcRandomStream*>(stream.get());
  if (adapter == nullptr) co_return false;
  // The stream registered for the caller's identity, compared with the caller's handle: a handle
  // of another inode's stream on the same key is not the one. A stream a metadata write or a
  // truncate opened for itself is registered under a negative number of its own, beside the
  // writers' stream under the inode's number; it is looked up under that number, or no such
  // stream would ever be kept.
  const std::int64_t own = adapter->identity().number;
  const std::int64_t number = own < 0 ? own : static_cast<std::int64_t>(ino);
  auto loaded = context->load(location.namespace_id, location.key, number);
  if (!loaded) co_return std::unexpected(nc_error_to_errno(loaded.error()));
  co_return *loaded && adapter->native() == *loaded;
}

awaitable<bool> NcBridge::close_random_write() {
  auto lock = base::Mutex::lock_owned(random_write_mutex_);
  auto bound = base::sleep_for(std::chrono::seconds(kCloseBoundSeconds));
  auto locked = co_await base::race(std::move(lock), std::move(bound));
  if (locked.index() != 0) {
    QLOG(error, kNcBridgeLog, "random write context not closed: its lock stayed busy",
         base::log::kv("seconds", kCloseBoundSeconds));
    co_return false;
  }
  auto context = random_write_context_.load();
  if (!context) co_return true;
  auto closed = co_await context->close(parts_.remove_local_folders);
  if (!closed) {
    QLOG(error, kNcBridgeLog, "random write context close failed; staged data kept on disk",
         base::log::kv("error", closed.error().to_string()));
    co_return false;
  }
  co_return true;
}

}  // namespace qoz::fs::bridge
