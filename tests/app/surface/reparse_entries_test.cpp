// Symbolic links over the real callback table on the core with the bridge fake: links made and
// read through the host's operations, and the conversions of SetReparsePoint and
// DeleteReparsePoint called on open file contexts (the object replaced, the rollback of a failed
// delete, the refusals that leave everything as it was).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "app/surface/file_entries.hpp"
#include "base/log_capture.hpp"
#include "core/rename/windows_symlink.hpp"
#include "platform/fsp/reparse.hpp"
#include "tests/app/surface/support/reparse_calls.hpp"
#include "tests/app/surface/support/surface_fixture.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;
using testing::kMe;
using testing::kOpenReparse;
using testing::kRootNode;

fs::FuseConfig config_with(bool allow_delete, fs::StorageType storage = fs::StorageType::qoz) {
  fs::FuseConfig config;
  config.qoz_allow_delete = allow_delete;
  config.storage_type = storage;
  return config;
}

struct SymlinkTest : testing::SurfaceFixture {
  explicit SymlinkTest(bool allow_delete = true, fs::StorageType storage = fs::StorageType::qoz)
      : SurfaceFixture(config_with(allow_delete, storage), std::nullopt) {}

  testing::ReparseCalls calls() { return {table.get(), fs()}; }
  testing::ReparseCalls::Opened open(const std::u16string& path, std::uint32_t options = kOpenReparse) {
    return calls().open(path, options);
  }
  NTSTATUS set_link(WinFileContext* file, const std::string& target) { return calls().set_link(file, target); }
  NTSTATUS remove_link(WinFileContext* file, std::size_t size = 8) { return calls().remove_link(file, size); }
  fsp::FSP_FSCTL_FILE_INFO info_of(WinFileContext* file) {
    fsp::FSP_FSCTL_FILE_INFO info{};
    EXPECT_EQ(table->GetFileInfo(fs(), file, &info), fsp::STATUS_SUCCESS);
    return info;
  }
  // A file or folder made through the host, closed again.
  void make_file(std::string_view name, std::string_view content = "") {
    auto made = ops().create(kRootNode, name, 0644, O_RDWR | O_CREAT, kMe);
    ASSERT_TRUE(made) << made.error();
    if (!content.empty()) {
      std::promise<fsp::fuse3::Result<std::size_t>> wrote;
      ops().write(made->second, std::as_bytes(std::span(content)), 0, [&](auto n) { wrote.set_value(n); });
      ASSERT_EQ(wrote.get_future().get().value_or(0), content.size());
    }
    ASSERT_TRUE(ops().release(made->second));
  }
  std::map<std::string, std::string> meta(const std::string& key) { return bridge->metadata_of(key); }
  std::string content(const std::string& key) {
    std::lock_guard lock(bridge->mutex);
    auto it = bridge->objects.find(key);
    return it == bridge->objects.end() ? "<none>" : it->second.content;
  }
  void expect_no_handles() {
    EXPECT_EQ(ops().open_handles(), 0u);
    EXPECT_TRUE(core->open_handles().snapshot().empty());
    EXPECT_TRUE(d().handle_table->all_handles().empty());
  }
};

TEST_F(SymlinkTest, LinksMadeThroughTheHostReadBackAndGo) {
  for (const std::string target : {"../t/x", "sub/file", "/srv/abs path", "/"}) {
    SCOPED_TRACE(target);
    auto link = ops().symlink(target, kRootNode, "l", kMe);
    ASSERT_TRUE(link) << link.error();
    EXPECT_TRUE(S_ISLNK(link->attr.st_mode));
    EXPECT_EQ(ops().readlink(link->node).value_or("<error>"), target);

    EXPECT_EQ(content("p/l"), target);
    auto stored = meta("p/l");
    EXPECT_EQ(stored["mode"], "41471");
    EXPECT_EQ(stored["win-link-platform"], "windows");
    EXPECT_EQ(stored["win-link-directory"], "0");

    auto found = ops().lookup(kRootNode, "l");
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(S_ISLNK(found->attr.st_mode));
    EXPECT_EQ(ops().readlink(found->node).value_or("<error>"), target);
    expect_no_handles();

    ASSERT_TRUE(ops().unlink(kRootNode, "l"));
    EXPECT_EQ(content("p/l"), "<none>");
    EXPECT_EQ(ops().lookup(kRootNode, "l").error(), ENOENT);
  }
  // Taken names and targets without a stored form are refused, and leave nothing behind.
  make_file("taken");
  EXPECT_EQ(ops().symlink("t", kRootNode, "taken", kMe).error(), EEXIST);
  EXPECT_EQ(ops().symlink("/a:b", kRootNode, "colon", kMe).error(), EOPNOTSUPP);
  EXPECT_EQ(content("p/colon"), "<none>");
  EXPECT_EQ(ops().lookup(kRootNode, "colon").error(), ENOENT);
  expect_no_handles();
}

