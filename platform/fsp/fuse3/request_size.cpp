#include "platform/fsp/fuse3/request_size.hpp"

#include <linux/fuse.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace qoz::platform::fsp::fuse3 {

RequestSizes request_sizes(std::uint32_t wished_read, std::uint32_t wished_write, std::uint32_t page_limit) {
  const auto pages_of = [](std::uint32_t bytes) {
    return static_cast<std::uint32_t>((std::uint64_t{bytes} + kPageSize - 1) / kPageSize);
  };
  const std::uint32_t limit =
      std::clamp<std::uint32_t>(page_limit, 1, std::numeric_limits<std::uint16_t>::max());
  RequestSizes sizes;
  sizes.max_pages = std::clamp<std::uint32_t>(std::max(pages_of(wished_read), pages_of(wished_write)), 1, limit);
  const std::uint32_t most = sizes.max_pages * kPageSize;
  sizes.max_read = std::clamp<std::uint32_t>(wished_read, kPageSize, most);
  sizes.max_write = std::clamp<std::uint32_t>(wished_write, kPageSize, most);
  return sizes;
}

std::uint32_t kernel_page_limit(const char* path) {
  std::ifstream in(path);
  long long value = 0;
  if (!(in >> value) || value < 1) return kDefaultPageLimit;
  return static_cast<std::uint32_t>(std::min<long long>(value, std::numeric_limits<std::uint32_t>::max()));
}

bool widen_init_answer(std::span<std::byte> answer, const RequestSizes& sizes) {
  constexpr std::size_t kPagesEnd = offsetof(fuse_init_out, max_pages) + sizeof(fuse_init_out::max_pages);
  fuse_out_header header;
  if (answer.size() < sizeof header + kPagesEnd) return false;
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.error != 0 || header.len != answer.size()) return false;
  std::byte* body = answer.data() + sizeof header;
  std::uint32_t flags = 0;
  std::memcpy(&flags, body + offsetof(fuse_init_out, flags), sizeof flags);
  if ((flags & FUSE_MAX_PAGES) == 0) return false;
  const auto pages = static_cast<std::uint16_t>(sizes.max_pages);
  const std::uint32_t max_write = sizes.max_write;
  std::memcpy(body + offsetof(fuse_init_out, max_pages), &pages, sizeof pages);
  std::memcpy(body + offsetof(fuse_init_out, max_write), &max_write, sizeof max_write);
  return true;
}

ssize_t write_init_answer(int fd, const iovec* iov, int count, const RequestSizes& sizes, bool& widened) {
  std::vector<std::byte> answer;
  for (int i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const std::byte*>(iov[i].iov_base);
    answer.insert(answer.end(), bytes, bytes + iov[i].iov_len);
  }
  widened = widen_init_answer(answer, sizes);
  return ::write(fd, answer.data(), answer.size());
}

}  // namespace qoz::platform::fsp::fuse3
