#include "app/surface/path_resolution.hpp"

#include <shared_mutex>

#include "app/surface/status_map.hpp"
#include "app/surface/windows_path.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::app::surface {

namespace fsp = platform::fsp;

std::expected<ResolvedInode, fs::FsError> resolve_windows_path(WinFspFileSystem& core,
                                                               const std::vector<std::string>& components,
                                                               bool keep_guards) {
  const auto& d = core.dispatcher();
  ResolvedInode current;
  current.ino = fs::kRootIno;
  current.inode = d.inode_table->find_inode(fs::kRootIno);
  if (!current.inode) return std::unexpected(fs::FsError::errno_value(fs::err::enoent));
  {
    std::shared_lock lock(current.inode->state_lock);
    current.attr = fs::effective_attr_snapshot(current.inode->state);
  }
  // On a mount with a namespace of its own the root's attributes are refreshed (from the table
  // within their time to live) before any walk, in the same wait as the walk where the core offers it.
  const bool refresh_root = d.bridge->has_namespace();
  if (!components.empty() && core.calls().lookup_path) {
    auto last = core.calls().lookup_path(components, refresh_root, keep_guards);
    if (!last) return std::unexpected(last.error());
    return std::move(*last);
  }
  if (refresh_root && core.calls().root_attr) {
    auto root = core.calls().root_attr();
    if (!root) return std::unexpected(root.error());
    current.attr = *root;
  }
  for (const std::string& name : components) {
    auto next = core.calls().lookup(current.ino, name);
    if (!next) return std::unexpected(next.error());
    if (!next->inode) return std::unexpected(fs::FsError::internal(std::string(kLookupGaveNoAnswer)));
    current = std::move(*next);  // gives back the previous step's reference
  }
  return current;
}

std::expected<ResolvedInode, NTSTATUS> resolve_path(WinFspFileSystem& core, std::u16string_view path) {
  auto components = split_windows_path(path);
  if (!components) return std::unexpected(path_split_status(components.error()));
  auto resolved = resolve_windows_path(core, *components);
  if (!resolved) return std::unexpected(errno_to_ntstatus(resolved.error()));
  return std::move(*resolved);
}

std::expected<std::pair<std::vector<std::string>, std::string>, NTSTATUS> split_parent_and_name(
    std::u16string_view path) {
  auto components = split_windows_path(path);
  if (!components) return std::unexpected(path_split_status(components.error()));
  if (components->empty()) return std::unexpected(fsp::STATUS_OBJECT_NAME_INVALID);
  std::string name = std::move(components->back());
  components->pop_back();
  return std::pair{std::move(*components), std::move(name)};
}

std::expected<std::pair<ResolvedInode, std::string>, NTSTATUS> resolve_parent_and_name(WinFspFileSystem& core,
                                                                                       std::u16string_view path) {
  auto split = split_parent_and_name(path);
  if (!split) return std::unexpected(split.error());
  auto parent = resolve_windows_path(core, split->first, false);
  if (!parent) return std::unexpected(errno_to_ntstatus(parent.error()));
  return std::pair{std::move(*parent), std::move(split->second)};
}

}  // namespace qoz::app::surface
