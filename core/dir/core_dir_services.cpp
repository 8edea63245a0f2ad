#include "core/dir/core_dir_services.hpp"

#include "base/clock.hpp"
#include "base/time.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/handle_table/file_handle_table.hpp"
#include "core/inode_table/inode_table.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {

SharedText inode_key_as(const Inode& inode, bool as_directory) {
  SharedText key = inode.current_key();
  if (as_directory == inode.is_dir()) return key;
  std::string out = *key;
  if (as_directory) {
    if (out.empty() || out.back() != '/') out.push_back('/');
  } else {
    while (!out.empty() && out.back() == '/') out.pop_back();
  }
  return make_text(std::move(out));
}

std::expected<KindChanged, InodeError> rekey_for_kind_change(InodeTable& table, const Inode& inode,
                                                             std::uint8_t new_kind) {
  const auto location = inode.current_location();
  const bool as_directory = new_kind == kind::directory;
  auto key = table.verified_child_key(location->parent, *location->name, new_kind, inode_key_as(inode, as_directory));
  if (!key) return std::unexpected(key.error());
  auto number = table.allocate_inode_number();
  if (!number) return std::unexpected(InodeError::NoSpace);
  AttrSnapshot attrs;
  attrs.refreshed = base::steady_now();
  attrs.mtime = base::filetime_from_system(base::system_now());
  auto fresh = std::make_shared<Inode>(*number, InodeLocation{*key, location->name, location->parent}, new_kind, attrs);
  table.insert_inode(fresh);
  return KindChanged{&table, std::move(fresh), *number};
}

bool inode_busy_state(const FileHandleTable& handles, InodeTable& table, std::uint64_t ino) {
  return inode_has_local_changes(handles, table, ino);
}

bool inode_is_orphaned(const Inode* inode) noexcept { return inode && inode->marked(); }

}  // namespace qoz::fs
