// Operation codes of the requests that enter the scheduler, and the queue each selects.
#pragma once

#include <cstdint>

namespace qoz::fs {

enum class FsOp : std::uint8_t {
  SetBasicInfo = 0,     // also SetSecurity
  SetFileSize = 1,      // also Overwrite
  Lookup = 2,           // GetSecurityByName, GetDirInfoByName, path lookups
  GetAttr = 3,          // GetFileInfo, GetSecurity, refreshes
  Reserved4 = 4,
  Reserved5 = 5,
  Reserved6 = 6,
  StatFs = 7,
  Cleanup = 8,
  Reserved9 = 9,
  Reserved10 = 10,
  ReparsePoint = 11,
  Reserved12 = 12,
  Reserved13 = 13,
  Reserved14 = 14,
  Reserved15 = 15,
  Reserved16 = 16,
  Reserved17 = 17,
  Read = 18,
  Write = 19,
  Flush = 20,
  Reserved21 = 21,
  Reserved22 = 22,
  Create = 23,          // also Set/DeleteReparsePoint
  Mkdir = 24,
  CanDelete = 25,
  Rename = 26,
  Open = 27,
  ReadDir = 28,
  ReadDirSnapshot = 29,
  Close = 30,
  Reserved31 = 31,
  Reserved32 = 32,
  Reserved33 = 33,
};

// True for the I/O queue: size changes, reads, writes, flushes, file creation, renames and the
// reserved codes 17, 21, 22 and 33.
constexpr bool queue_for_op(FsOp op) noexcept {
  switch (static_cast<std::uint8_t>(op)) {
    case 1: case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 26: case 33:
      return true;
    default:
      return false;
  }
}

}  // namespace qoz::fs
