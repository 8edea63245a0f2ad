#include "core/inode_table/open_inputs.hpp"

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/clock.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/inode_table/posix_meta.hpp"

namespace qoz::fs {
namespace {

bridge::MetaWriteRequest session_attributes(const InodeState& s) {
  if (s.write_session && s.write_session->attributes) return *s.write_session->attributes;
  return {};
}

// The metadata an open gives its stream: the map with the POSIX keys of the locked state written
// over it, and the attributes a rewrite keeps. (The key travels with the open request.)
bridge::RandomWriteOpenInputs new_meta_update(const Inode& inode, const InodeState& s, UserMetaMap meta,
                                              bridge::MetaWriteRequest attributes) {
  encode_posix_meta(posix_attr_snapshot_locked(inode, s), meta);
  bridge::RandomWriteOpenInputs inputs;
  inputs.user_meta = std::move(meta);
  inputs.base = std::move(attributes);
  return inputs;
}

// The same for an object opened for random writing: the object's own entries, with what the
// inode caches of its metadata over them.
bridge::RandomWriteOpenInputs encode_open_meta(const Inode& inode, const InodeState& s, UserMetaMap object_meta,
                                               bridge::MetaWriteRequest attributes) {
  if (s.user_meta) {
    for (const auto& [name, value] : s.user_meta->meta) object_meta.insert_or_assign(name, value);
  }
  return new_meta_update(inode, s, std::move(object_meta), std::move(attributes));
}

// check_open_meta_size on a state the caller holds locked.
std::expected<ResolvedOpenMeta, FsError> check_open_meta_size_locked(const Inode& inode, const InodeState& s,
                                                                     const std::string& observed_key,
                                                                     std::int64_t observed_size) {
  const SharedText key = inode.current_key();
  if (!observed_key.empty()) {
    if (observed_size < 0) return std::unexpected(FsError::internal("resolved random-write object size exceeds i64"));
    return ResolvedOpenMeta{observed_key, observed_size, observed_key == *key ? s.local_version : 0, true};
  }
  const std::uint64_t size = effective_attr_snapshot(s).size;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(FsError::internal("resolved random-write object size exceeds i64"));
  }
  return ResolvedOpenMeta{*key, static_cast<std::int64_t>(size), s.local_version, false};
}

}  // namespace

std::expected<bridge::StreamBase, FsError> open_attr_snapshot(const Inode& inode) {
  const AttrSnapshot snapshot = snapshot_inode_attrs(inode, false);
  if (!snapshot.etag || snapshot.etag->empty()) return std::unexpected(FsError::errno_value(err::eagain));
  return bridge::StreamBase{*snapshot.etag, snapshot.size, snapshot.crc64};
}

std::optional<bridge::RandomWriteOpenInputs> prepare_random_write_attrs(const InodeRef& inode,
                                                                        const std::string& etag) {
  std::unique_lock lock(inode->state_lock);
  const InodeState& s = inode->state;
  if (!s.user_meta || s.user_meta->flag != 0 || s.user_meta->etag != etag) return std::nullopt;
  if (!s.write_session || s.write_session->etag != etag) return std::nullopt;
  const AttrSnapshot snapshot = effective_attr_snapshot(s);
  bridge::RandomWriteOpenInputs inputs = new_meta_update(*inode, s, s.user_meta->meta, session_attributes(s));
  inputs.etag = etag;
  inputs.size = snapshot.size;
  if (snapshot.etag == etag) inputs.crc64 = snapshot.crc64;
  return inputs;
}

std::optional<bridge::RandomWriteOpenInputs> open_attr_for_random_write(const InodeRef& inode) {
  std::unique_lock lock(inode->state_lock);
  if (inode->attrs_known.load() == 0) return std::nullopt;
  const InodeState& s = inode->state;
  const AttrSnapshot snapshot = effective_attr_snapshot(s);
  bridge::RandomWriteOpenInputs inputs =
      new_meta_update(*inode, s, s.user_meta ? s.user_meta->meta : UserMetaMap{}, session_attributes(s));
  inputs.etag = snapshot.etag;
  inputs.size = snapshot.size;
  inputs.crc64 = snapshot.crc64;
  return inputs;
}

void store_open_session_meta(const InodeRef& inode, const std::string& etag,
                             const bridge::RandomWriteOpenInputs& inputs) {
  auto attributes = std::make_shared<const bridge::MetaWriteRequest>(inputs.base);
  auto guard = begin_local_change(inode);
  std::unique_lock lock(inode->state_lock);
  inode->state.write_session = WriteSessionMeta{etag, std::move(attributes)};
}

std::expected<ResolvedOpenMeta, FsError> check_open_meta_size(const Inode& inode, const std::string& observed_key,
                                                              std::int64_t observed_size) {
  std::shared_lock lock(inode.state_lock);
  return check_open_meta_size_locked(inode, inode.state, observed_key, observed_size);
}

std::optional<std::expected<bridge::RandomWriteOpenInputs, FsError>> observe_open_meta_if_fresh(
    const InodeRef& inode, std::uint64_t epoch, const OpenObservation& object, bool keep_local_identity) {
  using Answer = std::expected<bridge::RandomWriteOpenInputs, FsError>;
  std::optional<Answer> answer;
  // Every check and effect under the rule: a stale answer changes nothing and is only "rejected",
  // whatever it says of the object (the caller reads the object again).
  observe_if_fresh(*inode, epoch, [&](InodeState& s) {
    if (!object.is_file) {
      answer = std::unexpected(FsError::errno_value(err::eisdir));
      return;
    }
    if (object.etag.empty()) {
      answer = std::unexpected(FsError::internal("existing random-write object has no etag"));
      return;
    }
    if (try_begin_state_transition(*inode)) {
      AttrSnapshot observation;
      observation.crc64 = object.crc64;
      observation.etag = object.etag;
      observation.size = object.size < 0 ? 0 : static_cast<std::uint64_t>(object.size);
      observation.mtime = object.mtime;
      observation.refreshed = base::steady_now();
      // The opener is about to write the file: its version is never adopted from under it here.
      apply_refresh_observation(*inode, s, std::move(observation), keep_local_identity || attr_record_unconfirmed(s), 0,
                                OpenWriters::some);
    }
    auto resolved = check_open_meta_size_locked(*inode, s, object.key, object.size);
    if (!resolved) {
      answer = std::unexpected(resolved.error());
      return;
    }
    if (!resolved->from_object && !s.user_meta) {
      answer = std::unexpected(FsError::internal("resolved local random-write authority has no complete user metadata"));
      return;
    }
    bridge::RandomWriteOpenInputs inputs = encode_open_meta(*inode, s, object.user_meta, object.attributes);
    inputs.etag = object.etag;
    inputs.size = static_cast<std::uint64_t>(resolved->size);
    inputs.crc64 = object.crc64;
    answer = std::move(inputs);
  });
  return answer;
}

}  // namespace qoz::fs
