// How large the kernel's requests to the mount may be, and the INIT answer that tells it so.
//
// Why: a sequential reader pays a fixed cost per request (the kernel's round trip, waking a
// dispatcher thread, handing the answer over), so larger read requests make that cost smaller per
// byte. The kernel sends reads of up to `max_pages` pages, capped by its own limit
// (/proc/sys/fs/fuse/max_pages_limit, 256 pages unless an administrator raised it), and writes of
// up to `max_write` bytes within the same pages. The library we use caps both at 1 MiB in the
// answer it builds, whatever the file system asks; the host therefore widens that answer on its
// way to the kernel (`widen_init_answer`), to the sizes `request_sizes` picked from the wish and
// the kernel's limit. Reads and writes are sized apart: a read request carries no data (its
// answer comes from the file system's own buffers), while every request buffer must hold the
// largest write, so a larger read size costs no request-buffer memory.
//
// Pure functions; the limit is read once per mount (`kernel_page_limit`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>
#include <sys/uio.h>

namespace qoz::platform::fsp::fuse3 {

inline constexpr std::uint32_t kPageSize = 4096;
// The kernel's limit where it does not say (kernels before the limit became a setting).
inline constexpr std::uint32_t kDefaultPageLimit = 256;

struct RequestSizes {
  std::uint32_t max_pages = kDefaultPageLimit;  // pages of one read or write request
  std::uint32_t max_read = kDefaultPageLimit * kPageSize;
  std::uint32_t max_write = kDefaultPageLimit * kPageSize;
  friend bool operator==(const RequestSizes&, const RequestSizes&) = default;
};

// The sizes for the wished largest read and write (bytes), within `page_limit` pages (at least
// one page, at most what the answer's 16-bit field holds). A write is at least one page, as the
// kernel makes it anyway.
RequestSizes request_sizes(std::uint32_t wished_read, std::uint32_t wished_write, std::uint32_t page_limit);

// The kernel's page limit of a request, from `path` (its setting); kDefaultPageLimit when the
// file is missing or unreadable.
std::uint32_t kernel_page_limit(const char* path = "/proc/sys/fs/fuse/max_pages_limit");

// Rewrites the answer to the kernel's INIT (`answer`: the out header and the init record, as sent)
// to `sizes`. Only an answer that succeeded, is long enough to carry the page count, and already
// carries the max-pages flag changes: the library sets that flag exactly when the kernel offered
// it, and a kernel that did not offer it would ignore the page count. Answers whether it changed.
bool widen_init_answer(std::span<std::byte> answer, const RequestSizes& sizes);

// Writes the answer to the kernel's INIT, given as the library's pieces `iov`, in one write,
// widened to `sizes` where widen_init_answer allows; `widened` says whether it was. Answers what
// write(2) answers.
ssize_t write_init_answer(int fd, const iovec* iov, int count, const RequestSizes& sizes, bool& widened);

}  // namespace qoz::platform::fsp::fuse3
