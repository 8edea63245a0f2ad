// Handles of folders that FuseOps keeps open after the open that made them, so that the kernel's
// own questions about a folder are asked of a handle instead of a new open.
//
// Why. With default_permissions the kernel drops a folder's cached attributes after every create,
// unlink, mkdir, rmdir and rename in it, and asks for them again before its next permission check
// there; it also looks the folder's name up again whenever its entry times out. Answering each of
// those by opening the folder would open it once per change made in it, and the file system lists
// a folder again at an open once its listing is stale (a change makes it stale): every create or
// delete would cost a listing of the whole folder. A Windows host makes no such opens: it checks
// access by name and asks a folder's information of a handle that is already open. So FuseOps
// keeps the handle of a folder's last open (the open of a lookup or getattr, or mkdir's create)
// and asks the kernel's questions of it (GetFileInfo, GetSecurity). Nothing is cached here but the
// handle: every answer is the file system's answer at the time of the question.
//
// Protocol. At most one handle per node. keep() takes a handle over; use() hands out the node's
// handle, marked as used now; drop() and drop_if() let go of the handles of nodes that are removed,
// renamed or forgotten. A handle is closed (through the function given at construction: Cleanup,
// then Close) once it is dropped, has gone unused for the idle limit, or is pushed out by the count
// limit (the least recently used goes first) — and only after every user of it is done: the last
// reference closes it, never under the table's mutex.
//
// Threads. Every member is safe to call from any thread; one mutex guards the table. A closer
// thread, started with the first kept handle and joined by the destructor, closes handles past the
// idle limit (it sleeps until the earliest one is due). The destructor closes the rest.
//
// Bounds: at most kLimit handles. An idle limit of 0 (the default) keeps nothing: keep() closes
// the handle at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/fsp/file_system.hpp"

namespace qoz::platform::fsp::fuse3 {

class FolderHandles {
 public:
  using Clock = std::chrono::steady_clock;
  // Ends a handle: Cleanup (no flags) and Close. Called once per handle, from any thread.
  using CloseFn = std::function<void(PVOID context, const std::u16string& path)>;
  static constexpr std::size_t kLimit = 64;

  // One kept handle; the last reference closes it.
  class Held {
   public:
    Held(PVOID context, std::u16string path, const CloseFn& close)
        : context_(context), path_(std::move(path)), close_(close) {}
    ~Held() { close_(context_, path_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    PVOID context() const { return context_; }

   private:
    PVOID context_;
    std::u16string path_;
    const CloseFn& close_;
  };

  explicit FolderHandles(CloseFn close);
  ~FolderHandles();
  FolderHandles(const FolderHandles&) = delete;
  FolderHandles& operator=(const FolderHandles&) = delete;

  // The longest idle limit (about 146 years): a kept handle's deadline, its last use plus the
  // limit, must stay within the clock's range.
  static constexpr Clock::duration kLongestIdleLimit = Clock::duration::max() / 2;
  // A period in seconds (the kernel's attribute time-out) as an idle limit: 0 when not positive,
  // kLongestIdleLimit when longer (the configuration accepts periods of centuries, more than the
  // clock's nanoseconds can count).
  static Clock::duration idle_limit_from_seconds(double seconds) noexcept;

  // How long a handle stays kept without being used; held within 0 and kLongestIdleLimit.
  void set_idle_limit(Clock::duration limit);

  // Takes over `context` (opened at `path`) as the handle of `node`. When nothing is kept (idle
  // limit 0) or `node` has a handle already (which stays), `context` is closed instead.
  void keep(std::uint64_t node, PVOID context, std::u16string path);
  // The handle of `node`, marked as used now; null when none is kept (a handle unused for the
  // idle limit counts as none, and goes).
  std::shared_ptr<const Held> use(std::uint64_t node);
  // Lets go of the handle of `node`, if any.
  void drop(std::uint64_t node);
  // Lets go of the handles of every node for which `which` holds. `which` runs under the table's
  // mutex: it must not call back into this table.
  void drop_if(const std::function<bool(std::uint64_t node)>& which);
  // Test seam: the handles kept now.
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const Held> held;
    Clock::time_point used;
  };
  void close_idle();

  const CloseFn close_;
  struct Table {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry> by_node;
    Clock::duration idle_limit{0};
    bool stopping = false;
    std::condition_variable changed;  // a handle kept, the idle limit changed, or stopping
  } table_;
  std::thread closer_;  // started by the first keep(); guarded by table_.mutex until joined
};

}  // namespace qoz::platform::fsp::fuse3
