// Permission and admission checks shared by the dispatcher's operations.
//
// Checks fail closed: an object that carries no POSIX mode is checked with the configured
// file_mode or dir_mode (what getattr shows for it), and a directory that is not in the inode
// table is never let through. The dispatcher's operations pass no resolve_inode hook, so for
// them such a directory answers ESTALE. With the hook, the directory is brought into the table
// first, and the check fails with the hook's error or, when it is still missing, with ESTALE.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/fs_error.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/inode_table.hpp"

namespace qoz::fs {

// The requester's numeric identity, and the id of the request it runs for: the Windows surface
// takes a fresh one for every core lookup or operation it starts (0: none given).
struct CallerIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t request_id = 0;
};

// A fresh request id: the next value of one process-wide counter, from 1.
std::uint64_t next_request_id() noexcept;

// Owner and permission bits reported for objects that carry none.
struct DefaultOwnership {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t file_mode = 0644;
  std::uint32_t dir_mode = 0755;
};

using AccessResult = std::expected<void, FsError>;

struct AccessCheckEnv {
  std::shared_ptr<InodeTable> table;
  DefaultOwnership defaults;
  // A directory-service instance mount: its root lists spaces and takes no entries.
  bool root_is_read_only = false;
  // Brings an inode that is not in the table into it; may be empty (the dispatcher leaves it so).
  std::function<boost::asio::awaitable<AccessResult>(std::uint64_t)> resolve_inode;
  // Refreshes the root's attributes before a check on it; may be empty.
  std::function<boost::asio::awaitable<AccessResult>()> refresh_root;
};

// Bits 6..8 for the owner, else 3..5 for the owner's group, else 0..2. Owner wins over group.
std::uint32_t permission_triplet(std::uint32_t mode, std::uint32_t owner_uid, std::uint32_t owner_gid,
                                 std::uint32_t caller_uid, std::uint32_t caller_gid) noexcept;

// Write and search access to a directory (create, mkdir, unlink, rmdir, rename).
boost::asio::awaitable<AccessResult> resolve_parent_dir(const AccessCheckEnv& env, CallerIdentity caller,
                                                        std::uint64_t dir);
// Search access to a directory (open, setattr).
boost::asio::awaitable<AccessResult> resolve_data_op_inode(const AccessCheckEnv& env,
                                                           CallerIdentity caller, std::uint64_t dir);
// The sticky-directory rule of unlink, rmdir and rename.
AccessResult check_sticky_delete(const AccessCheckEnv& env, CallerIdentity caller, std::uint64_t dir,
                                 std::uint64_t entry);

// The native client's I/O buffer as admission sees it.
struct IoBufferUsage {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

// Admission of a new handle: EINTR once shut down, EMFILE at the open limit, ENOMEM when the free
// I/O buffer is below `min_free` (both nonzero), else a reserved slot.
std::expected<HandleSlotReservation, std::int32_t> check_open_buffer_budget(
    const std::shared_ptr<FileHandleTable>& table, IoBufferUsage usage, std::uint64_t min_free);

}  // namespace qoz::fs
