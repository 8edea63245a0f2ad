#include "core/dir/core_readdir.hpp"

#include "core/lookup/core_attributes.hpp"
#include "core/dir/core_dir_services.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/dir/dir_snapshot.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/dispatcher/rename_barrier.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"

namespace qoz::fs {

namespace {

using boost::asio::awaitable;
using Child = std::pair<std::uint64_t, InodeRef>;

bool gone(const FsError& e) { return e.is_errno() && (e.number() == err::enoent || e.number() == err::estale); }

void purge_evicted(const FuseDispatcher& d) {
  std::vector<std::uint64_t> evicted;
  d.inode_table->drain_pending_evictions(evicted);
  for (std::uint64_t e : d.inode_table->take_purge_queue()) push_unique_ino(evicted, e);
  for (std::uint64_t e : evicted) d.locks->purge_inode_entries(e);
}

// The answer for a resolved child; gives its kernel reference back.
ReaddirAnswer convert(const FuseDispatcher& d, std::optional<Child> child) {
  if (!child) return ReaddirSkip{};
  auto& [ino, inode] = *child;
  ReaddirAnswer answer = ReaddirSkip{};
  const std::uint8_t k = inode->kind();
  if (k == kind::file || k == kind::directory || k == kind::symlink) {
    const AttrSnapshot attrs = snapshot_inode_attrs(*inode, false);
    if (auto info = windows_file_info(ino, *inode, attrs, d.options->ro)) {
      answer = *info;
    } else {
      answer = FsError::errno_value(err::eopnotsupp);
    }
  }
  d.inode_table->dec_kernel_refcount(ino, 1);
  return answer;
}

awaitable<LookupAnswer> lookup_child(std::shared_ptr<const FuseDispatcher> d, CallerIdentity caller,
                                     std::uint64_t parent, std::string name) {
  LookupRequest request{parent, std::move(name), caller};
  auto entry = co_await lookup(*d, std::move(request));
  if (!entry) co_return std::unexpected(entry.error());
  entry->kernel_ref.keep();  // the answer carries the reference
  co_return Child{entry->ino, std::move(entry->inode)};
}

awaitable<std::expected<void, FsError>> load_attributes(std::shared_ptr<const FuseDispatcher> d, InodeRef inode) {
  const std::uint64_t ino = inode->ino();
  auto computed = co_await compute_file_attributes(*d, ino, std::move(inode));
  if (!computed) co_return std::unexpected(computed.error());
  co_return std::expected<void, FsError>{};
}

}  // namespace

DirOpHooks dir_op_hooks(const FuseDispatcher& d) {
  DirOpHooks hooks;
  // One copy of the dispatcher for both hooks; every call they start holds it until it ends.
  auto shared = std::make_shared<const FuseDispatcher>(d);
  hooks.lookup = [shared](CallerIdentity caller, std::uint64_t parent, std::string name) {
    return lookup_child(shared, caller, parent, std::move(name));
  };
  hooks.compute_file_attributes = [shared](InodeRef inode) { return load_attributes(shared, std::move(inode)); };
  return hooks;
}

awaitable<std::expected<std::optional<Child>, FsError>> lookup_snapshot_entry(const FuseDispatcher&,
                                                                             const DirOpHooks& hooks,
                                                                             CallerIdentity caller, std::uint64_t dir,
                                                                             std::string name) {
  if (!hooks.lookup) co_return std::unexpected(FsError::errno_value(err::eio));
  auto found = co_await hooks.lookup(caller, dir, std::move(name));
  if (found) co_return std::optional<Child>(std::move(*found));
  if (found.error().is_errno() && found.error().number() == err::enoent) co_return std::optional<Child>();
  co_return std::unexpected(found.error());
}

std::expected<Child, FsError> rematerialize_snapshot_entry(const FuseDispatcher& d, std::uint64_t dir,
                                                           const std::string& name, std::uint8_t k,
                                                           const std::shared_ptr<ListedAttrs>& listed) {
  ChildObservation obs;
  obs.attrs = AttrSnapshot{listed->crc64, listed->etag, listed->listed_at, listed->size, listed->mtime};
  obs.query_epoch = listed->query_epoch;
  obs.observed_key = listed->key;
  obs.settle = listed->key != nullptr;
  obs.apply_attrs = listed->key != nullptr;
  obs.take_kernel_ref = true;
  obs.kind = k;
  obs.writers = open_writers_query(d);
  auto made = materialize_child_entry(*d.inode_table, dir, name, std::move(obs), [&d](std::uint64_t ino) {
    return inode_busy_state(*d.handle_table, *d.inode_table, ino);
  });
  if (!made) return std::unexpected(made.error());
  for (std::uint64_t replaced : made->replaced_inos) d.handle_table->revoke_inode_handles(replaced);
  InodeRef child = d.inode_table->get_inode(made->ino);
  if (!child) return std::unexpected(FsError::errno_value(err::enoent));
  if (listed->user_meta) {
    const bool plain = inode_is_plain(*child);  // created here and not stored yet: its own attributes stand
    observe_child_if_fresh(*child, made->query_epoch, *listed->user_meta, listed->attrs_complete, plain);
  }
  link_listed_attrs(*child, listed);
  purge_evicted(d);
  return Child{made->ino, std::move(child)};
}

awaitable<ReaddirAnswer> readdir_snapshot(const FuseDispatcher& d, const DirOpHooks& hooks, std::uint64_t dir,
                                          const ListingSnapshotEntry& entry) {
  const CallerIdentity caller{0, 0, next_request_id()};
  std::optional<Child> child;

  // 2. The live inode.
  if (entry.ino != 0) {
    if (InodeRef live = d.inode_table->try_inc_kernel_ref(entry.ino, 1)) child.emplace(entry.ino, std::move(live));
  }

  // 3. Under the directory's guard: its child table, then the listed attributes.
  if (!child) {
    const std::function<std::expected<std::string, FsError>()> own_key = [&]() -> std::expected<std::string, FsError> {
      auto prefix = d.inode_table->directory_prefix(dir);
      if (!prefix) return std::unexpected(to_fs_error(prefix.error()));
      return std::string(**prefix);
    };
    auto guarded = co_await path_key_with_parent_guard_retry(d, dir, own_key);
    if (!guarded) co_return guarded.error();
    if (auto found = d.inode_table->find_child_ino(dir, entry.name)) {
      if (InodeRef live = d.inode_table->try_inc_kernel_ref(*found, 1)) child.emplace(*found, std::move(live));
    }
    const auto& listed = entry.listed;
    if (!child && listed && listed->current.load() && listed->dir_key && *listed->dir_key == guarded->key &&
        dir_generation(*d.inode_table, dir) == listed->listed_generation) {
      auto made = rematerialize_snapshot_entry(d, dir, entry.name, entry.kind, listed);
      if (!made) co_return made.error();
      child.emplace(std::move(*made));
    }
  }

  // 4. A full lookup.
  if (!child) {
    auto found = co_await lookup_snapshot_entry(d, hooks, caller, dir, entry.name);
    if (!found) co_return found.error();
    if (!*found) co_return ReaddirSkip{};
    child = std::move(*found);
  }

  // 5. The attributes (metadata loaded when not settled). A child gone meanwhile is looked up
  // once more; any other failure is the answer.
  if (hooks.compute_file_attributes) {
    auto computed = co_await hooks.compute_file_attributes(child->second);
    if (!computed) {
      d.inode_table->dec_kernel_refcount(child->first, 1);
      child.reset();
      if (!gone(computed.error())) co_return computed.error();
      auto again = co_await lookup_snapshot_entry(d, hooks, caller, dir, entry.name);
      if (!again) co_return again.error();
      child = std::move(*again);
    }
  }

  // 6. The answer.
  co_return convert(d, std::move(child));
}

}  // namespace qoz::fs
