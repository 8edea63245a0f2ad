#include "core/sync/materialize_before_rename.hpp"

#include "base/log.hpp"
#include "core/lookup/attr_helpers.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/write_session.hpp"

namespace qoz::fs {
namespace {

struct Collected {
  std::uint64_t fh;
  std::uint64_t write_generation;
  bool dirty;
};

}  // namespace

void retire_provisional_name_after_commit_failure(const FuseDispatcher& d, std::uint64_t ino, const InodeRef& inode) {
  const auto location = inode->current_location();
  unlink_child_entry(*d.inode_table, ino);
  d.inode_table->key_index_remove_if(*location->key, ino);
  d.inode_table->mark_unlinked(inode, unlink_kind::retired_provisional);  // unlinked and detached
  d.inode_table->invalidate_dir_listing(location->parent);
  d.directory_names->remove(location->parent, false, 0);
  QLOG(warn, "qoz_fuse_lite::fuse_dispatcher::core_create", "create: retired provisional name after first backend commit failed",
       base::log::kv("ino", ino), base::log::kv("parent", location->parent), base::log::kv("name", *location->name));
}

boost::asio::awaitable<std::expected<void, FsError>> materialize_before_rename(
    FuseDispatcher& d, const RenameMaterializeHooks& hooks, std::uint64_t ino) {
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return errno_error(err::enoent);
  if (inode->marked()) co_return errno_error(err::estale);
  const std::uint8_t state = inode->content_state.load();
  if (state == content::settled) co_return std::expected<void, FsError>{};
  if (state == content::pending) co_return errno_error(err::estale);

  DataIoGuard data_io = co_await d.locks->acquire_data_io("data_io", ino, d.locks->data_io_lock_entry(ino));
  const std::string key = *inode->current_key();
  WriteEntityRef entity = find_active_write_entity(*inode, key);
  if (!entity) co_return errno_error(err::ebusy);
  auto stream = entity->stream();
  if (!stream) co_return errno_error(err::eio);

  std::vector<Collected> collected;
  for (std::uint64_t fh : d.handle_table->handles_for_inode(ino)) {
    auto record = d.handle_table->lookup_handle(fh);
    if (!record) co_return errno_error(err::ebadf);
    if (record->revoked.load()) co_return errno_error(err::eio);
    if (record->resource.kind != HandleKind::RandomWrite || !record->resource.session) {
      co_return errno_error(err::ebusy);
    }
    const auto& handle_entity = record->resource.session->entity();
    if (handle_entity->key() != key) co_return errno_error(err::estale);
    if (handle_entity != entity) co_return errno_error(err::eio);
    collected.push_back(Collected{fh, record->write_generation.load(), record->dirty.load()});
  }
  if (collected.empty()) co_return errno_error(err::ebusy);
  auto chosen = std::find_if(collected.begin(), collected.end(), [](const Collected& c) { return c.dirty; });
  if (chosen == collected.end()) chosen = collected.begin();

  HandleFlushResult flushed = co_await hooks.flush_handle(ino, chosen->fh, stream);
  if (flushed.kind == HandleFlushResult::Kind::no_commit) co_return errno_error(err::eio);
  if (flushed.kind == HandleFlushResult::Kind::failure) {
    if (InodeRef still = d.inode_table->find_inode(ino)) {
      clear_attr_hold(still);
      invalidate_attr_cache(still);
    }
    const std::int32_t number = flushed.error.is_errno() ? flushed.error.number() : err::eio;
    if (number == err::eexist || number == err::estale) {
      if (hooks.retire_provisional_name) hooks.retire_provisional_name(inode);
      co_return errno_error(err::estale);
    }
    co_return std::unexpected(flushed.error);
  }

  {
    auto change = begin_local_change(inode);
    // The committed size must be one the surface can report (signed 64-bit).
    const std::uint64_t local = reconcile_committed_size(ino, chosen->fh, "rename(materialize)",
                                                         static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                             flushed.size, std::numeric_limits<std::int64_t>::max())),
                                                         *inode);
    auto size = checked_committed_size(local);
    if (!size) co_return std::unexpected(size.error());
    invalidate_parent_directory_names(*inode, *d.directory_names);
    std::optional<std::string> etag;
    if (!flushed.etag.empty()) etag = flushed.etag;
    commit_backend_attrs(inode, etag, *size, std::nullopt);
    if (auto applied = apply_kind_update(inode, update::Publish{etag, *size, flushed.flush_time}); !applied) {
      co_return std::unexpected(applied.error());
    }
    inode->content_state.store(content::settled);
    clear_commit_recovery(*inode);
    // The handles' writes are persisted now. The file's modification time stays the one its
    // writes stamped; only the parent directory takes the flush time.
    for (const auto& c : collected) {
      auto record = d.handle_table->lookup_handle(c.fh);
      if (!record) continue;
      std::uint64_t flushed_gen = record->flushed_generation.load();
      while (flushed_gen < c.write_generation &&
             !record->flushed_generation.compare_exchange_weak(flushed_gen, c.write_generation)) {
      }
      if (record->write_generation.load() <= record->flushed_generation.load()) record->dirty.store(false);
    }
    d.inode_table->set_inode_times(inode->parent_ino(), std::nullopt, flushed.flush_time);
  }
  co_return std::expected<void, FsError>{};
}

}  // namespace qoz::fs
