#include "core/lookup/attr_helpers.hpp"

#include <limits>
#include <shared_mutex>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/sync/deferred_delete.hpp"
#include "core/dispatcher/directory_names_cache.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/local_change.hpp"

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

std::uint8_t unlink_attr_snapshot(Inode& inode) {
  if (inode.content_state.load() < content::settled) {
    store_delete_etag(inode, std::nullopt);
    return 0;
  }
  // The snapshot takes the state lock itself; taking it here as well would lock it twice.
  std::optional<std::string> etag = snapshot_inode_attrs(inode, false).etag;
  if (etag && !etag->empty()) {
    store_delete_etag(inode, std::move(etag));
    return 1;
  }
  store_delete_etag(inode, std::nullopt);
  return 2;
}

std::expected<void, FsError> register_materialized_object(const InodeRef& inode, DirectoryNamesCache& names,
                                                          const std::optional<std::string>& etag, std::int64_t size,
                                                          std::optional<std::uint64_t> crc64, FileTime mtime) {
  if (size < 0) return std::unexpected(FsError::internal("materialized random-write object has negative size"));
  invalidate_parent_directory_names(*inode, names);  // only while the inode had published nothing
  std::optional<std::string> published = etag && !etag->empty() ? etag : std::nullopt;
  auto change = begin_local_change(inode);
  commit_backend_attrs(inode, published, static_cast<std::uint64_t>(size), crc64);
  (void)apply_kind_update(inode, update::Publish{published, static_cast<std::uint64_t>(size), mtime});
  inode->content_state.store(content::settled);
  return {};
}

std::expected<std::uint64_t, FsError> checked_committed_size(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(FsError::errno_value(err::efbig));
  }
  return size;
}

bool attr_within_ttl(const Inode& inode, Instant refreshed, std::chrono::nanoseconds ttl) {
  if (inode.is_dir() || inode.marked() || inode.content_state.load() == content::settled) {
    return base::steady_now() - refreshed < ttl;
  }
  return true;
}

std::expected<GetattrSnapshot, FsError> getattr_snapshot(InodeTable& table, std::uint64_t ino,
                                                         std::chrono::nanoseconds attr_ttl, bool fixed_namespace) {
  InodeRef inode = table.get_inode(ino);
  auto effective = [](const Inode& i) {
    std::shared_lock lock(i.state_lock);
    return effective_attr_snapshot(i.state);
  };
  if (ino == kRootIno) {
    GetattrSnapshot out;
    out.is_dir = true;
    if (inode) {
      out.attrs = effective(*inode);
      out.inode = inode;
    } else {
      out.attrs.refreshed = base::steady_now();
      out.attrs.mtime = base::filetime_from_system(base::system_now());
    }
    return out;
  }
  if (!inode) return std::unexpected(FsError::errno_value(err::enoent));
  if (inode->unlinked()) {
    if (inode->open_count.load() == 0 && inode->kernel_refcount.load() == 0) {
      return std::unexpected(FsError::errno_value(err::enoent));
    }
    return GetattrSnapshot{true, effective(*inode), inode, inode->is_dir(), true};
  }
  if (!fixed_namespace && inode->parent_ino() == kRootIno) {
    if (!inode->is_dir()) return std::unexpected(FsError::errno_value(err::eio));
    return GetattrSnapshot{true, snapshot_inode_attrs(*inode, false), inode, true, false};
  }
  AttrSnapshot attrs = effective(*inode);
  const bool fresh = attr_within_ttl(*inode, attrs.refreshed, attr_ttl);
  return GetattrSnapshot{fresh, std::move(attrs), inode, inode->is_dir(), false};
}

AttrSnapshot effective_of(const Inode& inode) {
  std::shared_lock lock(inode.state_lock);
  return effective_attr_snapshot(inode.state);
}

}  // namespace qoz::fs
