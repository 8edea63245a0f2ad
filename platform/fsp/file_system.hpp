// The file-system host API: the table of callbacks a file system hands over, and the calls that
// create, mount, run, stop and delete it.
//
// What callers can rely on
// - FspFileSystemCreate makes a file system object; FspFileSystemSetMountPoint mounts it at a
//   folder (a drive name such as "Z:" is mapped to a folder, see drive_map.hpp);
//   FspFileSystemStartDispatcher starts the given number of dispatcher threads, which call the
//   interface table, any number at once; FspFileSystemStopDispatcher returns once no callback
//   runs any more and none will start; FspFileSystemDelete unmounts and frees the object.
// - A Read, Write or ReadDirectory callback may return STATUS_PENDING after taking the request's
//   Kind and Hint from FspFileSystemGetOperationContext; it then answers exactly once, from any
//   thread, with FspFileSystemSendResponse. Late answers are accepted until FspFileSystemDelete
//   (after the dispatcher stopped they are dropped, the kernel has forgotten the request).
// - Cleanup and Close return a status. The host reports a failed delete at Cleanup to the
//   program that asked for it (unlink, rmdir) rather than ignoring it.
// - Every opened FileContext gets exactly one Cleanup and then one Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/fsp/fsctl.hpp"

namespace qoz::platform::fsp {

struct FSP_FILE_SYSTEM;

// Called back by FspFileSystemFindReparsePoint and FspFileSystemResolveReparsePoints. With a null
// Buffer and PSize it only answers whether FileName is a reparse point (STATUS_SUCCESS) or not.
using FSP_GET_REPARSE_POINT_BY_NAME = NTSTATUS (*)(FSP_FILE_SYSTEM* FileSystem, PVOID Context,
                                                   PWSTR FileName, BOOLEAN IsDirectory,
                                                   PVOID Buffer, SIZE_T* PSize);

// The callbacks. A null member is answered by the host with its default: STATUS_INVALID_DEVICE_
// REQUEST for an operation it needs (the program sees EOPNOTSUPP), nothing for Cleanup.
struct FSP_FILE_SYSTEM_INTERFACE {
  NTSTATUS (*GetVolumeInfo)(FSP_FILE_SYSTEM*, FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  NTSTATUS (*SetVolumeLabel)(FSP_FILE_SYSTEM*, PWSTR VolumeLabel,
                             FSP_FSCTL_VOLUME_INFO* VolumeInfo);
  NTSTATUS (*GetSecurityByName)(FSP_FILE_SYSTEM*, PWSTR FileName, UINT32* PFileAttributes,
                                PSECURITY_DESCRIPTOR SecurityDescriptor,
                                SIZE_T* PSecurityDescriptorSize);
  NTSTATUS (*Create)(FSP_FILE_SYSTEM*, PWSTR FileName, UINT32 CreateOptions,
                     UINT32 GrantedAccess, UINT32 FileAttributes,
                     PSECURITY_DESCRIPTOR SecurityDescriptor, UINT64 AllocationSize,
                     PVOID* PFileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Open)(FSP_FILE_SYSTEM*, PWSTR FileName, UINT32 CreateOptions, UINT32 GrantedAccess,
                   PVOID* PFileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Overwrite)(FSP_FILE_SYSTEM*, PVOID FileContext, UINT32 FileAttributes,
                        BOOLEAN ReplaceFileAttributes, UINT64 AllocationSize,
                        FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Cleanup)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR FileName, ULONG Flags);
  NTSTATUS (*Close)(FSP_FILE_SYSTEM*, PVOID FileContext);
  NTSTATUS (*Read)(FSP_FILE_SYSTEM*, PVOID FileContext, PVOID Buffer, UINT64 Offset, ULONG Length,
                   ULONG* PBytesTransferred);
  NTSTATUS (*Write)(FSP_FILE_SYSTEM*, PVOID FileContext, PVOID Buffer, UINT64 Offset,
                    ULONG Length, BOOLEAN WriteToEndOfFile, BOOLEAN ConstrainedIo,
                    ULONG* PBytesTransferred, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*Flush)(FSP_FILE_SYSTEM*, PVOID FileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*GetFileInfo)(FSP_FILE_SYSTEM*, PVOID FileContext, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*SetBasicInfo)(FSP_FILE_SYSTEM*, PVOID FileContext, UINT32 FileAttributes,
                           UINT64 CreationTime, UINT64 LastAccessTime, UINT64 LastWriteTime,
                           UINT64 ChangeTime, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*SetFileSize)(FSP_FILE_SYSTEM*, PVOID FileContext, UINT64 NewSize,
                          BOOLEAN SetAllocationSize, FSP_FSCTL_FILE_INFO* FileInfo);
  NTSTATUS (*CanDelete)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR FileName);
  NTSTATUS (*Rename)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR FileName, PWSTR NewFileName,
                     BOOLEAN ReplaceIfExists);
  NTSTATUS (*GetSecurity)(FSP_FILE_SYSTEM*, PVOID FileContext,
                          PSECURITY_DESCRIPTOR SecurityDescriptor,
                          SIZE_T* PSecurityDescriptorSize);
  NTSTATUS (*SetSecurity)(FSP_FILE_SYSTEM*, PVOID FileContext,
                          SECURITY_INFORMATION SecurityInformation,
                          PSECURITY_DESCRIPTOR ModificationDescriptor);
  NTSTATUS (*ReadDirectory)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR Pattern, PWSTR Marker,
                            PVOID Buffer, ULONG Length, ULONG* PBytesTransferred);
  NTSTATUS (*ResolveReparsePoints)(FSP_FILE_SYSTEM*, PWSTR FileName, UINT32 ReparsePointIndex,
                                   BOOLEAN ResolveLastPathComponent, IO_STATUS_BLOCK* PIoStatus,
                                   PVOID Buffer, SIZE_T* PSize);
  NTSTATUS (*GetReparsePoint)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR FileName, PVOID Buffer,
                              SIZE_T* PSize);
  NTSTATUS (*SetReparsePoint)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR FileName, PVOID Buffer,
                              SIZE_T Size);
  NTSTATUS (*DeleteReparsePoint)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR FileName,
                                 PVOID Buffer, SIZE_T Size);
  // Named streams are not served by this host; the slot stays null.
  void* GetStreamInfo;
  NTSTATUS (*GetDirInfoByName)(FSP_FILE_SYSTEM*, PVOID FileContext, PWSTR FileName,
                               FSP_FSCTL_DIR_INFO* DirInfo);
  // Device control, delete dispositions, extended create and overwrite, extended attributes and
  // the dispatcher-stopped notice are not served by this host; these slots stay null.
  void* Control;
  void* SetDelete;
  void* CreateEx;
  void* OverwriteEx;
  void* GetEa;
  void* SetEa;
  void* Obsolete0;
  void* DispatcherStopped;
  void* Reserved[31];
};
static_assert(sizeof(FSP_FILE_SYSTEM_INTERFACE) == 64 * sizeof(void*));

