// Path resolution and the synchronous file callbacks (Open, GetFileInfo, GetSecurityByName,
// CanDelete, SetBasicInfo, Cleanup, Close) over the core's tables.
#include "app/surface/file_entries.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "app/surface/path_resolution.hpp"
#include "core/attrs/windows_meta.hpp"
#include "base/log_capture.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "platform/fsp/security.hpp"
#include "tests/app/surface/support/surface_fixture.hpp"
#include "tests/app/surface/support/table_calls.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

struct CallsHolder {
  testing::TableCalls table_calls;
};

fs::FuseConfig config_with(bool ro = false, bool allow_delete = true) {
  fs::FuseConfig config;
  config.ro = ro;
  config.qoz_allow_delete = allow_delete;
  config.uid = 1000;
  config.gid = 1000;
  return config;
}

struct EntriesTest : CallsHolder, testing::SurfaceFixture {
  explicit EntriesTest(fs::FuseConfig config = config_with()) : SurfaceFixture(config, table_calls.calls()) {
    table_calls.d = &core->dispatcher();
  }

  struct Opened {
    NTSTATUS status;
    WinFileContext* file = nullptr;
    fsp::FSP_FSCTL_FILE_INFO info{};
  };
  Opened open(std::u16string path, std::uint32_t options, std::uint32_t granted) {
    Opened out;
    void* context = nullptr;
    out.status = table->Open(fs(), path.data(), options, granted, &context, &out.info);
    out.file = static_cast<WinFileContext*>(context);
    return out;
  }
  NTSTATUS close(WinFileContext* file) { return table->Close(fs(), file); }
  std::uint64_t kernel_refs(std::uint64_t ino) { return d().inode_table->find_inode(ino)->kernel_refcount.load(); }
};

constexpr std::uint32_t kOpen = fsp::FILE_OPEN << 24;

OwnedSecurityDescriptor descriptor_of(std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
  return std::move(*posix_security_descriptor({uid, gid, mode}));
}

TEST_F(EntriesTest, PathWalkGivesBackEveryReferenceItTook) {
  const auto a = child("a", fs::kind::directory);
  const auto before = kernel_refs(a);
  auto missing = resolve_path(*core, u"\\a\\missing\\c");
  EXPECT_EQ(missing.error(), fsp::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(kernel_refs(a), before);
  EXPECT_EQ(table_calls.live_holds.load(), 0);

  const int lookups = table_calls.lookups.load();
  auto root = resolve_path(*core, u"\\");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ino, fs::kRootIno);
  EXPECT_FALSE(root->hold) << "the root carries no kernel reference";
  EXPECT_EQ(table_calls.lookups.load(), lookups);

  {
    auto found = resolve_path(*core, u"\\a");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->ino, a);
    EXPECT_EQ(table_calls.live_holds.load(), 1) << "the final answer is the caller's";
  }
  EXPECT_EQ(table_calls.live_holds.load(), 0);
  EXPECT_EQ(resolve_path(*core, u"\\a\\..").error(), fsp::STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(resolve_parent_and_name(*core, u"\\").error(), fsp::STATUS_OBJECT_NAME_INVALID);
}

