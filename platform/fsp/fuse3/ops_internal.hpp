// What the files of FuseOps share (ops.cpp, ops_namespace.cpp, ops_files.cpp, ops_dir.cpp): the
// access masks of the opens, the request record a callback runs under (thread-local, owned by
// ops.cpp), the error and attribute helpers, and the record of one handle the kernel holds. Not for other users.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/fsp/errno_map.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "platform/fsp/security.hpp"

namespace qoz::platform::fsp::fuse3::ops_detail {

inline constexpr std::string_view kTarget = "qoz_fsp::platform::fuse3";
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
inline constexpr ULONG kDirBufferSize = 64 * 1024;
inline constexpr UINT32 kReadRights = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES |
                                      READ_CONTROL | SYNCHRONIZE;
inline constexpr UINT32 kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
inline constexpr UINT32 kQueryRights = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// How long an attribute question waits for a release that settles its file after a failed flush
// (release_received): settling asks the service once; past this the question is answered anyway.
inline constexpr std::chrono::seconds kSettleWait{10};

// The request record the calling thread serves while one callback runs: its kind and hint, and
// for a Create the explicit security descriptor in the variable area.
class OperationScope {
 public:
  OperationScope(UINT32 kind, std::uint64_t hint, std::span<const std::byte> descriptor = {},
                 UINT32 create_options = 0, UINT32 access = 0);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  std::vector<std::uint8_t> request_;
  FSP_FSCTL_TRANSACT_RSP response_{};
  FSP_FILE_SYSTEM_OPERATION_CONTEXT context_{};
  FSP_FILE_SYSTEM_OPERATION_CONTEXT* previous_ = nullptr;
};

inline std::unexpected<int> fail(NTSTATUS status, ErrnoContext context = ErrnoContext::general) {
  return std::unexpected(ntstatus_to_errno(status, context));
}

inline bool is_link(const FSP_FSCTL_FILE_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         info.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}
inline bool is_directory(const FSP_FSCTL_FILE_INFO& info) {
  return !is_link(info) && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct DescriptorOwner {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~DescriptorOwner() { FspDeleteSecurityDescriptor(sd); }
};

}  // namespace qoz::platform::fsp::fuse3::ops_detail

namespace qoz::platform::fsp::fuse3 {

// One handle the kernel holds.
struct FuseOps::Handle {
  PVOID context = nullptr;
  std::uint64_t node = 0;
  bool directory = false;
  // The rights the handle was opened with: what another request may do through it
  // (borrow_handle_of).
  UINT32 access = 0;
  // Held shared while a request borrows the handle; release takes it exclusively and marks the
  // handle closed before its Cleanup and Close, so no borrower uses a closed context.
  std::shared_mutex use;
  bool closed = false;
  // The handle wrote (or truncated): its cleanup asks for the archive bit.
  std::atomic<bool> written{false};
  // Writes (and the create) that no later flush has covered: the core's flush stores them with
  // the file's metadata (the times the writes stamped among it), so Cleanup asks for the change
  // time, which writes the metadata again, only for writes after the last successful flush. An
  // open that truncated always asks for it.
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> stamped_writes{0};
  bool truncated = false;
  // The file had no set-user-id or set-group-id bit to clear when a marked write last looked
  // (clear_privileges_for_write); reset by a change of its mode or owner.
  std::atomic<bool> privileges_checked{false};
  // For a handle that cannot write: the file's size its open answered. A read that finds the file
  // ending past it met a longer version than the kernel was told of (another client replaced the
  // file), and the kernel is told to ask for the attributes again instead of cutting the next
  // read at the size it holds.
  std::optional<std::uint64_t> size_at_open;
  std::atomic<bool> told_grown{false};
  // Listing state of a directory handle: the entries handed out so far, by cookie - 1.
  std::mutex listing_mutex;
  std::vector<DirItem> listed;
  std::vector<std::u16string> listed_names;
  bool listing_ended = false;
};

}  // namespace qoz::platform::fsp::fuse3
