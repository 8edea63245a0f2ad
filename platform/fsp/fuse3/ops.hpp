// The kernel's file operations in terms of the callback table, without libfuse: the host
// unpacks each FUSE request, calls one member here and packs the answer. Tests drive this class
// directly with a recording callback table.
//
// What callers can rely on
// - Every operation that names a node resolves it to its Windows path through the node table;
//   an unknown node is ESTALE.
// - Answers are a value or a positive Linux error number (errno_map.hpp); never ENOSYS.
// - A file's inode number (st_ino, and d_ino in listings) is the IndexNumber its file system
//   gives it, not the kernel's node id: the node is dropped when the kernel forgets it and the
//   next lookup makes a new one, while the number stays as long as the file system keeps it
//   (across renames too). Only a file the file system gives no number (0) shows its node id.
// - read, write and readdir answer through `done`, exactly once, possibly from another thread
//   (the callback may return STATUS_PENDING and answer later with FspFileSystemSendResponse).
// - Every handle opened here (for an open file, or for a lookup) gets one Cleanup and one Close.
//   The handles of open files live in a table keyed by the number handed to the kernel.
// - The kernel's own questions about a folder (its attributes before a permission check, the
//   revalidation of its name) are asked of a handle of the folder kept from its last open
//   (folder_handles.hpp) while one is kept; only a folder without one is opened for them. Its
//   handle is let go of before the folder is removed or renamed, and once the kernel forgets it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fsp/file_system.hpp"
#include "platform/fsp/fuse3/folder_handles.hpp"
#include "platform/fsp/fuse3/node_table.hpp"
#include "platform/fsp/fuse3/pending_table.hpp"
#include "platform/fsp/fuse3/read_buffers.hpp"

namespace qoz::platform::fsp::fuse3 {

template <class T>
using Result = std::expected<T, int>;

// Who asks: the identity a new file gets.
struct Caller {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t umask = 022;
};

// The bytes a read answers: `pieces` in order (none at the end of the file), which `owner` keeps
// alive (the kernel may be handed them after the read's completion returned). The request's own
// buffer is one piece; a file system that answered from its own buffers gives several.
struct ReadReply {
  std::shared_ptr<const void> owner;
  std::vector<std::span<const std::byte>> pieces;
};

struct Entry {
  std::uint64_t node = 0;
  struct stat attr {};
};

struct DirItem {
  std::string name;
  // The entry's IndexNumber as the listing gave it; where it gave none, the node id when the
  // kernel knows the child, else kUnknownIno.
  std::uint64_t ino = 0;
  std::uint32_t type = 0;  // S_IFDIR, S_IFREG or S_IFLNK
  std::uint64_t next = 0;  // the cookie that resumes after this entry
  FSP_FSCTL_FILE_INFO info{};  // as the listing described the entry
};
inline constexpr std::uint64_t kUnknownIno = 0xFFFFFFFF;

// Which fields setattr changes.
enum SetAttr : unsigned {
  kSetMode = 1u << 0,
  kSetUid = 1u << 1,
  kSetGid = 1u << 2,
  kSetSize = 1u << 3,
  kSetAtime = 1u << 4,
  kSetMtime = 1u << 5,
  kSetAtimeNow = 1u << 6,
  kSetMtimeNow = 1u << 7,
};

// How a write places its bytes. Taken from each write request, not from the open: a descriptor's
// append mode can be switched off (fcntl) while the file stays open.
enum WriteKind : unsigned {
  kWriteAtOffset = 0,
  // Appended whatever its offset (the descriptor is in append mode).
  kWriteToEnd = 1u << 0,
  // The kernel writing back a page of a shared mapping: in place, never past the file's end.
  kWritePage = 1u << 1,
};

// rename flags (the kernel's values).
inline constexpr unsigned kRenameNoReplace = 1;
inline constexpr unsigned kRenameExchange = 2;
inline constexpr unsigned kRenameWhiteout = 4;

class FuseOps {
 public:
  FuseOps(FSP_FILE_SYSTEM* file_system, PendingTable& pending);
  ~FuseOps();
  FuseOps(const FuseOps&) = delete;
  FuseOps& operator=(const FuseOps&) = delete;

