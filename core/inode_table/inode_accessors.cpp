#include "core/inode_table/inode_accessors.hpp"

#include <limits>


#include "base/mutex.hpp"
#include "base/time.hpp"
#include "core/bridge/xattr_meta.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/scheduler/blocking_lock.hpp"

namespace qoz::fs {
namespace {

template <class F>
void change(const InodeRef& inode, F&& edit) {
  auto guard = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  edit(inode->state);
}

UserMetaCache cache_of(UserMetaMap meta, std::optional<std::string> etag, bool flag) {
  UserMetaCache cache;
  cache.xattrs = bridge::parse_xattr_meta(meta);  // always beside the map they come from
  cache.meta = std::move(meta);
  cache.etag = std::move(etag);
  cache.flag = flag ? 1 : 0;
  return cache;
}

void store_posix(Inode& inode, InodeState& state, const PosixMeta& p) {
  if (p.mode) state.mode = p.mode;
  if (p.uid) state.uid = p.uid;
  if (p.gid) state.gid = p.gid;
  if (p.rdev) inode.rdev.store(*p.rdev);
  if (p.atime) state.atime = p.atime;
  if (p.mtime) state.posix_mtime = p.mtime;
  if (p.ctime) state.ctime = p.ctime;
}

void drop_etags_for_rename(InodeState& s, bool local_too) {
  s.etag.reset();
  s.crc64.reset();
  if (s.remote->etag) {
    auto remote = std::make_shared<RemoteAttrRecord>(*s.remote);
    remote->etag.reset();
    s.remote = std::move(remote);
  }
  s.write_session.reset();
  if (s.user_meta) s.user_meta->etag.reset();
  if (local_too && s.local->etag) {
    auto local = std::make_shared<LocalAttrRecord>(*s.local);
    local->etag.reset();
    s.local = std::move(local);
  }
}

}  // namespace

void mark_attrs_refreshed(const InodeRef& inode) {
  change(inode, [](InodeState& s) { s.refreshed = base::steady_now(); });
}

void set_inode_ctime_locked(const InodeRef& inode, FileTime ctime) {
  change(inode, [&](InodeState& s) { s.ctime = ctime; });
}

void set_inode_etag(const InodeRef& inode, std::string etag) {
  change(inode, [&](InodeState& s) { s.etag = std::move(etag); });
}

void commit_backend_attrs(const InodeRef& inode, std::optional<std::string> etag, std::uint64_t size,
                          std::optional<std::uint64_t> crc64) {
  change(inode, [&](InodeState& s) {
    s.etag = std::move(etag);
    s.size = size;
    s.crc64 = crc64;
    mark_refreshed(s);
  });
}

void publish_attr_record(const InodeRef& inode, std::uint64_t size, std::optional<std::string> etag,
                         FileTime mtime) {
  change(inode, [&](InodeState& s) { new_attr_record(*inode, s, size, std::move(etag), mtime); });
}

void rekey_inode(const InodeRef& inode, const std::string& old_etag,
                 std::optional<std::uint64_t> new_crc64, const std::string& new_etag) {
  change(inode, [&](InodeState& s) {
    if (s.etag == old_etag) {
      s.etag = new_etag;
      s.crc64 = new_crc64;
    }
    if (s.local->etag == old_etag) {
      auto local = std::make_shared<LocalAttrRecord>(*s.local);
      local->etag = new_etag;
      s.local = std::move(local);
    }
    if (s.remote->etag == old_etag) {
      auto remote = std::make_shared<RemoteAttrRecord>(*s.remote);
      remote->etag = new_etag;
      s.remote = std::move(remote);
    }
    if (s.user_meta && s.user_meta->flag == 0 && s.user_meta->etag == old_etag) s.user_meta->etag = new_etag;
    if (s.write_session && s.write_session->etag == old_etag) s.write_session->etag = new_etag;
  });
}

bool apply_attr_update_locked(const InodeRef& inode) {
  bool applied = false;
  change(inode, [&](InodeState& s) {
    if (s.local->version == 0) return;
    apply_attr_observation(*inode, s, update::Observed{std::nullopt, 0, kUnsetMtime, 1});
    applied = true;
  });
  return applied;
}

std::expected<void, FsError> apply_kind_update(const InodeRef& inode, AttrUpdate update) {
  auto guard = begin_local_change(inode);
  std::optional<base::MutexGuard> permit;
  if (update_needs_write_mutex(update)) {
    auto held = blocking_lock(inode->write_mutex);
    if (!held) return std::unexpected(held.error());
    permit.emplace(std::move(*held));
  }
  {
    std::unique_lock lock(inode->state_lock);
    apply_attr_observation(*inode, inode->state, std::move(update));
  }
  return {};
}

boost::asio::awaitable<void> apply_setattr_update(InodeRef inode, AttrUpdate update) {
  auto guard = begin_local_change(inode);
  std::optional<base::MutexGuard> permit;
  if (update_needs_write_mutex(update)) permit.emplace(co_await base::Mutex::lock_owned(inode->write_mutex));
  std::unique_lock lock(inode->state_lock);
  apply_attr_observation(*inode, inode->state, std::move(update));
}

std::optional<UserMetaMap> cached_user_meta(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  if (!inode.state.user_meta) return std::nullopt;
  return inode.state.user_meta->meta;
}

bool has_cached_user_meta(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  return inode.state.user_meta.has_value();
}

bool user_meta_flag(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  return inode.state.user_meta && inode.state.user_meta->flag != 0;
}

void set_cached_user_meta(const InodeRef& inode, UserMetaMap meta, bool flag) {
  change(inode, [&](InodeState& s) { s.user_meta = cache_of(std::move(meta), std::nullopt, flag); });
}

void set_user_meta_with_extra(const InodeRef& inode, UserMetaMap meta, std::optional<std::string> etag) {
  change(inode, [&](InodeState& s) { s.user_meta = cache_of(std::move(meta), std::move(etag), false); });
}

void init_user_meta_cache(const InodeRef& inode, UserMetaMap meta) {
  change(inode, [&](InodeState& s) {
    if (!s.user_meta && !meta.empty()) s.user_meta = cache_of(std::move(meta), std::nullopt, false);
  });
}

void store_loaded_user_meta(const InodeRef& inode, const UserMetaMap& meta) {
  change(inode, [&](InodeState& s) {
    const bool flag = s.user_meta && s.user_meta->flag != 0;
    if (!attr_hold_active(s)) store_posix(*inode, s, parse_posix_meta(meta));
    s.user_meta = cache_of(meta, std::nullopt, flag);
  });
}

void rename_apply_to_inode(const InodeRef& inode) {
  change(inode, [](InodeState& s) { drop_etags_for_rename(s, true); });
}

void migration_apply_to_inode(const InodeRef& inode) {
  change(inode, [](InodeState& s) { drop_etags_for_rename(s, false); });
}

bool try_begin_state_transition(Inode& inode) {
  const std::uint8_t state = inode.content_state.load();
  if (state == content::settled) return true;
  if (inode.is_dir()) {
    inode.content_state.store(content::settled);
    return true;
  }
  std::uint8_t expected = content::unknown;
  inode.content_state.compare_exchange_strong(expected, content::pending);
  return false;
}

std::uint8_t set_content_pending(Inode& inode) {
  std::uint8_t expected = content::unknown;
  if (inode.content_state.compare_exchange_strong(expected, content::pending)) return 1;
  return expected == content::settled ? 2 : 1;
}

bool content_state_unsettled(const Inode& inode) { return inode.content_state.load() < content::settled; }
bool has_pending_flag(const Inode& inode) { return inode.attrs_known.load() != 0; }

std::pair<bool, std::uint64_t> try_add_kernel_refs(Inode& inode, std::uint64_t n) {
  std::uint64_t c = inode.kernel_refcount.load();
  do {
    if (c > std::numeric_limits<std::uint64_t>::max() - n) return {false, c};
  } while (!inode.kernel_refcount.compare_exchange_weak(c, c + n));
  return {true, c + n};
}

std::shared_ptr<const RemoteAttrRecord> shared_write_record(const Inode& inode) {
  auto guard = read_inode_state(inode);
  const auto& s = guard.state();
  if (s.local->version != 0 && s.remote->matched_version >= s.local->version) return s.remote;
  return nullptr;
}

std::pair<bool, std::uint64_t> write_generation_reached(const Inode& inode) {
  if (auto record = shared_write_record(inode)) return {true, record->size};
  return {false, 0};
}

bool attr_record_unconfirmed(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  return attr_record_unconfirmed(inode.state);
}

bool observe_object_if_fresh(Inode& inode, std::uint64_t epoch, std::uint64_t size,
                             std::optional<std::string> etag, FileTime mtime) {
  return observe_if_fresh(inode, epoch, [&](InodeState& s) {
    observe_gate(inode, s, size, std::move(etag), mtime, 0);
  });
}

std::uint8_t observe_attrs_if_fresh(Inode& inode, std::uint64_t epoch) {
  std::uint8_t result = 6;
  observe_if_fresh(inode, epoch, [&](InodeState& s) {
    if (s.local->version != 0) {
      apply_attr_observation(inode, s, update::Observed{std::nullopt, 0, kUnsetMtime, 1});
      result = 4;
    } else {
      result = 5;
    }
  });
  return result;
}

namespace {

// Whether `etag` names another version than the stored one this process published.
bool other_than_published(const InodeState& s, const std::optional<std::string>& etag) {
  const auto& published = s.local->etag;
  return s.local->version != 0 && published && !published->empty() && etag && !etag->empty() && *etag != *published;
}

// An object seen whole (by a read or an open): observed, weak 0, and cached as current. A version
// other than the stored one published here is not adopted from a read (whether a handle of the
// file still writes is not known here); the cached attributes expire instead, so that the next
// stat asks the service and can adopt it, and does not keep answering the earlier size.
bool observe_current_object(Inode& inode, std::uint64_t epoch, std::optional<std::string> etag, std::uint64_t size,
                            FileTime mtime, std::optional<std::uint64_t> crc64) {
  return observe_if_fresh(inode, epoch, [&](InodeState& s) {
    const bool replaced = other_than_published(s, etag);
    apply_attr_observation(inode, s, update::Observed{etag, size, mtime, 0});
    s.etag = std::move(etag);
    s.size = size;
    s.crc64 = crc64;
    s.refreshed = replaced ? base::steady_now() - kAttrInvalidationAge : base::steady_now();
  });
}

}  // namespace

bool observe_read_result_if_fresh(Inode& inode, std::uint64_t epoch, std::optional<std::string> etag,
                                  std::uint64_t size, std::optional<std::uint64_t> crc64,
                                  std::optional<FileTime> mtime) {
  return observe_current_object(inode, epoch, std::move(etag), size,
                                mtime.value_or(base::filetime_from_system(base::system_now())), crc64);
}

bool observe_open_result_if_fresh(Inode& inode, std::uint64_t epoch, std::optional<std::string> etag,
                                  std::int64_t size, FileTime mtime, std::optional<std::uint64_t> crc64) {
  return observe_current_object(inode, epoch, std::move(etag), size < 0 ? 0 : static_cast<std::uint64_t>(size),
                                mtime, crc64);
}

bool observe_user_meta_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta) {
  return observe_if_fresh(inode, epoch, [&](InodeState& s) {
    if (s.user_meta && s.user_meta->flag != 0) return;
    s.user_meta = cache_of(std::move(meta), std::nullopt, false);
  });
}