class FuseHost;  // the Linux back end

// One file system. UserContext belongs to the caller; the rest to the host.
struct FSP_FILE_SYSTEM {
  PVOID UserContext = nullptr;
  const FSP_FILE_SYSTEM_INTERFACE* Interface = nullptr;
  FuseHost* Host = nullptr;
};

// Linux mount settings the volume parameters do not carry. Kernel cache time-outs in seconds;
// a negative value means "take FileInfoTimeout of the volume parameters".
struct FspLinuxMountOptions {
  double entry_timeout = -1;
  double attr_timeout = -1;
  // How long the kernel remembers that a name does not exist (0: not at all).
  double negative_timeout = 0;
  // Other users may use the mount (needs user_allow_other for a non-root owner).
  bool allow_other = false;
  // The kernel's read-ahead window for files of the mount, in bytes (0: the kernel's default,
  // 128 KiB). A sequential reader then has this much asked for at once, in requests of up to
  // `max_read` (the window is widened to hold at least four of them); setting it needs the right
  // to write the mount's entry under /sys/class/bdi (root), and the mount goes on with the
  // kernel's default where that is refused.
  std::uint32_t read_ahead = 4u << 20;
  // The largest read and write request the kernel is asked to send, in bytes. Both stay within
  // the kernel's own limit (/proc/sys/fs/fuse/max_pages_limit pages, 1 MiB unless an
  // administrator raised it), which the host reads and never changes. Every request buffer holds
  // the largest write; a read request carries no data, so a larger read costs no buffer memory.
  std::uint32_t max_read = 4u << 20;
  std::uint32_t max_write = 1u << 20;
  // How many asynchronous requests (read-ahead above all) the kernel sends before it holds the
  // rest back (0: the kernel's default of 12). Held-back read-ahead reaches the file system after
  // later reads that a reader waits for, out of order; a limit above what a read-ahead window
  // holds keeps a sequential reader's requests in order.
  std::uint16_t max_background = 128;
  // Shown as the mount's source in /proc/mounts. Commas and backslashes are escaped and control
  // characters dropped, so the text cannot add mount options.
  std::string fs_name = "qoz-fsp";
  // Called once, from a dispatcher thread, when the kernel ends the session while the dispatcher
  // runs (the folder was unmounted from outside, or the connection aborted): the owner should
  // stop the file system as for a stop request. Not called for StopDispatcher.
  std::function<void()> on_session_end;
};

