#include "core/lookup/core_attributes.hpp"

#include <shared_mutex>

#include "base/clock.hpp"
#include "base/mutex.hpp"
#include "core/bridge/xattr_meta.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/attrs/core_meta_slots.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/lookup/attr_helpers.hpp"

namespace qoz::fs {

namespace {

UserMetaCache plain_cache(UserMetaMap meta) {
  UserMetaCache cache;
  cache.xattrs = bridge::parse_xattr_meta(meta);
  cache.meta = std::move(meta);
  return cache;
}

// Under the state write lock, for an observation the stale-observation rule accepted.
std::expected<AttrSnapshot, FsError> refresh_attr_observation(Inode& inode, InodeState& state,
                                                              const bridge::StatEntry& entry, bool pending_writes,
                                                              bool root_prefix, OpenWriters writers) {
  if (inode.kind() != observed_kind(entry)) {
    state.refreshed = base::steady_now() - kAttrInvalidationAge;
    return std::unexpected(FsError::errno_value(err::estale));
  }
  if (entry.kind == bridge::StatKind::implicit_directory) {
    set_meta_if_absent(state, {});
    mark_refreshed(state);
    inode.attrs_known.store(1);
    return effective_attr_snapshot(state);
  }
  const bool keep_local = pending_writes || attr_record_unconfirmed(state);
  bool applied = false;
  bool apply_attrs = true;
  if (inode.content_state.load() < content::settled) {
    if (inode.is_dir()) {
      inode.content_state.store(content::settled);
    } else {
      std::uint8_t expected = content::unknown;
      inode.content_state.compare_exchange_strong(expected, content::pending);
      apply_attrs = false;
    }
  }
  if (apply_attrs) {
    AttrSnapshot observed;
    observed.crc64 = entry.crc64;
    if (!entry.etag.empty()) observed.etag = entry.etag;
    observed.refreshed = base::steady_now();
    observed.size = entry.size;
    observed.mtime = entry.mtime;
    applied = apply_refresh_observation(inode, state, std::move(observed), keep_local, 1, writers);
    if (root_prefix && applied && (!state.user_meta || state.user_meta->flag == 0)) {
      state.user_meta = plain_cache(entry.user_meta);
    }
  }
  apply_observed_posix_meta(inode, state, entry.user_meta, applied);
  if (inode.attrs_known.load() != 0 ||
      (inode.kind() == kind::file && !inode.marked() && inode.content_state.load() < content::settled)) {
    return effective_attr_snapshot(state);
  }
  return std::unexpected(FsError::errno_value(err::eagain));
}

// The root's attributes are fresh while its user-metadata cache is flagged, or while it exists
// and was refreshed within the attribute TTL; never without a cache.
bool root_cache_fresh(const FuseDispatcher& d, const Inode& root) {
  std::shared_lock lock(root.state_lock);
  const auto& s = root.state;
  if (!s.user_meta) return false;
  if (s.user_meta->flag != 0) return true;
  return base::steady_now() - s.refreshed < d.options->attr_ttl.to_chrono();
}

}  // namespace

KernelRefHold& KernelRefHold::operator=(KernelRefHold&& other) noexcept {
  if (this != &other) {
    give_back();
    table_ = std::move(other.table_);
    ino_ = std::exchange(other.ino_, 0);
  }
  return *this;
}

void KernelRefHold::give_back() noexcept {
  if (auto table = std::exchange(table_, nullptr)) table->dec_kernel_refcount(ino_, 1);
}

// --- Observers --------------------------------------------------------------------------------

void apply_observed_posix_meta(Inode& inode, InodeState& state, UserMetaMap meta, bool applied) {
  if (!applied || inode.content_state.load() < content::settled) return;
  const bool from_cache =
      state.user_meta && (inode.attrs_known.load() == 0 || state.user_meta->flag != 0);
  const PosixMeta posix = parse_posix_meta(from_cache ? state.user_meta->meta : meta);
  apply_posix_meta_to_attrs(posix, inode, state);
  set_meta_if_absent(state, std::move(meta));
  inode.attrs_known.store(1);
}

std::optional<std::expected<AttrSnapshot, FsError>> observe_attributes_if_fresh(Inode& inode,
                                                                               const bridge::StatEntry& entry,
                                                                               bool pending_writes, bool root_prefix,
                                                                               OpenWriters writers) {
  std::optional<std::expected<AttrSnapshot, FsError>> result;
  observe_if_fresh(inode, entry.query_epoch, [&](InodeState& s) {
    result = refresh_attr_observation(inode, s, entry, pending_writes, root_prefix, writers);
  });
  return result;
}

AbsentObservation observe_absent_if_fresh(Inode& inode, std::uint64_t epoch) {
  std::unique_lock lock(inode.state_lock);
  auto& s = inode.state;
  if (!attr_observation_is_fresh(s, epoch)) return AbsentObservation::stale;
  if (s.local->version == 0) return AbsentObservation::not_committed;
  record_remote_observation(s, 0, std::nullopt, kUnsetMtime, 1);
  return AbsentObservation::committed;
}

bool observe_dir_if_fresh(Inode& inode, std::uint64_t epoch) {
  // A folder the service knows only as a prefix has no metadata of its own: what it has is known,
  // whatever its content state (a prefix-only folder starts with nothing known).
  return observe_if_fresh(inode, epoch, [&](InodeState& s) {
    if (!inode.is_dir()) return;
    set_meta_if_absent(s, {});
    inode.attrs_known.store(1);
  });
}

bool observe_entry_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta, bool applied) {
  return observe_if_fresh(inode, epoch,
                          [&](InodeState& s) { apply_observed_posix_meta(inode, s, std::move(meta), applied); });
}

