#include "core/open/core_readlink.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/sync_drivers.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/log_targets.hpp"

namespace qoz::fs {

boost::asio::awaitable<std::expected<std::string, FsError>> read_symlink_target(std::shared_ptr<bridge::NCBridge> bridge,
                                                                              std::string key) {
  auto object = co_await bridge->get_object_prefix(std::move(key), kSymlinkTargetMax);
  if (!object) {
    co_return std::unexpected(FsError::internal(fmt::format("Failed to read symlink target: {}", object.error().display())));
  }
  if (object->object_size > kSymlinkTargetMax || object->bytes.size() > kSymlinkTargetMax) {
    co_return std::unexpected(FsError::errno_value(err::enametoolong));
  }
  if (!base::is_valid_utf8(object->bytes)) {
    co_return std::unexpected(FsError::internal(
        fmt::format("Symlink target is not valid UTF-8: {}", base::utf8_lossy(object->bytes))));
  }
  co_return std::string(base::trim_unicode_space(object->bytes));
}

boost::asio::awaitable<std::expected<std::string, FsError>> async_readlink(FuseDispatcher d, std::uint64_t ino) {
  InodeRef inode = d.inode_table->get_inode(ino);
  if (!inode) co_return std::unexpected(FsError::errno_value(err::enoent));
  if (inode->kind() != kind::symlink) co_return std::unexpected(FsError::errno_value(err::einval));
  if (inode->unlinked()) co_return std::unexpected(FsError::errno_value(err::enoent));
  {
    std::shared_lock lock(inode->symlink_target_lock);
    if (inode->symlink_target) {
      QLOG(debug, kOpsMetaLog, "readlink: cache hit", base::log::kv("ino", ino), base::log::kv("target", *inode->symlink_target));
      co_return *inode->symlink_target;
    }
  }
  auto locked = co_await d.locks->read_locked_inode(ino);
  if (!locked) co_return std::unexpected(FsError::errno_value(err::enoent));
  const std::string key = locked->first;
  // Taken before the request: a target read from a link another client replaced meanwhile (or
  // that changed here meanwhile) is answered but not kept.
  const std::uint64_t query_epoch = current_publish_epoch();
  // The read under a guard: a read that throws is a dropped task, answered EIO.
  std::optional<std::expected<std::string, FsError>> read;
  try {
    read = co_await read_symlink_target(d.bridge, key);
  } catch (...) {
  }
  if (!read) {
    QLOG(error, kOpsMetaLog, "readlink: task dropped", base::log::kv("ino", ino), base::log::kv("key", key));
    co_return std::unexpected(FsError::errno_value(err::eio));
  }
  auto& target = *read;
  if (!target) {
    QLOG(warn, kOpsMetaLog, "readlink: failed to read target", base::log::kv("ino", ino), base::log::kv("key", key),
         base::log::kv("error", target.error().display()));
    co_return std::unexpected(target.error());
  }
  QLOG(debug, kOpsMetaLog, "readlink: resolved, caching", base::log::kv("ino", ino), base::log::kv("key", key),
       base::log::kv("target", *target));
  // The state lock first, the target's second, as an adoption takes them: an adoption that
  // cleared the target after the read was sent rejects the store.
  const bool cached = observe_if_fresh(*inode, query_epoch, [&](InodeState&) {
    std::unique_lock lock(inode->symlink_target_lock);
    inode->symlink_target = *target;
  });
  if (!cached) {
    QLOG(debug, kOpsMetaLog, "readlink: the link changed while its target was read; not cached",
         base::log::kv("ino", ino), base::log::kv("key", key));
  }
  co_return std::move(*target);
}

std::expected<std::string, FsError> readlink(const FuseDispatcher& d, std::uint64_t ino) {
  const auto runtime = d.bridge->runtime();
  auto outcome = drive_dispatcher_step(&runtime, async_readlink(d, ino));
  if (!outcome) {
    // The step itself ended without an answer (refused by a runtime shutting down, or called
    // from a runtime worker): the key is the link's current one.
    const InodeRef inode = d.inode_table->find_inode(ino);
    QLOG(error, kOpsMetaLog, "readlink: task dropped", base::log::kv("ino", ino),
         base::log::kv("key", inode ? *inode->current_key() : std::string()));
    return std::unexpected(FsError::errno_value(err::eio));
  }
  return std::move(*outcome);
}

}  // namespace qoz::fs
