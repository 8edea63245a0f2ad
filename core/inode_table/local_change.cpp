#include "core/inode_table/local_change.hpp"

#include <limits>

#include "base/log.hpp"
#include "base/time.hpp"

namespace qoz::fs {
namespace {

constexpr std::string_view kRefreshTarget = "qoz_fuse_lite::inode_table";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::uint64_t> g_publish_counter{0};

FileTime system_filetime() { return base::filetime_from_system(base::system_now()); }

}  // namespace

std::uint64_t current_publish_epoch() noexcept { return g_publish_counter.load(); }

std::uint64_t advance_publish_epoch() noexcept {
  std::uint64_t old = g_publish_counter.load();
  for (;;) {
    const std::uint64_t next = old == kMax ? kMax : old + 1;
    if (g_publish_counter.compare_exchange_weak(old, next)) return next;
  }
}

void set_publish_epoch_for_test(std::uint64_t value) noexcept { g_publish_counter.store(value); }

LocalChangeGuard& LocalChangeGuard::operator=(LocalChangeGuard&& other) noexcept {
  if (this != &other) {
    end();
    inode_ = std::move(other.inode_);
  }
  return *this;
}

void LocalChangeGuard::end() noexcept {
  if (auto inode = std::move(inode_)) end_local_change(*inode);
}

LocalChangeGuard begin_local_change(const InodeRef& inode) {
  {
    std::unique_lock lock(inode->state_lock);
    auto& state = inode->state;
    if (state.active_changes == 0) state.local_version = advance_publish_epoch();
    ++state.active_changes;
  }
  return LocalChangeGuard(inode);
}

void end_local_change(Inode& inode) noexcept {
  std::unique_lock lock(inode.state_lock);
  auto& state = inode.state;
  if (state.active_changes > 0) --state.active_changes;
  if (state.active_changes == 0) state.local_version = advance_publish_epoch();
}

WriteAttrGuard::WriteAttrGuard(LocalChangeGuard change, base::MutexGuard permit)
    : inode_(change.inode()), permit_(std::move(permit)), change_(std::move(change)) {
  if (!inode_) return;
  std::shared_lock lock(inode_->state_lock);
  start_write_size_ = new_write_size_ = inode_->state.write_size;
}

WriteAttrGuard& WriteAttrGuard::operator=(WriteAttrGuard&& other) noexcept {
  if (this != &other) {
    end();
    inode_ = std::move(other.inode_);
    permit_ = std::move(other.permit_);
    change_ = std::move(other.change_);
    new_write_size_ = other.new_write_size_;
    start_write_size_ = other.start_write_size_;
  }
  return *this;
}

void commit_changed_inode_value(const WriteAttrGuard& guard) noexcept {
  const InodeRef& inode = guard.inode();
  if (!inode || guard.new_write_size() == guard.start_write_size()) return;
  std::unique_lock lock(inode->state_lock);
  inode->state.write_size = guard.new_write_size();
}

void WriteAttrGuard::end() noexcept {
  if (!inode_) return;
  commit_changed_inode_value(*this);
  InodeRef inode = std::move(inode_);
  permit_.unlock();
  change_.end();
}

void commit_and_end_local_change(WriteAttrGuard guard) noexcept { guard.end(); }

void drop_local_change_guard(WriteAttrGuard guard) noexcept { guard.end(); }

bool attr_observation_is_fresh(std::uint64_t local_version, std::uint64_t active_changes,
                               std::uint64_t query_epoch) {
  if (active_changes == 0 && query_epoch != kMax && query_epoch >= local_version) return true;
  QLOG(debug, kRefreshTarget, "跳过与本地发布竞争的旧属性观测",
       base::log::kv("query_epoch", query_epoch), base::log::kv("local_version", local_version),
       base::log::kv("active_changes", active_changes));
  return false;
}

bool update_needs_write_mutex(const AttrUpdate& update) noexcept {
  return std::holds_alternative<update::GrowBoth>(update) ||
         std::holds_alternative<update::LocalReplace>(update) ||
         std::holds_alternative<update::Mutate>(update);
}

void record_remote_observation(InodeState& state, std::uint64_t size,
                               std::optional<std::string> etag, FileTime mtime,
                               std::uint8_t weak) {
  const LocalAttrRecord& local = *state.local;
  const RemoteAttrRecord& remote = *state.remote;
  std::uint64_t matched = 0;
  if (local.version != 0 && local.etag && etag && !local.etag->empty() && *local.etag == *etag) {
    matched = local.version;
  }
  const std::uint64_t highest = std::max(remote.highest_matched_version, matched);
  FileTime at_highest = remote.mtime_at_highest;
  if (matched > remote.highest_matched_version) {
    at_highest = mtime;
  } else if (matched == remote.highest_matched_version && matched != 0) {
    at_highest = static_cast<std::int64_t>(mtime) > static_cast<std::int64_t>(at_highest) ? mtime
                                                                                         : at_highest;
  }
  auto next = std::make_shared<RemoteAttrRecord>();
  next->etag = std::move(etag);
  next->observed_at = base::steady_now();
  next->size = size;
  next->mtime = mtime;
  next->matched_version = matched;
  next->highest_matched_version = highest;
  next->mtime_at_highest = at_highest;
  next->weak = weak;
  state.remote = std::move(next);
}

void new_attr_record(Inode& inode, InodeState& state, std::uint64_t size,
                     std::optional<std::string> etag, FileTime mtime) {
  auto next = std::make_shared<LocalAttrRecord>();
  next->version = state.local->version + 1;
  if (etag && !etag->empty()) {
    inode.content_state.store(content::settled);
    if (state.write_session) state.write_session->etag = *etag;
  }
  next->etag = std::move(etag);
  next->size = size;
  next->mtime = mtime;
  state.local = std::move(next);
}

bool observe_gate(Inode& inode, InodeState& state, std::uint64_t size,
                  std::optional<std::string> etag, FileTime mtime, std::uint8_t weak) {
  const bool empty = size == 0 && (!etag || etag->empty());
  if (!empty) {
    std::uint8_t expected = content::unknown;
    if (!inode.content_state.compare_exchange_strong(expected, content::pending)) {
      if (expected != content::settled) return false;
    } else {
      return false;
    }
  }
  record_remote_observation(state, size, std::move(etag), mtime, weak);
  return true;
}

void apply_attr_observation(Inode& inode, InodeState& state, AttrUpdate update) {
  const Instant now = base::steady_now();
  std::visit(
      [&](auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, update::Full>) {
          if (state.local->version == 0) {
            state.etag = u.etag;
            state.size = u.size;
            state.crc64 = u.crc64;
            state.refreshed = now;
            new_attr_record(inode, state, u.size, std::move(u.etag), u.mtime);
          } else {
            record_remote_observation(state, u.size, std::move(u.etag), u.mtime, 1);
          }
          inode.content_state.store(content::settled);
        } else if constexpr (std::is_same_v<U, update::GrowFloor>) {
          state.size_floor = std::max(state.size_floor, u.size);
        } else if constexpr (std::is_same_v<U, update::GrowBoth>) {
          state.write_size = std::max(state.write_size, u.size);
          state.size_floor = std::max(state.size_floor, u.size);
        } else if constexpr (std::is_same_v<U, update::Publish>) {
          new_attr_record(inode, state, u.size, std::move(u.etag), u.mtime);
        } else if constexpr (std::is_same_v<U, update::LocalReplace>) {
          state.hold_deadline = now + kAttrHold;
          state.size = u.size;
          state.etag = std::move(u.etag);
          state.crc64.reset();
          state.mtime = u.mtime;
          state.refreshed = now;
          state.ctime = system_filetime();
          new_attr_record(inode, state, state.size, state.etag, state.mtime);
          state.size_floor = state.write_size = u.size;
        } else if constexpr (std::is_same_v<U, update::Observed>) {
          observe_gate(inode, state, u.size, std::move(u.etag), u.mtime, u.weak);
        } else if constexpr (std::is_same_v<U, update::SetBoth>) {
          state.size_floor = state.write_size = u.size;
        } else if constexpr (std::is_same_v<U, update::Mutate>) {
          state.hold_deadline = now + kAttrHold;
          if (u.change) u.change(state);
          state.refreshed = now;
          state.ctime = system_filetime();
          new_attr_record(inode, state, state.size, state.etag, state.mtime);
        }
      },
      update);
}