LookupObservation observe_lookup_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta, bool asked) {
  bool applied = false;
  const bool fresh = observe_if_fresh(inode, epoch, [&](InodeState& s) {
    if (!asked || inode.content_state.load() < content::settled) return;
    // Local changes not yet written (a flagged cache) win over what the service returned.
    const bool from_cache = s.user_meta && s.user_meta->flag != 0;
    apply_posix_meta_to_attrs(parse_posix_meta(from_cache ? s.user_meta->meta : meta), inode, s);
    const bool known = !meta.empty();
    if (!s.user_meta) s.user_meta = plain_cache(std::move(meta));
    if (known) inode.attrs_known.store(1);
    applied = true;
  });
  if (!fresh) return LookupObservation::rejected;
  return applied ? LookupObservation::applied : LookupObservation::not_asked;
}

bool observe_root_if_fresh(Inode& inode, std::uint64_t epoch) {
  return observe_if_fresh(inode, epoch, [](InodeState& s) {
    if (!s.user_meta) s.user_meta = plain_cache({});
    mark_refreshed(s);
  });
}

std::uint8_t observed_kind(const bridge::StatEntry& entry) {
  if (!entry.is_file) return kind::directory;
  const auto mode = parse_posix_meta(entry.user_meta).mode;
  if (!mode) return kind::file;
  switch (*mode & 0170000U) {
    case 0010000U: return kind::fifo;
    case 0020000U: return kind::char_device;
    case 0060000U: return kind::block_device;
    case 0120000U: return kind::symlink;
    case 0140000U: return kind::socket;
    default: return kind::file;
  }
}

// --- Queries ----------------------------------------------------------------------------------

ChildSearch find_child_ino(InodeTable& table, std::uint64_t parent, std::string_view name) {
  auto cell = table.dir_record(parent);
  if (!cell) return {};
  std::shared_lock lock(cell->mutex);
  if (cell->removed) return {};
  ChildSearch out;
  out.generation = cell->record.generation;
  if (auto it = cell->record.children.find(std::string(name)); it != cell->record.children.end()) out.ino = it->second;
  return out;
}

bool refresh_not_needed(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode) {
  if (ino == kRootIno) return true;
  if (has_pending_flag(inode)) return true;
  if (!d.bridge->has_namespace()) {
    if (auto current = d.inode_table->find_inode(ino); current && current->parent_ino() == kRootIno) return true;
  }
  if (inode.marked()) return true;
  return inode.kind() == kind::file && content_state_unsettled(inode);
}

bool is_pending_delete_key(const FuseDispatcher& d, const std::string& key) { return d.pending_deletes->contains(key); }

std::unordered_set<std::string> collect_name_set(const FuseDispatcher& d, const std::string& prefix) {
  return d.pending_deletes->keys_under(prefix);
}

boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> stat_inode_object(
    std::shared_ptr<bridge::NCBridge> bridge, std::string key, bool is_dir) {
  // Whatever kind the service now gives the object: one of the other kind reaches the kind check
  // of the observation (ESTALE), it is not reported gone.
  co_return co_await bridge->lookup_object_any_kind(std::move(key), is_dir);
}

