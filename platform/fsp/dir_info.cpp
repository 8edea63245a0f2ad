#include "platform/fsp/dir_info.hpp"

#include <cstring>

#include "platform/fsp/file_system.hpp"

namespace qoz::platform::fsp {
namespace {

constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

}  // namespace

BOOLEAN FspFileSystemAddDirInfo(FSP_FSCTL_DIR_INFO* DirInfo, PVOID Buffer, ULONG Length,
                                ULONG* PBytesTransferred) {
  if (Buffer == nullptr || PBytesTransferred == nullptr) return 0;
  auto* out = static_cast<std::uint8_t*>(Buffer);
  const std::size_t at = align8(*PBytesTransferred);
  if (DirInfo == nullptr) {
    // The end mark: a zero Size, written only when it fits.
    if (at + sizeof(UINT16) > Length) return 0;
    std::memset(out + at, 0, sizeof(UINT16));
    *PBytesTransferred = static_cast<ULONG>(at + sizeof(UINT16));
    return 1;
  }
  const std::size_t size = DirInfo->Size;
  if (size < sizeof(FSP_FSCTL_DIR_INFO) || at + size > Length) return 0;
  std::memcpy(out + at, DirInfo, size);
  *PBytesTransferred = static_cast<ULONG>(at + size);
  return 1;
}

DirChunk parse_dir_info_buffer(std::span<const std::byte> data) {
  DirChunk chunk;
  std::size_t at = 0;
  while (at + sizeof(UINT16) <= data.size()) {
    UINT16 size = 0;
    std::memcpy(&size, data.data() + at, sizeof size);
    if (size == 0) {
      chunk.end = true;
      break;
    }
    if (size < sizeof(FSP_FSCTL_DIR_INFO) || at + size > data.size() || (size % 2) != 0) {
      chunk.malformed = true;
      break;
    }
    DirEntry entry;
    std::memcpy(&entry.info, data.data() + at + offsetof(FSP_FSCTL_DIR_INFO, FileInfo),
                sizeof entry.info);
    const std::size_t units = (size - sizeof(FSP_FSCTL_DIR_INFO)) / 2;
    entry.name.resize(units);
    std::memcpy(entry.name.data(), data.data() + at + sizeof(FSP_FSCTL_DIR_INFO), units * 2);
    chunk.entries.push_back(std::move(entry));
    at = align8(at + size);
  }
  return chunk;
}

}  // namespace qoz::platform::fsp