TEST_F(EntriesTest, OpenFilesDirectoriesAndLinks) {
  const auto f = child("f");
  const auto dir = child("d", fs::kind::directory);
  const auto link = child("l", fs::kind::symlink);

  auto file = open(u"\\f", kOpen | fsp::FILE_NON_DIRECTORY_FILE, fsp::FILE_READ_DATA);
  ASSERT_EQ(file.status, fsp::STATUS_SUCCESS);
  EXPECT_EQ(file.info.IndexNumber, f);
  EXPECT_FALSE(file.file->is_dir);
  EXPECT_EQ(d().handle_table->lookup_handle(file.file->fh)->open_flags, 0);
  EXPECT_TRUE(core->open_handles().find(file.file->fh));
  fsp::FSP_FSCTL_FILE_INFO info{};
  EXPECT_EQ(table->GetFileInfo(fs(), file.file, &info), fsp::STATUS_SUCCESS);
  EXPECT_EQ(info.FileAttributes, fsp::FILE_ATTRIBUTE_NORMAL);
  const auto fh = file.file->fh;
  EXPECT_EQ(close(file.file), fsp::STATUS_SUCCESS);
  EXPECT_FALSE(core->open_handles().find(fh));
  EXPECT_FALSE(d().handle_table->lookup_handle(fh));

  // Supersede asks for a writable handle even with read rights only; append rights alone on an
  // existing file give an append handle.
  auto superseded = open(u"\\f", fsp::FILE_SUPERSEDE << 24, fsp::FILE_READ_DATA);
  EXPECT_EQ(d().handle_table->lookup_handle(superseded.file->fh)->open_flags, 2);
  close(superseded.file);
  auto append = open(u"\\f", kOpen, fsp::FILE_APPEND_DATA);
  EXPECT_EQ(d().handle_table->lookup_handle(append.file->fh)->open_flags, 1 | 8);
  EXPECT_TRUE(append.file->access.append_only);
  close(append.file);

  auto directory = open(u"\\d", kOpen, fsp::FILE_READ_DATA);
  ASSERT_EQ(directory.status, fsp::STATUS_SUCCESS);
  EXPECT_TRUE(directory.file->is_dir);
  EXPECT_EQ(directory.info.IndexNumber, dir);
  close(directory.file);

  EXPECT_EQ(open(u"\\d", kOpen | fsp::FILE_NON_DIRECTORY_FILE, 0).status, fsp::STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(open(u"\\f", kOpen | fsp::FILE_DIRECTORY_FILE, 0).status, fsp::STATUS_NOT_A_DIRECTORY);
  EXPECT_EQ(open(u"\\f", kOpen | fsp::FILE_DIRECTORY_FILE | fsp::FILE_NON_DIRECTORY_FILE, 0).status,
            fsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(open(u"\\nothing", kOpen, 0).status, fsp::STATUS_OBJECT_NAME_NOT_FOUND);

  // A link opens without a data stream, whatever its target.
  auto lazy = open(u"\\l", kOpen, fsp::FILE_READ_DATA);
  ASSERT_EQ(lazy.status, fsp::STATUS_SUCCESS);
  auto record = d().handle_table->lookup_handle(lazy.file->fh);
  EXPECT_EQ(record->resource.kind, fs::HandleKind::Directory);
  EXPECT_EQ(record->resource.directory_form, 1);
  EXPECT_EQ(lazy.info.ReparseTag, fsp::IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(lazy.info.IndexNumber, link);
  EXPECT_EQ(close(lazy.file), fsp::STATUS_SUCCESS);
  EXPECT_TRUE(core->open_handles().snapshot().empty());
  EXPECT_EQ(table_calls.live_holds.load(), 0);
}

TEST_F(EntriesTest, OpenWithoutFileInfoClosesTheHandleItOpened) {
  child("f");
  std::u16string path = u"\\f";
  void* context = nullptr;
  EXPECT_EQ(table->Open(fs(), path.data(), kOpen, fsp::FILE_READ_DATA, &context, nullptr), fsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(core->open_handles().snapshot().empty());
  EXPECT_TRUE(d().handle_table->all_handles().empty());
}

TEST_F(EntriesTest, SecurityByNameAndByHandle) {
  const auto f = child("f");
  {
    auto inode = d().inode_table->find_inode(f);
    auto change = fs::begin_attr_change(inode);
    change.state().mode = 0640;
  }
  std::u16string path = u"\\f";
  fsp::UINT32 attributes = 0;
  std::vector<std::byte> buffer(512);
  fsp::SIZE_T size = buffer.size();
  ASSERT_EQ(table->GetSecurityByName(fs(), path.data(), &attributes, buffer.data(), &size), fsp::STATUS_SUCCESS);
  EXPECT_EQ(attributes, fsp::FILE_ATTRIBUTE_NORMAL);
  auto identity = identity_from_security_descriptor(buffer.data(), 0100000);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (PosixIdentity{1000, 1000, 0100640}));

  // Attributes only: no descriptor is built.
  EXPECT_EQ(table->GetSecurityByName(fs(), path.data(), &attributes, nullptr, nullptr), fsp::STATUS_SUCCESS);
  std::u16string missing = u"\\nope";
  EXPECT_EQ(table->GetSecurityByName(fs(), missing.data(), &attributes, nullptr, nullptr),
            fsp::STATUS_OBJECT_NAME_NOT_FOUND);

  // A path that does not resolve because it crosses a symbolic link is answered STATUS_REPARSE.
  child("l", fs::kind::symlink);
  std::u16string below_link = u"\\l\\x";
  fsp::UINT32 index = 0;
  EXPECT_EQ(table->GetSecurityByName(fs(), below_link.data(), &index, nullptr, nullptr), fsp::STATUS_REPARSE);
  EXPECT_EQ(index, 2u) << "the index of the end of the link's path";

  auto file = open(u"\\f", kOpen, fsp::FILE_READ_DATA);
  size = 8;
  EXPECT_EQ(table->GetSecurity(fs(), file.file, buffer.data(), &size), fsp::STATUS_BUFFER_OVERFLOW);
  EXPECT_GT(size, 8u);
  EXPECT_EQ(table->GetSecurity(fs(), file.file, buffer.data(), &size), fsp::STATUS_SUCCESS);
  close(file.file);
}

TEST_F(EntriesTest, CanDeleteRules) {
  child("f");
  const auto dir = child("d", fs::kind::directory);
  const auto empty = child("e", fs::kind::directory);
  {
    fs::ChildObservation obs;
    obs.mode = fs::ObservationMode::Local;
    obs.query_epoch = fs::current_publish_epoch();
    ASSERT_TRUE(fs::materialize_child_entry(*d().inode_table, dir, "inner", obs, [](std::uint64_t) { return false; }));
  }
  auto file = open(u"\\f", kOpen, fsp::DELETE);
  auto full = open(u"\\d", kOpen, fsp::DELETE);
  auto root = open(u"\\", kOpen, fsp::DELETE);
  auto vacant = open(u"\\e", kOpen, fsp::DELETE);
  EXPECT_EQ(table->CanDelete(fs(), file.file, nullptr), fsp::STATUS_SUCCESS);
  EXPECT_EQ(table->CanDelete(fs(), full.file, nullptr), fsp::STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(table->CanDelete(fs(), root.file, nullptr), fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(table->CanDelete(fs(), vacant.file, nullptr), fsp::STATUS_SUCCESS) << "nothing under its prefix either";
  (void)empty;
  for (auto* f : {file.file, full.file, root.file, vacant.file}) close(f);
}

struct ReadOnlyEntries : EntriesTest {
  ReadOnlyEntries() : EntriesTest(config_with(true)) {}
};
struct NoDeleteEntries : EntriesTest {
  NoDeleteEntries() : EntriesTest(config_with(false, false)) {}
};

TEST_F(ReadOnlyEntries, RefusesDeletesAndWrites) {
  child("f");
  auto file = open(u"\\f", kOpen, fsp::FILE_READ_DATA);
  EXPECT_EQ(table->CanDelete(fs(), file.file, nullptr), fsp::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(file.info.FileAttributes, fsp::FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(open(u"\\f", kOpen, fsp::FILE_WRITE_DATA).status, fsp::STATUS_MEDIA_WRITE_PROTECTED);
  fsp::FSP_FSCTL_FILE_INFO info{};
  EXPECT_EQ(table->SetBasicInfo(fs(), file.file, fsp::INVALID_FILE_ATTRIBUTES, 0, 0, 0, 0, &info), fsp::STATUS_SUCCESS)
      << "nothing to change succeeds on a read-only mount";
  close(file.file);
}

TEST_F(NoDeleteEntries, CanDeleteIsDenied) {
  child("f");
  auto file = open(u"\\f", kOpen, fsp::DELETE);
  EXPECT_EQ(table->CanDelete(fs(), file.file, nullptr), fsp::STATUS_ACCESS_DENIED);
  close(file.file);
}

TEST_F(EntriesTest, SetBasicInfoNeedsTheRightAndValidAttributes) {
  child("f");
  auto reader = open(u"\\f", kOpen, fsp::FILE_READ_DATA);
  auto writer = open(u"\\f", kOpen, fsp::FILE_WRITE_ATTRIBUTES);
  fsp::FSP_FSCTL_FILE_INFO info{};
  EXPECT_EQ(table->SetBasicInfo(fs(), reader.file, fsp::INVALID_FILE_ATTRIBUTES, 0, 0, 0, 0, &info), fsp::STATUS_SUCCESS);
  EXPECT_EQ(table->SetBasicInfo(fs(), reader.file, 0, 0, 0, 0, 0, &info), fsp::STATUS_ACCESS_DENIED)
      << "attributes 0 are a change";
  EXPECT_EQ(table->SetBasicInfo(fs(), writer.file, 0x40, 0, 0, 0, 0, &info), fsp::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(table->SetBasicInfo(fs(), writer.file, fsp::INVALID_FILE_ATTRIBUTES, 0, 0, ~0ULL, 0, &info),
            fsp::STATUS_INVALID_PARAMETER) << "a time beyond the signed range of file times";
  EXPECT_EQ(table->SetBasicInfo(fs(), writer.file, fsp::INVALID_FILE_ATTRIBUTES, 0, 0, 1234, 0, &info), fsp::STATUS_SUCCESS);
  ASSERT_EQ(table_calls.changes.size(), 1u);
  EXPECT_EQ(table_calls.changes[0].last_write_time, 1234u);
  EXPECT_FALSE(table_calls.changes[0].attributes);
  EXPECT_EQ(table->SetBasicInfo(fs(), writer.file, 0, 0, 0, 0, 0, nullptr), fsp::STATUS_INVALID_PARAMETER);

  // Cleanup saves the archive bit and the write time; the access time alone changes nothing.
  table_calls.changes.clear();
  std::u16string path = u"\\f";
  EXPECT_EQ(table->Cleanup(fs(), writer.file, path.data(), fsp::FspCleanupSetLastAccessTime), fsp::STATUS_SUCCESS);
  EXPECT_TRUE(table_calls.changes.empty());
  EXPECT_EQ(table->Cleanup(fs(), writer.file, path.data(), fsp::FspCleanupSetArchiveBit | fsp::FspCleanupSetLastWriteTime),
            fsp::STATUS_SUCCESS);
  ASSERT_EQ(table_calls.changes.size(), 1u);
  EXPECT_EQ(*table_calls.changes[0].attributes, fsp::FILE_ATTRIBUTE_NORMAL | fsp::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(table_calls.changes[0].last_write_time);
  EXPECT_FALSE(table_calls.changes[0].change_time);
  close(reader.file);
  close(writer.file);
}

TEST_F(EntriesTest, CleanupDeletesOnlyTheObjectTheHandleOpened) {
  child("d", fs::kind::directory);
  auto dir = open(u"\\d", kOpen, fsp::DELETE);
  std::u16string path = u"\\d";
  ASSERT_EQ(table->Cleanup(fs(), dir.file, path.data(), fsp::FspCleanupDelete), fsp::STATUS_SUCCESS);
  EXPECT_FALSE(d().inode_table->find_child_ino(fs::kRootIno, "d"));
  close(dir.file);

  // The name now leads to another inode: nothing is deleted.
  child("g");
  auto old_handle = open(u"\\g", kOpen, fsp::DELETE);
  const auto other = child("h");
  std::u16string other_path = u"\\h";
  base::log::LogCapture capture("error");
  EXPECT_EQ(table->Cleanup(fs(), old_handle.file, other_path.data(), fsp::FspCleanupDelete), fsp::STATUS_FILE_INVALID);
  EXPECT_EQ(d().inode_table->find_child_ino(fs::kRootIno, "h"), other);
  EXPECT_EQ(capture.count("WinFsp Cleanup 删除失败"), 1u);
  close(old_handle.file);
}

// The delete at Cleanup walks the path to its folder and removes the name there only while it
// leads to the handle's file. The open before it walks the path in both of its requests.
TEST_F(EntriesTest, CleanupDeleteBelowAFolder) {
  const auto dir = child("d", fs::kind::directory);
  child("e", fs::kind::directory);
  const auto in_folder = [&](std::uint64_t parent, const std::string& name) {
    fs::ChildObservation obs;
    obs.mode = fs::ObservationMode::Local;
    obs.take_kernel_ref = true;
    obs.kind = fs::kind::file;
    obs.query_epoch = fs::current_publish_epoch();
    auto made = fs::materialize_child_entry(*d().inode_table, parent, name, obs, [](std::uint64_t) { return false; });
    EXPECT_TRUE(made);
    return made ? made->ino : 0;
  };
  const auto f = in_folder(dir, "f");
  const auto g = in_folder(dir, "g");

  struct Case {
    std::u16string path;
    NTSTATUS status;
    bool deleted;
  };
  const Case cases[] = {
      {u"\\e\\f", fsp::STATUS_OBJECT_NAME_NOT_FOUND, false},  // a folder of that name is elsewhere
      {u"\\d\\g", fsp::STATUS_FILE_INVALID, false},         // the name leads to another file
      {u"\\d\\f", fsp::STATUS_SUCCESS, true},
  };
  const int before_open = table_calls.lookups.load();
  auto file = open(u"\\d\\f", kOpen, fsp::DELETE);
  ASSERT_EQ(file.status, fsp::STATUS_SUCCESS);
  EXPECT_EQ(table_calls.lookups.load() - before_open, 4) << "two components, walked by each request";
  base::log::LogCapture capture("error");
  for (const Case& c : cases) {
    std::u16string path = c.path;
    const int before = table_calls.lookups.load();
    EXPECT_EQ(table->Cleanup(fs(), file.file, path.data(), fsp::FspCleanupDelete), c.status);
    EXPECT_EQ(table_calls.lookups.load() - before, 1) << "the folder is walked";
    EXPECT_EQ(d().inode_table->find_child_ino(dir, "f") != f, c.deleted);
    EXPECT_EQ(d().inode_table->find_child_ino(dir, "g"), g);
  }
  close(file.file);
}

TEST_F(EntriesTest, SizeChangesAndOverwrite) {
  child("f");
  child("d", fs::kind::directory);
  auto writer = open(u"\\f", kOpen, fsp::FILE_WRITE_DATA | fsp::FILE_READ_DATA);
  auto reader = open(u"\\f", kOpen, fsp::FILE_READ_DATA);
  auto appender = open(u"\\f", kOpen, fsp::FILE_APPEND_DATA);
  auto dir = open(u"\\d", kOpen, fsp::FILE_WRITE_DATA);
  fsp::FSP_FSCTL_FILE_INFO info{};

  EXPECT_EQ(table->SetFileSize(fs(), writer.file, 0, true, &info), fsp::STATUS_SUCCESS);
  EXPECT_TRUE(table_calls.sizes.empty()) << "an allocation size at or above the file size changes nothing";
  EXPECT_EQ(table->SetFileSize(fs(), writer.file, 5, false, &info), fsp::STATUS_SUCCESS);
  EXPECT_EQ(table_calls.sizes, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(info.FileSize, 5u);
  EXPECT_EQ(table->SetFileSize(fs(), reader.file, 5, false, &info), fsp::STATUS_ACCESS_DENIED);
  EXPECT_EQ(table->SetFileSize(fs(), dir.file, 5, false, &info), fsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table->Overwrite(fs(), appender.file, 0, false, 0, &info), fsp::STATUS_ACCESS_DENIED);

  // Overwrite empties the file and keeps (or replaces) the attributes, adding ARCHIVE.
  table_calls.sizes.clear();
  EXPECT_EQ(table->Overwrite(fs(), writer.file, fsp::FILE_ATTRIBUTE_HIDDEN, false, 0, &info), fsp::STATUS_SUCCESS);
  EXPECT_EQ(table_calls.sizes, (std::vector<std::uint64_t>{0}));
  ASSERT_EQ(table_calls.changes.size(), 1u);
  const auto& change = table_calls.changes[0];
  EXPECT_EQ(*change.attributes, fsp::FILE_ATTRIBUTE_HIDDEN | fsp::FILE_ATTRIBUTE_NORMAL | fsp::FILE_ATTRIBUTE_ARCHIVE)
      << "the current attributes are kept";
  EXPECT_EQ(change.last_write_time, change.last_access_time);
  EXPECT_EQ(change.change_time, change.last_access_time);
  EXPECT_FALSE(change.creation_time);
  EXPECT_EQ(table->Overwrite(fs(), writer.file, 0x4000, false, 0, &info), fsp::STATUS_NOT_SUPPORTED);
  for (auto* f : {writer.file, reader.file, appender.file, dir.file}) close(f);
}

TEST_F(EntriesTest, RenameRules) {
  const auto f = child("f");
  child("d", fs::kind::directory);
  auto file = open(u"\\f", kOpen, fsp::DELETE);
  auto dir = open(u"\\d", kOpen, fsp::DELETE);
  std::u16string f_path = u"\\f", d_path = u"\\d", target = u"\\t";

  EXPECT_EQ(table->Rename(fs(), file.file, f_path.data(), f_path.data(), true), fsp::STATUS_SUCCESS);
  EXPECT_TRUE(table_calls.renames.empty()) << "a rename onto itself touches nothing";

  EXPECT_EQ(table->Rename(fs(), file.file, f_path.data(), target.data(), true), fsp::STATUS_SUCCESS);
  ASSERT_EQ(table_calls.renames.size(), 1u);
  EXPECT_EQ(table_calls.renames[0], std::make_tuple(fs::kRootIno, std::string("f"), fs::kRootIno, std::string("t"), false));

  table_calls.rename_error = fs::err::eexist;
  EXPECT_EQ(table->Rename(fs(), file.file, f_path.data(), target.data(), true), fsp::STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(table->Rename(fs(), dir.file, d_path.data(), target.data(), true), fsp::STATUS_ACCESS_DENIED)
      << "a directory never replaces; its collision reads as access denied";
  EXPECT_TRUE(std::get<4>(table_calls.renames.back()));

  // The name no longer leads to the open file: refused without renaming.
  const auto renames = table_calls.renames.size();
  EXPECT_EQ(table->Rename(fs(), dir.file, f_path.data(), target.data(), true), fsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table_calls.renames.size(), renames);
  (void)f;
  close(file.file);
  close(dir.file);
}

TEST_F(EntriesTest, CreateThroughTheHost) {
  auto made = ops().create(fs::kRootIno, "new.txt", 0640, O_WRONLY | O_CREAT | O_EXCL, fsp::fuse3::Caller{1000, 1000, 022});
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(table_calls.creates.size(), 1u);
  const auto& [permissions, flags, uid, gid, meta] = table_calls.creates[0];
  EXPECT_EQ(flags & (0x100 | 0x400), 0x100 | 0x400) << "O_EXCL is passed for an exclusive create";
  EXPECT_EQ(uid, 1000u);
  EXPECT_EQ(gid, 1000u);
  EXPECT_EQ(permissions, 0640u);
  EXPECT_EQ(fs::parse_windows_meta(meta).attributes, fsp::FILE_ATTRIBUTE_ARCHIVE) << "a new file is archived";
  EXPECT_TRUE(ops().release(made->second));

  auto dir = ops().mkdir(fs::kRootIno, "sub", 0750, fsp::fuse3::Caller{1000, 1000, 022});
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(fs::parse_windows_meta(std::get<4>(table_calls.creates[1])).attributes, 0u);
  EXPECT_TRUE(core->open_handles().snapshot().empty()) << "every handle the host opened was closed";

  std::u16string name = u"\\x";
  void* context = nullptr;
  fsp::FSP_FSCTL_FILE_INFO info{};
  auto descriptor = posix_security_descriptor({1000, 1000, 0100644});
  EXPECT_EQ(table->Create(fs(), name.data(), fsp::FILE_OPEN << 24, 0, 0, descriptor->get(), 0, &context, &info),
            fsp::STATUS_INVALID_PARAMETER) << "FILE_OPEN is no create disposition for a file";
  EXPECT_EQ(table->Create(fs(), name.data(), fsp::FILE_CREATE << 24, 0, fsp::FILE_ATTRIBUTE_ENCRYPTED,
                          descriptor->get(), 0, &context, &info),
            fsp::STATUS_NOT_SUPPORTED);
  EXPECT_EQ(table->Create(fs(), name.data(), fsp::FILE_CREATE << 24, 0, 0, nullptr, 0, &context, &info),
            fsp::STATUS_NOT_SUPPORTED);
}

struct OneHandleEntries : EntriesTest {
  static fs::FuseConfig one_handle() {
    auto config = config_with();
    config.max_open_fuse_handles = 1;
    return config;
  }
  OneHandleEntries() : EntriesTest(one_handle()) {}
};

// A new folder's handle is admitted before the folder is made: refused, nothing is created. The
// handle it gets lists nothing.
TEST_F(OneHandleEntries, CreateDirectoryIsAdmittedFirst) {
  child("f");
  auto busy = open(u"\\f", kOpen, fsp::FILE_READ_DATA);
  ASSERT_EQ(busy.status, fsp::STATUS_SUCCESS);
  EXPECT_EQ(ops().mkdir(fs::kRootIno, "sub", 0755, fsp::fuse3::Caller{1000, 1000, 022}).error(), ENFILE);
  EXPECT_TRUE(table_calls.creates.empty());
  EXPECT_FALSE(d().inode_table->find_child_ino(fs::kRootIno, "sub"));
  close(busy.file);

  ASSERT_TRUE(ops().mkdir(fs::kRootIno, "sub", 0755, fsp::fuse3::Caller{1000, 1000, 022}));
  EXPECT_TRUE(d().inode_table->find_child_ino(fs::kRootIno, "sub"));
  EXPECT_EQ(table_calls.dir_opens.load(), 0) << "no listing taken for the new folder's handle";
  EXPECT_TRUE(d().handle_table->all_handles().empty());
}

TEST_F(EntriesTest, DirInfoByName) {
  const auto dir = child("d", fs::kind::directory);
  child("f");
  auto opened = open(u"\\d", kOpen, fsp::FILE_READ_DATA);
  auto file = open(u"\\f", kOpen, fsp::FILE_READ_DATA);
  std::vector<std::uint64_t> storage(64);
  auto* record = reinterpret_cast<fsp::FSP_FSCTL_DIR_INFO*>(storage.data());
  std::u16string dot = u".", dotdot = u"..", colon = u"a:b", missing = u"none", long_name(256, u'n');
  EXPECT_EQ(table->GetDirInfoByName(fs(), opened.file, dot.data(), record), fsp::STATUS_SUCCESS);
  EXPECT_EQ(record->FileInfo.IndexNumber, dir);
  EXPECT_EQ(record->Size, 104 + 2);
  EXPECT_EQ(record->FileNameBuf[0], u'.');
  EXPECT_EQ(table->GetDirInfoByName(fs(), opened.file, dotdot.data(), record), fsp::STATUS_SUCCESS);
  EXPECT_EQ(record->FileInfo.IndexNumber, fs::kRootIno);
  EXPECT_EQ(table->GetDirInfoByName(fs(), opened.file, colon.data(), record), fsp::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table->GetDirInfoByName(fs(), opened.file, missing.data(), record), fsp::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(table->GetDirInfoByName(fs(), opened.file, long_name.data(), record), fsp::STATUS_NAME_TOO_LONG);
  EXPECT_EQ(table->GetDirInfoByName(fs(), file.file, dot.data(), record), fsp::STATUS_INVALID_PARAMETER);
  close(opened.file);
  close(file.file);
}

TEST_F(EntriesTest, SetSecurityNeedsTheRightsOfWhatItChanges) {
  child("f");
  auto dac_only = open(u"\\f", kOpen, fsp::WRITE_DAC);
  auto owner = descriptor_of(4242, 1000, 0100644);
  EXPECT_EQ(table->SetSecurity(fs(), dac_only.file, fsp::OWNER_SECURITY_INFORMATION, owner.get()),
            fsp::STATUS_ACCESS_DENIED);
  auto same = descriptor_of(1000, 1000, 0100644);
  EXPECT_EQ(table->SetSecurity(fs(), dac_only.file, fsp::DACL_SECURITY_INFORMATION, same.get()), fsp::STATUS_SUCCESS);
  EXPECT_TRUE(table_calls.security_changes.empty()) << "nothing changes, nothing is stored";
  auto narrower = descriptor_of(1000, 1000, 0100600);
  EXPECT_EQ(table->SetSecurity(fs(), dac_only.file, fsp::DACL_SECURITY_INFORMATION, narrower.get()), fsp::STATUS_SUCCESS);
  ASSERT_EQ(table_calls.security_changes.size(), 1u);
  EXPECT_EQ(table_calls.security_changes[0], std::make_tuple(1000u, 1000u, 0100600u));
  close(dac_only.file);
}

}  // namespace
}  // namespace qoz::app::surface
