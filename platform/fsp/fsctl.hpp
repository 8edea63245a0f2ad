// Records and constants of the file-system host API: the file information, directory information,
// volume information and volume parameter records, the request and response records of one
// operation, access rights, file attributes, create options and cleanup flags.
//
// The byte layouts are fixed because the request surface fills and reads these records by offset
// (a directory record's name starts at byte 104, a response is 128 bytes, a Create request keeps
// its explicit security descriptor in the variable area that starts at byte 88). The static
// assertions below pin them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fsp/ntstatus.hpp"

namespace qoz::platform::fsp {

using WCHAR = char16_t;
using PWSTR = WCHAR*;
using BOOLEAN = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using ULONG = std::uint32_t;
using SIZE_T = std::size_t;
using PVOID = void*;
using PSECURITY_DESCRIPTOR = void*;
using PSID = void*;
using SECURITY_INFORMATION = std::uint32_t;

// Access rights.
inline constexpr UINT32 FILE_READ_DATA = 0x0001;
inline constexpr UINT32 FILE_LIST_DIRECTORY = 0x0001;
inline constexpr UINT32 FILE_WRITE_DATA = 0x0002;
inline constexpr UINT32 FILE_ADD_FILE = 0x0002;
inline constexpr UINT32 FILE_APPEND_DATA = 0x0004;
inline constexpr UINT32 FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr UINT32 FILE_READ_EA = 0x0008;
inline constexpr UINT32 FILE_WRITE_EA = 0x0010;
inline constexpr UINT32 FILE_EXECUTE = 0x0020;
inline constexpr UINT32 FILE_TRAVERSE = 0x0020;
inline constexpr UINT32 FILE_DELETE_CHILD = 0x0040;
inline constexpr UINT32 FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr UINT32 FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr UINT32 DELETE = 0x00010000;
inline constexpr UINT32 READ_CONTROL = 0x00020000;
inline constexpr UINT32 WRITE_DAC = 0x00040000;
inline constexpr UINT32 WRITE_OWNER = 0x00080000;
inline constexpr UINT32 SYNCHRONIZE = 0x00100000;
inline constexpr UINT32 GENERIC_ALL = 0x10000000;
inline constexpr UINT32 GENERIC_EXECUTE = 0x20000000;
inline constexpr UINT32 GENERIC_WRITE = 0x40000000;
inline constexpr UINT32 GENERIC_READ = 0x80000000;

// File attributes.
inline constexpr UINT32 FILE_ATTRIBUTE_READONLY = 0x0001;
inline constexpr UINT32 FILE_ATTRIBUTE_HIDDEN = 0x0002;
inline constexpr UINT32 FILE_ATTRIBUTE_SYSTEM = 0x0004;
inline constexpr UINT32 FILE_ATTRIBUTE_DIRECTORY = 0x0010;
inline constexpr UINT32 FILE_ATTRIBUTE_ARCHIVE = 0x0020;
inline constexpr UINT32 FILE_ATTRIBUTE_NORMAL = 0x0080;
inline constexpr UINT32 FILE_ATTRIBUTE_TEMPORARY = 0x0100;
inline constexpr UINT32 FILE_ATTRIBUTE_SPARSE_FILE = 0x0200;
inline constexpr UINT32 FILE_ATTRIBUTE_REPARSE_POINT = 0x0400;
inline constexpr UINT32 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
inline constexpr UINT32 FILE_ATTRIBUTE_ENCRYPTED = 0x4000;
inline constexpr UINT32 INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Create options (low 24 bits of CreateOptions) and dispositions (CreateOptions >> 24).
inline constexpr UINT32 FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr UINT32 FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr UINT32 FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr UINT32 FILE_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr UINT32 FILE_SUPERSEDE = 0;
inline constexpr UINT32 FILE_OPEN = 1;
inline constexpr UINT32 FILE_CREATE = 2;
inline constexpr UINT32 FILE_OPEN_IF = 3;
inline constexpr UINT32 FILE_OVERWRITE = 4;
inline constexpr UINT32 FILE_OVERWRITE_IF = 5;

// Cleanup flags.
inline constexpr ULONG FspCleanupDelete = 0x01;
inline constexpr ULONG FspCleanupSetAllocationSize = 0x02;
inline constexpr ULONG FspCleanupSetArchiveBit = 0x10;
inline constexpr ULONG FspCleanupSetLastAccessTime = 0x20;
inline constexpr ULONG FspCleanupSetLastWriteTime = 0x40;
inline constexpr ULONG FspCleanupSetChangeTime = 0x80;

// Security information bits.
inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// Reparse data.
inline constexpr UINT32 IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr UINT32 SYMLINK_FLAG_RELATIVE = 1;
inline constexpr std::size_t MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16 * 1024;

// One file's information (72 bytes).
struct FSP_FSCTL_FILE_INFO {
  UINT32 FileAttributes;
  UINT32 ReparseTag;
  UINT64 AllocationSize;
  UINT64 FileSize;
  UINT64 CreationTime;
  UINT64 LastAccessTime;
  UINT64 LastWriteTime;
  UINT64 ChangeTime;
  UINT64 IndexNumber;
  UINT32 HardLinks;
  UINT32 EaSize;
};
static_assert(sizeof(FSP_FSCTL_FILE_INFO) == 72);

// One directory entry: the record header (Size covers the whole record, name included), the file
// information at byte 8, 24 bytes of bookkeeping at byte 80, the name's UTF-16 units from byte 104
// without a terminating NUL.
struct FSP_FSCTL_DIR_INFO {
  UINT16 Size;
  UINT16 Padding0[3];
  FSP_FSCTL_FILE_INFO FileInfo;
  union {
    UINT64 NextOffset;
    std::uint8_t Padding[24];
  } NextOffset;
  WCHAR FileNameBuf[];
};
static_assert(offsetof(FSP_FSCTL_DIR_INFO, FileInfo) == 8);
static_assert(offsetof(FSP_FSCTL_DIR_INFO, NextOffset) == 80);
static_assert(sizeof(FSP_FSCTL_DIR_INFO) == 104);

// What GetVolumeInfo reports.
struct FSP_FSCTL_VOLUME_INFO {
  UINT64 TotalSize;
  UINT64 FreeSize;
  UINT16 VolumeLabelLength;  // bytes
  WCHAR VolumeLabel[32];
};

// The volume parameters handed to FspFileSystemCreate (the full 504-byte record).
struct FSP_FSCTL_VOLUME_PARAMS {
  UINT16 Version;  // the record's size
  UINT16 SectorSize;
  UINT16 SectorsPerAllocationUnit;
  UINT16 MaxComponentLength;
  UINT64 VolumeCreationTime;
  UINT32 VolumeSerialNumber;
  UINT32 TransactTimeout;
  UINT32 IrpTimeout;
  UINT32 IrpCapacity;
  UINT32 FileInfoTimeout;  // milliseconds
  UINT32 CaseSensitiveSearch : 1;
  UINT32 CasePreservedNames : 1;
  UINT32 UnicodeOnDisk : 1;
  UINT32 PersistentAcls : 1;
  UINT32 ReparsePoints : 1;
  UINT32 ReparsePointsAccessCheck : 1;
  UINT32 NamedStreams : 1;
  UINT32 HardLinks : 1;
  UINT32 ExtendedAttributes : 1;
  UINT32 ReadOnlyVolume : 1;
  UINT32 PostCleanupWhenModifiedOnly : 1;
  UINT32 PassQueryDirectoryPattern : 1;
  UINT32 AlwaysUseDoubleBuffering : 1;
  UINT32 PassQueryDirectoryFileName : 1;
  UINT32 FlushAndPurgeOnCleanup : 1;
  UINT32 DeviceControl : 1;
  UINT32 UmFileContextIsUserContext2 : 1;
  UINT32 UmFileContextIsFullContext : 1;
  UINT32 UmReservedFlags : 14;
  WCHAR Prefix[192];
  WCHAR FileSystemName[16];
  UINT32 VolumeInfoTimeoutValid : 1;
  UINT32 DirInfoTimeoutValid : 1;
  UINT32 SecurityTimeoutValid : 1;
  UINT32 StreamInfoTimeoutValid : 1;
  UINT32 EaTimeoutValid : 1;
  UINT32 KmReservedFlags : 27;
  UINT32 VolumeInfoTimeout;
  UINT32 DirInfoTimeout;
  UINT32 SecurityTimeout;
  UINT32 StreamInfoTimeout;
  UINT32 EaTimeout;
  UINT32 FsextControlCode;
  UINT32 Reserved32[1];
  UINT64 Reserved64[2];
};
static_assert(sizeof(FSP_FSCTL_VOLUME_PARAMS) == 504);

// Kinds of the request being served.
enum : UINT32 {
  FspFsctlTransactReservedKind = 0,
  FspFsctlTransactCreateKind,
  FspFsctlTransactOverwriteKind,
  FspFsctlTransactCleanupKind,
  FspFsctlTransactCloseKind,
  FspFsctlTransactReadKind,
  FspFsctlTransactWriteKind,
  FspFsctlTransactQueryInformationKind,
  FspFsctlTransactSetInformationKind,
  FspFsctlTransactQueryEaKind,
  FspFsctlTransactSetEaKind,
  FspFsctlTransactFlushBuffersKind,
  FspFsctlTransactQueryVolumeInformationKind,
  FspFsctlTransactSetVolumeInformationKind,
  FspFsctlTransactQueryDirectoryKind,
  FspFsctlTransactFileSystemControlKind,
  FspFsctlTransactDeviceControlKind,
  FspFsctlTransactShutdownKind,
  FspFsctlTransactLockControlKind,
  FspFsctlTransactQuerySecurityKind,
  FspFsctlTransactSetSecurityKind,
  FspFsctlTransactQueryStreamInformationKind,
  FspFsctlTransactKindCount,
};

// A byte range inside a request's variable area.
struct FSP_FSCTL_TRANSACT_BUF {
  UINT16 Offset;
  UINT16 Size;
};

// The request being served. The fixed part is 88 bytes; a variable area (names, the explicit
// security descriptor of a Create) follows it, and Size covers both.
struct FSP_FSCTL_TRANSACT_REQ {
  UINT16 Version;
  UINT16 Size;
  UINT32 Kind;
  UINT64 Hint;  // identifies the request when it is answered later
  union {
    struct {
      UINT32 CreateOptions;
      UINT32 FileAttributes;
      FSP_FSCTL_TRANSACT_BUF SecurityDescriptor;  // byte 24 of the request
      UINT64 AllocationSize;
      UINT32 DesiredAccess;
      UINT32 GrantedAccess;
    } Create;
    std::uint8_t Fixed[72];
  } Req;
  std::uint8_t Buffer[];  // byte 88: the variable area
};
static_assert(offsetof(FSP_FSCTL_TRANSACT_REQ, Req) == 16);
static_assert(offsetof(FSP_FSCTL_TRANSACT_REQ, Req.Create.SecurityDescriptor) == 24);
static_assert(sizeof(FSP_FSCTL_TRANSACT_REQ) == 88);
inline constexpr std::size_t FSP_FSCTL_TRANSACT_REQ_HEADER_SIZE = 88;

struct IO_STATUS_BLOCK {
  UINT32 Information;
  NTSTATUS Status;
};

// The answer to one request (128 bytes). A request answered later through
// FspFileSystemSendResponse carries the Kind and Hint of the request it answers.
struct FSP_FSCTL_TRANSACT_RSP {
  UINT16 Version;
  UINT16 Size;
  UINT32 Kind;
  UINT64 Hint;
  IO_STATUS_BLOCK IoStatus;
  union {
    struct {
      FSP_FSCTL_FILE_INFO FileInfo;
    } Write;
    std::uint8_t Fixed[104];
  } Rsp;
};
static_assert(offsetof(FSP_FSCTL_TRANSACT_RSP, IoStatus) == 16);
static_assert(sizeof(FSP_FSCTL_TRANSACT_RSP) == 128);

// What FspFileSystemGetOperationContext gives inside a callback.
struct FSP_FILE_SYSTEM_OPERATION_CONTEXT {
  FSP_FSCTL_TRANSACT_REQ* Request;
  FSP_FSCTL_TRANSACT_RSP* Response;
};

}  // namespace qoz::platform::fsp
