// RandomReadWriteStream's rebind: a rename or unlink moved the stream's object to another key. The
// stream is held (PreRebindGuard) while the caller moves the object, its parts read back from an
// open multipart upload take their bytes home, the upload under the old key is abandoned and the
// stream follows the object. Kept apart because it is the only operation that changes the key.
#include "nativeclient/rw/random_read_write_stream.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "nativeclient/rw/stream_internal.hpp"
#include "nativeclient/services/timed_calls.hpp"

namespace qoz::nc::rw {

namespace asio = boost::asio;
using asio::awaitable;
using base::log::kv;
using namespace stream_detail;

namespace {

UniError pending_writeback_refusal() {
  return client_error_from_str("cannot rebind a write stream with a pending writeback close");
}

}  // namespace

bool RandomReadWriteStream::rebind_unchanged(const std::string& new_key,
                                             const std::optional<ObjectBase>& new_base) const {
  if (new_key != context_->key()) return false;
  if (!new_base || new_base->key.empty()) return true;
  const auto base = context_->object_base();
  return base && base->key == new_base->key && base->etag == new_base->etag;
}

awaitable<UniResult<void>> RandomReadWriteStream::async_rebind_key(std::string new_key,
                                                                 std::optional<ObjectBase> new_base,
                                                                 RegistryMove move_registration) {
  if (rebind_unchanged(new_key, new_base)) co_return UniResult<void>{};
  if (new_key.empty()) co_return std::unexpected(client_error_from_str("new key is empty"));
  for (int attempt = 0;; co_await retry_backoff(&attempt)) {
    const BusyMark busy{context_->busy};
    auto rebind = co_await context_->rebind_lock.write();
    auto guard = co_await context_->io_lock.write();
    auto prepared = co_await prepare_rebind(may_give_way(attempt));
    if (!prepared && is_yield_for_gc(prepared.error())) continue;
    if (!prepared) co_return prepared;
    co_return co_await rebind_locked(std::move(new_key), std::move(new_base), std::move(move_registration));
  }
}

awaitable<UniResult<void>> RandomReadWriteStream::prepare_rebind(bool give_way) {
  // A detached or failed stream cannot follow its object: refused before the caller moves it.
  if (auto ok = context_->check_entry(); !ok) co_return ok;
  const auto kind = context_->status().kind;
  if (kind != StreamStatus::Kind::opened && kind != StreamStatus::Kind::pending_delete) co_return UniResult<void>{};
  if (!context_->settings.recycle_local_cache || context_->upload_id().empty()) co_return UniResult<void>{};
  for (const auto& part : all_parts()) {
    auto part_guard = co_await part->lock.write();
    if (part->state == PartState::absent) co_return std::unexpected(absent_part_status(*context_, "prepare_for_rebind_key"));
    // A failed read-back fails the rebind only: failing the stream would strand its unflushed writes.
    if (auto kept = co_await keep_upload_sourced_part(*part, give_way); !kept) co_return kept;
  }
  co_return UniResult<void>{};
}

awaitable<UniResult<PreRebindGuard>> RandomReadWriteStream::async_pre_rebind_key() {
  // Background work stands back from here on; running background flushes end before the rebind
  // lock is ours, and none starts while it is held. Parts read back from the open upload take
  // their bytes home first; without room for them the stream is released for the recycle and
  // held again after the back-off.
  for (int attempt = 0;; co_await retry_backoff(&attempt)) {
    auto busy = std::make_unique<BusyMark>(context_->busy);
    auto rebind = co_await context_->rebind_lock.write();
    auto guard = co_await context_->io_lock.write();
    auto prepared = co_await prepare_rebind(may_give_way(attempt));
    if (!prepared && is_yield_for_gc(prepared.error())) continue;
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    if (context_->writeback_requested_ms.load() != 0) co_return std::unexpected(pending_writeback_refusal());
    co_return PreRebindGuard(shared_from_this(), std::move(rebind), std::move(guard), std::move(busy));
  }
}

awaitable<UniResult<void>> PreRebindGuard::async_rebind_key(std::string new_key, std::optional<ObjectBase> new_base,
                                                            RegistryMove move_registration) {
  auto serial = co_await op_mutex_->lock();
  if (new_key.empty()) co_return std::unexpected(client_error_from_str("new key is empty"));
  co_return co_await stream_->rebind_locked(std::move(new_key), std::move(new_base), std::move(move_registration));
}

awaitable<UniResult<void>> PreRebindGuard::async_mark_pending_delete() {
  auto serial = co_await op_mutex_->lock();
  co_return co_await stream_->mark_pending_delete_locked();
}

awaitable<UniResult<void>> PreRebindGuard::async_clear_pending_delete() {
  auto serial = co_await op_mutex_->lock();
  co_return co_await stream_->clear_pending_delete_locked();
}

awaitable<UniResult<void>> PreRebindGuard::async_abort() {
  auto serial = co_await op_mutex_->lock();
  co_return co_await stream_->abort_locked();
}

std::optional<ObjectBase> PreRebindGuard::object_info() const { return stream_->context_->object_base(); }

awaitable<UniResult<void>> RandomReadWriteStream::rebind_locked(std::string new_key,
                                                               std::optional<ObjectBase> new_base,
                                                               RegistryMove move_registration) {
  if (rebind_unchanged(new_key, new_base)) co_return UniResult<void>{};
  if (context_->writeback_requested_ms.load() != 0) co_return std::unexpected(pending_writeback_refusal());
  const std::string old_key = context_->key();
  const auto status = context_->status();
  switch (status.kind) {
    case StreamStatus::Kind::detached:
      co_return std::unexpected(client_error_from_str("write stream detached from context, please reload from context"));
    case StreamStatus::Kind::aborted:
    case StreamStatus::Kind::invalid:
      co_return std::unexpected(invalid_status());
    default:
      break;
  }
  if (const std::string upload_id = context_->upload_id(); !upload_id.empty()) {
    // Parts read back from the upload take their bytes home before the upload goes.
    for (const auto& part : all_parts()) {
      auto part_guard = co_await part->lock.write();
      if (part->state == PartState::absent) {
        co_return std::unexpected(absent_part_status(*context_, "prepare_for_rebind_key"));
      }
      if (auto kept = co_await keep_upload_sourced_part(*part); !kept) co_return kept;
    }
    // Parts uploaded into the upload under the old key are owed to the object again.
    co_await owe_uploaded_parts_again(upload_id);
    // A failed abort is logged; the upload is abandoned all the same (its parts are owed again).
    {
      auto permit = co_await context_->acquire_upload_permit();
      if (auto aborted = co_await abort_multipart(*context_, old_key, upload_id); !aborted) {
        QLOG(warn, common_log_target(),
             fmt::format("[random_read_write_stream] try to abort multipart upload for rebind key failed, bucket {}, "
                         "key {}, {}",
                         context_->settings.bucket, old_key, aborted.error().to_string()), base::log::kv("module", kStreamLogModule));
      }
    }
    context_->set_upload_id("");
    context_->renew_idempotency_id();
    context_->upload_attrs_version.store(0);
  }
  if (move_registration) {
    if (auto moved = move_registration(old_key, new_key); !moved) co_return moved;
  }
  context_->synced_attrs_version.store(0);
  context_->upload_attrs_version.store(0);
  context_->set_key(new_key);
  if (new_base && !new_base->key.empty() && context_->object_base()) {
    context_->rename_object_base(new_base->key, new_base->etag);
    const auto base = *context_->object_base();
    for (const auto& part : all_parts()) {
      auto part_guard = co_await part->lock.write();
      if (part->state == PartState::absent) {
        QLOG(warn, common_log_target(),
             fmt::format("[random_read_write_stream] skip replacing object base source key because status is None, "
                         "bucket {}, key {}, part_number {}",
                         context_->settings.bucket, new_key, part->part_number),
             base::log::kv("module", kStreamLogModule));
        continue;
      }
      if (part->state == PartState::uploaded && part->upload.upload_id.empty()) {
        part->upload.key = base.key;
        part->upload.etag = base.etag;
      }
      co_await part->replace_part_source(base.key, base.etag);
    }
  }
  if (status.kind == StreamStatus::Kind::closed) {
    (void)context_->compare_and_set_status(status, StreamStatus{StreamStatus::Kind::opened, {}, {}});
  }
  co_return UniResult<void>{};
}

}  // namespace qoz::nc::rw
