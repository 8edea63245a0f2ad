// Reading back a ReadDirectory buffer that FspFileSystemAddDirInfo filled.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/fsp/fsctl.hpp"

namespace qoz::platform::fsp {

struct DirEntry {
  std::u16string name;
  FSP_FSCTL_FILE_INFO info{};
};

struct DirChunk {
  std::vector<DirEntry> entries;
  // The end-of-listing mark was found: no entries follow this chunk.
  bool end = false;
  // A record ran past the bytes transferred or was shorter than its header.
  bool malformed = false;
};

// The records in the first `transferred` bytes of a ReadDirectory buffer.
DirChunk parse_dir_info_buffer(std::span<const std::byte> transferred);

}  // namespace qoz::platform::fsp
