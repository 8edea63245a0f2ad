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

// The map an open gives its stream: `base` with the POSIX keys of the locked state over it.
UserMetaMap with_posix_keys(const Inode& inode, const InodeState& s, UserMetaMap base) {
  encode_posix_meta(posix_attr_snapshot_locked(inode, s), base);
  return base;
}

bridge::MetaWriteRequest session_attributes(const InodeState& s) {
  if (s.write_session && s.write_session->attributes) return *s.write_session->attributes;
  return {};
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
  bridge::RandomWriteOpenInputs inputs;
  inputs.user_meta = with_posix_keys(*inode, s, s.user_meta->meta);
  inputs.base = session_attributes(s);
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
  bridge::RandomWriteOpenInputs inputs;
  inputs.user_meta = with_posix_keys(*inode, s, s.user_meta ? s.user_meta->meta : UserMetaMap{});
  inputs.base = session_attributes(s);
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
  const SharedText key = inode.current_key();
  std::uint64_t stamp = 0;
  std::uint64_t size = 0;
  {
    std::shared_lock lock(inode.state_lock);
    stamp = inode.state.local_version;
    size = effective_attr_snapshot(inode.state).size;
  }
  if (!observed_key.empty()) {
    if (observed_size < 0) return std::unexpected(FsError::internal("resolved random-write object size exceeds i64"));
    return ResolvedOpenMeta{observed_key, observed_size, observed_key == *key ? stamp : 0, true};
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(FsError::internal("resolved random-write object size exceeds i64"));
  }
  return ResolvedOpenMeta{*key, static_cast<std::int64_t>(size), stamp, false};
}

std::optional<std::expected<bridge::RandomWriteOpenInputs, FsError>> observe_open_meta_if_fresh(
    const InodeRef& inode, std::uint64_t epoch, const OpenObservation& object, bool keep_local_identity) {
  using Answer = std::expected<bridge::RandomWriteOpenInputs, FsError>;
  if (!object.is_file) return Answer(std::unexpected(FsError::errno_value(err::eisdir)));
  if (object.etag.empty()) return Answer(std::unexpected(FsError::internal("existing random-write object has no etag")));
  auto resolved = check_open_meta_size(*inode, object.key, object.size);
  if (!resolved) return Answer(std::unexpected(resolved.error()));
  const bool settled = try_begin_state_transition(*inode);
  std::optional<Answer> answer;
  bool no_user_meta = false;
  const bool fresh = observe_if_fresh(*inode, epoch, [&](InodeState& s) {
    if (settled) {
      AttrSnapshot observation;
      observation.crc64 = object.crc64;
      observation.etag = object.etag;
      observation.size = static_cast<std::uint64_t>(resolved->size);
      observation.mtime = s.mtime;
      observation.refreshed = base::steady_now();
      apply_refresh_observation(*inode, s, std::move(observation), keep_local_identity || attr_record_unconfirmed(s), 0);
    }
    if (!resolved->from_object && !s.user_meta) {
      no_user_meta = true;
      return;
    }
    // The object's own entries, with what the inode knows of it over them.
    UserMetaMap meta = object.user_meta;
    if (s.user_meta) {
      for (const auto& [name, value] : s.user_meta->meta) meta.insert_or_assign(name, value);
    }
    bridge::RandomWriteOpenInputs inputs;
    inputs.user_meta = with_posix_keys(*inode, s, std::move(meta));
    inputs.base = object.attributes;
    inputs.etag = object.etag;
    inputs.size = static_cast<std::uint64_t>(resolved->size);
    inputs.crc64 = object.crc64;
    answer = std::move(inputs);
  });
  if (fresh && no_user_meta) {
    return Answer(std::unexpected(FsError::internal("resolved local random-write authority has no complete user metadata")));
  }
  return answer;
}

}  // namespace qoz::fs
