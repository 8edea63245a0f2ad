#include "core/bridge/meta_stream_opener.hpp"

#include <atomic>

namespace qoz::fs::bridge {

namespace {

boost::asio::awaitable<std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>> open_meta_stream(
    std::shared_ptr<NCBridge> bridge, std::int64_t number, std::string key, RandomWriteOpenInputs inputs) {
  RandomWriteOpenRequest request;
  request.user_metadata = std::move(inputs.user_meta);
  request.attributes = std::move(inputs.base);
  if (inputs.etag && !inputs.etag->empty()) request.mode = StreamBase{*inputs.etag, inputs.size, inputs.crc64};
  auto opened = co_await bridge->open_random_write_stream(std::move(key), number, std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::move(opened->stream);
}

}  // namespace

MetaStreamOpener meta_stream_opener(std::shared_ptr<NCBridge> bridge) {
  auto last = std::make_shared<std::atomic<std::int64_t>>(0);
  return [bridge = std::move(bridge), last](std::string key, RandomWriteOpenInputs inputs) {
    return open_meta_stream(bridge, last->fetch_sub(1) - 1, std::move(key), std::move(inputs));
  };
}

}  // namespace qoz::fs::bridge
