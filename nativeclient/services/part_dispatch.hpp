// Cutting a sequential write stream's bytes into parts: PartDispatcher keeps the stream's current
// part, fills it with the caller's bytes in pool buffers (updating its CRC-64 as it copies) and
// puts every full part into the stream's part queue, waiting while the queue is full. The stream's
// dispatch task takes parts from that queue and stages them (Store::push_part).
//
// One write at a time per stream (the stream serialises its writes), so the dispatcher needs no
// lock. A failure leaves the stream without a current part and gives the part's buffers back:
// "allocate buffer is aborted" (the buffer wait was cancelled by the stream's abort or a recorded
// error), "fill is not supported since upload_part_context is empty" (the current part is a copy
// range), "dispatch current part failed" (the queue was closed; the stream is aborted with that
// reason).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "nativeclient/services/store.hpp"

namespace qoz::nc {

class PartDispatcher {
 public:
  using PartQueue = base::Channel<WritePart>;
  using Abort = std::function<void(std::string reason)>;

  PartDispatcher(std::shared_ptr<BufferPool> pool, std::uint64_t part_size, bool check_crc64,
                 std::shared_ptr<PartQueue> part_queue, Cancellation cancel, Abort abort);

  // Takes as many bytes as it can place (all of them unless it fails); answers how many.
  boost::asio::awaitable<UniResult<std::size_t>> dispatch(std::span<const std::byte> data);

  // The partly filled current part (the stream's flush and close put it into the queue last).
  std::optional<WritePart>& current() noexcept { return current_; }
  std::uint64_t dispatched() const noexcept { return dispatched_; }

 private:
  WritePart new_part() const;
  void drop_current() noexcept;

  const std::shared_ptr<BufferPool> pool_;
  const std::uint64_t part_size_;
  const bool check_crc64_;
  const std::shared_ptr<PartQueue> part_queue_;
  const Cancellation cancel_;
  const Abort abort_;
  std::optional<WritePart> current_;
  std::uint64_t dispatched_ = 0;
};

}  // namespace qoz::nc
