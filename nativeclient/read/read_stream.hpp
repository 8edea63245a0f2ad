// ReadStream: the native client's read handle on one version of one object, or on one uploaded part
// of an unfinished multipart upload (every GET of such a stream reads that part).
//
// What callers can rely on:
// - Opening fetches nothing. The first read starts the first window (or start_read_stream, for an
//   opener that wants it fetched at once); each window belongs to one fetcher whose prefetch task
//   (on the client's runtime) fetches it with a ranged GET, or block by block through the local
//   read cache, and hands its bytes in order through a chunk channel. A stream opened without the
//   object learns its size and entity tag from the first answer (a HEAD on the cache's path).
//   Windows grow from 1 MiB (or the chunk size) by 8× up to the chunk size; after three sequential
//   reads further windows are started ahead (prefetch_depth of the stream's own, then up to 20 from
//   the client-wide pool while the buffer quota is not at its limit).
// - read(offset, size) answers exactly the bytes [offset, offset + n) of the object version, n
//   being size cut at the end of the object, or none at or past the end, or an error. It never
//   answers more bytes than asked. Short jumps are served from data at hand: backward within the
//   1 MiB history of recent chunks (when keep_history), forward within 16 MiB of what a running
//   fetcher has fetched; any other jump restarts fetching at the new offset.
// - Reads of one stream run one at a time: a read holds the stream's fetch lock from start to end,
//   across every wait; close() takes the same lock and so waits for a read in progress. No wait of
//   a read has its own time limit; the fetch side's requests are bounded by the HTTP client.
// - With check_crc, a pass that starts at offset 0 and stays sequential to the end is compared
//   with the object's CRC-64; a mismatch fails the read, counts "qozclient.read.mismatch.crc",
//   moves the fetch position back to the read's offset and forgets the object's blocks in the
//   local cache. The pass keeps its value and stays armed: a read at the end, or a retry from that
//   offset, fails again rather than handing out bytes that failed the check.
// - A failure of the fetch side reaches the reader in band (error chunks, the object information)
//   and fails the read; the stream restarts at the read's offset, so the caller may retry.
// - Memory: every chunk's bytes are charged to the client's buffer quota while they live; a
//   fetcher's channel holds at most 20 MiB; the fetcher the reader consumes may fill the whole
//   quota (and goes on uncharged past it), the others only half.
// - close() stops every fetcher, waits for their tasks, never fails and may be called any number
//   of times. Dropping the last reference only raises the stop signal (tasks end by themselves)
//   and writes the audit line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

class BlockCache;
class QuotaLimiter;
struct PrefetchPool;

// A permit handed to a prefetch task: taken from `limiter` before any work, or already `held` (a
// held one is used at once, the limiter then not asked). Dropped, a held permit goes back.
struct PrefetchPermit {
  SharedSemaphore limiter;
  std::optional<OwnedPermit> held;
};

// One part of an unfinished multipart upload, read in place of the object.
struct UploadedPartRef {
  std::string upload_id;
  std::int64_t part_number = 0;
};

struct ReadStreamConfig {
  bool object_info_known = false;  // with an etag: the object's attributes below are known
  std::uint64_t object_size = 0;
  std::optional<std::uint64_t> object_crc64;
  std::optional<std::string> etag;
  std::optional<std::uint32_t> object_crc32c;
  std::string bucket;
  std::string key;
  // Present: every GET reads this uploaded part (its bytes are the stream's), never the object.
  // Such a stream is opened with its part's size and entity tag known and no version id.
  std::optional<UploadedPartRef> uploaded_part;
  std::optional<std::string> version_id;
  std::optional<UniSse> sse;
  std::shared_ptr<BlockCache> block_cache;     // null: no local cache
  std::shared_ptr<QuotaLimiter> buffer_quota;  // null: unlimited
  std::int64_t chunk_size = 0;                 // < 1: 8 MiB
  std::int64_t prefetch_depth = 0;             // < 1: 3
  std::uint64_t read_retries = 0;
  bool check_crc = false;
  bool full_first_window = true;
  bool keep_history = false;
};

class ReadStream {
 public:
  static constexpr std::int64_t kDefaultChunkSize = 8 * 1024 * 1024;
  static constexpr std::int64_t kDefaultPrefetchDepth = 3;
  static constexpr std::int64_t kMinWindow = 1024 * 1024;
  static constexpr std::int64_t kWindowGrowth = 8;
  static constexpr std::int64_t kMaxForwardSkip = 16 * 1024 * 1024;
  static constexpr std::int64_t kMaxSharedFetchers = 20;

  // Builds an idle stream; sends nothing and starts no task.
  static std::shared_ptr<ReadStream> create(ReadStreamConfig config, ClientCoreRef client,
                                            std::shared_ptr<PrefetchPool> shared_pool);
  ~ReadStream();
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  // The bytes [offset, offset + min(size, object size − offset)); none at or past the end or for
  // size 0. With first_chunk_only, only the first chunk of them (the caller asks again for the
  // rest). "read on closed object fetcher" after close().
  boost::asio::awaitable<UniResult<std::optional<UniChunk>>> read(std::int64_t offset, std::int64_t size,
                                                                   bool first_chunk_only = false);
  // The same bytes as read(offset, dest.size()), copied straight from the fetched chunks into
  // `dest`: answers how many were copied, 0 at or past the end or for an empty `dest`.
  boost::asio::awaitable<UniResult<std::size_t>> read_into(std::int64_t offset, std::span<std::byte> dest);
  // The same bytes as read(offset, size), handed over as the fetched chunks themselves, in order
  // and not copied (none at or past the end or for size 0). Their charge goes back to the buffer
  // quota as they are handed over, as read()'s answer's does: the caller keeps them only briefly.
  boost::asio::awaitable<UniResult<std::vector<UniChunk>>> read_chunks(std::int64_t offset, std::int64_t size);
  // Starts the first window now (the list stream's opener): a held permit stays taken until that
  // window's task ends. A stream that fetches already, or has nothing to fetch, starts nothing and
  // gives the permit back. Waits only for the fetch lock.
  boost::asio::awaitable<void> start_read_stream(std::optional<PrefetchPermit> permit);
  boost::asio::awaitable<void> close();

  const std::string& id() const noexcept;
  std::int32_t request_count() const noexcept;
  std::uint64_t request_cost_ms() const noexcept;

  struct Impl;

 private:
  explicit ReadStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The public read of a stream: ReadStream::read.
inline boost::asio::awaitable<UniResult<std::optional<UniChunk>>> read_stream_read(ReadStream& stream,
                                                                                   std::int64_t offset,
                                                                                   std::int64_t size,
                                                                                   bool first_chunk_only) {
  return stream.read(offset, size, first_chunk_only);
}

// The client-wide pool of extra read-ahead fetchers (one per client).
std::shared_ptr<PrefetchPool> new_prefetch_pool(std::int64_t limit);

// A read stream (never started) of `config`'s object, or of its uploaded part, with the client's
// read settings (ClientCore::read): its buffer quota, read-ahead depth, body retries and shared
// prefetch pool, and its chunk size where `config.chunk_size` is below 1. `config`'s own cache
// slot, identity, flags and CRC-64 choice stay as given.
std::shared_ptr<ReadStream> open_object_read_stream(const ClientCoreRef& client, ReadStreamConfig config);

}  // namespace qoz::nc