  Result<Entry> lookup(std::uint64_t parent, std::string_view name);
  void forget(std::uint64_t node, std::uint64_t count);
  // With `fh` the open handle answers (the file may have lost its name).
  Result<struct stat> getattr(std::uint64_t node, std::optional<std::uint64_t> fh);
  // A file that lost its name (unlinked, or its name given to another file by a rename) is never
  // opened by its last path, which may lead to another file now: the change goes through an open
  // handle of the file opened with the rights it needs (the caller's `fh` first), else ENOENT.
  Result<struct stat> setattr(std::uint64_t node, const struct stat& wanted, unsigned to_set,
                              std::optional<std::uint64_t> fh);
  // ENOENT for a file that lost its name, as open and opendir answer.
  Result<std::string> readlink(std::uint64_t node);
  Result<Entry> mkdir(std::uint64_t parent, std::string_view name, std::uint32_t mode,
                      const Caller& caller);
  Result<Entry> symlink(std::string_view target, std::uint64_t parent, std::string_view name,
                        const Caller& caller);
  Result<void> unlink(std::uint64_t parent, std::string_view name);
  Result<void> rmdir(std::uint64_t parent, std::string_view name);
  Result<void> rename(std::uint64_t parent, std::string_view name, std::uint64_t new_parent,
                      std::string_view new_name, unsigned flags);
  // open(2) flags; answers the handle number for the kernel.
  Result<std::uint64_t> open(std::uint64_t node, int flags);
  Result<std::pair<Entry, std::uint64_t>> create(std::uint64_t parent, std::string_view name,
                                                 std::uint32_t mode, int flags,
                                                 const Caller& caller);
  // The largest read or write the kernel sends: reads and writes up to it get pooled buffers.
  // Only before the first request.
  void set_largest_request(std::size_t bytes);
  // Test seam: read_reply with the pieces joined into one span, valid only for the callback.
  void read(std::uint64_t fh, std::size_t size, std::uint64_t offset,
            std::function<void(Result<std::span<const std::byte>>)> done);
  // Answers bytes that stay valid as long as the answer is kept.
  void read_reply(std::uint64_t fh, std::size_t size, std::uint64_t offset,
                  std::function<void(Result<ReadReply>)> done);
  // `data` stays valid only for the call unless `data_owner` keeps it alive (then the callback
  // gets the bytes where they are, without a copy).
  // `kind` is a WriteKind.
  void write(std::uint64_t fh, std::span<const std::byte> data, std::uint64_t offset,
             std::function<void(Result<std::size_t>)> done,
             std::shared_ptr<const void> data_owner = nullptr, unsigned kind = kWriteAtOffset);
  // Before a write that the kernel marks as one whose writer may not keep the file's set-user-id
  // and set-group-id bits (it lacks CAP_FSETID): clears set-user-id, and set-group-id where
  // group execution is allowed, as the kernel does for its own file systems. The kernel does it
  // itself for writes through its page cache; writes past it (write-only handles) come marked.
  // A handle looks once, and again after a change of the file's mode or owner through setattr.
  Result<void> clear_privileges_for_write(std::uint64_t fh);
  Result<void> flush(std::uint64_t fh);
  // fsync(2): flush of the handle and of every other handle of its node holding writes no flush
  // covered.
  Result<void> fsync(std::uint64_t fh);
  // Cleanup (with the time flags when the handle wrote) and Close.
  Result<void> release(std::uint64_t fh);
  // The host has taken in the kernel's release of `fh`: called in the kernel's order, before any
  // later request is taken in. The kernel queues the release of a file's last descriptor before
  // close(2) returns, so a stat made after that close is taken in after it. When this release
  // ends the last handle of a node whose flush failed, the attribute questions about the node
  // (getattr, and lookup of its name) wait for it to end, bounded, before they ask: the file
  // system settles what the file holds at that release, and the writes' size, lost with the
  // failed commit, must not be answered (and cached by the kernel) in the meantime.
  void release_received(std::uint64_t fh);
  Result<std::uint64_t> opendir(std::uint64_t node);
  // The entries from cookie `offset` on (at least one unless the listing ended).
  void readdir(std::uint64_t fh, std::uint64_t offset,
               std::function<void(Result<std::vector<DirItem>>)> done);
  Result<void> releasedir(std::uint64_t fh) { return release(fh); }
  // The entry of a child that a listing of `dir` described, for readdirplus: its owner, group and
  // mode asked by name, its node counted as looked up once (the kernel forgets it as it would
  // the answer of a lookup). Blocks: not for the thread that answers a pending request.
  Result<Entry> listed_entry(std::uint64_t dir, const DirItem& item);
  Result<struct statvfs> statfs();

  // Called with a node whose attributes the kernel may hold wrong: a flush (or fsync) of the file
  // failed, so the size its writes reached may never have been stored. Called when the failed
  // flush returns (before its error is answered: the writer's own stat may have cached that size)
  // and again once the file's last handle has been released (Cleanup and Close returned), after
  // which the file system describes what it holds again. The host drops the kernel's cached
  // attributes of the node so that the next stat asks. Set before the dispatcher starts.
  void set_stale_attributes_notice(std::function<void(std::uint64_t node)> notice);

  // How long the handle of a folder is kept after it was last used (folder_handles.hpp); the
  // host passes the kernel's attribute time-out. 0 (the default) keeps none.
  void keep_folder_handles_for(std::chrono::steady_clock::duration idle);

  // Test seam: handles still open (the kernel released the others).
  std::size_t open_handles() const;
  // Test seam: folder handles kept now.
  std::size_t kept_folder_handles() const { return folders_.size(); }
  const NodeTable& nodes() const { return nodes_; }

 private:
  struct Handle;
  struct Opened {
    PVOID context = nullptr;
    FSP_FSCTL_FILE_INFO info{};
  };
  struct Identity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;  // permission bits
  };

