#include "core/dispatcher/stream_openers.hpp"

#include <atomic>

#include "core/bridge/nc_bridge.hpp"

namespace qoz::fs {

RandomStreamOpen own_stream_request(std::string key, bridge::RandomWriteOpenInputs inputs) {
  RandomStreamOpen request;
  request.key = std::move(key);
  request.metadata = std::move(inputs.user_meta);
  request.attributes = std::move(inputs.base);
  if (inputs.etag && !inputs.etag->empty()) request.base = bridge::StreamBase{*inputs.etag, inputs.size, inputs.crc64};
  return request;
}

std::shared_ptr<const StreamOpeners> bridge_stream_openers(std::shared_ptr<bridge::NCBridge> nc) {
  auto out = std::make_shared<StreamOpeners>();
  out->read = [nc](ReadStreamOpen request) -> StreamOpening<bridge::ReadStream> {
    // The bridge's line names the stream by the inode it reads.
    co_return co_await nc->open_read_stream(std::move(request.key), static_cast<std::int64_t>(request.ino),
                                            request.size, std::move(request.etag), request.crc64);
  };
  out->write = [nc](WriteStreamOpen request) -> StreamOpening<bridge::WriteStream> {
    std::optional<bridge::StreamBase> append_to;
    if (request.continue_from) {
      append_to = bridge::StreamBase{std::move(request.continue_from->first), request.continue_from->second, std::nullopt};
    }
    bridge::UserMeta meta(request.metadata.begin(), request.metadata.end());
    co_return co_await nc->open_write_stream(std::move(request.key), std::move(meta), std::move(append_to));
  };
  auto own_numbers = std::make_shared<std::atomic<std::int64_t>>(0);
  out->random = [nc, own_numbers](RandomStreamOpen request) -> StreamOpening<bridge::RandomReadWriteStream> {
    bridge::RandomWriteOpenRequest open;
    open.user_metadata = bridge::UserMeta(request.metadata.begin(), request.metadata.end());
    open.attributes = std::move(request.attributes);
    if (request.base) {
      open.mode = std::move(*request.base);
    } else {
      open.mode = request.fresh;
    }
    const std::int64_t number =
        request.ino ? static_cast<std::int64_t>(*request.ino) : own_numbers->fetch_sub(1) - 1;
    auto opened = co_await nc->open_random_write_stream(std::move(request.key), number, std::move(open));
    if (!opened) co_return std::unexpected(opened.error());
    co_return std::move(opened->stream);
  };
  return out;
}

}  // namespace qoz::fs