namespace {
OpenWriters writers_in(const FileHandleTable& handles, std::uint64_t ino) {
  return handles.inode_has_writer_handle(ino) ? OpenWriters::some : OpenWriters::none;
}
}  // namespace

OpenWriters open_writers_of(const FuseDispatcher& d, std::uint64_t ino) { return writers_in(*d.handle_table, ino); }

std::function<OpenWriters(std::uint64_t)> open_writers_query(const FuseDispatcher& d) {
  return [handles = d.handle_table](std::uint64_t ino) { return writers_in(*handles, ino); };
}

std::expected<AttrSnapshot, FsError> merge_open_handle_attrs(const FuseDispatcher& d, std::uint64_t ino,
                                                             const InodeRef& inode, const bridge::StatEntry& entry) {
  const bool pending_writes = d.handle_table->inode_has_dirty_writer(ino);
  const OpenWriters writers = open_writers_of(d, ino);
  const bool root_prefix = is_managed_root(d, ino);
  if (auto result = observe_attributes_if_fresh(*inode, entry, pending_writes, root_prefix, writers)) return *result;
  if (refresh_not_needed(d, ino, *inode)) return effective_of(*inode);
  {
    // A query sent before another client's version was adopted: that version's attributes stand.
    std::shared_lock lock(inode->state_lock);
    if (rejected_only_for_adoption(inode->state)) return effective_attr_snapshot(inode->state);
  }
  return std::unexpected(FsError::errno_value(err::eagain));
}

boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> load_user_meta_attrs(const FuseDispatcher& d,
                                                                                 std::uint64_t ino, InodeRef inode,
                                                                                 bool meta_mutex_held) {
  if (meta_mutex_held) co_return co_await load_user_meta(d, std::move(inode), ino);
  co_return co_await ensure_user_meta_loaded(d, std::move(inode), ino);
}

boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> compute_file_attributes(const FuseDispatcher& d,
                                                                                    std::uint64_t ino,
                                                                                    InodeRef inode) {
  if (is_managed_root(d, ino)) {
    auto root = co_await root_getattr(d);
    if (!root) co_return std::unexpected(root.error());
    co_return co_await load_user_meta_attrs(d, ino, inode, false);
  }
  if (refresh_not_needed(d, ino, *inode)) co_return co_await load_user_meta_attrs(d, ino, inode, false);

  auto locked = co_await d.locks->read_locked_inode(ino);
  if (!locked) co_return std::unexpected(FsError::errno_value(err::enoent));
  auto mutex = d.locks->inode_meta_mutex(ino);
  auto meta_guard = co_await mutex->lock();
  if (refresh_not_needed(d, ino, *inode)) co_return co_await load_user_meta_attrs(d, ino, inode, true);

  auto found = co_await stat_inode_object(d.bridge, locked->first, inode->is_dir());
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    invalidate_attr_cache(inode);
    co_return std::unexpected(FsError::errno_value(err::enoent));
  }
  auto merged = merge_open_handle_attrs(d, ino, inode, **found);
  if (!merged) co_return std::unexpected(merged.error());
  co_return co_await load_user_meta_attrs(d, ino, inode, true);
}

boost::asio::awaitable<std::expected<std::optional<ExistingChild>, FsError>> existing_child_attributes(
    const FuseDispatcher& d, std::uint64_t ino) {
  using Answer = std::expected<std::optional<ExistingChild>, FsError>;
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return Answer{};
  const AttrSnapshot snapshot = effective_of(*inode);
  if (inode->kind() != kind::file || inode->marked() || inode->content_state.load() >= content::settled) {
    if (base::steady_now() - snapshot.refreshed >= d.options->entry_ttl.to_chrono()) co_return Answer{};
  }
  if (!d.inode_table->try_inc_kernel_ref(ino, 1)) co_return Answer{};
  // Given back on every path but a hit, also when this step is abandoned.
  KernelRefHold reference(d.inode_table, ino);
  auto attrs = co_await compute_file_attributes(d, ino, inode);
  if (!attrs) {
    const auto number = attrs.error().is_errno() ? attrs.error().number() : 0;
    if (number == err::enoent || number == err::estale) co_return Answer{};
    co_return std::unexpected(attrs.error());
  }
  co_return ExistingChild{std::move(*attrs), ino, std::move(inode), std::move(reference)};
}