  // An open handle of the node, if any (the attributes of an unlinked open file come from it).
  std::shared_ptr<Handle> any_handle_of(std::uint64_t node) const;
  // An open handle of the node opened with at least `access`, `preferred` first when it is one,
  // held so that its release waits until the borrower lets go.
  struct Borrowed {
    std::shared_ptr<Handle> handle;
    std::shared_lock<std::shared_mutex> use;
  };
  std::optional<Borrowed> borrow_handle_of(std::uint64_t node, UINT32 access,
                                           const std::shared_ptr<Handle>& preferred);
  Result<struct stat> stat_handle(const Handle& h, std::uint64_t node);
  Result<std::u16string> name_of(std::string_view name) const;
  Result<std::u16string> path_of(std::uint64_t node) const;
  Result<std::u16string> child_of(std::uint64_t parent, std::string_view name,
                                  std::u16string* wide_name = nullptr) const;
  Result<Opened> open_path(const std::u16string& path, UINT32 create_options, UINT32 access);
  void close_opened(PVOID context, const std::u16string& path, ULONG cleanup_flags);
  Result<Identity> security_by_name(const std::u16string& path, UINT32* attributes);
  Result<Identity> security_of(PVOID context);
  static Result<Identity> identity_of(std::vector<std::byte>& buffer, SIZE_T size);
  // Opens `path` for attributes and answers its stat; the handle is left open for the caller.
  Result<std::pair<Opened, struct stat>> open_for_stat(const std::u16string& path, std::uint64_t node);
  // Keeps the handle of a folder for `node` (FolderHandles); any other handle is closed.
  void keep_or_close(const Opened& opened, const std::u16string& path, std::uint64_t node);
  // The stat of `path`, by an open whose handle is kept for `node` when it is a folder.
  Result<struct stat> stat_path(const std::u16string& path, std::uint64_t node);
  // The stat of folder `node` asked of its kept handle; nothing when none is kept, or when the
  // handle no longer answers for a folder (then it is let go of, and the caller opens the path).
  // With `path`, the name must still lead to a folder of the same owner, group and mode
  // (GetSecurityByName): a lookup checks the name, not only the handle.
  std::optional<struct stat> stat_kept(std::uint64_t node, const std::u16string* path);
  // Lets go of the kept handles of `node` and of every node below it.
  void drop_folder_handles_within(std::uint64_t node);
  Result<Entry> entry_for(std::uint64_t parent, const std::u16string& name, PVOID context,
                          const FSP_FSCTL_FILE_INFO& info);
  Result<Opened> create_path(const std::u16string& path, UINT32 create_options, UINT32 access,
                             UINT32 mode, const Caller& caller);
  Result<void> remove(std::uint64_t parent, std::string_view name, bool directory);
  Result<bool> directory_is_empty(const std::u16string& path);
  std::shared_ptr<Handle> handle(std::uint64_t fh) const;
  // Waits (bounded) while a release taken in before settles the node (release_received).
  void wait_for_settling(std::uint64_t node);
  // The release of `fh` has ended: questions waiting for it go on.
  void end_settling(std::uint64_t fh);
  std::uint64_t add_handle(std::shared_ptr<Handle> handle);
  void fetch_directory(std::shared_ptr<Handle> h, std::uint64_t offset,
                       std::function<void(Result<std::vector<DirItem>>)> done);

  FSP_FILE_SYSTEM* fs_;
  const FSP_FILE_SYSTEM_INTERFACE* api_;
  PendingTable& pending_;
  NodeTable nodes_;
  ReadBuffers io_buffers_;  // the buffers of large reads and writes

  struct HandleTable {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Handle>> by_number;
    std::uint64_t next = 1;
    // Nodes of which a flush failed since their handles were last all released.
    std::unordered_set<std::uint64_t> failed_flush;
    // Releases taken in that end the last handle of a node in failed_flush: handle number →
    // node. `settled` is signalled as each one ends.
    std::unordered_map<std::uint64_t, std::uint64_t> settling;
    std::condition_variable settled;
  } handles_;
  // settling.size(), read without the lock by the attribute questions.
  std::atomic<std::size_t> settling_count_{0};
  std::function<void(std::uint64_t)> stale_attributes_notice_;
  // Declared last: its handles are closed (through close_opened) before the members above go.
  FolderHandles folders_;
};

// FILETIME (100 ns since 1601) ↔ timespec. A FILETIME of 0 reads as the epoch; a time before
// 1601 becomes the first tick after it, one past the 64-bit count its largest value.
struct timespec timespec_from_filetime(std::uint64_t filetime) noexcept;
std::uint64_t filetime_from_timespec(const struct timespec& ts) noexcept;
// The stat of a node from its file information and identity. st_ino is the file's IndexNumber;
// the node id where the file system gives none (0).
struct stat stat_from_file_info(const FSP_FSCTL_FILE_INFO& info, std::uint32_t uid,
                                std::uint32_t gid, std::uint32_t permissions,
                                std::uint64_t node) noexcept;

}  // namespace qoz::platform::fsp::fuse3
