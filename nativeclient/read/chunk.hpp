// The unit in which a read stream's bytes travel, the channel that carries them from a fetcher's
// prefetch task to the reader, and the history of recently read chunks.
//
// PrefetchChunk: a run of object bytes at an offset (shared, never copied) or a fetch failure. A
// data chunk is normally charged to the client's memory-buffer quota; the charge (the data length
// at that moment) goes back exactly once: when the reader takes the bytes, or when the chunk is
// dropped. A chunk has one owner at a time; splitting gives two chunks that each give back their
// own length.
//
// ChunkChannel: one producer (the prefetch task), one consumer (the reader). A fetcher's channel
// takes any number of chunks but at most `budget` bytes of unread data; a send that does not fit
// waits for the reader or gives the chunk back when the stream stops or the channel closes. A
// replay channel (backward seeks) has no byte budget and is filled before it is read. Closing
// wakes every waiting sender; chunks already in it can still be received.
//
// ChunkHistory: copies of chunks handed to the reader, at most 1 MiB of data, oldest evicted
// first; only touched under the stream's fetch lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/notify.hpp"
#include "nativeclient/services/quota_limiter.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::nc {

class PrefetchChunk {
 public:
  PrefetchChunk() = default;
  PrefetchChunk(std::shared_ptr<const std::string> key, std::int64_t offset, UniChunk data,
                std::shared_ptr<QuotaLimiter> reservation)
      : key_(std::move(key)), offset_(offset), data_(std::move(data)), reservation_(std::move(reservation)) {}
  static PrefetchChunk error_chunk(UniError error);

  PrefetchChunk(PrefetchChunk&& other) noexcept;
  PrefetchChunk& operator=(PrefetchChunk&& other) noexcept;
  PrefetchChunk(const PrefetchChunk&) = delete;
  PrefetchChunk& operator=(const PrefetchChunk&) = delete;
  ~PrefetchChunk() { release_quota(); }

  // Length of the data of a data chunk that is not released; 0 otherwise.
  std::int64_t ready_len() const noexcept;
  const std::optional<UniError>& error() const noexcept { return error_; }
  std::int64_t offset() const noexcept { return offset_; }
  const std::optional<UniChunk>& data() const noexcept { return data_; }
  bool released() const noexcept { return released_; }
  bool charged() const noexcept { return reservation_ != nullptr; }

  // Gives the charge back, once.
  void release_quota() noexcept;
  // Takes the bytes out after giving the charge back (the chunk keeps nothing).
  std::optional<UniChunk> take_data() noexcept;
  // The first n bytes as a chunk of their own (sharing bytes and quota); the rest stays here. None
  // when n <= 0 or the chunk has no ready data.
  std::optional<PrefetchChunk> split_front(std::int64_t n);
  // A second chunk over the same bytes with its own charge, admitted only while the quota stays
  // within half its limit; none when refused, released or without data.
  std::optional<PrefetchChunk> try_clone_chunk() const;

 private:
  std::shared_ptr<const std::string> key_;
  std::optional<UniError> error_;
  std::int64_t offset_ = -1;
  std::optional<UniChunk> data_;
  std::shared_ptr<QuotaLimiter> reservation_;
  bool released_ = false;
};

// The chunks that answer one read, in offset order, and the sum of their lengths as they were
// pushed. Dropping the queue gives back the charges of the chunks still in it.
struct ChunkQueue {
  std::deque<PrefetchChunk> chunks;
  std::uint64_t queued_bytes = 0;
};

// An empty queue, or one holding `chunk` alone with `len` as its byte count.
ChunkQueue new_chunk_queue();
ChunkQueue new_chunk_queue(PrefetchChunk chunk, std::uint64_t len);
// Appends at the back and adds `len` (the caller's count of the chunk's bytes) to the byte count.
// A chunk without data is dropped instead, giving its charge back, and the answer is false.
bool push_chunk(ChunkQueue& queue, PrefetchChunk chunk, std::uint64_t len);
// The read's bytes: none for an empty queue; the single chunk's own bytes, uncopied, after its
// charge is given back (none when it holds an error, no bytes or was released); else one buffer of
// the queue's byte count holding the data of every chunk in order, the chunks left in the queue
// with their charges until it is dropped.
std::optional<UniChunk> take_queued_bytes(ChunkQueue& queue);
// The same as take_queued_bytes.
std::optional<UniChunk> join_chunks(ChunkQueue& queue);
// Stores `chunk` in a fetcher's pending slot; a chunk already there is dropped first.
void set_pending_chunk(std::optional<PrefetchChunk>& slot, PrefetchChunk chunk);

class ChunkChannel {
 public:
  static constexpr std::int64_t kFetcherBudget = 20 * 1024 * 1024;

  // A fetcher's channel: unbounded in chunks, `budget` bytes of unread data.
  static std::shared_ptr<ChunkChannel> with_budget(std::int64_t budget);
  // A replay channel: `capacity` chunks, no byte budget.
  static std::shared_ptr<ChunkChannel> new_chunk_channel(std::size_t capacity);

  ChunkChannel(std::optional<std::int64_t> budget, std::size_t capacity) : budget_(budget), channel_(capacity) {}

  // Sends, waiting for budget room. The chunk comes back unsent when the channel is closed or
  // `stopping` is set (seen at a check or through `stop`).
  boost::asio::awaitable<std::optional<PrefetchChunk>> send(PrefetchChunk chunk, const std::atomic<bool>& stopping,
                                                            base::Notify& stop);
  // The next chunk; none once the channel is closed and drained.
  boost::asio::awaitable<std::optional<PrefetchChunk>> recv();
  std::optional<PrefetchChunk> try_recv();
  // Puts an error chunk in without waiting (budget and capacity aside); false when closed.
  bool try_send_error(UniError error);
  void close();
  bool closed() const { return channel_.is_closed(); }

 private:
  void give_back(std::int64_t n);

  const std::optional<std::int64_t> budget_;
  mutable std::mutex budget_mutex_;
  std::int64_t budget_used_ = 0;
  base::Notify budget_notify_;
  base::Channel<PrefetchChunk> channel_;
};

class ChunkHistory {
 public:
  static constexpr std::int64_t kLimit = 1024 * 1024;

  // Appends a consumed chunk, evicting the oldest to stay within the limit; a chunk with no ready
  // bytes is dropped, and one larger than the limit empties the history.
  void push_history(PrefetchChunk chunk);
  // Appends without a limit check (a chunk just taken out goes back).
  void push_history_back(PrefetchChunk chunk);
  // The newest chunk, taken out; its charge stays with it.
  std::optional<PrefetchChunk> pop_history_back();
  // Drops every chunk, each giving its charge back.
  void clear_history();
  std::int64_t queued_bytes() const noexcept { return queued_bytes_; }
  bool empty() const noexcept { return chunks_.empty(); }

 private:
  std::deque<PrefetchChunk> chunks_;
  std::int64_t queued_bytes_ = 0;
};

}  // namespace qoz::nc
