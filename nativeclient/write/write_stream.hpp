// WriteStream: one object written front to back through a file handle.
//
// What callers can rely on:
// - Writes must continue exactly where the previous one ended (current_size()); the object never
//   grows past part_size x 10000. The bytes are cut into parts of part_size and uploaded by
//   background tasks while the caller keeps writing: one part and a close make one put, more parts
//   (or a flush) a multipart upload whose parts and whole object are checked by CRC-64 when the
//   stream was opened with CRC-64 on; an existing appendable object is continued by appends.
// - write, flush, close and abort_on_release are serialised by the stream; each may be awaited from
//   any task of the runtime. They report a UniError; errors the stream makes itself are client
//   errors with the message only.
// - Any failure of a background step aborts the stream once (first reason kept): an open multipart
//   upload is given up on the service, every later write/flush/close reports the reason, staged
//   data is released. No close reports success for an upload that did not finish.
// - close may be called any number of times and from several tasks at once: the first starts the
//   work (on the runtime, so a caller that stops waiting does not cut it short), every call waits
//   for that one outcome and returns it.
// - Dropping the stream without close aborts it ("dropped by user"), closes its queues so that its
//   background tasks drain and end, and writes the audit line.
//
// Memory bound: finished parts wait in a queue of ceil(100 MiB / part_size) parts, the store's
// channel holds as many again (memory staging), and every part buffer is taken under the buffer
// pool's quota, which is the hard limit; a write's bytes are copied into those buffers once. With a
// staging folder every full part is staged in a file, which gives its buffers back to the pool;
// the files live under "{staging_folder}/write_stream", named by part number, offset and a random
// id, never by key.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/oneshot.hpp"
#include "nativeclient/services/client_core.hpp"
#include "nativeclient/services/permits.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

class BufferPool;
class QuotaLimiter;

namespace write {

// The object already stored under the key, which the stream continues.
struct EtagSize {
  std::string etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
};

// One part of a multipart upload that the service accepted.
struct PartRecord {
  std::string etag;
  std::int64_t part_number = 0;
  std::int64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t crc64 = 0;  // the service's value; 0 for a part copied on the service side
};
using PartMap = std::map<std::int64_t, PartRecord>;

// An interrupted multipart upload to resume; an empty upload id is ignored.
struct CheckpointInfo {
  std::string upload_id;
  std::optional<PartMap> uploaded_parts;
};

// What the service last reported for the whole object.
struct ObjectResult {
  std::string etag;
  std::optional<std::uint32_t> crc32c;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  bool published = false;
};

// Everything the client facade hands to a new stream.
struct WriteStreamParams {
  std::string bucket;
  std::string key;
  UniWriteOptions put_options;
  std::optional<UniMetaParameters> attributes;
  std::optional<EtagSize> etag_size;
  std::optional<UniSse> source_sse;             // the encryption of the continued object's data
  std::optional<CheckpointInfo> checkpoint_info;
  std::int64_t part_size = 8 * 1024 * 1024;     // already bounded to 1 .. 5 GiB by the facade
  std::optional<std::string> staging_folder;    // absent: parts stay in memory
  std::int64_t upload_concurrency = 3;          // below 1: 3
  bool crc64_enabled = true;
  std::int64_t retry_limit = 3;                 // the client's max_retry_count: extra completion attempts
  std::shared_ptr<QuotaLimiter> write_quota;    // charged by staged part files
  std::shared_ptr<BufferPool> buffer_pool;      // part buffers, under the pool's memory quota
  ClientCoreRef client;                         // backend, metrics, runtime and blocking pool
  SharedSemaphore shared_upload_limiter;        // client-wide part permits; may be null
};

struct WriteStreamImpl;

class WriteStream : public std::enable_shared_from_this<WriteStream> {
 public:
  // Use new_write_stream.
  explicit WriteStream(std::unique_ptr<WriteStreamImpl> impl);
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;
  ~WriteStream();

  // Appends `data` at `offset`, which must equal current_size(); the count taken. The bytes are
  // copied: the caller may reuse its buffer as soon as the call returns.
  boost::asio::awaitable<UniResult<std::uint64_t>> async_write(std::span<const std::byte> data, std::int64_t offset);
  // Makes everything written so far the object on the service; the stream stays open.
  boost::asio::awaitable<UniResult<void>> async_flush();
  // Finishes the object (see above for repeated and concurrent calls).
  boost::asio::awaitable<UniResult<void>> async_close();
  // Gives the upload up ("user abort") unless a close has begun.
  boost::asio::awaitable<UniResult<void>> abort_on_release();

  std::int64_t current_size() const noexcept;
  const std::string& key() const noexcept;
  ObjectResult object_result() const;
  // Test seams: why the stream was aborted (empty while it is not), its multipart upload (empty
  // before one is opened) and the idempotency id of its current object.
  std::string abort_reason() const;
  std::string upload_id() const;
  std::string idempotent_id() const;

 private:
  struct CloseReport;
  static boost::asio::awaitable<void> run_close(CloseReport report);
  std::unique_ptr<WriteStreamImpl> impl_;
};
using WriteStreamRef = std::shared_ptr<WriteStream>;

// The stream's end (its current_size), read without waiting for the writer.
inline std::int64_t current_size_of(const WriteStream& stream) noexcept { return stream.current_size(); }

// Opens a stream: checks the size limit and a checkpoint, decides between appending and carrying
// an existing object over (at most a bucket-type and a head request), builds the staging store and
// starts the background tasks.
boost::asio::awaitable<UniResult<WriteStreamRef>> new_write_stream(WriteStreamParams params);

// The body of the file system's task for one write request: appends `data` at the stream's current
// size, gives `reserved` back to `reservation` (which never goes below 0; null: nothing reserved)
// and sends the outcome on `reply`. A reply whose receiver is gone is dropped; the reservation is
// given back all the same.
boost::asio::awaitable<void> run_seq_write(WriteStreamRef stream, std::vector<std::byte> data,
                                           std::shared_ptr<std::atomic<std::uint64_t>> reservation,
                                           std::uint64_t reserved, base::OneshotSender<UniResult<std::uint64_t>> reply);

}  // namespace write
}  // namespace qoz::nc
