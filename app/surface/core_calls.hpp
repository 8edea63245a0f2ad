// The core operations the request surface calls through function members rather than by name:
// the data operations of open files and the file-information getattr. An empty member means the
// core of this build does not serve the operation; the callbacks that need it then stay out of
// the interface table (the host answers EOPNOTSUPP). Tests put fakes here to drive the surface's
// own rules (chunking, end-of-file, access checks) without the storage service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/dispatcher/windows_file_info.hpp"
#include "core/fs_error.hpp"
#include "platform/fsp/ntstatus.hpp"

namespace qoz::app::surface {

struct CoreCalls {
  // Up to `size` bytes of the open handle at `offset`; absent or empty at or past the end.
  std::function<boost::asio::awaitable<std::expected<std::optional<std::vector<std::byte>>, fs::FsError>>(
      std::uint64_t ino, std::uint64_t fh, std::uint64_t offset, std::uint32_t size)>
      read;
  // Writes the bytes at `offset` through the handle; the count written (short when smaller).
  std::function<boost::asio::awaitable<std::expected<std::uint32_t, fs::FsError>>(
      std::uint64_t ino, std::uint64_t fh, std::uint64_t offset, std::vector<std::byte> data)>
      write;
  // The current file information of an inode, refreshed from the service when stale.
  std::function<boost::asio::awaitable<std::expected<fs::WindowsFileInfo, platform::fsp::NTSTATUS>>(std::uint64_t ino)>
      getattr_info;
  // Turns a handle opened without a data stream (a lazy handle) into a real open; success when
  // there was nothing to do.
  std::function<platform::fsp::NTSTATUS(std::uint64_t ino, std::uint64_t fh)> lazy_open_transfer;
};

}  // namespace qoz::app::surface
