// How the core obtains the native client's streams for a handle: one call per stream kind, each
// given what the open knows of the object. The dispatcher holds them as a function seam so that
// the core's operations stay independent of how the bridge builds a stream (tests install fakes).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/streams.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

namespace bridge {
class NCBridge;
}

// A read stream on one version of the object at `key` (its size, etag and CRC-64 as known).
struct ReadStreamOpen {
  std::string key;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> crc64;
};

// A sequential write stream that writes the object at `key` from its start, or, with
// `continue_from` (etag, size), appends to the object of that etag (conditional appends).
struct WriteStreamOpen {
  std::string key;
  std::uint64_t ino = 0;
  UserMetaMap metadata;  // the user metadata the object gets
  std::optional<std::pair<std::string, std::uint64_t>> continue_from;
};

// The random read-write stream of the object at `key` (absent on the service for a new file:
// size 0, no etag).
struct RandomStreamOpen {
  std::string key;
  std::uint64_t ino = 0;
  UserMetaMap metadata;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> crc64;
};

template <class T>
using StreamOpening = boost::asio::awaitable<std::expected<std::shared_ptr<T>, FsError>>;

struct StreamOpeners {
  std::function<StreamOpening<bridge::ReadStream>(ReadStreamOpen)> read;
  std::function<StreamOpening<bridge::WriteStream>(WriteStreamOpen)> write;
  std::function<StreamOpening<bridge::RandomReadWriteStream>(RandomStreamOpen)> random;
};

// The openers over the bridge's stream calls (what a mounted core uses).
std::shared_ptr<const StreamOpeners> bridge_stream_openers(std::shared_ptr<bridge::NCBridge> nc);

}  // namespace qoz::fs