// The bytes of a read answer where the file system already holds them: `pieces` in order, kept
// alive by `owner` until the host has handed them to the kernel (Linux only: answering from them
// saves copying every byte into the request's buffer first).
struct FspReadPieces {
  std::shared_ptr<const void> owner;
  std::vector<std::span<const std::byte>> pieces;
};

// Creates a file system over the given device name (only "WinFsp.Disk" and "WinFsp.Net" are
// known), volume parameters and interface table; the table must outlive the file system.
NTSTATUS FspFileSystemCreate(PWSTR DevicePath, const FSP_FSCTL_VOLUME_PARAMS* VolumeParams,
                             const FSP_FILE_SYSTEM_INTERFACE* Interface,
                             FSP_FILE_SYSTEM** PFileSystem);
// Unmounts (if mounted) and frees the file system. The dispatcher must have been stopped and
// every pending request answered.
void FspFileSystemDelete(FSP_FILE_SYSTEM* FileSystem);
// Sets the Linux mount settings; only before FspFileSystemSetMountPoint.
NTSTATUS FspFileSystemSetLinuxMountOptions(FSP_FILE_SYSTEM* FileSystem,
                                           const FspLinuxMountOptions& options);
// Mounts at a drive name ("Z:", mapped by drive_map.hpp) or an absolute folder. A folder that
// is already a mount point, or a missing or non-directory folder, is refused with
// STATUS_OBJECT_NAME_COLLISION respectively STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS FspFileSystemSetMountPoint(FSP_FILE_SYSTEM* FileSystem, PWSTR MountPoint);
// The folder the file system is mounted at (empty before FspFileSystemSetMountPoint succeeded).
std::string FspFileSystemMountFolder(FSP_FILE_SYSTEM* FileSystem);
NTSTATUS FspFileSystemStartDispatcher(FSP_FILE_SYSTEM* FileSystem, ULONG ThreadCount);
void FspFileSystemStopDispatcher(FSP_FILE_SYSTEM* FileSystem);
// Answers a request for which a callback returned STATUS_PENDING. Response->Hint names it.
void FspFileSystemSendResponse(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_TRANSACT_RSP* Response);
// FspFileSystemSendResponse for a Read whose bytes are `Pieces` instead of the request's buffer
// (which the host then leaves unread). A successful answer sends the pieces, cut to
// IoStatus.Information bytes (fewer when the pieces hold fewer); any other answer goes as
// FspFileSystemSendResponse sends it.
void FspFileSystemSendReadResponse(FSP_FILE_SYSTEM* FileSystem, FSP_FSCTL_TRANSACT_RSP* Response,
                                   FspReadPieces Pieces);
// The request the calling dispatcher thread is serving, or null outside a callback.
FSP_FILE_SYSTEM_OPERATION_CONTEXT* FspFileSystemGetOperationContext();

// Appends one directory record to a ReadDirectory buffer, each record starting at an 8-byte
// boundary. A null DirInfo appends the end-of-listing mark (a zero Size) when there is room.
// FALSE when the record does not fit; nothing is written then.
BOOLEAN FspFileSystemAddDirInfo(FSP_FSCTL_DIR_INFO* DirInfo, PVOID Buffer, ULONG Length,
                                ULONG* PBytesTransferred);

// Looks for a reparse point on the path of FileName, from the first component on, excluding the
// last one. TRUE when one is found; *PReparsePointIndex then receives the index (in UTF-16
// units) of the end of that prefix.
BOOLEAN FspFileSystemFindReparsePoint(FSP_FILE_SYSTEM* FileSystem,
                                      FSP_GET_REPARSE_POINT_BY_NAME GetReparsePointByName,
                                      PVOID Context, PWSTR FileName, UINT32* PReparsePointIndex);
// Follows the relative symbolic links on the path of FileName from ReparsePointIndex on (the
// last component only when ResolveLastPathComponent). When links were followed: STATUS_REPARSE,
// Buffer holds the resolved path (UTF-16 units, no NUL), *PSize its bytes, Information 0. A link
// that leaves the volume (absolute, or the 33rd link in a row): STATUS_REPARSE with that link's
// reparse data in Buffer and its tag in Information. No link: STATUS_SUCCESS. A short Buffer:
// STATUS_BUFFER_TOO_SMALL with the size needed in *PSize. ".." above the root:
// STATUS_REPARSE_POINT_NOT_RESOLVED.
NTSTATUS FspFileSystemResolveReparsePoints(FSP_FILE_SYSTEM* FileSystem,
                                           FSP_GET_REPARSE_POINT_BY_NAME GetReparsePointByName,
                                           PVOID Context, PWSTR FileName,
                                           UINT32 ReparsePointIndex,
                                           BOOLEAN ResolveLastPathComponent,
                                           IO_STATUS_BLOCK* PIoStatus, PVOID Buffer,
                                           SIZE_T* PSize);

}  // namespace qoz::platform::fsp
