// The two records the host carries for the surface: the user context of the whole file system
// (CallbackContext) and the context of each open file (WinFileContext), with the access booleans
// fixed at open and the lock discipline of the synchronous callbacks.
//
// WinFileContext. Born in install_file_context after a successful Open or Create, used by every
// callback that names it, ended by Close. Its `mutex` serialises the synchronous callbacks on the
// file; lock_file_context also waits, under that mutex, until the file's accepted asynchronous
// requests have answered, so no synchronous callback overlaps a Read, Write or ReadDirectory of
// the same file and no new one is admitted meanwhile (admission takes the same mutex). If work
// holding the mutex throws, the context is poisoned for good: later callbacks on it answer
// STATUS_UNEXPECTED_IO_ERROR; Close still frees it. Lock order: context mutex, then the file's
// pending counter; request_lock, then the inode gate, then the core's locks.
//
// ino, fh and is_dir may be replaced by a reparse-point conversion (under the mutex); nothing
// else changes after open. Close takes the record without its mutex: the host sends nothing for a
// context once Close is called.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/surface/pending_counter.hpp"
#include "app/surface/win_file_system.hpp"
#include "base/semaphore.hpp"
#include "platform/fsp/file_system.hpp"

namespace qoz::app::surface {

using platform::fsp::NTSTATUS;

struct CallbackContext {
  std::shared_ptr<WinFspFileSystem> core;
  std::shared_ptr<PendingCounter> pending;
};
std::unique_ptr<CallbackContext> new_callback_context(std::shared_ptr<WinFspFileSystem> core);

// Access rights granted at open, as booleans.
struct AccessFlags {
  bool read = false;
  bool write = false;             // write class or FILE_APPEND_DATA
  bool write_data = false;        // write class
  bool write_attributes = false;
  bool change_reparse = false;
  bool write_dac = false;
  bool write_owner = false;
  bool append_only = false;       // FILE_APPEND_DATA without any write-class right
  friend bool operator==(const AccessFlags&, const AccessFlags&) = default;
};
AccessFlags access_flags_from_granted(std::uint32_t granted_access) noexcept;

struct DirSnapshot;
// The cached listing of an open directory handle (ReadDirectory fills it).
struct SnapshotSlot {
  std::mutex mutex;
  std::shared_ptr<const DirSnapshot> snapshot;
};

struct WinFileContext {
  std::mutex mutex;
  bool poisoned = false;  // under `mutex`
  AccessFlags access;
  std::shared_ptr<SnapshotSlot> snapshot_slot = std::make_shared<SnapshotSlot>();
  std::shared_ptr<PendingCounter> pending = PendingCounter::create();
  std::shared_ptr<base::Semaphore> request_lock = std::make_shared<base::Semaphore>(1);
  std::uint64_t ino = 0;
  std::uint64_t fh = 0;
  bool is_dir = false;
};

// A file context held under its mutex, with no asynchronous request of the file in flight.
// Destroyed during the unwinding of an exception, it poisons the context.
class LockedFileContext {
 public:
  LockedFileContext(WinFspFileSystem& core, WinFileContext& context, std::unique_lock<std::mutex> lock);
  LockedFileContext(LockedFileContext&&) noexcept = default;
  ~LockedFileContext();

  WinFspFileSystem& core() const noexcept { return *core_; }
  WinFileContext& file() const noexcept { return *context_; }

 private:
  WinFspFileSystem* core_;
  WinFileContext* context_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

CallbackContext* callback_context(platform::fsp::FSP_FILE_SYSTEM* file_system) noexcept;
std::expected<LockedFileContext, NTSTATUS> lock_file_context(platform::fsp::FSP_FILE_SYSTEM* file_system,
                                                             void* file_context);

// The UTF-16 units of a NUL-terminated name; STATUS_NAME_TOO_LONG when none of the first 1026
// units is NUL (1025 units are accepted). The pointer must not be null.
std::expected<std::u16string, NTSTATUS> read_wide_name(const char16_t* name);

}  // namespace qoz::app::surface