ReconciledAttrs reconcile_attr_observation(const LocalAttrRecord& local,
                                           const RemoteAttrRecord& remote) {
  if (local.version == 0) return {remote.etag, remote.size, remote.mtime, 0};
  if (remote.matched_version >= local.version) return {remote.etag, remote.size, remote.mtime, 1};
  if (remote.weak == 0 && remote.highest_matched_version >= local.version &&
      static_cast<std::int64_t>(remote.mtime) > static_cast<std::int64_t>(remote.mtime_at_highest)) {
    return {remote.etag, remote.size, remote.mtime, 2};
  }
  return {local.etag, local.size, local.mtime, 3};
}

ReconciledAttrs current_attr_snapshot(const InodeState& state) {
  return reconcile_attr_observation(*state.local, *state.remote);
}

AttrSnapshot effective_attr_snapshot(const InodeState& state) {
  ReconciledAttrs r = current_attr_snapshot(state);
  AttrSnapshot out;
  const std::uint64_t floor = state.size_floor;
  if (floor <= r.size) {
    out.etag = std::move(r.etag);
    out.size = r.size;
    out.mtime = r.mtime;
  } else {
    out.size = floor;
    if (state.local->version != 0 && state.local->size >= floor) {
      out.etag = state.local->etag;
      out.mtime = state.local->mtime;
    } else if (state.size >= floor) {
      out.etag = state.etag;
      out.mtime = state.mtime;
    } else {
      out.mtime = r.mtime;
    }
  }
  if (out.etag == state.etag) out.crc64 = state.crc64;
  out.refreshed = state.refreshed;
  return out;
}

