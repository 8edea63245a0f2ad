#include "core/dispatcher/attr_helpers.hpp"

#include <limits>
#include <shared_mutex>

#include "base/log.hpp"

namespace qoz::fs {

std::uint64_t reconcile_committed_size(std::uint64_t ino, std::uint64_t fh, std::string_view label,
                                       std::optional<std::int64_t> backend_size, const Inode& inode) {
  std::uint64_t local;
  {
    std::shared_lock lock(inode.state_lock);
    local = inode.state.size;
  }
  if (backend_size && *backend_size >= 0 && static_cast<std::uint64_t>(*backend_size) != local) {
    QLOG(warn, "qoz_fuse_lite::fuse_dispatcher::core",
         "write commit returned size different from local frontier; preserving local semantic size",
         base::log::kv("ino", ino), base::log::kv("fh", fh), base::log::kv("label", label),
         base::log::kv("backend_size", *backend_size), base::log::kv("local_size", local));
  }
  return local;
}

std::expected<std::uint64_t, FsError> checked_committed_size(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(FsError::errno_value(err::efbig));
  }
  return size;
}

}  // namespace qoz::fs
