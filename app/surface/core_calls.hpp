// The core operations the request surface calls through function members rather than by name:
// the data operations of open files and the file-information getattr. An empty member means the
// core of this build does not serve the operation; the callbacks that need it then stay out of
// the interface table (the host answers EOPNOTSUPP). Tests put fakes here to drive the surface's
// own rules (chunking, end-of-file, access checks) without the storage service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/surface/security_identity.hpp"
#include "base/semaphore.hpp"

#include "core/open/core_read_write.hpp"
#include "core/attrs/windows_file_info.hpp"
#include "core/fs_error.hpp"
#include "core/inode_table/records.hpp"
#include "core/scheduler/request_context.hpp"
#include "platform/fsp/ntstatus.hpp"

namespace qoz::app::surface {

// An inode a lookup or getattr answered. `hold` owns what the lookup granted (the inode's kernel
// reference, lock guards); dropping it gives them back. `inode` is null when it vanished.
struct ResolvedInode {
  std::uint64_t ino = 0;
  fs::InodeRef inode;
  fs::AttrSnapshot attr;
  std::shared_ptr<void> hold;
};

// The Windows attributes and times a SetBasicInfo (or a cleanup) changes; absent members stay.
struct BasicInfoChange {
  std::optional<std::uint64_t> creation_time;
  std::optional<std::uint64_t> last_access_time;
  std::optional<std::uint64_t> last_write_time;
  std::optional<std::uint64_t> change_time;
  std::optional<std::uint32_t> attributes;
  bool empty() const noexcept {
    return !creation_time && !last_access_time && !last_write_time && !change_time && !attributes;
  }
};

// The identity a security descriptor asks for, merged into the current one; or the status that
// refuses the descriptor.
using SecurityMerge = std::function<std::expected<PosixIdentity, platform::fsp::NTSTATUS>(const PosixIdentity& current)>;

// One listed child resolved to its current information: nothing when it no longer resolves (it is
// left out), its information, or the status that ends the listing.
using DirEntryAnswer = std::variant<std::monostate, fs::WindowsFileInfo, platform::fsp::NTSTATUS>;

struct CoreCalls {
  // The child `name` of `parent`, with one kernel reference held by the answer (blocking).
  std::function<std::expected<ResolvedInode, fs::FsError>(std::uint64_t parent, const std::string& name)> lookup;
  // The inode at the end of `names` (at least one) below the root: each component looked up in
  // turn, all in one blocking step, so that a path of several folders costs one wait on the core,
  // not one per component. Each component's answer is kept until the next one stands; the answer
  // holds the last one's kernel reference and always names an inode (a step that answers none
  // ends the walk with an error). With `refresh_root` the root's attributes are refreshed
  // first (as `root_attr` does; its failure ends the walk). Without `keep_guards` the answer
  // carries no lock guards (a parent resolved for an operation on one of its names). Empty: the
  // surface walks the path by `lookup`.
  std::function<std::expected<ResolvedInode, fs::FsError>(const std::vector<std::string>& names, bool refresh_root,
                                                          bool keep_guards)>
      lookup_path;
  // The attributes of an inode, refreshed from the service when stale (blocking).
  std::function<std::expected<ResolvedInode, fs::FsError>(std::uint64_t ino)> getattr;
  // The root's attributes on a mount with a namespace of its own: from the table within their time
  // to live, else asked of the service for the root's folder (blocking). Empty: the table's stand.
  std::function<std::expected<fs::AttrSnapshot, fs::FsError>()> root_attr;
  // Opens a resolved file (POSIX flags in the Windows C run-time numbering) or directory; the handle number.
  std::function<std::expected<std::uint64_t, fs::FsError>(std::uint64_t ino, std::int32_t flags, bool not_write_only,
                                                          bool write)>
      open_file;
  std::function<std::expected<std::uint64_t, fs::FsError>(std::uint64_t ino)> open_dir;
  std::function<void(std::uint64_t ino, std::uint64_t fh)> release_dir;
  // Truncates or extends the file through the handle; the new attributes (blocking).
  std::function<std::expected<ResolvedInode, fs::FsError>(std::uint64_t ino, std::uint64_t fh, std::uint64_t size)>
      set_size;
  // Renames (parent, name) to (new parent, new name); with no_replace an existing target is EEXIST.
  std::function<std::expected<void, fs::FsError>(std::uint64_t parent, const std::string& name,
                                                 std::uint64_t new_parent, const std::string& new_name,
                                                 bool no_replace)>
      rename;
  // Creates and opens a file (flags in the Windows C run-time numbering, O_CREAT included) or makes
  // a directory, with the given owner and Windows metadata. The answer holds a kernel reference.
  std::function<std::expected<std::pair<ResolvedInode, std::uint64_t>, fs::FsError>(
      std::uint64_t parent, const std::string& name, std::uint32_t permissions, std::int32_t flags, std::uint32_t uid,
      std::uint32_t gid, const fs::UserMetaMap& windows_meta)>
      create;
  // `create` in the folder at the end of `folders` (at least one component below the root), the
  // folders looked up in the same blocking step as the create (after the root's refresh when
  // `refresh_root` asks it, as in `lookup_path`): one wait on the core instead of two. Empty: the
  // surface resolves the folder first and calls `create`.
  std::function<std::expected<std::pair<ResolvedInode, std::uint64_t>, fs::FsError>(
      const std::vector<std::string>& folders, bool refresh_root, const std::string& name, std::uint32_t permissions,
      std::int32_t flags, std::uint32_t uid, std::uint32_t gid, const fs::UserMetaMap& windows_meta)>
      create_in_path;
  std::function<std::expected<ResolvedInode, fs::FsError>(std::uint64_t parent, const std::string& name,
                                                          std::uint32_t permissions, std::uint32_t uid,
                                                          std::uint32_t gid, const fs::UserMetaMap& windows_meta)>
      mkdir;
  // The information of the child `name` of a directory.
  std::function<std::expected<fs::WindowsFileInfo, platform::fsp::NTSTATUS>(std::uint64_t dir, const std::string& name)>
      dir_info_lookup;
  // SetSecurity after the surface's handle checks, under the inode's gate: the inode's current
  // owner, group and mode go to `merge`, which answers the ones the descriptor asks for; a change
  // is stored on the inode and, where an object carries the identity, on the object (blocking).
  std::function<platform::fsp::NTSTATUS(std::uint64_t ino, const SecurityMerge& merge)> set_security;
  // Applies Windows attributes and times to an inode and its object (blocking); the new information.
  std::function<std::expected<fs::WindowsFileInfo, platform::fsp::NTSTATUS>(std::uint64_t ino,
                                                                             const BasicInfoChange& change)>
      apply_basic_info;
  // Reads up to into.bytes.size() bytes of the open handle at `offset` straight into `into`; the
  // count read (0 at or past the end). `into.owner` stays held while anything may write there.
  std::function<boost::asio::awaitable<std::expected<std::size_t, fs::FsError>>(
      std::uint64_t ino, std::uint64_t fh, std::uint64_t offset, fs::ReadDestination into)>
      read;
  // Writes the bytes at `offset` through the handle; the count written (short when smaller).
  // `data.owner` stays held while anything may read from the bytes.
  std::function<boost::asio::awaitable<std::expected<std::uint32_t, fs::FsError>>(
      std::uint64_t ino, std::uint64_t fh, std::uint64_t offset, fs::WriteData data)>
      write;
  // The current file information of an inode, refreshed from the service when stale.
  std::function<boost::asio::awaitable<std::expected<fs::WindowsFileInfo, platform::fsp::NTSTATUS>>(std::uint64_t ino)>
      getattr_info;
  // The directory's children (the cached listing when fresh, else listed from the service), under
  // the request context the caller runs in.
  std::function<boost::asio::awaitable<std::expected<std::shared_ptr<const fs::ListingSnapshot>, fs::FsError>>(
      std::uint64_t dir, fs::ContextCapture capture)>
      populate_dir_children;
  // The current information of one child of a listing snapshot.
  std::function<boost::asio::awaitable<DirEntryAnswer>(std::uint64_t dir, const fs::ListingSnapshotEntry& entry)>
      readdir_entry;
  // Turns a handle opened without a data stream (a lazy handle) into a real open under the inode's
  // gate; success when there was nothing to do.
  std::function<boost::asio::awaitable<platform::fsp::NTSTATUS>(std::uint64_t ino, std::uint64_t fh,
                                                                std::shared_ptr<base::Semaphore> gate)>
      lazy_open_transfer;
};

}  // namespace qoz::app::surface
