// The NTSTATUS values our WinFsp stand-ins and their callers use.
#pragma once

#include <cstdint>

namespace qoz::platform::fsp {

using NTSTATUS = std::int32_t;

constexpr NTSTATUS nt_status(std::uint32_t value) noexcept { return static_cast<NTSTATUS>(value); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = nt_status(0x80000005U);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = nt_status(0x80000006U);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = nt_status(0xC0000002U);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = nt_status(0xC0000008U);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = nt_status(0xC000000DU);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = nt_status(0xC0000010U);
inline constexpr NTSTATUS STATUS_END_OF_FILE = nt_status(0xC0000011U);
inline constexpr NTSTATUS STATUS_NO_MEMORY = nt_status(0xC0000017U);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = nt_status(0xC0000022U);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = nt_status(0xC0000023U);
inline constexpr NTSTATUS STATUS_NONCONTINUABLE_EXCEPTION = nt_status(0xC0000025U);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = nt_status(0xC0000033U);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = nt_status(0xC0000034U);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = nt_status(0xC0000035U);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = nt_status(0xC000003AU);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = nt_status(0xC0000043U);
inline constexpr NTSTATUS STATUS_EA_TOO_LARGE = nt_status(0xC0000050U);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = nt_status(0xC0000056U);
inline constexpr NTSTATUS STATUS_NONE_MAPPED = nt_status(0xC0000073U);
inline constexpr NTSTATUS STATUS_INVALID_SID = nt_status(0xC0000078U);
inline constexpr NTSTATUS STATUS_INVALID_SECURITY_DESCR = nt_status(0xC0000079U);
inline constexpr NTSTATUS STATUS_DISK_FULL = nt_status(0xC000007FU);
inline constexpr NTSTATUS STATUS_FILE_INVALID = nt_status(0xC0000098U);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = nt_status(0xC000009AU);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = nt_status(0xC00000A2U);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = nt_status(0xC00000BAU);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = nt_status(0xC00000BBU);
inline constexpr NTSTATUS STATUS_UNEXPECTED_IO_ERROR = nt_status(0xC00000E9U);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = nt_status(0xC0000101U);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = nt_status(0xC0000103U);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = nt_status(0xC0000106U);
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = nt_status(0xC000011FU);
inline constexpr NTSTATUS STATUS_CANCELLED = nt_status(0xC0000120U);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = nt_status(0xC0000121U);
inline constexpr NTSTATUS STATUS_NOT_A_REPARSE_POINT = nt_status(0xC0000275U);
inline constexpr NTSTATUS STATUS_REPARSE_POINT_NOT_RESOLVED = nt_status(0xC0000280U);

constexpr bool nt_success(NTSTATUS status) noexcept { return status >= 0; }

}  // namespace qoz::platform::fsp