// Links on a path are read by name: the name's lookup and the link's read are one step of the
// core, so the data is the link's that the name found.
TEST_F(SymlinkTest, ResolvingAPathReadsTheLinksByName) {
  ASSERT_TRUE(ops().symlink("sub/file", kRootNode, "rel", kMe));
  ASSERT_TRUE(ops().symlink("/srv/abs", kRootNode, "abs", kMe));
  make_file("plain");
  struct Case {
    std::u16string path;
    NTSTATUS status;
    std::uint32_t information;
  } cases[] = {
      {u"\\rel", fsp::STATUS_REPARSE, 0},
      {u"\\abs", fsp::STATUS_REPARSE, fsp::IO_REPARSE_TAG_SYMLINK},
      {u"\\plain", fsp::STATUS_SUCCESS, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    std::vector<std::byte> buffer(fsp::MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    fsp::SIZE_T size = buffer.size();
    fsp::IO_STATUS_BLOCK io{};
    EXPECT_EQ(table->ResolveReparsePoints(fs(), c.path.data(), 0, 1, &io, buffer.data(), &size), c.status);
    EXPECT_EQ(io.Information, c.information);
    if (c.status == fsp::STATUS_REPARSE && c.information == 0) {
      std::u16string resolved(reinterpret_cast<const char16_t*>(buffer.data()), size / sizeof(char16_t));
      EXPECT_TRUE(resolved.ends_with(u"sub\\file")) << std::string(resolved.begin(), resolved.end());
    }
  }
  expect_no_handles();
}

TEST_F(SymlinkTest, ConversionsReplaceTheObjectAndMoveTheHandle) {
  make_file("f");
  auto opened = open(u"\\f");
  ASSERT_EQ(opened.status, fsp::STATUS_SUCCESS);
  const auto before = info_of(opened.file).IndexNumber;

  // File -> link: same key, put in place; a new inode and handle behind the same file context.
  ASSERT_EQ(set_link(opened.file, "a/b"), fsp::STATUS_SUCCESS);
  auto info = info_of(opened.file);
  EXPECT_NE(info.IndexNumber, before);
  EXPECT_EQ(info.FileAttributes & fsp::FILE_ATTRIBUTE_REPARSE_POINT, fsp::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(info.ReparseTag, fsp::IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(content("p/f"), "a/b");
  EXPECT_EQ(ops().open_handles(), 0u);
  EXPECT_EQ(core->open_handles().snapshot().size(), 1u) << "only the moved handle is registered";

  // Link -> link (retarget), then link -> file: same key again, empty body, file mode, no link keys.
  ASSERT_EQ(set_link(opened.file, "c"), fsp::STATUS_SUCCESS);
  EXPECT_EQ(content("p/f"), "c");
  EXPECT_EQ(remove_link(opened.file, 9), fsp::STATUS_INVALID_PARAMETER);
  ASSERT_EQ(remove_link(opened.file), fsp::STATUS_SUCCESS);
  info = info_of(opened.file);
  EXPECT_EQ(info.FileAttributes & fsp::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(content("p/f"), "");
  auto stored = meta("p/f");
  EXPECT_EQ(stored["mode"], "33206");
  EXPECT_FALSE(stored.contains("win-link-platform"));
  EXPECT_FALSE(stored.contains("win-link-directory"));
  EXPECT_EQ(remove_link(opened.file), fsp::STATUS_NOT_A_REPARSE_POINT);

  // The handle moved onto the file has no stream yet; the first size change opens it.
  EXPECT_EQ(d().handle_table->lookup_handle(opened.file->fh)->resource.kind, fs::HandleKind::Directory);
  fsp::FSP_FSCTL_FILE_INFO sized{};
  ASSERT_EQ(table->SetFileSize(fs(), opened.file, 3, 0, &sized), fsp::STATUS_SUCCESS);
  EXPECT_EQ(sized.FileSize, 3u);
  EXPECT_NE(d().handle_table->lookup_handle(opened.file->fh)->resource.kind, fs::HandleKind::Directory);
  ASSERT_EQ(table->Flush(fs(), opened.file, &sized), fsp::STATUS_SUCCESS);
  EXPECT_EQ(content("p/f"), std::string(3, '\0'));
  EXPECT_EQ(table->Close(fs(), opened.file), fsp::STATUS_SUCCESS);
  expect_no_handles();
}

TEST_F(SymlinkTest, AnEmptyFolderBecomesALinkAndALinkForAFolderAFolderAgain) {
  ASSERT_TRUE(ops().mkdir(kRootNode, "d", 0755, kMe));
  auto opened = open(u"\\d");
  ASSERT_EQ(opened.status, fsp::STATUS_SUCCESS);
  ASSERT_EQ(set_link(opened.file, "elsewhere"), fsp::STATUS_SUCCESS);
  EXPECT_EQ(content("p/d"), "elsewhere");
  EXPECT_EQ(content("p/d/"), "<none>");
  EXPECT_EQ(meta("p/d")["win-link-directory"], "1");
  auto info = info_of(opened.file);
  EXPECT_EQ(info.FileAttributes & (fsp::FILE_ATTRIBUTE_REPARSE_POINT | fsp::FILE_ATTRIBUTE_DIRECTORY),
            fsp::FILE_ATTRIBUTE_REPARSE_POINT | fsp::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(opened.file->is_dir);

  // Retargeting keeps the folder flag; removing the link brings the folder back.
  ASSERT_EQ(set_link(opened.file, "other"), fsp::STATUS_SUCCESS);
  EXPECT_EQ(meta("p/d")["win-link-directory"], "1");
  ASSERT_EQ(remove_link(opened.file), fsp::STATUS_SUCCESS);
  EXPECT_EQ(content("p/d"), "<none>");
  EXPECT_EQ(content("p/d/"), "");
  EXPECT_EQ(meta("p/d/")["mode"], "16895");
  EXPECT_EQ(info_of(opened.file).FileAttributes & fsp::FILE_ATTRIBUTE_DIRECTORY, fsp::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(table->Close(fs(), opened.file), fsp::STATUS_SUCCESS);
  auto found = ops().lookup(kRootNode, "d");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(S_ISDIR(found->attr.st_mode));
  expect_no_handles();
}

TEST_F(SymlinkTest, AFailedDeleteOfTheOldFolderTakesTheNewObjectBack) {
  ASSERT_TRUE(ops().mkdir(kRootNode, "d", 0755, kMe));
  auto opened = open(u"\\d");
  ASSERT_EQ(opened.status, fsp::STATUS_SUCCESS);
  const auto before = info_of(opened.file).IndexNumber;
  bridge->delete_failures = 1;
  EXPECT_EQ(set_link(opened.file, "x"), fsp::STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(content("p/d"), "<none>") << "the new link object was taken back";
  EXPECT_EQ(content("p/d/"), "");
  EXPECT_EQ(info_of(opened.file).IndexNumber, before);
  EXPECT_TRUE(opened.file->is_dir);

  // When the take-back fails too, one ERROR line names it, with the take-back's error; the
  // conversion writes no other line.
  base::log::LogCapture capture;
  bridge->delete_error = fs::FsError::errno_value(fs::err::eacces);
  EXPECT_EQ(set_link(opened.file, "x"), fsp::STATUS_ACCESS_DENIED);
  const auto lines = capture.with_target(fs::kSymlinkOpsTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::error);
  EXPECT_EQ(lines[0].message, "Windows 类型转换回滚失败");
  EXPECT_TRUE(lines[0].field("error"));
  EXPECT_FALSE(lines[0].field("key"));
  bridge->delete_error.reset();
  EXPECT_EQ(info_of(opened.file).IndexNumber, before);
  EXPECT_EQ(table->Close(fs(), opened.file), fsp::STATUS_SUCCESS);
  expect_no_handles();
}

TEST_F(SymlinkTest, RefusalsLeaveTheFileAsItWas) {
  make_file("full", "content");
  auto full = open(u"\\full");
  ASSERT_EQ(full.status, fsp::STATUS_SUCCESS);
  EXPECT_EQ(set_link(full.file, "x"), fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(content("p/full"), "content");
  EXPECT_EQ(remove_link(full.file), fsp::STATUS_NOT_A_REPARSE_POINT);

  make_file("twice");
  auto first = open(u"\\twice");
  auto second = open(u"\\twice");
  EXPECT_EQ(set_link(first.file, "x"), fsp::STATUS_SHARING_VIOLATION);
  EXPECT_EQ(table->Close(fs(), second.file), fsp::STATUS_SUCCESS);

  auto dir_node = ops().mkdir(kRootNode, "d", 0755, kMe);
  ASSERT_TRUE(dir_node);
  auto child = ops().create(dir_node->node, "child", 0644, O_RDWR | O_CREAT, kMe);
  ASSERT_TRUE(child);
  ASSERT_TRUE(ops().release(child->second));
  auto dir = open(u"\\d");
  EXPECT_EQ(set_link(dir.file, "x"), fsp::STATUS_DIRECTORY_NOT_EMPTY);

  std::vector<std::byte> short_buffer(7);
  EXPECT_EQ(table->SetReparsePoint(fs(), full.file, nullptr, short_buffer.data(), 7), fsp::STATUS_INVALID_PARAMETER);
  for (auto* file : {full.file, first.file, dir.file}) EXPECT_EQ(table->Close(fs(), file), fsp::STATUS_SUCCESS);
  expect_no_handles();
}

// A conversion keeps the name in its folder: the folder's times stay as they were.
TEST_F(SymlinkTest, TheFolderOfAConvertedFileKeepsItsTimes) {
  auto dir_node = ops().mkdir(kRootNode, "d", 0755, kMe);
  ASSERT_TRUE(dir_node);
  auto made = ops().create(dir_node->node, "f", 0644, O_RDWR | O_CREAT, kMe);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(ops().release(made->second));
  auto dir = open(u"\\d");
  ASSERT_EQ(dir.status, fsp::STATUS_SUCCESS);
  const auto before = info_of(dir.file);
  auto file = open(u"\\d\\f");
  ASSERT_EQ(file.status, fsp::STATUS_SUCCESS);
  ASSERT_EQ(set_link(file.file, "x"), fsp::STATUS_SUCCESS);
  ASSERT_EQ(remove_link(file.file), fsp::STATUS_SUCCESS);
  const auto after = info_of(dir.file);
  EXPECT_EQ(after.ChangeTime, before.ChangeTime);
  EXPECT_EQ(after.LastWriteTime, before.LastWriteTime);
  for (auto* f : {file.file, dir.file}) EXPECT_EQ(table->Close(fs(), f), fsp::STATUS_SUCCESS);
  expect_no_handles();
}

// The new object's metadata is built from the file's cached metadata; without it nothing is put.
TEST_F(SymlinkTest, AFileWithoutCachedMetadataIsNotConverted) {
  make_file("f");
  auto opened = open(u"\\f");
  ASSERT_EQ(opened.status, fsp::STATUS_SUCCESS);
  const auto before = info_of(opened.file).IndexNumber;
  {
    auto inode = d().inode_table->find_inode(before);
    ASSERT_TRUE(inode);
    std::unique_lock lock(inode->state_lock);
    inode->state.user_meta.reset();
  }
  const int puts = bridge->put_calls.load();
  EXPECT_EQ(set_link(opened.file, "x"), fsp::STATUS_FILE_INVALID);
  EXPECT_EQ(bridge->put_calls.load(), puts);
  EXPECT_EQ(content("p/f"), "");
  EXPECT_EQ(info_of(opened.file).IndexNumber, before);
  EXPECT_EQ(table->Close(fs(), opened.file), fsp::STATUS_SUCCESS);
  expect_no_handles();
}

struct SymlinkNoDeleteTest : SymlinkTest {
  SymlinkNoDeleteTest() : SymlinkTest(false) {}
};

TEST_F(SymlinkNoDeleteTest, AFolderKeepsItsKeyWhenDeletesAreNotAllowed) {
  ASSERT_TRUE(ops().mkdir(kRootNode, "d", 0755, kMe));
  auto opened = open(u"\\d");
  ASSERT_EQ(opened.status, fsp::STATUS_SUCCESS);
  const int puts = bridge->put_calls.load();
  const int deletes = bridge->delete_calls.load();
  EXPECT_EQ(set_link(opened.file, "x"), fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(bridge->put_calls.load(), puts);
  EXPECT_EQ(bridge->delete_calls.load(), deletes);
  EXPECT_EQ(table->Close(fs(), opened.file), fsp::STATUS_SUCCESS);
  expect_no_handles();
}

// The directory service keeps one object per name: the old object goes first, and a failed put
// of the new one puts the old one back.
struct SymlinkOneObjectPerNameTest : SymlinkTest {
  SymlinkOneObjectPerNameTest() : SymlinkTest(true, fs::StorageType::jov) {}
};

TEST_F(SymlinkOneObjectPerNameTest, AFailedPutPutsTheOldFolderBack) {
  ASSERT_TRUE(ops().mkdir(kRootNode, "d", 0755, kMe));
  const auto folder_meta = meta("p/d/");
  auto opened = open(u"\\d");
  ASSERT_EQ(opened.status, fsp::STATUS_SUCCESS);
  const auto before = info_of(opened.file).IndexNumber;
  bridge->symlink_put_failures = 1;
  EXPECT_EQ(set_link(opened.file, "x"), fsp::STATUS_UNEXPECTED_IO_ERROR);
  EXPECT_EQ(content("p/d"), "<none>");
  EXPECT_EQ(content("p/d/"), "") << "the folder was put back";
  EXPECT_EQ(meta("p/d/"), folder_meta);
  EXPECT_EQ(info_of(opened.file).IndexNumber, before);

  ASSERT_EQ(set_link(opened.file, "x"), fsp::STATUS_SUCCESS);
  EXPECT_EQ(content("p/d"), "x");
  EXPECT_EQ(content("p/d/"), "<none>");
  EXPECT_EQ(table->Close(fs(), opened.file), fsp::STATUS_SUCCESS);
  expect_no_handles();
}

}  // namespace
}  // namespace qoz::app::surface
