#include "nativeclient/services/part_dispatch.hpp"

namespace qoz::nc {

PartDispatcher::PartDispatcher(std::shared_ptr<BufferPool> pool, std::uint64_t part_size, bool check_crc64,
                               std::shared_ptr<PartQueue> part_queue, Cancellation cancel, Abort abort)
    : pool_(std::move(pool)), part_size_(part_size), check_crc64_(check_crc64), part_queue_(std::move(part_queue)),
      cancel_(std::move(cancel)), abort_(std::move(abort)) {}

WritePart PartDispatcher::new_part() const {
  WritePart part;
  part.context.emplace();
  part.context->chain = BufferChain(pool_);
  part.context->capacity = part_size_;
  if (check_crc64_) part.context->crc64.emplace();
  return part;
}

void PartDispatcher::drop_current() noexcept {
  if (current_) release_staged_parts(*current_);
  current_.reset();
}

boost::asio::awaitable<UniResult<std::size_t>> PartDispatcher::dispatch(std::span<const std::byte> data) {
  if (!current_) current_ = new_part();
  std::size_t consumed = 0;
  for (;;) {
    if (!current_->context) {
      drop_current();
      co_return std::unexpected(client_error_from_str("fill is not supported since upload_part_context is empty"));
    }
    auto filled = co_await current_->context->fill(data.subspan(consumed), &cancel_);
    if (!filled) {
      drop_current();
      co_return std::unexpected(std::move(filled.error()));
    }
    consumed += *filled;
    if (current_->context->written >= current_->context->capacity) {
      WritePart full = std::move(*current_);
      current_.reset();
      auto sent = co_await part_queue_->send(std::move(full));
      if (!sent) {
        release_staged_parts(sent.error().item);
        if (abort_) abort_("dispatch current part failed");
        co_return std::unexpected(client_error_from_str("dispatch current part failed"));
      }
      ++dispatched_;
      current_ = new_part();
    }
    if (consumed == data.size()) break;
  }
  co_return consumed;
}

}  // namespace qoz::nc
