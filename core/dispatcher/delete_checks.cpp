#include "core/dispatcher/delete_checks.hpp"

#include "core/lookup/core_attributes.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"

namespace qoz::fs {

bool is_hidden_key(const FuseDispatcher& d, const std::string& key) {
  const std::string& hidden = d.options->hidden_object_prefix;
  if (hidden.empty()) return false;
  std::string_view rest = key;
  if (d.bridge->has_namespace()) {
    const std::string& mount = d.inode_table->mount_prefix();
    if (!rest.starts_with(mount)) return false;
    rest.remove_prefix(mount.size());
  } else {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
  // Within the prefix: below it, or the prefix itself written without its trailing "/".
  if (rest.starts_with(hidden)) return true;
  return hidden.ends_with('/') && rest == std::string_view(hidden).substr(0, hidden.size() - 1);
}

AccessResult check_key_length(const FuseDispatcher& d, std::string_view key) {
  if (!d.bridge->has_namespace()) {
    // The first component names the space; the rest is the object key.
    const auto slash = key.find('/');
    key = slash == std::string_view::npos ? std::string_view{} : key.substr(slash + 1);
  }
  if (key.size() > kMaxObjectKeyBytes) return std::unexpected(FsError::errno_value(err::enametoolong));
  return {};
}

namespace {

// The root's attributes brought up to date before a check reads its owner and mode.
boost::asio::awaitable<AccessResult> refresh_root_for_check(FuseDispatcher d) {
  // Any failure is the check's answer, EAGAIN too (the root's metadata could not be brought up to
  // date: a check on what happens to be cached could admit a caller the root no longer admits).
  auto refreshed = co_await root_getattr(std::move(d));
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return AccessResult{};
}

}  // namespace

AccessCheckEnv access_env(const FuseDispatcher& d, const EntryOpHooks& hooks) {
  AccessCheckEnv env{d.inode_table, *d.default_ownership, !d.bridge->has_namespace(), hooks.resolve_inode, {}};
  // Only a root with an object of its own (a mount on a prefix of one namespace) has attributes to
  // refresh; the bare bucket or space, and an instance's root, have none.
  if (d.bridge->has_namespace() && !d.bridge->root_key().empty()) {
    env.refresh_root = [d]() { return refresh_root_for_check(d); };
  }
  return env;
}

boost::asio::awaitable<AccessResult> admit_delete(const FuseDispatcher& d, const EntryOpHooks& hooks,
                                                  CallerIdentity caller, std::uint64_t parent,
                                                  std::string_view name) {
  if (name.size() > kMaxEntryNameBytes) co_return std::unexpected(FsError::errno_value(err::enametoolong));
  if (d.options->ro) co_return std::unexpected(FsError::errno_value(err::erofs));
  if (!d.options->qoz_allow_delete) co_return std::unexpected(FsError::errno_value(err::eacces));
  const AccessCheckEnv env = access_env(d, hooks);
  co_return co_await resolve_parent_dir(env, caller, parent);
}

}  // namespace qoz::fs