boost::asio::awaitable<std::expected<void, FsError>> probe_directory_user_meta(FuseDispatcher d, InodeRef inode,
                                                                              std::string key) {
  using Done = std::expected<void, FsError>;
  if (!inode->is_dir() || inode->content_state.load() >= content::settled) co_return Done{};
  if (key == d.inode_table->mount_prefix() || inode->marked()) co_return Done{};
  // Looked up whatever the service now calls it: a folder whose key names a file is stale.
  auto found = co_await d.bridge->lookup_object_any_kind(std::move(key), true);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return Done{};
  if ((*found)->is_file) co_return std::unexpected(FsError::errno_value(err::estale));
  if ((*found)->kind == bridge::StatKind::implicit_directory) co_return Done{};
  inode->content_state.store(content::settled);
  observe_user_meta_if_fresh(*inode, (*found)->query_epoch, std::move((*found)->user_meta));
  co_return Done{};
}

void apply_meta_with_open_handle(const FuseDispatcher& d, const InodeRef& inode, std::uint64_t ino, UserMetaMap meta,
                                 std::optional<std::string> extra) {
  if (d.handle_table->inode_has_seq_write_handle(ino)) {
    set_cached_user_meta(inode, std::move(meta), true);
    return;
  }
  set_user_meta_with_extra(inode, std::move(meta), std::move(extra));
}

// --- The root ---------------------------------------------------------------------------------

namespace {

// The root's folder marker as the service classifies it, one classified as a file included: the
// status of exactly the root key, never a sibling's or a folder's below it. The root key is the
// mount prefix in folder form, so this is the directory lookup of the key without its filter on
// the object's kind; the callers answer a marker of the wrong kind themselves.
boost::asio::awaitable<std::expected<std::optional<bridge::StatEntry>, FsError>> stat_root_marker(
    const FuseDispatcher& d, std::string key) {
  if (!key.ends_with('/')) co_return co_await d.bridge->lookup_object_any_kind(std::move(key), true);
  auto found = co_await d.bridge->get_file_status_entry(key);
  if (found && *found && (*found)->key != key) co_return std::optional<bridge::StatEntry>{};
  co_return found;
}

boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> root_getattr_refresh(FuseDispatcher d, InodeRef root) {
  auto mutex = d.locks->inode_meta_mutex(kRootIno);
  auto guard = co_await mutex->lock();
  if (root_cache_fresh(d, *root)) co_return effective_of(*root);
  const std::uint64_t epoch = current_publish_epoch();
  // A marker classified as a file is refused by the observation step (ESTALE).
  auto found = co_await stat_root_marker(d, d.bridge->root_key());
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    observe_root_if_fresh(*root, epoch);
  } else if (auto merged = merge_open_handle_attrs(d, kRootIno, root, **found); !merged) {
    co_return std::unexpected(merged.error());
  }
  std::shared_lock lock(root->state_lock);
  if (!root->state.user_meta) co_return std::unexpected(FsError::errno_value(err::eagain));
  co_return effective_attr_snapshot(root->state);
}

}  // namespace

bool is_managed_root(const FuseDispatcher& d, std::uint64_t ino) {
  return ino == kRootIno && !d.inode_table->mount_prefix().empty() && d.bridge->has_namespace();
}

boost::asio::awaitable<std::expected<AttrSnapshot, FsError>> root_getattr(FuseDispatcher d) {
  InodeRef root = d.inode_table->get_inode(kRootIno);
  if (!root) co_return std::unexpected(FsError::errno_value(err::enoent));
  if (root_cache_fresh(d, *root)) co_return effective_of(*root);
  std::expected<AttrSnapshot, FsError> result = std::unexpected(FsError::errno_value(err::eio));
  try {
    result = co_await root_getattr_refresh(std::move(d), std::move(root));
  } catch (const std::exception&) {
    // A failure inside the refresh leaves the table usable; the caller sees an I/O error.
  }
  co_return result;
}

boost::asio::awaitable<std::expected<std::optional<UserMetaMap>, FsError>> refresh_root_attr(FuseDispatcher d,
                                                                                            std::string key) {
  auto found = co_await stat_root_marker(d, std::move(key));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<UserMetaMap>{};
  if ((*found)->is_file) co_return std::unexpected(FsError::errno_value(err::estale));
  co_return std::optional<UserMetaMap>(std::move((*found)->user_meta));
}

}  // namespace qoz::fs
