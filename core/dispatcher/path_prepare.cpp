#include "core/dispatcher/path_prepare.hpp"

#include "core/dispatcher/delete_checks.hpp"
#include "core/dispatcher/fuse_dispatcher.hpp"
#include "core/dispatcher/rename_barrier.hpp"

namespace qoz::fs {

std::size_t name_budget(const FuseDispatcher& d, std::string_view dir_key) {
  const bool instance_mount = !d.bridge->has_namespace();
  if (dir_key.empty() && instance_mount) return kMaxObjectKeyBytes;
  std::string_view object_key = dir_key;
  if (instance_mount) {
    // The first component names the space; the rest is the object key.
    const auto slash = object_key.find('/');
    object_key = slash == std::string_view::npos ? std::string_view{} : object_key.substr(slash + 1);
  }
  if (object_key.empty()) return kMaxObjectKeyBytes - 1;
  const std::size_t used = object_key.size() + (object_key.ends_with('/') ? 0 : 1) + 1;
  return used >= kMaxObjectKeyBytes ? 0 : kMaxObjectKeyBytes - used;
}

std::expected<std::pair<std::string, std::string>, FsError> compute_path_key(const FuseDispatcher& d,
                                                                            std::uint64_t parent,
                                                                            std::string_view name,
                                                                            PathKeyForm form) {
  auto prefix = d.inode_table->directory_prefix(parent);
  if (!prefix) return std::unexpected(to_fs_error(prefix.error()));
  std::string dir_key = **prefix;
  if (name.size() > name_budget(d, dir_key)) return std::unexpected(FsError::errno_value(err::enametoolong));
  std::string key;
  if (form == PathKeyForm::lookup) {
    if (auto child = d.inode_table->find_child_ino(parent, name)) {
      if (InodeRef inode = d.inode_table->find_inode(*child); inode && !inode->marked()) key = *inode->current_key();
    }
  }
  if (key.empty()) {
    key = dir_key;
    key.append(name);
    if (form == PathKeyForm::directory) key.push_back('/');
  }
  if (auto length = check_key_length(d, key); !length) return std::unexpected(length.error());
  return std::pair{std::move(dir_key), std::move(key)};
}

boost::asio::awaitable<std::expected<PreparedPath, FsError>> prepare_path_key(const FuseDispatcher& d,
                                                                              std::uint64_t parent,
                                                                              std::string name,
                                                                              PathKeyForm form) {
  std::string dir_key;
  auto guarded = co_await path_key_with_parent_guard_retry(d, parent, [&]() -> std::expected<std::string, FsError> {
    auto computed = compute_path_key(d, parent, name, form);
    if (!computed) return std::unexpected(computed.error());
    dir_key = std::move(computed->first);
    return std::move(computed->second);
  });
  if (!guarded) co_return std::unexpected(guarded.error());
  co_return PreparedPath{std::move(guarded->guard), std::move(dir_key), std::move(guarded->key)};
}

}  // namespace qoz::fs