AttrSnapshot snapshot_inode_attrs(const Inode& inode, bool reconciled_only) {
  std::shared_lock lock(inode.state_lock);
  const InodeState& state = inode.state;
  if (!reconciled_only) return effective_attr_snapshot(state);
  ReconciledAttrs r = current_attr_snapshot(state);
  AttrSnapshot out;
  out.etag = std::move(r.etag);
  out.size = r.size;
  out.mtime = r.mtime;
  out.refreshed = state.refreshed;
  if (out.etag == state.etag) out.crc64 = state.crc64;
  return out;
}

AttrSnapshot cached_attrs(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  return clone_attr_record(inode.state);
}

bool attr_record_unconfirmed(const InodeState& state) noexcept {
  return state.remote->highest_matched_version < state.local->version;
}

bool version_replaced_elsewhere(const Inode& inode, const InodeState& state,
                                const AttrSnapshot& observation, OpenWriters writers) {
  const LocalAttrRecord& local = *state.local;
  if ((inode.kind() != kind::file && inode.kind() != kind::symlink) || inode.marked()) return false;
  // A stored version published here: writes, truncates and size changes leave the record without
  // an etag until their commit publishes one.
  if (local.version == 0 || !local.etag || local.etag->empty()) return false;
  if (!observation.etag || observation.etag->empty() || *observation.etag == *local.etag) return false;
  if (attr_hold_active(state)) return false;
  if (state.user_meta && state.user_meta->flag != 0) return false;
  if (inode.commit_recovery.load() != 0) return false;
  if (state.size_floor > local.size || state.write_size > local.size) return false;
  switch (writers) {
    case OpenWriters::none:
      return true;
    case OpenWriters::some:
      return false;
    case OpenWriters::unknown:
      return inode.open_count.load() == 0;
  }
  return false;
}

void adopt_observed_version(Inode& inode, InodeState& state, AttrSnapshot observation,
                            std::uint8_t weak) {
  // What the write-session record kept (the earlier object's headers) describes that object only;
  // one an opener took from this very version (its handle not in the handle table yet) stays.
  if (state.write_session && state.write_session->etag != *observation.etag) state.write_session.reset();
  // The cached user metadata was the earlier version's (nothing of it waits to be written, or
  // there would be no adoption): the caller refills it from this observation when it carries the
  // object's metadata, else the next change reads the object's own.
  state.user_meta.reset();
  // A boundary as a local change's end: answers to queries sent before this one may name the
  // earlier version and are dropped, instead of being adopted in turn.
  state.local_version = advance_publish_epoch();
  state.adopted_epoch = state.local_version;
  if (inode.kind() == kind::symlink) {
    // The target read from the earlier link object; the next readlink reads the adopted one.
    std::unique_lock target_lock(inode.symlink_target_lock);
    inode.symlink_target.reset();
  }
  state.crc64 = observation.crc64;
  state.etag = observation.etag;
  state.refreshed = observation.refreshed;
  state.size = observation.size;
  state.mtime = observation.mtime;
  state.size_floor = state.write_size = observation.size;
  new_attr_record(inode, state, observation.size, observation.etag, observation.mtime);
  record_remote_observation(state, observation.size, std::move(observation.etag), observation.mtime, weak);
  QLOG(debug, kRefreshTarget, "another version replaced the one published here: it is the file's version now",
       base::log::kv("ino", inode.ino()), base::log::kv("etag", state.local->etag),
       base::log::kv("size", state.local->size));
}

