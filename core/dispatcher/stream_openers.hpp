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

#include "core/bridge/nc_bridge.hpp"
#include "core/bridge/streams.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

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

// The random read-write stream of the object at `key`: the one road by which the core gets such
// a stream, for a file opened for random writing and for a metadata write or truncate that no
// writer holds open. `ino` names the inode whose writers share the stream (the native client keeps
// one live stream per key and inode number); without it the stream is one of its own, never handed
// to a writer nor reused by another open.
struct RandomStreamOpen {
  std::string key;
  std::optional<std::uint64_t> ino;
  UserMetaMap metadata;                 // the user metadata the object is written with
  bridge::MetaWriteRequest attributes;  // the object's headers (content type, ...)
  // Where the content starts: the object version when it is known; else empty, asking nothing of
  // the service: with `fresh` a new file whose commit never replaces an object, without it one
  // whose commit (under the local write policy) replaces whatever is stored then.
  std::optional<bridge::StreamBase> base;
  bool fresh = false;
};

// The request of a stream of its own from the inputs a metadata session or a truncate prepared:
// the object version when its etag is known, else an empty start (the caller makes sure that
// there is no stored content to keep).
RandomStreamOpen own_stream_request(std::string key, bridge::RandomWriteOpenInputs inputs);

template <class T>
using StreamOpening = boost::asio::awaitable<std::expected<std::shared_ptr<T>, FsError>>;

struct StreamOpeners {
  std::function<StreamOpening<bridge::ReadStream>(ReadStreamOpen)> read;
  std::function<StreamOpening<bridge::WriteStream>(WriteStreamOpen)> write;
  std::function<StreamOpening<bridge::RandomReadWriteStream>(RandomStreamOpen)> random;
};

// The openers over the bridge's stream calls (what a mounted core uses). Streams of their own get
// stream numbers of their own (negative, never an inode number).
std::shared_ptr<const StreamOpeners> bridge_stream_openers(std::shared_ptr<bridge::NCBridge> nc);

}  // namespace qoz::fs