bool observe_refresh_if_fresh(Inode& inode, std::uint64_t epoch, AttrSnapshot observation,
                              UserMetaMap meta, bool apply_meta, bool mark_known) {
  return observe_if_fresh(inode, epoch, [&](InodeState& s) {
    bool replaced = false;
    if (try_begin_state_transition(inode)) {
      observation.refreshed = base::steady_now();
      replaced = apply_refresh_observation(inode, s, std::move(observation), false, 1);
    }
    // The metadata describes the version observed: it is taken only where that version replaced
    // the cached attributes (not while local data, a hold or an unsettled content wins).
    apply_backend_meta(inode, s, std::move(meta), apply_meta && replaced, mark_known, false);
  });
}

bool observe_child_if_fresh(Inode& inode, std::uint64_t epoch, UserMetaMap meta, bool mark_known, bool skip) {
  return observe_if_fresh(inode, epoch, [&](InodeState& s) {
    apply_backend_meta(inode, s, std::move(meta), true, mark_known, skip);
  });
}

void mark_pending_if_fresh(Inode& first, std::uint64_t epoch, Inode& second) {
  observe_if_fresh(first, epoch, [&](InodeState&) {
    std::uint8_t expected = content::unknown;
    second.content_state.compare_exchange_strong(expected, content::pending);
  });
}

void apply_backend_meta(Inode& inode, InodeState& state, UserMetaMap meta, bool apply, bool mark_known,
                        bool skip) {
  if (!apply || skip) return;
  const PosixMeta posix = parse_posix_meta(state.user_meta ? state.user_meta->meta : meta);
  if (!attr_hold_active(state)) store_posix(inode, state, posix);
  if (mark_known) {
    if (!state.user_meta) state.user_meta = cache_of(meta, std::nullopt, false);
    inode.attrs_known.store(1);
  } else if (!meta.empty() && !state.user_meta) {
    state.user_meta = cache_of(std::move(meta), std::nullopt, false);
  }
}

}  // namespace qoz::fs
