// What an open for random writing needs of an inode: the object version its stream starts from and
// the metadata the stream writes the object with, taken from the inode's state (a read, or an
// observation of the object read for the open), and the record of the session the open made.
//
// Every function here takes the inode's state lock itself and never waits while holding it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/bridge/nc_bridge.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

// The object version a conditional random-write open starts from: the effective snapshot's etag,
// size and CRC-64; EAGAIN when the snapshot has no etag (the version must be read first).
std::expected<bridge::StreamBase, FsError> open_attr_snapshot(const Inode& inode);

// The open inputs from the inode alone, for the object version `etag`: only when the cached user
// metadata (not flagged) and the open session's record both describe that version. The map is
// the cached one with the inode's POSIX keys; the attributes are the session's.
std::optional<bridge::RandomWriteOpenInputs> prepare_random_write_attrs(const InodeRef& inode,
                                                                        const std::string& etag);

// The open inputs from what the inode knows now, for an open that starts from the inode's current
// version: the effective snapshot's etag, size and CRC-64, the attributes of the last session's
// record, and the cached user metadata (none: empty) with the inode's POSIX keys. Nothing while
// the inode's attributes are not known.
std::optional<bridge::RandomWriteOpenInputs> open_attr_for_random_write(const InodeRef& inode);

// Records, under a local change, the object version and attributes a new session's stream was
// opened with (replacing the previous record).
void store_open_session_meta(const InodeRef& inode, const std::string& etag,
                             const bridge::RandomWriteOpenInputs& inputs);

// The key, size and change stamp an open resolves to. Refuses a negative object size with the
// internal error "resolved random-write object size exceeds i64".
struct ResolvedOpenMeta {
  std::string key;
  std::int64_t size = 0;
  std::uint64_t change_stamp = 0;
  bool from_object = false;
};
std::expected<ResolvedOpenMeta, FsError> check_open_meta_size(const Inode& inode, const std::string& observed_key,
                                                              std::int64_t observed_size);

// The object as read for a random-write open (its key and what the service answered).
struct OpenObservation {
  std::string key;
  bool is_file = true;
  std::string etag;
  std::int64_t size = 0;
  FileTime mtime = kUnsetMtime;  // the object's modification time
  std::optional<std::uint64_t> crc64;
  UserMetaMap user_meta;
  bridge::MetaWriteRequest attributes;
};

// Refreshes the inode from the object read for a random-write open (query begun at `epoch`) and
// builds the open's inputs: the stream starts from the object's version; its metadata is the
// object's map with the inode's cached entries and POSIX keys over it. EISDIR for a folder; the
// internal error "existing random-write object has no etag" for an object without etag. None,
// with nothing checked or changed, when the observation is stale (a local change ended after the
// query began).
std::optional<std::expected<bridge::RandomWriteOpenInputs, FsError>> observe_open_meta_if_fresh(
    const InodeRef& inode, std::uint64_t epoch, const OpenObservation& object, bool keep_local_identity);

}  // namespace qoz::fs
