#include "core/dispatcher/access_checks.hpp"

#include <atomic>
#include <shared_mutex>

namespace qoz::fs {
namespace {

struct Ownership {
  std::uint32_t uid, gid, mode;
};

Ownership ownership_of(const Inode& inode, const DefaultOwnership& defaults) {
  std::shared_lock lock(inode.state_lock);
  const auto& s = inode.state;
  const std::uint32_t fallback_mode = inode.is_dir() ? defaults.dir_mode : defaults.file_mode;
  return Ownership{s.uid.value_or(defaults.uid), s.gid.value_or(defaults.gid), s.mode.value_or(fallback_mode)};
}

// The inode, brought into the table first when it is not there; the failure otherwise.
boost::asio::awaitable<std::expected<InodeRef, FsError>> known_inode(const AccessCheckEnv& env,
                                                                     std::uint64_t ino) {
  if (InodeRef inode = env.table->get_inode(ino)) co_return inode;
  if (env.resolve_inode) {
    auto resolved = co_await env.resolve_inode(ino);
    if (!resolved) co_return std::unexpected(resolved.error());
    if (InodeRef inode = env.table->get_inode(ino)) co_return inode;
  }
  co_return std::unexpected(FsError::errno_value(err::estale));
}

boost::asio::awaitable<std::expected<std::uint32_t, FsError>> directory_triplet(
    const AccessCheckEnv& env, CallerIdentity caller, std::uint64_t dir) {
  auto inode = co_await known_inode(env, dir);
  if (!inode) co_return std::unexpected(inode.error());
  if (dir == kRootIno && env.refresh_root) {
    if (auto refreshed = co_await env.refresh_root(); !refreshed) co_return std::unexpected(refreshed.error());
  }
  const Ownership o = ownership_of(**inode, env.defaults);
  co_return permission_triplet(o.mode, o.uid, o.gid, caller.uid, caller.gid);
}

}  // namespace

std::uint64_t next_request_id() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t permission_triplet(std::uint32_t mode, std::uint32_t owner_uid, std::uint32_t owner_gid,
                                 std::uint32_t caller_uid, std::uint32_t caller_gid) noexcept {
  if (caller_uid == owner_uid) return (mode >> 6) & 7;
  if (caller_gid == owner_gid) return (mode >> 3) & 7;
  return mode & 7;
}

boost::asio::awaitable<AccessResult> resolve_parent_dir(const AccessCheckEnv& env, CallerIdentity caller,
                                                        std::uint64_t dir) {
  if (dir == kRootIno && env.root_is_read_only) co_return std::unexpected(FsError::errno_value(err::erofs));
  if (caller.uid == 0) co_return AccessResult{};
  auto triplet = co_await directory_triplet(env, caller, dir);
  if (!triplet) co_return std::unexpected(triplet.error());
  if ((*triplet & 2) && (*triplet & 1)) co_return AccessResult{};
  co_return std::unexpected(FsError::errno_value(err::eacces));
}

boost::asio::awaitable<AccessResult> resolve_data_op_inode(const AccessCheckEnv& env,
                                                           CallerIdentity caller, std::uint64_t dir) {
  if (caller.uid == 0) co_return AccessResult{};
  auto triplet = co_await directory_triplet(env, caller, dir);
  if (!triplet) co_return std::unexpected(triplet.error());
  if (*triplet & 1) co_return AccessResult{};
  co_return std::unexpected(FsError::errno_value(err::eacces));
}

AccessResult check_sticky_delete(const AccessCheckEnv& env, CallerIdentity caller, std::uint64_t dir,
                                 std::uint64_t entry) {
  if (caller.uid == 0) return {};
  // Callers hold the directory's and the entry's namespace locks, so both are in the table; one
  // that is not cannot be checked and is refused.
  InodeRef directory = env.table->get_inode(dir);
  if (!directory) return std::unexpected(FsError::errno_value(err::estale));
  const Ownership d = ownership_of(*directory, env.defaults);
  {
    std::shared_lock lock(directory->state_lock);
    if (!directory->state.mode || (*directory->state.mode & 01000) == 0) return {};
  }
  if (caller.uid == d.uid) return {};
  InodeRef target = env.table->get_inode(entry);
  if (!target) return std::unexpected(FsError::errno_value(err::estale));
  if (ownership_of(*target, env.defaults).uid == caller.uid) return {};
  return std::unexpected(FsError::errno_value(err::eacces));
}

std::expected<HandleSlotReservation, std::int32_t> check_open_buffer_budget(
    const std::shared_ptr<FileHandleTable>& table, IoBufferUsage usage, std::uint64_t min_free) {
  if (table->closed()) return std::unexpected(err::eintr);
  if (table->limit() != 0 && table->open_count() >= table->limit()) return std::unexpected(err::emfile);
  const std::uint64_t free = usage.used > usage.limit ? 0 : usage.limit - usage.used;
  if (usage.limit != 0 && min_free != 0 && free < min_free) return std::unexpected(err::enomem);
  return table->try_reserve_handle_slot();
}

}  // namespace qoz::fs
