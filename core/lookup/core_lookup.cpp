#include "core/lookup/core_lookup.hpp"

#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "core/lookup/core_attributes.hpp"
#include "core/sync/failed_commit_recovery.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/lookup/namespace_visibility.hpp"
#include "core/dispatcher/negative_name_cache.hpp"
#include "core/dispatcher/path_prepare.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {
namespace {

constexpr std::size_t kMaxName = 1024;

using Answer = std::expected<LookupEntry, FsError>;

FsError errno_of(std::int32_t number) { return FsError::errno_value(number); }

std::string_view negative_label(NegativeNameAnswer answer) {
  switch (answer) {
    case NegativeNameAnswer::Hit: return "hit";
    case NegativeNameAnswer::Miss: return "miss";
    case NegativeNameAnswer::StaleGeneration: return "stale";
    case NegativeNameAnswer::Expired: return "expired";
  }
  return "miss";
}

std::string_view names_label(NamesVerdictKind kind) {
  switch (kind) {
    case NamesVerdictKind::Undecided: return "unknown";
    case NamesVerdictKind::Present: return "positive";
    case NamesVerdictKind::Absent: return "negative";
    case NamesVerdictKind::Expired: return "expired";
  }
  return "unknown";
}

// The caller's search permission on the parent; ids and mode the object does not store take the
// mount's defaults (the values getattr shows).
boost::asio::awaitable<std::expected<void, FsError>> check_search_permission(const FuseDispatcher& d,
                                                                            const LookupRequest& r) {
  using Done = std::expected<void, FsError>;
  if (r.caller.uid == 0) co_return Done{};
  InodeRef parent = d.inode_table->get_inode(r.parent);
  if (!parent) co_return Done{};
  auto attrs = co_await compute_file_attributes(d, r.parent, parent);
  if (!attrs) co_return std::unexpected(attrs.error());
  std::uint32_t uid = 0, gid = 0, mode = 0;
  {
    std::shared_lock lock(parent->state_lock);
    const auto& defaults = *d.default_ownership;
    uid = parent->state.uid.value_or(defaults.uid);
    gid = parent->state.gid.value_or(defaults.gid);
    mode = parent->state.mode.value_or(parent->is_dir() ? defaults.dir_mode : defaults.file_mode);
  }
  if ((permission_triplet(mode, uid, gid, r.caller.uid, r.caller.gid) & 1U) == 0) {
    co_return std::unexpected(errno_of(err::eacces));
  }
  co_return Done{};
}

// A live directory child of the root with one kernel reference granted, nothing, or the error for
// a child of another kind.
std::expected<std::optional<LookupEntry>, FsError> ref_existing_child(const FuseDispatcher& d, std::string_view name) {
  const auto found = find_child_ino(*d.inode_table, kRootIno, name);
  if (!found.ino) return std::optional<LookupEntry>{};
  InodeRef child = d.inode_table->get_inode(*found.ino);
  if (!child || child->marked()) return std::optional<LookupEntry>{};
  if (!child->is_dir()) return std::unexpected(FsError::internal("JOV instance root contains a non-directory inode"));
  if (!d.inode_table->try_inc_kernel_ref(*found.ino, 1)) return std::optional<LookupEntry>{};
  LookupEntry entry;
  {
    std::shared_lock lock(child->state_lock);
    entry.attr = effective_attr_snapshot(child->state);
  }
  entry.inode = child;
  entry.ino = *found.ino;
  entry.kernel_ref = KernelRefHold(d.inode_table, *found.ino);
  return std::optional<LookupEntry>(std::move(entry));
}

KeepsLocalIdentity keeps_local_identity_of(const FuseDispatcher& d) {
  auto handles = d.handle_table;
  return [handles](std::uint64_t ino) { return handles->inode_has_dirty_writer(ino); };
}

boost::asio::awaitable<std::expected<bool, FsError>> guarded_namespace_exists(std::shared_ptr<bridge::NCBridge> bridge,
                                                                             std::string name) {
  try {
    co_return co_await bridge->namespace_exists(std::move(name));
  } catch (const std::exception&) {
  }
  co_return std::unexpected(FsError::internal("GetNamespace task dropped"));
}

// What the service shows of a child key (the listing family's visibility query), with the query
// epoch read before it was asked: an entry to materialise, or nothing (absent or hidden).
struct VisibleChild {
  std::optional<bridge::StatEntry> entry;
  bool hidden = false;
  bool negative_recorded = false;
};

boost::asio::awaitable<std::expected<VisibleChild, FsError>> visible_child(const FuseDispatcher& d,
                                                                           std::uint64_t parent, std::string name,
                                                                           std::string key,
                                                                           std::uint64_t generation) {
  const std::uint64_t epoch = current_publish_epoch();
  auto answer = co_await lookup_visible_backend(d, parent, std::move(name), std::move(key), generation);
  if (!answer) co_return std::unexpected(answer.error());
  VisibleChild out;
  switch (answer->kind) {
    case VisibleLookup::Kind::absent:
      out.negative_recorded = answer->negative_recorded;
      break;
    case VisibleLookup::Kind::hidden:
      out.hidden = true;
      break;
    case VisibleLookup::Kind::found:
      out.entry = std::move(answer->entry);
      // Freshness counts from before the question was asked.
      if (out.entry) out.entry->query_epoch = epoch;
      break;
  }
  co_return out;
}

// The key a folder found on the object service is known by: one answered under a key without "/"
// is stored as that object (another client's way of writing a folder, its marker in the object's
// metadata), and the inode keeps the key as found, so that a rename, rmdir or attribute change
// acts on the object the folder is. Nothing otherwise: the key built from the name ("/" added)
// names the folder's marker, and the directory service answers a folder under either form.
SharedText stored_folder_key(const FuseDispatcher& d, const bridge::StatEntry& found) {
  if (folders_stand_alone(d) || found.kind != bridge::StatKind::directory) return {};
  if (found.key.empty() || found.key.ends_with('/')) return {};
  return make_text(found.key);
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<LookupEntry>, FsError>> lookup_instance_root(FuseDispatcher d,
                                                                                              std::string name) {
  using Found = std::expected<std::optional<LookupEntry>, FsError>;
  auto existing = ref_existing_child(d, name);
  if (!existing || *existing) co_return existing;
  auto exists = co_await guarded_namespace_exists(d.bridge, name);
  if (!exists) co_return std::unexpected(exists.error());
  if (!*exists) co_return Found{};

  std::vector<NamespaceWriteGuard> guards;
  guards.push_back(co_await d.locks->acquire_namespace_write(kRootIno));
  existing = ref_existing_child(d, name);
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing) {
    (*existing)->held_guards = std::move(guards);
    co_return existing;
  }
  // A space is a directory without an object behind it, as a folder known by name alone in a
  // listing: seen now, nothing settled (its own metadata is still to be asked for), nothing
  // applied to an inode that already stands for it, no reference granted.
  ChildObservation observation;
  observation.kind = kind::directory;
  observation.attrs.refreshed = base::steady_now();
  observation.attrs.mtime = base::filetime_from_system(base::system_now());
  observation.settle = false;
  observation.apply_attrs = false;
  observation.query_epoch = current_publish_epoch();
  const auto runtime = d.bridge->runtime();
  auto made = materialize_child_entry(*d.inode_table, kRootIno, name, std::move(observation),
                                      [](std::uint64_t) { return false; }, &runtime);
  if (!made) co_return std::unexpected(made.error());
  for (const auto replaced : made->replaced_inos) d.handle_table->revoke_inode_handles(replaced);
  existing = ref_existing_child(d, name);
  if (existing && *existing) (*existing)->held_guards = std::move(guards);
  co_return existing;
}

boost::asio::awaitable<Answer> lookup(FuseDispatcher d, LookupRequest r) {
  if (r.name.size() > kMaxName) co_return std::unexpected(errno_of(err::enametoolong));
  auto prefix = d.inode_table->directory_prefix(r.parent);
  if (!prefix) co_return std::unexpected(to_fs_error(prefix.error()));
  const bool has_namespace = d.bridge->has_namespace();
  if (r.name.size() > name_budget(d, **prefix)) co_return std::unexpected(errno_of(err::enametoolong));
  if (auto allowed = co_await check_search_permission(d, r); !allowed) co_return std::unexpected(allowed.error());
  QLOG(debug, kOpsMetaLog, "lookup", base::log::kv("parent", r.parent), base::log::kv("name", r.name));

  // A child the table knows.
  const ChildSearch known = find_child_ino(*d.inode_table, r.parent, r.name);
  const std::uint64_t generation = known.generation.value_or(0);
  if (known.ino) {
    if (InodeRef child = d.inode_table->get_inode(*known.ino)) {
      if (child->unlinked()) co_return std::unexpected(errno_of(err::enoent));
      if (owes_commit_recovery(*child)) {
        co_await settle_failed_commit(d, *known.ino);
        if (child->marked()) co_return std::unexpected(errno_of(err::enoent));
      }
      auto hit = co_await existing_child_attributes(d, *known.ino);
      if (!hit) co_return std::unexpected(hit.error());
      if (*hit) {
        LookupEntry entry;
        entry.attr = std::move((*hit)->attrs);
        entry.inode = std::move((*hit)->inode);
        entry.ino = (*hit)->ino;
        entry.kernel_ref = std::move((*hit)->kernel_ref);
        co_return entry;
      }
    }
  }

  // The name caches.
  const auto negative = d.negative_names->hit(r.parent, r.name, generation);
  d.stats->record("negative", negative_label(negative));
  if (negative == NegativeNameAnswer::Hit) co_return std::unexpected(errno_of(err::enoent));
  const bool instance_root = r.parent == kRootIno && !has_namespace;
  const NamesVerdict names = instance_root ? NamesVerdict{} : d.directory_names->lookup(r.parent, r.name);
  d.stats->record("directory_names", names_label(names.kind));
  if (names.kind == NamesVerdictKind::Absent) co_return std::unexpected(errno_of(err::enoent));

  auto remember_absent = [&] {
    auto record = d.inode_table->dir_record(r.parent);
    std::uint64_t now = generation;
    if (record) {
      std::shared_lock lock(record->mutex);
      if (!record->removed) now = record->record.generation;
    }
    if (d.negative_names->remember(r.parent, r.name, generation, now)) d.stats->record("negative", "insert");
  };

  if (instance_root) {
    auto space = co_await lookup_instance_root(d, r.name);
    if (!space) {
      QLOG(warn, kOpsMetaLog, "lookup: JOV instance root namespace query failed", base::log::kv("parent", r.parent),
           base::log::kv("name", r.name), base::log::kv("error", space.error().display()));
      co_return std::unexpected(space.error());
    }
    if (!*space) {
      remember_absent();
      co_return std::unexpected(errno_of(err::enoent));
    }
    co_return std::move(**space);
  }

  // The service, under the parent's shared namespace lock.
  auto prepared = co_await prepare_path_key(d, r.parent, r.name, PathKeyForm::lookup);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::string key = prepared->key;
  QLOG(debug, kOpsMetaLog, "lookup: querying NC", base::log::kv("parent", r.parent), base::log::kv("name", r.name),
       base::log::kv("key", key));

  auto visible = co_await visible_child(d, r.parent, r.name, key, generation);
  if (!visible) {
    QLOG(warn, kOpsMetaLog, "lookup: NC query failed", base::log::kv("parent", r.parent), base::log::kv("name", r.name),
         base::log::kv("error", visible.error().display()));
    co_return std::unexpected(visible.error());
  }
  forget_found_name(d, r.parent, r.name, visible->entry.has_value(), names.generation);
  if (!visible->entry) {
    if (visible->negative_recorded) d.stats->record("negative", "insert");
    if (names.kind == NamesVerdictKind::Present) {
      // The cached listing named the child but the service does not have it: ask again next time.
      if (names.generation) d.directory_names->remove(r.parent, true, *names.generation);
      d.negative_names->forget(r.parent, r.name);
    }
    if (visible->hidden) {
      QLOG(debug, kOpsMetaLog, "lookup: suppressed tombstone-only backend prefix", base::log::kv("parent", r.parent),
           base::log::kv("name", r.name), base::log::kv("key", key));
    }
    co_return std::unexpected(errno_of(err::enoent));
  }

  // Materialise the child and grant its kernel reference.
  const bridge::StatEntry& found = *visible->entry;
  const bool implicit = found.kind == bridge::StatKind::implicit_directory;
  ChildObservation observation;
  observation.attrs.crc64 = found.crc64;
  if (!found.etag.empty()) observation.attrs.etag = found.etag;
  observation.attrs.refreshed = base::steady_now();
  observation.attrs.size = found.size;
  observation.attrs.mtime = found.mtime;
  observation.query_epoch = found.query_epoch;
  observation.settle = !implicit;
  observation.take_kernel_ref = true;
  observation.apply_attrs = true;
  observation.kind = observed_kind(found);
  observation.observed_key = stored_folder_key(d, found);
  observation.writers = open_writers_query(d);
  const auto runtime = d.bridge->runtime();
  auto made = materialize_child_entry(*d.inode_table, r.parent, r.name, std::move(observation),
                                      keeps_local_identity_of(d), &runtime);
  if (!made) co_return std::unexpected(made.error());
  KernelRefHold reference(d.inode_table, made->ino);
  for (const auto replaced : made->replaced_inos) d.handle_table->revoke_inode_handles(replaced);
  InodeRef child = d.inode_table->get_inode(made->ino);
  if (!child) co_return std::unexpected(errno_of(err::enoent));
  if (implicit) {
    observe_dir_if_fresh(*child, made->query_epoch);
  } else {
    observe_entry_if_fresh(*child, made->query_epoch, found.user_meta, made->refreshed);
  }
  auto attrs = co_await compute_file_attributes(d, made->ino, child);
  if (!attrs) co_return std::unexpected(attrs.error());  // the reference goes back with `reference`
  LookupEntry entry;
  entry.attr = std::move(*attrs);
  entry.inode = std::move(child);
  entry.ino = made->ino;
  entry.kernel_ref = std::move(reference);
  co_return entry;
}

void forget_found_name(const FuseDispatcher& d, std::uint64_t dir, std::string_view name, bool found,
                       std::optional<std::uint64_t> generation) {
  if (!found) return;
  if (generation) d.directory_names->remove(dir, true, *generation);
  d.negative_names->forget(dir, name);
}

boost::asio::awaitable<std::expected<std::uint64_t, FsError>> revalidate_child(FuseDispatcher d, std::string name,
                                                                              std::string key, std::uint64_t parent) {
  auto prefix = d.inode_table->directory_prefix(parent);
  if (!prefix) co_return std::unexpected(to_fs_error(prefix.error()));
  if (name.size() > name_budget(d, **prefix)) co_return std::unexpected(errno_of(err::enametoolong));
  const ChildSearch known = find_child_ino(*d.inode_table, parent, name);
  if (known.ino) {
    if (InodeRef child = d.inode_table->get_inode(*known.ino); child && !child->unlinked()) co_return *known.ino;
  }
  auto visible = co_await visible_child(d, parent, name, key, known.generation.value_or(0));
  if (!visible) co_return std::unexpected(visible.error());
  if (!visible->entry) co_return std::unexpected(errno_of(err::enoent));
  const bridge::StatEntry& found = *visible->entry;
  ChildObservation observation;
  observation.attrs.crc64 = found.crc64;
  if (!found.etag.empty()) observation.attrs.etag = found.etag;
  observation.attrs.refreshed = base::steady_now();
  observation.attrs.size = found.size;
  observation.attrs.mtime = found.mtime;
  observation.query_epoch = found.query_epoch;
  observation.settle = found.kind != bridge::StatKind::implicit_directory;
  observation.kind = observed_kind(found);
  observation.observed_key = stored_folder_key(d, found);
  observation.writers = open_writers_query(d);
  const auto runtime = d.bridge->runtime();
  auto made = materialize_child_entry(*d.inode_table, parent, name, std::move(observation),
                                      keeps_local_identity_of(d), &runtime);
  if (!made) co_return std::unexpected(made.error());
  for (const auto replaced : made->replaced_inos) d.handle_table->revoke_inode_handles(replaced);
  if (InodeRef child = d.inode_table->get_inode(made->ino)) {
    observe_lookup_if_fresh(*child, made->query_epoch, found.user_meta, made->refreshed);
  }
  co_return made->ino;
}

std::expected<LookupEntry, FsError> lookup_blocking(const FuseDispatcher& d, LookupRequest request) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, lookup(d, std::move(request)));
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

}  // namespace qoz::fs
