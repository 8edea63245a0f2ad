// RandomReadWriteStream under temp-file quota pressure: the recycle's forced close (commit what
// the stream holds and drop its local files) and its forced upload of idle parts, which frees the
// local files of parts the stream keeps open. Both run under the stream's exclusive lock and give
// way to foreground work.
#include "nativeclient/rw/random_read_write_stream.hpp"

#include "base/log.hpp"
#include "base/task.hpp"
#include "nativeclient/rw/stream_internal.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;
using namespace stream_detail;

awaitable<UniResult<void>> RandomReadWriteStream::force_recycle_locked() {
  if (auto ok = context_->ensure_attached(); !ok) co_return ok;
  if (context_->status().kind == StreamStatus::Kind::pending_delete) {
    // Committing would bring an unlinked object back.
    co_return std::unexpected(client_error_from_str("pending delete stream cannot be flushed to free local files"));
  }
  auto flushed = co_await front_flush();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  context_->modified.store(false);
  co_await release_all(all_parts());
  co_return UniResult<void>{};
}

awaitable<UniResult<void>> RandomReadWriteStream::force_async_close_and_recycle() {
  const BusyMark busy{context_->busy};
  auto guard = co_await context_->io_lock.write();
  co_return co_await force_recycle_locked();
}

awaitable<std::optional<UniResult<void>>> RandomReadWriteStream::try_force_recycle() {
  auto guard = context_->io_lock.try_write();
  if (!guard) co_return std::nullopt;
  co_return co_await force_recycle_locked();
}

awaitable<UniResult<std::size_t>> RandomReadWriteStream::force_upload_part_and_recycle_local_cache(
    std::chrono::seconds idle) {
  constexpr std::size_t kPartsPerCall = 4;
  if (!context_->settings.recycle_local_cache || !can_force_close(idle)) co_return std::size_t{0};
  if (context_->busy.load()) co_return std::size_t{0};
  auto guard = context_->io_lock.try_write();
  if (!guard) co_return std::size_t{0};
  const BusyMark busy{context_->busy};
  if (context_->status().kind != StreamStatus::Kind::opened) co_return std::size_t{0};
  const std::int64_t size = context_->size.load();
  std::vector<PartRef> picked;
  for (const auto& part : all_parts()) {
    if (picked.size() >= kPartsPerCall) break;
    // The part holding the end may still grow: the commit sends it.
    if (part->start_offset + context_->part_size() >= size) continue;
    auto part_guard = part->lock.try_write();
    if (part_guard && part->state == PartState::dirty && part->has_file()) picked.push_back(part);
  }
  if (picked.empty()) co_return std::size_t{0};
  if (context_->upload_id().empty()) {
    auto permit = co_await context_->acquire_upload_permit();
    if (auto created = co_await create_upload(); !created) co_return std::unexpected(std::move(created.error()));
  }
  const std::string upload_id = context_->upload_id();
  for (const auto& part : picked) {
    auto permit = co_await context_->acquire_upload_permit();
    if (auto done = co_await flush_part(part, std::nullopt, upload_id, /*background=*/true); !done) {
      co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return co_await recycle_uploaded_part_local_cache(std::chrono::seconds(0));
}

}  // namespace qoz::nc::rw
