// Carrying an inode's metadata to its object: the persistence of a dirty user-metadata cache at
// flush and release, and the object metadata update behind SetBasicInfo, SetSecurity and setattr.
//
// The update checks first that the inode still stands for the object its caller saw (the key it
// read under the namespace lock; a rename in between is ESTALE, nothing written). Then the inode's
// place decides the path: the root of a mount bound to one namespace refreshes its folder marker
// and writes; the root of an instance mount and its spaces have no object and change only their
// cached metadata; any other inode writes through the metadata writer once its attributes are
// fully observed (or it is a folder, or a write session holds its key), and otherwise keeps the
// change in its cache marked dirty until flush or release persists it. Every update of an inode
// runs under its metadata mutex (taken here for basic information and security; setattr holds it).
// The writes themselves are the user-metadata module's (persist_object_meta, flush_dirty_user_meta).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <variant>

#include "core/attrs/windows_meta.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

struct FuseDispatcher;

// Flush and release: write a dirty cache of a fully observed inode (the inode variant first marks
// the inode fully observed, dropping its parent's cached names when it was not). ENOENT for an
// inode no longer in the table.
boost::asio::awaitable<std::expected<void, FsError>> persist_user_meta_if_dirty(FuseDispatcher d, std::string label,
                                                                               std::uint64_t ino);
boost::asio::awaitable<std::expected<void, FsError>> persist_inode_meta_if_dirty(FuseDispatcher d, std::string label,
                                                                                std::uint64_t ino);
boost::asio::awaitable<std::expected<void, FsError>> persist_dirty_user_meta(FuseDispatcher d, InodeRef inode,
                                                                            std::uint64_t ino, std::string key,
                                                                            std::string label);

// One change of an object's user metadata: Windows basic information (SetBasicInfo, Overwrite)
// or POSIX attributes (SetSecurity, setattr).
struct BasicInfoChange {
  WindowsMetaUpdate update;
  FileTime change_anchor = 0;
  std::optional<FileTime> atime;
  std::optional<FileTime> mtime;
  FileTime ctime = 0;
};
using MetaChangeValue = std::variant<BasicInfoChange, PosixMeta>;

// How the metadata writer starts: 0 an ordinary inode, 1 the root whose metadata was just fetched
// and cached, 2 the root without a folder marker.
enum class MetaStartMode : std::uint8_t { ordinary = 0, root_fetched = 1, root_without_marker = 2 };

enum class MetaInstance : std::uint8_t { basic_info, security, setattr };

struct ObjectMetaChange {
  std::uint64_t ino = 0;
  InodeRef inode;
  std::string expected_key;
  MetaChangeValue change;
  MetaInstance instance = MetaInstance::setattr;
};

// The object's new user-metadata map.
boost::asio::awaitable<std::expected<UserMetaMap, FsError>> update_object_meta(FuseDispatcher d, ObjectMetaChange change);

// Whether the inode is the root, or a space directly below the root of an instance mount.
bool is_top_level(const FuseDispatcher& d, std::uint64_t ino, const Inode& inode);

}  // namespace qoz::fs
