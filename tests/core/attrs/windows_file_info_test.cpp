#include "core/attrs/windows_file_info.hpp"

#include <gtest/gtest.h>

#include "core/attrs/windows_meta.hpp"
#include "core/inode_table/inode_accessors.hpp"

namespace qoz::fs {
namespace {

InodeRef make_inode(std::uint8_t k, std::optional<UserMetaMap> meta = std::nullopt) {
  auto inode = std::make_shared<Inode>(9, InodeLocation{make_text("k"), make_text("k"), 1}, k, AttrSnapshot{});
  if (meta) set_cached_user_meta(inode, *meta, false);
  return inode;
}

TEST(WindowsFileInfo, AttributesFromKindStoredBitsAndMount) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::optional<UserMetaMap> meta;
    bool read_only;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"plain file", kind::file, std::nullopt, false, 0x80},
      {"read-only mount", kind::file, std::nullopt, true, 0x1},
      {"hidden directory", kind::directory, UserMetaMap{{"win-attributes", "2"}}, false, 0x12},
      {"file link", kind::symlink, std::nullopt, false, 0x400},
      {"directory link", kind::symlink, UserMetaMap{{"win-link-directory", "1"}}, false, 0x410},
  };
  for (const auto& c : cases) {
    auto info = windows_file_info(9, *make_inode(c.kind, c.meta), AttrSnapshot{}, c.read_only);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->file_attributes, c.want) << c.name;
    EXPECT_EQ(info->reparse_tag, c.kind == kind::symlink ? kIoReparseTagSymlink : 0u) << c.name;
  }
  EXPECT_FALSE(windows_file_info(9, *make_inode(kind::socket), AttrSnapshot{}, false));
}

TEST(WindowsFileInfo, SizesAndAnchoredTimes) {
  const FileTime posix_mtime = kUnsetMtime + 50;
  UserMetaMap meta;
  encode_windows_meta(meta, WindowsMetaUpdate{.creation_time = 7, .write_time = posix_mtime + 3}, 0);
  meta["win-write-anchor"] = std::to_string(posix_mtime);  // written against the current mtime
  meta["win-access-time"] = "11";
  meta["win-access-anchor"] = "12";  // no longer the access time: ignored
  auto inode = make_inode(kind::file, meta);
  inode->state.posix_mtime = posix_mtime;
  inode->state.atime = kUnsetMtime + 60;
  inode->state.size = 4097;
  AttrSnapshot attrs;
  attrs.size = 1;
  attrs.mtime = kUnsetMtime + 1;
  auto info = windows_file_info(9, *inode, attrs, false).value();
  EXPECT_EQ(info.file_size, 4097u);  // the local size is larger
  EXPECT_EQ(info.allocation_size, 8192u);
  EXPECT_EQ(info.creation_time, 7u);
  EXPECT_EQ(info.last_write_time, posix_mtime + 3);
  EXPECT_EQ(info.last_access_time, kUnsetMtime + 60);
  EXPECT_EQ(info.change_time, kUnsetMtime + 1);  // no ctime: the snapshot's modification time
  EXPECT_EQ(info.index_number, 9u);

  auto bare = windows_file_info(9, *make_inode(kind::file), AttrSnapshot{}, false).value();
  EXPECT_EQ(bare.allocation_size, 0u);
  EXPECT_EQ(bare.creation_time, kUnsetMtime);
}

}  // namespace
}  // namespace qoz::fs
