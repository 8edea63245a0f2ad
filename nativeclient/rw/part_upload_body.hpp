// The streamed body of a part upload whose local data does not hold the whole part.
//
// The body is built in two steps. Under the part's lock the part's pieces become a plan
// (ForceRecycleBodyPlan): copies of the memory bytes, ranges of the part file and its path, ranges
// of the part's source and zero ranges, in part order. The plan owns everything it needs; a
// producer task (force_recycle_remote_body) walks it and pushes the bytes into a bounded queue of
// BodyItems, whose receiving end is the request body (queue_body). The producer reads no part
// state: it opens its own handle of the part file and its own read stream over the source.
//
// The queue has room for kBodyQueueItems items, the back-pressure between the producer and the
// request. The producer closes the queue when it ends (the request then sees the end of the body
// after the queued items); the request body closes it when it is dropped, and the producer stops
// at its next send. A failure ends the body with one error item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "nativeclient/rw/remote_segment.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc::rw {

class WriteContext;

// One run of the body, part-relative [start, end).
struct BodySegment {
  enum class Kind : std::uint8_t {
    in_memory,   // `data`: a copy of the memory part's bytes
    local_file,  // bytes [start, end) of the part file
    remote,      // source bytes [offset + start, offset + end) of the plan's `remote`
    zeros,       // end - start zero bytes
  };
  Kind kind = Kind::zeros;
  std::shared_ptr<const std::vector<std::byte>> data;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

struct ForceRecycleBodyPlan {
  std::deque<BodySegment> segments;
  std::optional<std::string> part_file_path;  // set with the first local_file segment
  std::optional<RemoteSegment> remote;
};

enum class BodyErrorKind : std::uint8_t {
  unexpected_eof,  // the source's bytes ended, or came back empty, before the segment's end
  other,
};

struct BodyError {
  BodyErrorKind kind = BodyErrorKind::other;
  std::string message;
  // The read of the source's error, whose message is `message`: the body fails with it as it came,
  // so that a refusal of the service (a source replaced since, 412) stays one.
  std::optional<UniError> source_error;
};

// A chunk of the body (never empty), or the failure that ends it.
struct BodyItem {
  UniChunk chunk;
  std::optional<BodyError> error;
};

using BodyQueue = base::Channel<BodyItem>;
inline constexpr std::size_t kBodyQueueItems = 8;

// The request body's failure for an error item: the source's error where it has one, else a
// stream failure shown by its text alone, its cause naming the kind ("UnexpectedEof", "Other").
UniError body_failure(const BodyError& error);

// Walks `plan` in order and sends its bytes into `queue` (chunks of at most 1 MiB, source chunks
// as they come), or one error item when a source fails; closes the queue when it ends.
boost::asio::awaitable<void> force_recycle_remote_body(ForceRecycleBodyPlan plan, std::shared_ptr<WriteContext> context,
                                                       std::shared_ptr<BodyQueue> queue);

// The receiving end of `queue` as a request body; `crc` receives the CRC-64 of the bytes it
// handed out. Dropping it closes the queue.
UniBody queue_body(std::shared_ptr<BodyQueue> queue, std::shared_ptr<std::uint64_t> crc);

}  // namespace qoz::nc::rw
