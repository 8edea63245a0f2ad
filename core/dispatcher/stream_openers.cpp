#include "core/dispatcher/stream_openers.hpp"

#include <atomic>

#include "core/bridge/nc_bridge.hpp"

namespace qoz::fs {
namespace {

// Names read streams in the bridge's log lines.
std::atomic<std::int64_t> next_stream_id{1};

}  // namespace

std::shared_ptr<const StreamOpeners> bridge_stream_openers(std::shared_ptr<bridge::NCBridge> nc) {
  auto out = std::make_shared<StreamOpeners>();
  out->read = [nc](ReadStreamOpen request) -> StreamOpening<bridge::ReadStream> {
    co_return co_await nc->open_read_stream(std::move(request.key), next_stream_id.fetch_add(1), request.size,
                                            std::move(request.etag), request.crc64);
  };
  out->write = [nc](WriteStreamOpen request) -> StreamOpening<bridge::WriteStream> {
    std::optional<bridge::StreamBase> append_to;
    if (request.continue_from) {
      append_to = bridge::StreamBase{std::move(request.continue_from->first), request.continue_from->second, std::nullopt};
    }
    bridge::UserMeta meta(request.metadata.begin(), request.metadata.end());
    co_return co_await nc->open_write_stream(std::move(request.key), std::move(meta), std::move(append_to));
  };
  out->random = [nc](RandomStreamOpen request) -> StreamOpening<bridge::RandomReadWriteStream> {
    bridge::RandomWriteOpenRequest open;
    open.user_metadata = bridge::UserMeta(request.metadata.begin(), request.metadata.end());
    if (request.etag && !request.etag->empty()) {
      open.mode = bridge::StreamBase{*request.etag, request.size, request.crc64};  // the object as known
    } else if (request.size == 0) {
      open.mode = true;  // a new (or empty) object: written anew
    } else {
      open.mode = false;  // the object's current content
    }
    auto opened = co_await nc->open_random_write_stream(std::move(request.key),
                                                        static_cast<std::int64_t>(request.ino), std::move(open));
    if (!opened) co_return std::unexpected(opened.error());
    co_return std::move(opened->stream);
  };
  return out;
}

}  // namespace qoz::fs
