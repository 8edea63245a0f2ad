#include "core/open/new_entry.hpp"

#include <shared_mutex>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"

namespace qoz::fs {
namespace {

constexpr std::uint32_t kSetGid = 02000;

}  // namespace

NewEntryAttrs new_entry_attrs(const FuseDispatcher& d, const NewEntryRequest& request, NewEntryKind kind) {
  NewEntryAttrs a;
  a.uid = request.owner ? request.owner->first : request.caller.uid;
  const std::uint32_t own_gid = request.owner ? request.owner->second : request.caller.gid;
  a.gid = own_gid;
  a.mode = request.mode;
  if (InodeRef parent = d.inode_table->find_inode(request.parent)) {
    std::shared_lock lock(parent->state_lock);
    if (parent->state.mode.value_or(d.default_ownership->dir_mode) & kSetGid) {
      a.gid = parent->state.gid.value_or(d.default_ownership->gid);
      if (kind == NewEntryKind::directory) a.mode |= kSetGid;
    }
  }
  if (kind == NewEntryKind::file && (a.mode & kSetGid) && a.uid != 0 && own_gid != a.gid) a.mode &= ~kSetGid;
  a.now = base::filetime_from_system(base::system_now());
  // A mode of 0 means "none given" unless the owner is given too: a caller that names the whole
  // identity (the Windows surface) means a mode of 0 as no access at all.
  a.mode_set = a.mode != 0 || request.owner.has_value();
  PosixMeta posix;
  if (a.mode_set) posix.mode = a.mode;
  posix.uid = a.uid;
  posix.gid = a.gid;
  posix.atime = posix.mtime = posix.ctime = a.now;
  a.metadata = posix_meta_map(posix);
  if (request.extra_metadata != nullptr) {
    for (const auto& [k, v] : *request.extra_metadata) a.metadata[k] = v;
  }
  return a;
}

std::expected<MaterializedChild, FsError> register_new_child(const FuseDispatcher& d, std::uint64_t parent,
                                                             std::string_view name, NewEntryKind kind,
                                                             const NewEntryAttrs& attrs, std::optional<std::string> etag) {
  ChildObservation observation;
  observation.mode = etag ? ObservationMode::LocalPublish : ObservationMode::Local;
  observation.kind = kind == NewEntryKind::directory ? kind::directory : kind::file;
  observation.take_kernel_ref = true;
  observation.query_epoch = current_publish_epoch();
  observation.attrs.etag = std::move(etag);
  observation.attrs.refreshed = base::steady_now();
  observation.attrs.mtime = attrs.now;
  const auto runtime = d.bridge->runtime();
  return materialize_child_entry(*d.inode_table, parent, name, observation, [](std::uint64_t) { return false; },
                                 &runtime);
}

void stamp_new_entry(const FuseDispatcher& d, std::uint64_t parent, std::uint64_t ino, const NewEntryAttrs& attrs) {
  d.inode_table->set_mode_owner(ino, attrs.mode_set ? std::optional(attrs.mode) : std::nullopt, attrs.uid, attrs.gid);
  d.inode_table->set_inode_times(ino, attrs.now, attrs.now);
  d.inode_table->set_inode_ctime(ino, attrs.now);
  d.inode_table->set_inode_times(parent, std::nullopt, attrs.now);
  d.inode_table->set_inode_ctime(parent, attrs.now);
}

}  // namespace qoz::fs
