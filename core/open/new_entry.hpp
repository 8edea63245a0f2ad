// What a new file or directory starts with, shared by create and mkdir: its owner, group and mode
// under the parent's set-group-id rule, the POSIX keys (and the caller's extra keys) its object
// carries, and the stamps on the new inode and on its parent once it is registered.
//
// The set-group-id rule differs by kind: a file takes the group of a set-group-id parent and keeps
// a requested set-group-id bit only for root or a member of that group; a directory takes the
// parent's group and the bit itself, whoever asks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dispatcher/delete_checks.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/materialize.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

enum class NewEntryKind : std::uint8_t { file, directory };

struct NewEntryRequest {
  std::uint64_t parent = 0;
  CallerIdentity caller;
  std::uint32_t mode = 0;  // permission bits (0o7777)
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // (uid, gid) instead of the caller's
  const UserMetaMap* extra_metadata = nullptr;  // besides the POSIX keys (they overwrite), or none
};

struct NewEntryAttrs {
  UserMetaMap metadata;  // the object's user metadata
  FileTime now = kUnsetMtime;
  std::uint32_t uid = 0, gid = 0, mode = 0;
  bool mode_set = false;  // the entry keeps `mode` (a mode of 0 included)
};

NewEntryAttrs new_entry_attrs(const FuseDispatcher& d, const NewEntryRequest& request, NewEntryKind kind);

// Registers the new child `name` of `parent` made here (a kernel reference taken), with the
// creation's time as its modification time; `etag` (a reserved object's) publishes it at once.
std::expected<MaterializedChild, FsError> register_new_child(const FuseDispatcher& d, std::uint64_t parent,
                                                             std::string_view name, NewEntryKind kind,
                                                             const NewEntryAttrs& attrs,
                                                             std::optional<std::string> etag = std::nullopt);

// The registered inode `ino` takes the owner, mode and times of `attrs`; its parent's modification
// and change times become the creation's.
void stamp_new_entry(const FuseDispatcher& d, std::uint64_t parent, std::uint64_t ino, const NewEntryAttrs& attrs);

}  // namespace qoz::fs
