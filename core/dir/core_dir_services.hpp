// Small services of the core that other operations lean on: the key forms of an inode (directory
// form with one trailing "/", file form without any), the new identity an inode gets when a file
// becomes a directory or the reverse (the Windows symbolic-link conversion), the busy test of an
// inode used when listed children are materialised, and the orphan test of the write path. None
// of them keeps state or sends a request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"

namespace qoz::fs {

class FileHandleTable;
class InodeTable;

// The inode's key in the asked form: unchanged when the form already matches the inode's kind;
// a non-directory asked as a directory gets one "/" appended (unless it ends in one); a directory
// asked as a file loses every trailing "/".
SharedText inode_key_as(const Inode& inode, bool as_directory);

// A new inode for the same name and parent with another kind (file, directory or symbolic link)
// and the key form of that kind; the old inode is left as it is (moving handles and the name is
// the caller's). Fails with the inode table's error (NoSpace at the cap, without using up an
// inode number).
//
// The result is the new inode's registration in the table: until `done` is set (by
// detach_inode_from_parent, once the new inode holds the old one's name) the caller's guard takes
// the new inode out of the table again when the change is given up.
struct KindChanged {
  InodeTable* table = nullptr;
  InodeRef inode;
  std::uint64_t ino = 0;
  bool done = false;
};
std::expected<KindChanged, InodeError> rekey_for_kind_change(InodeTable& table, const Inode& inode,
                                                             std::uint8_t new_kind);
inline std::expected<KindChanged, InodeError> rekey_for_kind_change(InodeTable& table, const Inode& inode,
                                                                    bool as_directory) {
  return rekey_for_kind_change(table, inode, as_directory ? kind::directory : kind::file);
}

// An inode with an unsettled handle, or whose newest local publication no backend observation
// has confirmed yet: its local data must win over a listing.
bool inode_busy_state(const FileHandleTable& handles, InodeTable& table, std::uint64_t ino);

// Out of the namespace: unlinked or detached. False without an inode.
bool inode_is_orphaned(const Inode* inode) noexcept;

}  // namespace qoz::fs
