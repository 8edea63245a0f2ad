#include "core/inode_table/materialize.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/scheduler/blocking_lock.hpp"

namespace qoz::fs {
namespace {

std::string strip_trailing_slashes(std::string key) {
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

std::string with_slash(const std::string& key) {
  return !key.empty() && key.back() == '/' ? key : key + "/";
}

bool take_ref(Inode& inode) { return try_add_kernel_refs(inode, 1).first; }

bool later(Instant a, Instant b) { return a > b; }

// Whether the mode lets the observation change an existing child (may move content_state).
bool observation_allowed(Inode& child, InodeState& state, ObservationMode mode,
                         const AttrSnapshot& attrs) {
  switch (mode) {
    case ObservationMode::Settle: {
      if (child.content_state.load() >= content::settled) return true;
      if (child.is_dir()) {
        child.content_state.store(content::settled);
        return true;
      }
      std::uint8_t expected = content::unknown;
      child.content_state.compare_exchange_strong(expected, content::pending);
      return false;
    }
    case ObservationMode::DirOnly:
      return child.is_dir();
    case ObservationMode::Local:
      return true;
    case ObservationMode::LocalPublish:
      new_attr_record(child, state, attrs.size, attrs.etag, attrs.mtime);
      child.content_state.store(content::settled);
      return true;
  }
  return true;
}

bool apply_child_observation(Inode& child, InodeState& state, const ChildObservation& obs,
                             ObservationMode mode, bool keep, OpenWriters writers) {
  const bool allowed = observation_allowed(child, state, mode, obs.attrs);
  if (!obs.apply_attrs || !allowed) return false;
  if (!later(obs.attrs.refreshed, state.refreshed)) return false;
  return apply_refresh_observation(child, state, obs.attrs, keep, obs.take_kernel_ref ? 0 : 1, writers);
}

void detach_all(InodeTable& table, std::vector<std::pair<std::uint64_t, InodeRef>>& replaced) {
  for (auto& [ino, inode] : replaced) table.unlink_inode_key(ino, inode);
  replaced.clear();
}

}  // namespace

std::optional<std::string_view> observed_child_name(std::string_view raw) {
  std::string_view name = raw;
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const bool ok = !name.empty() && name != "." && name != ".." &&
                  name.find('/') == std::string_view::npos &&
                  name.find('\0') == std::string_view::npos;
  if (ok) return name;
  std::string shown(raw);
  for (char& c : shown) {
    if (c == '\0') c = '?';
  }
  QLOG(warn, "qoz_fuse_lite::inode_table", "skipping an entry whose name cannot be a child name",
       base::log::kv("name", shown));
  return std::nullopt;
}

std::expected<MaterializedChild, FsError> materialize_child_entry(
    InodeTable& table, std::uint64_t parent, std::string_view name, ChildObservation obs,
    const KeepsLocalIdentity& keeps_local_identity, const boost::asio::any_io_executor* runtime) {
  const ObservationMode mode =
      obs.mode ? *obs.mode : (obs.settle ? ObservationMode::Settle : ObservationMode::DirOnly);
  const bool backend_mode = mode == ObservationMode::Settle || mode == ObservationMode::DirOnly;
  auto fail = [](InodeError e) { return std::unexpected(to_fs_error(e)); };

  // A. Preparation.
  if (mode == ObservationMode::DirOnly && obs.kind == kind::directory && obs.observed_key) {
    if (auto found = table.find_child_ino(parent, name)) {
      InodeRef child = table.get_inode(*found);
      if (child && child->is_dir() && !child->marked()) {
        SharedText current = child->current_key();
        if (with_slash(*obs.observed_key) == with_slash(*current)) {
          obs.observed_key = current;
          if (child->content_state.load() == content::settled) {
            AttrSnapshot snap = snapshot_inode_attrs(*child, false);
            obs.attrs.crc64 = snap.crc64;
            obs.attrs.etag = std::move(snap.etag);
          }
        }
      }
    }
  }
  const std::string child_name(name);
  InodeRef parent_ref = table.get_inode(parent);
  auto verified = table.verified_child_key(parent, name, obs.kind, obs.observed_key);
  if (!verified) return fail(verified.error());
  const SharedText key = *verified;

  // B. Locking and eviction.
  std::lock_guard materialize_lock(table.materialize_mutex());
  table.find_child_or_evict(parent, name, obs.kind, *key);
  std::vector<std::pair<std::uint64_t, InodeRef>> replaced;
  std::vector<std::uint64_t> replaced_inos;
  auto add_replaced = [&](std::uint64_t ino, InodeRef inode) {
    if (std::none_of(replaced.begin(), replaced.end(), [&](auto& p) { return p.first == ino; })) {
      replaced.emplace_back(ino, std::move(inode));
    }
    push_unique_ino(replaced_inos, ino);
  };

  // C. The parent's directory record.
  DirRecordWriteLock rec = table.lock_dir_record(parent, true);
  if (auto prefix = table.directory_prefix(parent); !prefix) {
    if (rec->children.empty()) table.remove_dir_record(rec, parent);
    return fail(prefix.error());
  }

  // D. Quick reuse of a file seen again at the same place.
  const std::string stripped = strip_trailing_slashes(*key);
  if (backend_mode) {
    std::optional<std::uint64_t> candidate;
    if (auto it = rec->children.find(child_name); it != rec->children.end()) {
      candidate = it->second;
    } else {
      candidate = table.key_index_get(stripped);
    }
    InodeRef cand = candidate ? table.find_inode(*candidate) : nullptr;
    if (cand && cand->kind() == kind::file && obs.kind == cand->kind() &&
        cand->content_state.load() < content::settled && !cand->marked()) {
      auto loc = cand->current_location();
      if (loc->parent == parent && *loc->name == child_name && *loc->key == stripped) {
        if (obs.take_kernel_ref && !take_ref(*cand)) return fail(InodeError::Overflow);
        if (mode == ObservationMode::Settle && *loc->key == *key) mark_pending_if_fresh(*cand, obs.query_epoch, *cand);
        auto it = rec->children.find(child_name);
        if (it == rec->children.end() || it->second != *candidate) {
          table.adjust_parent_subdir_count(*rec, child_name, cand->kind());
          rec->children[child_name] = *candidate;
          ++rec->generation;
        }
        return MaterializedChild{{}, *candidate, false, obs.query_epoch};
      }
    }
  }

  // E/F. Match by name, then by key.
  InodeRef reuse;
  bool relink = false;
  if (auto it = rec->children.find(child_name); it != rec->children.end()) {
    const std::uint64_t old = it->second;
    if (InodeRef inode = table.find_inode(old)) {
      // An inode still linked under the name but unlinked or detached stands for an object that
      // went away: open refuses it and lookup answers ENOENT for it, so handing it out for a name
      // the service holds again would leave that object unreachable. It is retired instead.
      if (inode->kind() == obs.kind && *inode->current_key() == *key && !inode->marked()) {
        reuse = std::move(inode);
      } else {
        add_replaced(old, std::move(inode));
      }
    }
  }
  if (!reuse) {
    if (auto by_key = table.key_index_get(*key)) {
      InodeRef inode = table.find_inode(*by_key);
      if (!inode) {
        table.key_index_remove_if(*key, *by_key);
      } else if (!inode->unlinked() && inode->kind() == obs.kind && *inode->current_key() == *key) {
        reuse = std::move(inode);
        relink = true;
      } else {
        add_replaced(*by_key, std::move(inode));
      }
    }
  }

  // G. Reuse of an existing child.
  if (reuse) {
    const std::uint64_t ino = reuse->ino();
    if (obs.take_kernel_ref && !take_ref(*reuse)) {
      rec = {};
      detach_all(table, replaced);
      return fail(InodeError::Overflow);
    }
    if (relink) {
      table.adjust_parent_subdir_count(*rec, child_name, obs.kind);
      rec->children[child_name] = ino;
      ++rec->generation;
    }
    const bool keep = keeps_local_identity ? keeps_local_identity(ino) : false;
    const OpenWriters writers = obs.writers ? obs.writers(ino) : OpenWriters::unknown;
    bool refreshed = false;
    std::uint64_t answer_epoch = obs.query_epoch;
    if (backend_mode) {
      std::unique_lock state_lock(reuse->state_lock);
      if (attr_observation_is_fresh(reuse->state, obs.query_epoch)) {
        const std::uint64_t stamped = reuse->state.local_version;
        refreshed = apply_child_observation(*reuse, reuse->state, obs, mode, keep, writers);
        // Only an adoption restamps the child under an observation.
        if (reuse->state.local_version != stamped) answer_epoch = reuse->state.local_version;
      }
    } else {
      auto change = begin_local_change(reuse);
      auto permit = blocking_lock(reuse->write_mutex, runtime);
      if (!permit) {
        // The kernel reference taken above is given back: a failure leaves none behind.
        if (obs.take_kernel_ref) reuse->kernel_refcount.fetch_sub(1);
        rec = {};
        detach_all(table, replaced);
        return std::unexpected(permit.error());
      }
      std::unique_lock state_lock(reuse->state_lock);
      refreshed = apply_child_observation(*reuse, reuse->state, obs, mode, keep, writers);
    }
    rec = {};
    detach_all(table, replaced);
    return MaterializedChild{std::move(replaced_inos), ino, refreshed, answer_epoch};
  }

  // H. Creation.
  auto number = table.allocate_inode_number();
  if (!number) return fail(InodeError::NoSpace);
  const std::uint64_t ino = *number;
  AttrSnapshot attrs = obs.attrs;
  if (obs.kind == kind::directory && attrs.size == 0 && !attrs.etag && attrs.mtime == kUnsetMtime) {
    attrs.mtime = base::filetime_from_system(base::system_now());
  }
  auto inode = std::make_shared<Inode>(
      ino, InodeLocation{key, make_text(child_name), parent}, obs.kind, attrs);
  inode->kernel_refcount.store(obs.take_kernel_ref ? 1 : 0);
  const bool publishes = mode == ObservationMode::Settle || mode == ObservationMode::LocalPublish;
  inode->content_state.store(publishes ? content::settled : content::unknown);
  inode->attrs_known.store(backend_mode ? 0 : 1);
  {
    std::unique_lock state_lock(inode->state_lock);
    InodeState& state = inode->state;
    const std::uint8_t weak = obs.take_kernel_ref ? 0 : 1;
    if (attr_observation_is_fresh(state, obs.query_epoch)) {
      if (mode == ObservationMode::Local) {
        record_remote_observation(state, attrs.size, attrs.etag, attrs.mtime, weak);
      } else {
        if (mode == ObservationMode::LocalPublish) {
          new_attr_record(*inode, state, attrs.size, attrs.etag, attrs.mtime);
        }
        observe_gate(*inode, state, attrs.size, attrs.etag, attrs.mtime, weak);
      }
    }
  }
  if (!backend_mode) {
    auto change = begin_local_change(inode);
  }
  table.insert_inode(inode);
  table.adjust_parent_subdir_count(*rec, child_name, obs.kind);
  rec->children[child_name] = ino;
  if (!backend_mode) {
    ++rec->invalidations;
    rec->snapshot.reset();
    rec->listing.reset();
  }
  ++rec->generation;
  rec = {};
  detach_all(table, replaced);
  if (obs.kind == kind::directory) {
    table.key_index_set(*key, ino);
    table.lock_dir_record(ino, true);
  }
  table.touch_idle_candidate(ino);
  return MaterializedChild{std::move(replaced_inos), ino, backend_mode, obs.query_epoch};
}

}  // namespace qoz::fs