bool apply_refresh_observation(Inode& inode, InodeState& state, AttrSnapshot observation,
                               bool keep_local_identity, std::uint8_t weak, OpenWriters writers) {
  if (inode.is_dir() && observation.size == 0 && !observation.etag) {
    if (observation.mtime == kUnsetMtime) {
      observation.mtime = state.mtime != kUnsetMtime ? state.mtime : system_filetime();
    }
    record_remote_observation(state, 0, std::nullopt, observation.mtime, weak);
  } else {
    record_remote_observation(state, observation.size, observation.etag, observation.mtime, weak);
  }
  const ReconciledAttrs reconciled = current_attr_snapshot(state);
  if (attr_hold_active(state)) return false;
  // Another client's version stands where the one published here was: it is adopted whole, so
  // that later observations of it, a listing's included, confirm it instead of handing the
  // attributes back to the earlier version.
  if (version_replaced_elsewhere(inode, state, observation, writers)) {
    adopt_observed_version(inode, state, std::move(observation), weak);
    return true;
  }
  if (reconciled.local_won()) {
    state.size = reconciled.size;
    state.mtime = reconciled.mtime;
    state.etag = reconciled.etag;
    state.crc64 = observation.etag == state.etag ? observation.crc64 : std::nullopt;
    state.refreshed = observation.refreshed;
    return false;
  }
  if (keep_local_identity) {
    state.mtime = observation.mtime;
    state.refreshed = observation.refreshed;
    state.etag.reset();
    state.crc64.reset();
    if (observation.size >= state.size_floor) state.size = observation.size;
    return false;
  }
  state.crc64 = observation.crc64;
  state.etag = std::move(observation.etag);
  state.refreshed = observation.refreshed;
  state.size = observation.size;
  state.mtime = observation.mtime;
  state.size_floor = state.write_size = observation.size;
  return true;
}

bool attr_hold_active(const InodeState& state) {
  return state.hold_deadline && base::steady_now() < *state.hold_deadline;
}

namespace {
template <class F>
void in_local_change(const InodeRef& inode, F&& change) {
  auto guard = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  change(inode->state);
}
}  // namespace

void invalidate_attr_cache(const InodeRef& inode) {
  in_local_change(inode, [](InodeState& s) { s.refreshed = base::steady_now() - kAttrInvalidationAge; });
}

void set_attr_hold(const InodeRef& inode) {
  in_local_change(inode, [](InodeState& s) { s.hold_deadline = base::steady_now() + kAttrHold; });
}

void clear_attr_hold(const InodeRef& inode) {
  in_local_change(inode, [](InodeState& s) { s.hold_deadline.reset(); });
}

void apply_local_truncate(const InodeRef& inode) {
  in_local_change(inode, [&](InodeState& s) {
    const Instant now = base::steady_now();
    s.hold_deadline = now + kAttrHold;
    s.size = 0;
    s.etag.reset();
    s.crc64.reset();
    s.refreshed = now;
    s.ctime = system_filetime();
    new_attr_record(*inode, s, 0, std::nullopt, s.mtime);
  });
}

bool rejected_only_for_adoption(const InodeState& state) noexcept {
  return state.active_changes == 0 && state.adopted_epoch != 0 && state.local_version == state.adopted_epoch;
}

bool observe_if_fresh(Inode& inode, std::uint64_t query_epoch,
                      const std::function<void(InodeState&)>& apply) {
  std::unique_lock lock(inode.state_lock);
  if (!attr_observation_is_fresh(inode.state, query_epoch)) return false;
  apply(inode.state);
  return true;
}

}  // namespace qoz::fs
