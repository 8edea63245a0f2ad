// The opener of random read-write streams for metadata writes and truncates that no writer holds
// open: a stream of its own per call, over the bridge's random-write open. Each call gets a fresh
// stream identity of its own (negative numbers, never an inode number), so such a stream is never
// handed to a file handle's writer nor reuses one.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/nc_bridge.hpp"

namespace qoz::fs::bridge {

using MetaStreamOpener = std::function<boost::asio::awaitable<
    std::expected<std::shared_ptr<RandomReadWriteStream>, FsError>>(std::string key, RandomWriteOpenInputs inputs)>;

MetaStreamOpener meta_stream_opener(std::shared_ptr<NCBridge> bridge);

}  // namespace qoz::fs::bridge
