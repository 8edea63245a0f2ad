// The host mounted for real: programs' system calls on the mount reach the toy file system's
// callbacks through the kernel.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/sendfile.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/fsp/file_system.hpp"
#include "platform/fsp/wide.hpp"
#include "tests/platform/support/toy_fs.hpp"

namespace qoz::platform::fsp {
namespace {

using testing::ToyFs;
using testing::ToyNode;

bool is_mounted(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + folder + " ") != std::string::npos) return true;
  }
  return false;
}

// Why mounting cannot work here, or empty when it can.
std::string mount_unavailable() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  return {};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const std::string& path, const std::string& text, int flags = O_TRUNC) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// A test process that crashes while it serves its own mount would hang: its threads wait in
// the kernel for answers that its dead dispatcher threads will never send. On a fatal signal the
// mount is forced off (which fails those waits) before the signal takes its course.
char g_mounted_folder[256] = {};

void force_unmount_and_reraise(int signal) {
  if (g_mounted_folder[0] != 0) {
    ::umount2(g_mounted_folder, MNT_FORCE);
    ::umount2(g_mounted_folder, MNT_DETACH);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void install_crash_unmount(const std::string& folder) {
  std::snprintf(g_mounted_folder, sizeof g_mounted_folder, "%s", folder.c_str());
  for (const int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTERM}) {
    ::signal(signal, force_unmount_and_reraise);
  }
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    char folder[] = "/tmp/qoz-fsp-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    install_crash_unmount(folder_);
  }
  void TearDown() override {
    toy_.release_held_io();
    if (fs_ != nullptr) {
      if (is_mounted(folder_)) ::umount2(folder_.c_str(), 0);
      FspFileSystemStopDispatcher(fs_);
      FspFileSystemDelete(fs_);
      fs_ = nullptr;
    }
    // Last resort: a lazy unmount, so no test leaves a mount behind.
    if (!folder_.empty() && is_mounted(folder_)) ::umount2(folder_.c_str(), MNT_DETACH);
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    g_mounted_folder[0] = 0;
  }

  void mount(bool read_only = false, std::string mount_point = {},
             std::string fs_name = "qoz-fsp", double kernel_cache_seconds = 0) {
    FspLinuxMountOptions options;
    options.fs_name = fs_name;
    options.entry_timeout = kernel_cache_seconds;
    options.attr_timeout = kernel_cache_seconds;
    mount_with(options, read_only, std::move(mount_point));
  }
  // Mounts the toy file system with these options and starts its dispatcher; the test is skipped
  // when the kernel refuses the mount.
  void mount_with(const FspLinuxMountOptions& options, bool read_only = false, std::string mount_point = {}) {
    fs_ = toy_.create(read_only);
    ASSERT_NE(fs_, nullptr);
    ASSERT_EQ(FspFileSystemSetLinuxMountOptions(fs_, options), STATUS_SUCCESS);
    auto wide = *utf8_to_utf16(mount_point.empty() ? folder_ : mount_point);
    const NTSTATUS status = FspFileSystemSetMountPoint(fs_, wide.data());
    if (status == STATUS_ACCESS_DENIED) GTEST_SKIP() << "the kernel refused to mount here";
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(FspFileSystemStartDispatcher(fs_, 4), STATUS_SUCCESS);
  }
  std::string at(const std::string& name) const { return folder_ + "/" + name; }
  // Unmounts and mounts the same toy again: the kernel forgets every cached page and attribute.
  void remount() {
    ASSERT_EQ(::umount2(folder_.c_str(), 0), 0) << std::strerror(errno);
    FspFileSystemStopDispatcher(fs_);
    FspFileSystemDelete(fs_);
    fs_ = nullptr;
    mount();
  }

  // Unmounts and deletes the file system; the toy keeps its files for the next mount.
  void unmount() {
    ASSERT_EQ(::umount2(folder_.c_str(), 0), 0) << std::strerror(errno);
    FspFileSystemStopDispatcher(fs_);
    FspFileSystemDelete(fs_);
    fs_ = nullptr;
  }

  ToyFs toy_;
  FSP_FILE_SYSTEM* fs_ = nullptr;
  std::string folder_;
};

TEST_F(MountTest, CreateWriteReadAppendTruncate) {
  mount();
  ASSERT_TRUE(write_file(at("a.txt"), "hello"));
  EXPECT_EQ(read_file(at("a.txt")), "hello");
  ASSERT_TRUE(write_file(at("a.txt"), " world", O_APPEND));
  EXPECT_EQ(read_file(at("a.txt")), "hello world");
  ASSERT_EQ(::truncate(at("a.txt").c_str(), 5), 0);
  EXPECT_EQ(read_file(at("a.txt")), "hello");
  ASSERT_TRUE(write_file(at("a.txt"), "HI"));  // O_TRUNC on open
  EXPECT_EQ(read_file(at("a.txt")), "HI");

  // Writes at an offset past the end leave a zero-filled gap.
  const int fd = ::open(at("a.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "Z", 1, 4), 1);
  char buf[8] = {};
  ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), std::string("HI\0\0Z", 5));
  ASSERT_EQ(::ftruncate(fd, 1), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1);
  ASSERT_EQ(::close(fd), 0);

  // O_EXCL on an existing name.
  EXPECT_EQ(::open(at("a.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::open(at("missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(toy_.find(u"\\a.txt")->data.size(), 1u);
}

TEST_F(MountTest, DirectoriesListRenameAndRemove) {
  mount();
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("d/sub").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(at("d/sub/f"), "x"));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_file(at("d/n" + std::to_string(i)), ""));
  std::set<std::string> names;
  DIR* dir = ::opendir(at("d").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) names.insert(e->d_name);
  ::closedir(dir);
  EXPECT_EQ(names.size(), 2u + 1 + 300);
  EXPECT_TRUE(names.contains("sub") && names.contains("n299") && names.contains(".."));

  struct stat st {};
  ASSERT_EQ(::stat(at("d/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(::rmdir(at("d/sub").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(::unlink(at("d/sub").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);

  // Renames: a file over a file, NOREPLACE, a directory onto a non-empty and an empty one,
  // a file onto a directory, a directory into itself.
  ASSERT_TRUE(write_file(at("one"), "1"));
  ASSERT_TRUE(write_file(at("two"), "2"));
  EXPECT_EQ(::syscall(SYS_renameat2, AT_FDCWD, at("one").c_str(), AT_FDCWD, at("two").c_str(),
                      RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::rename(at("one").c_str(), at("two").c_str()), 0);
  EXPECT_EQ(read_file(at("two")), "1");
  ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
  EXPECT_EQ(::rename(at("empty").c_str(), at("d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(::rename(at("two").c_str(), at("empty").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(::rename(at("d").c_str(), at("d/sub/inner").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(::rename(at("d").c_str(), at("empty").c_str()), 0);
  EXPECT_EQ(read_file(at("empty/sub/f")), "x");
  EXPECT_EQ(::access(at("d").c_str(), F_OK), -1);

  ASSERT_EQ(::unlink(at("empty/sub/f").c_str()), 0);
  ASSERT_EQ(::rmdir(at("empty/sub").c_str()), 0);
  EXPECT_EQ(::access(at("empty/sub").c_str(), F_OK), -1);
}

// `ls -l`: the listing hands the kernel every entry's attributes, so the stat of each listed name
// that follows opens nothing.
TEST_F(MountTest, ListingCarriesEachEntrysAttributes) {
  // Made behind the kernel's back, so that it learns the names from the listing alone.
  auto root = toy_.find(u"\\");
  ASSERT_NE(root, nullptr);
  auto node = [](std::uint64_t index, bool directory, std::uint32_t mode, std::string_view data) {
    auto n = std::make_shared<ToyNode>();
    n->directory = directory;
    n->mode = mode;
    n->index = index;
    n->mtime = n->ctime = n->atime = 133000000000000000ULL;
    for (const char c : data) n->data.push_back(static_cast<std::byte>(c));
    return n;
  };
  auto d = node(900, true, 0755, "");
  d->children[u"sub"] = node(901, true, 0700, "");
  d->children[u"three"] = node(902, false, 0644, "abc");
  d->children[u"ten"] = node(903, false, 0600, "0123456789");
  root->children[u"d"] = d;
  mount(false, {}, "qoz-fsp", 60);

  std::set<std::string> names;
  DIR* dir = ::opendir(at("d").c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) names.insert(e->d_name);
  ::closedir(dir);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "sub", "three", "ten"}));
  toy_.clear_calls();
  struct stat st {};
  ASSERT_EQ(::lstat(at("d/three").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 3);
  ASSERT_EQ(::lstat(at("d/ten").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(at("d/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& call : toy_.take_calls()) {
    EXPECT_FALSE(call.starts_with("Open") || call.starts_with("GetSecurityByName")) << call;
  }
  // The names stay usable: a file read and a removal through them.
  EXPECT_EQ(read_file(at("d/ten")), "0123456789");
  EXPECT_EQ(::unlink(at("d/three").c_str()), 0);
  EXPECT_EQ(::access(at("d/three").c_str(), F_OK), -1);
}

TEST_F(MountTest, UnlinkedOpenFileStaysReadable) {
  mount();
  ASSERT_TRUE(write_file(at("open"), "still here"));
  const int fd = ::open(at("open").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(at("open").c_str()), 0);
  EXPECT_EQ(::access(at("open").c_str(), F_OK), -1);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u) << "a file without a name has no links";
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10);
  EXPECT_STREQ(buf, "still here");
  ASSERT_EQ(::close(fd), 0);

  // A delete the file system refuses is reported, not taken for done.
  ASSERT_TRUE(write_file(at("kept"), "k"));
  toy_.delete_status = STATUS_ACCESS_DENIED;
  EXPECT_EQ(::unlink(at("kept").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(read_file(at("kept")), "k");
}

// A descriptor whose name a rename gave to another file still stands for its own file: a change
// made through it (fchmod and futimens reach the file system without the descriptor's handle)
// never reaches the file that holds the name now, and the file cannot be opened again through
// /proc/self/fd.
TEST_F(MountTest, ADescriptorWhoseNameARenameReplacedChangesOnlyItsOwnFile) {
  mount();
  ASSERT_TRUE(write_file(at("a"), "old file"));
  ASSERT_TRUE(write_file(at("b"), "new"));
  ASSERT_EQ(::chmod(at("b").c_str(), 0640), 0);
  const base::UniqueFd fd(::open(at("a").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::rename(at("b").c_str(), at("a").c_str()), 0);

  // No handle of the old file may change its mode: refused, and the new file keeps its own.
  EXPECT_EQ(::fchmod(fd.get(), 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  const struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
  EXPECT_EQ(::futimens(fd.get(), times), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_NE(st.st_mtim.tv_sec, 2000000) << "the new file took the old one's time";
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);

  const std::string again = "/proc/self/fd/" + std::to_string(fd.get());
  EXPECT_EQ(::open(again.c_str(), O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(read_file(at("a")), "new");
  EXPECT_EQ(toy_.find(u"\\a")->mode, 0640u);
}

// Each write lands where its own request says: a descriptor that dropped O_APPEND writes at its
// offset, and a store into a shared mapping of a file opened with O_APPEND replaces the mapped
// bytes instead of appending the page. O_TRUNC empties the file even for a read-only open.
TEST_F(MountTest, WritesLandWhereEachRequestSays) {
  mount();
  for (const int mode : {O_WRONLY, O_RDWR}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(write_file(at("f"), "0123456789abcdef"));
    const base::UniqueFd fd(::open(at("f").c_str(), mode | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::pwrite(fd.get(), "Z", 1, 0), 1);
    ASSERT_EQ(::fcntl(fd.get(), F_SETFL, 0), 0);
    ASSERT_EQ(::pwrite(fd.get(), "y", 1, 10), 1);
    EXPECT_EQ(read_file(at("f")), "0123456789ybcdefZ");
  }

  ASSERT_TRUE(write_file(at("m"), "hello world"));
  {
    const base::UniqueFd fd(::open(at("m").c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    static_cast<char*>(map)[0] = 'H';
    EXPECT_EQ(::msync(map, 4096, MS_SYNC), 0) << std::strerror(errno);
    ::munmap(map, 4096);
  }
  EXPECT_EQ(read_file(at("m")), "Hello world");
  EXPECT_EQ(toy_.find(u"\\m")->data.size(), 11u);

  const base::UniqueFd fd(::open(at("m").c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(toy_.find(u"\\m")->data.empty());
}

// Writes through a handle without read access go past the page cache. A descriptor that cached
// the file after the writers opened it (an open drops the file's cached pages, so only such a
// reader can hold old pages) sees the new bytes and size afterwards, through read and through a
// mapping, with the kernel's attribute cache off and on.
TEST_F(MountTest, WriteOnlyHandleKeepsOtherReadersCurrent) {
  for (const double kernel_cache_seconds : {0.0, 60.0}) {
    SCOPED_TRACE(kernel_cache_seconds);
    mount(false, {}, "qoz-fsp", kernel_cache_seconds);
    const std::string path = at("shared");
    const std::string old_bytes(3 * 4096, 'a');
    ASSERT_TRUE(write_file(path, old_bytes));
    {
      const base::UniqueFd writer(::open(path.c_str(), O_WRONLY));
      const base::UniqueFd appender(::open(path.c_str(), O_WRONLY | O_APPEND));
      const base::UniqueFd reader(::open(path.c_str(), O_RDONLY));
      ASSERT_TRUE(writer.valid() && appender.valid() && reader.valid());
      std::string seen(old_bytes.size(), '\0');
      ASSERT_EQ(::pread(reader.get(), seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
      ASSERT_EQ(seen, old_bytes);
      void* mapped = ::mmap(nullptr, old_bytes.size(), PROT_READ, MAP_SHARED, reader.get(), 0);
      ASSERT_NE(mapped, MAP_FAILED);
      const auto* view = static_cast<const volatile char*>(mapped);
      ASSERT_EQ(view[2000], 'a');

      // An overwrite across a page border is seen through the mapping at once.
      std::string expected = old_bytes;
      const std::string middle(4096, 'b');
      ASSERT_EQ(::pwrite(writer.get(), middle.data(), middle.size(), 1000), static_cast<ssize_t>(middle.size()));
      expected.replace(1000, middle.size(), middle);
      EXPECT_EQ(view[2000], 'b');
      EXPECT_EQ(view[9000], 'a');

      // An append and a write past the end move the size the reader sees.
      ASSERT_EQ(::write(appender.get(), "tail", 4), 4);
      expected += "tail";
      struct stat st {};
      ASSERT_EQ(::fstat(reader.get(), &st), 0);
      EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
      ASSERT_EQ(::pwrite(writer.get(), "z", 1, 20000), 1);
      expected.resize(20000, '\0');
      expected += 'z';
      ASSERT_EQ(::fstat(reader.get(), &st), 0);
      EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));

      seen.assign(expected.size() + 10, '\0');
      ASSERT_EQ(::pread(reader.get(), seen.data(), seen.size(), 0), static_cast<ssize_t>(expected.size()));
      seen.resize(expected.size());
      EXPECT_EQ(seen, expected);
      std::string mapped_now(old_bytes.size(), '\0');
      for (std::size_t i = 0; i < mapped_now.size(); ++i) mapped_now[i] = view[i];
      EXPECT_EQ(mapped_now, expected.substr(0, old_bytes.size()));
      ASSERT_EQ(::munmap(mapped, old_bytes.size()), 0);
      EXPECT_EQ(read_file(path), expected);
      EXPECT_EQ(toy_.find(u"\\shared")->data.size(), expected.size());

      // A handle without read access cannot be mapped, as on any file system.
      EXPECT_EQ(::mmap(nullptr, 4096, PROT_WRITE, MAP_SHARED, writer.get(), 0), MAP_FAILED);
      EXPECT_EQ(errno, EACCES);
    }
    // Bytes that come from the kernel's own pages rather than a program's buffer (sendfile, as
    // file copies use it) reach the file alike.
    {
      char local_name[] = "/tmp/qoz-fsp-sendfile-XXXXXX";
      const base::UniqueFd local(::mkstemp(local_name));
      ASSERT_TRUE(local.valid());
      ::unlink(local_name);
      std::string source(300000, '\0');
      for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 % 251);
      ASSERT_EQ(::pwrite(local.get(), source.data(), source.size(), 0), static_cast<ssize_t>(source.size()));
      const base::UniqueFd copy(::open(at("copied").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
      ASSERT_TRUE(copy.valid());
      off_t from = 0;
      while (from < static_cast<off_t>(source.size())) {
        const ssize_t sent = ::sendfile(copy.get(), local.get(), &from, source.size() - static_cast<std::size_t>(from));
        ASSERT_GT(sent, 0) << std::strerror(errno);
      }
      EXPECT_EQ(read_file(at("copied")), source);
    }
    unmount();
  }
}

TEST_F(MountTest, SymlinkReadlinkAndFollow) {
  mount();
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(at("dir/target"), "through the link"));
  ASSERT_EQ(::symlink("dir/target", at("link").c_str()), 0);
  char buf[64] = {};
  ASSERT_EQ(::readlink(at("link").c_str(), buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "dir/target");
  struct stat st {};
  ASSERT_EQ(::lstat(at("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(at("link")), "through the link");
  ASSERT_EQ(::symlink("../link", at("dir/up").c_str()), 0);
  EXPECT_EQ(read_file(at("dir/up")), "through the link");
  ASSERT_EQ(::unlink(at("link").c_str()), 0);
  EXPECT_EQ(::readlink(at("dir/target").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(MountTest, ChmodChownUtimeAndStatfs) {
  mount();
  ASSERT_TRUE(write_file(at("f"), "x"));
  ASSERT_EQ(::chmod(at("f").c_str(), 0640), 0);
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  ASSERT_EQ(::chown(at("f").c_str(), 1234, 5678), 0);
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The set-id and sticky bits go through to the file system and come back.
  for (const mode_t mode : {04755u, 02750u, 0755u}) {
    ASSERT_EQ(::chmod(at("f").c_str(), mode), 0);
    ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | mode) << std::oct << mode;
  }
  const mode_t old_mask = ::umask(0);
  ASSERT_EQ(::mkdir(at("shared").c_str(), 01777), 0);
  ::umask(old_mask);
  ASSERT_EQ(::stat(at("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 01777u);
  const struct timespec times[2] = {{1000000, 0}, {2000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);

  // Two names, two node numbers, each stable.
  ASSERT_TRUE(write_file(at("g"), ""));
  struct stat g1 {}, g2 {};
  ASSERT_EQ(::stat(at("g").c_str(), &g1), 0);
  ASSERT_EQ(::stat(at("g").c_str(), &g2), 0);
  EXPECT_EQ(g1.st_ino, g2.st_ino);
  EXPECT_NE(g1.st_ino, st.st_ino);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(folder_.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bsize, 4096u);
  EXPECT_EQ(vfs.f_namemax, 255u);
  EXPECT_EQ(vfs.f_blocks * vfs.f_frsize, 1ULL << 30);
  toy_.volume_status = STATUS_UNEXPECTED_IO_ERROR;
  EXPECT_EQ(::statvfs(folder_.c_str(), &vfs), -1);
  EXPECT_EQ(errno, EIO);
}

// The result of `op` run by another user (uid and gid 1001, no other groups) in a child process:
// 0, or the errno it failed with.
int as_other_user(const std::function<int()>& op) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(1001, 1001, 1001) != 0 ||
        ::setresuid(1001, 1001, 1001) != 0) {
      ::_exit(255);
    }
    ::_exit(op() == 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// With the kernel's attribute and entry time-outs on (the program's mounts), a folder's attributes
// come from the handle the host keeps of it: the kernel refuses and allows another user's creates
// and deletes as the folder's mode, owner and sticky bit say, each time the file system's current
// answer (a mode the file system changed shows at the next check the kernel makes after a change
// in the folder), and the folder is not opened again for those checks.
TEST_F(MountTest, PermissionChecksInAFolderUseItsCurrentModeWithoutOpeningIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  FspLinuxMountOptions options;
  options.entry_timeout = 60;
  options.attr_timeout = 60;
  options.allow_other = true;
  mount_with(options);
  if (HasFatalFailure() || IsSkipped()) return;
  const auto create = [](const std::string& path) {
    return [path] {
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      return fd < 0 ? -1 : ::close(fd);
    };
  };
  const auto remove = [](const std::string& path) { return [path] { return ::unlink(path.c_str()); }; };

  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(at("d/root-file"), "x"));
  toy_.clear_calls();
  EXPECT_EQ(as_other_user(create(at("d/mine"))), EACCES) << "0755 folder of root";
  ASSERT_TRUE(toy_.change(u"\\d", [](ToyNode& n) { n.mode = 0777; }));  // another client opens it up
  ASSERT_TRUE(write_file(at("d/touch"), "x"));  // a change in the folder: the kernel asks again
  EXPECT_EQ(as_other_user(create(at("d/mine"))), 0) << "0777 now";
  EXPECT_EQ(as_other_user(remove(at("d/root-file"))), 0) << "0777 without the sticky bit";
  ASSERT_TRUE(toy_.change(u"\\d", [](ToyNode& n) { n.mode = 01777; }));
  ASSERT_TRUE(write_file(at("d/root-file"), "x"));
  EXPECT_EQ(as_other_user(remove(at("d/root-file"))), EPERM) << "sticky: another owner's file";
  EXPECT_EQ(as_other_user(remove(at("d/mine"))), 0) << "sticky: the user's own file";
  ASSERT_TRUE(toy_.change(u"\\d", [](ToyNode& n) { n.mode = 0755; }));
  ASSERT_EQ(::unlink(at("d/touch").c_str()), 0);
  EXPECT_EQ(as_other_user(create(at("d/mine"))), EACCES) << "0755 again";
  for (const std::string& call : toy_.calls()) {
    EXPECT_NE(call.rfind("Open \\d ", 0), 0u) << "the folder was opened again: " << call;
  }
}

// A folder carrying the read-only attribute (a Windows client's customised folder) still takes
// new entries from its owner; a file carrying it shows no write bits.
TEST_F(MountTest, AReadOnlyFolderStillTakesEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  FspLinuxMountOptions options;
  options.allow_other = true;
  options.entry_timeout = 0;
  options.attr_timeout = 0;
  mount_with(options);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(at("d/f"), "x"));
  for (const char* name : {"\\d", "\\d\\f"}) {
    ASSERT_TRUE(toy_.change(*utf8_to_utf16(name), [](ToyNode& n) {
      n.uid = n.gid = 1001;
      n.mode = n.directory ? 0755 : 0644;
      n.attributes = FILE_ATTRIBUTE_READONLY;
    }));
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
  ASSERT_EQ(::stat(at("d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  EXPECT_EQ(as_other_user([&] { return ::mkdir(at("d/sub").c_str(), 0755); }), 0);
  EXPECT_EQ(as_other_user([&] { return ::rename(at("d/sub").c_str(), at("d/sub2").c_str()); }), 0);
  EXPECT_EQ(as_other_user([&] { return ::open(at("d/f").c_str(), O_WRONLY | O_CLOEXEC) < 0 ? -1 : 0; }), EACCES);
}

// A callback that throws something other than a std::exception fails only its request (EIO); the
// process and the mount go on.
TEST_F(MountTest, AnythingThrownByACallbackAnswersEio) {
  mount();
  toy_.volume_throws = true;
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(folder_.c_str(), &vfs), -1);
  EXPECT_EQ(errno, EIO);
  toy_.volume_throws = false;
  EXPECT_EQ(::statvfs(folder_.c_str(), &vfs), 0);
}

TEST_F(MountTest, UnsupportedOperationsAreEopnotsupp) {
  mount();
  ASSERT_TRUE(write_file(at("f"), "x"));
  EXPECT_EQ(::link(at("f").c_str(), at("hard").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::mkfifo(at("fifo").c_str(), 0644), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(::setxattr(at("f").c_str(), "user.k", "v", 1, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  const int fd = ::open(at("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fallocate(fd, 0, 0, 4096), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  // Locks are not among them: the kernel keeps them for this machine's programs.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_SETLK, &lock), 0) << std::strerror(errno);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::close(fd);
  // Still served after all those refusals (no ENOSYS switched anything off).
  EXPECT_EQ(::link(at("f").c_str(), at("hard").c_str()), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(MountTest, PendingReadAndWriteAnsweredLaterFromAnotherThread) {
  toy_.async_io = true;
  toy_.hold_io = true;
  mount();
  // The write is held by the file system until released; the program waits meanwhile.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(write_file(at("p"), "later"));
    written = true;
  });
  ASSERT_TRUE(toy_.wait_held_io(1, std::chrono::seconds(10)));
  EXPECT_FALSE(written);
  toy_.release_held_io();
  writer.join();
  EXPECT_TRUE(written);

  toy_.hold_again();
  std::atomic<bool> read_done{false};
  std::string got;
  std::thread reader([&] {
    got = read_file(at("p"));
    read_done = true;
  });
  ASSERT_TRUE(toy_.wait_held_io(1, std::chrono::seconds(10)));
  EXPECT_FALSE(read_done);
  toy_.release_held_io();
  reader.join();
  EXPECT_EQ(got, "later");
}

// A sequential reader's requests, read-ahead included, reach the Read callback in offset order:
// the file system's sequential read streams rely on it. Each round reads the file in a fresh mount,
// so none of it is in the page cache (asking the kernel to drop cached pages is only advice, which
// it may not follow for pages it holds at that moment). Requests that pass on to the callback out
// of the kernel's order leave a hole: a read beyond what was read so far. A kernel short of memory
// may drop pages it read ahead before the reader gets to them and ask for them again; such re-reads
// go back to data already read and are the kernel's doing, so they are only reported. Reads are
// answered later from the toy's own thread, and (rounds 2 and 3) inside the callback, on the thread
// that hands them over: then reads that arrive meanwhile are kept and handed over by that thread,
// which writes its answers after them.
TEST_F(MountTest, SequentialReadReachesReadInOrder) {
  toy_.async_io = true;
  mount();
  const std::size_t size = 48u << 20;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; i += 4096) content[i] = static_cast<char>(i >> 12);
  ASSERT_TRUE(write_file(at("big"), content));
  for (int round = 0; round < 4; ++round) {
    toy_.async_io = round < 2;
    ASSERT_NO_FATAL_FAILURE(remount());
    const int fd = ::open(at("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (round % 2 == 1) {
      ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL), 0);  // a wider window
    }
    toy_.clear_calls();
    std::string got;
    std::vector<char> buf(1u << 20);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) got.append(buf.data(), static_cast<std::size_t>(n));
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(got == content) << "round " << round;
    std::uint64_t covered = 0;
    int reads = 0, re_reads = 0;
    for (const std::string& call : toy_.calls()) {
      unsigned long long offset = 0, length = 0;
      if (std::sscanf(call.c_str(), "Read %llu %llu", &offset, &length) != 2) continue;
      ++reads;
      ASSERT_LE(offset, covered) << "round " << round << ": a hole before offset " << offset;
      if (offset < covered) ++re_reads;
      covered = std::max<std::uint64_t>(covered, offset + length);
    }
    EXPECT_GE(covered, size) << "round " << round;
    RecordProperty("re_reads_round_" + std::to_string(round), re_reads);
    if (re_reads > 0) std::printf("round %d: the kernel read again %d of %d times\n", round, re_reads, reads);
  }
}

// Raises the kernel's page limit of a request for the mounts made while it lives, and puts the
// old value back: a machine-wide setting, so only a test that can put it back changes it.
class KernelPageLimit {
 public:
  static constexpr const char* kPath = "/proc/sys/fs/fuse/max_pages_limit";
  explicit KernelPageLimit(unsigned pages) {
    std::ifstream in(kPath);
    if (!(in >> old_)) {
      why_not_ = std::string(kPath) + " cannot be read (a kernel without the setting)";
      return;
    }
    if (old_ >= pages) return;  // already large enough: nothing to put back
    if (!write(pages)) {
      why_not_ = std::string(kPath) + " cannot be written: " + std::strerror(errno);
      return;
    }
    raised_ = true;
  }
  ~KernelPageLimit() {
    if (raised_) {
      EXPECT_TRUE(write(old_)) << "the kernel's page limit was not put back to " << old_;
    }
  }
  KernelPageLimit(const KernelPageLimit&) = delete;
  KernelPageLimit& operator=(const KernelPageLimit&) = delete;
  // Why the limit could not be raised, or empty.
  const std::string& why_not() const { return why_not_; }

 private:
  static bool write(unsigned pages) {
    const int fd = ::open(kPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(pages) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
  }
  unsigned old_ = 0;
  bool raised_ = false;
  std::string why_not_;
};

// With the kernel allowing 4 MiB requests, a file larger than that is written and read in
// requests of 4 MiB, each reaching the callback in one piece, and reads back intact.
TEST_F(MountTest, RequestsLargerThanOneMebibyte) {
  constexpr std::size_t kRequest = 4u << 20;
  KernelPageLimit limit(kRequest / 4096);
  if (!limit.why_not().empty()) GTEST_SKIP() << limit.why_not();
  FspLinuxMountOptions options;
  options.entry_timeout = options.attr_timeout = 0;
  options.max_read = kRequest;
  options.max_write = kRequest;
  mount_with(options);
  // The read-ahead window (4 MiB asked) grew to hold four requests.
  struct stat root {};
  ASSERT_EQ(::stat(folder_.c_str(), &root), 0);
  const std::string knob = "/sys/class/bdi/" + std::to_string(major(root.st_dev)) + ":" +
                           std::to_string(minor(root.st_dev)) + "/read_ahead_kb";
  EXPECT_EQ(read_file(knob), std::to_string(4 * kRequest / 1024) + "\n");
  const std::size_t size = 3 * kRequest + 12345;  // the last request is a short one
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; i += 512) content[i] = static_cast<char>(i / 512 * 7);

  // The largest length of the callback's calls of one kind ("Read" or "Write").
  const auto largest = [&](const char* kind) {
    unsigned long long most = 0;
    for (const std::string& call : toy_.calls()) {
      unsigned long long offset = 0, length = 0;
      if (std::sscanf(call.c_str(), (std::string(kind) + " %llu %llu").c_str(), &offset, &length) == 2) {
        most = std::max(most, length);
      }
    }
    return most;
  };
  toy_.clear_calls();
  // A write-only handle takes the writer's own pages, so the writer's bytes start on a page
  // boundary (as dd's do): a buffer that does not would need one page more than a request holds,
  // and the kernel would send each write as a full request less the offset plus a short one.
  const std::unique_ptr<char, decltype(&std::free)> aligned(
      static_cast<char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)), &std::free);
  ASSERT_NE(aligned, nullptr);
  std::memcpy(aligned.get(), content.data(), size);
  const int out = ::open(at("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(kRequest, size - done);
    ASSERT_EQ(::write(out, aligned.get() + done, n), static_cast<ssize_t>(n)) << std::strerror(errno);
    done += n;
  }
  ASSERT_EQ(::close(out), 0);
  EXPECT_EQ(largest("Write"), kRequest);

  // A fresh mount, so no page of the file is cached.
  ASSERT_EQ(::umount2(folder_.c_str(), 0), 0) << std::strerror(errno);
  FspFileSystemStopDispatcher(fs_);
  FspFileSystemDelete(fs_);
  fs_ = nullptr;
  mount_with(options);
  toy_.clear_calls();
  const int in = ::open(at("big").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
  std::string got;
  std::vector<char> buf(kRequest);
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) got.append(buf.data(), static_cast<std::size_t>(n));
  ASSERT_EQ(::close(in), 0);
  EXPECT_TRUE(got == content);
  EXPECT_EQ(largest("Read"), kRequest);
}

TEST_F(MountTest, ManyProgramsAtOnce) {
  toy_.async_io = true;  // reads and writes answered from the toy's own thread
  mount();
  constexpr int kThreads = 6;
  constexpr int kFiles = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string dir = at("t" + std::to_string(t));
      if (::mkdir(dir.c_str(), 0755) != 0) ++failures;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = dir + "/f" + std::to_string(i);
        const std::string text = name + std::string(static_cast<std::size_t>(i) * 97, 'x');
        if (!write_file(name, text)) ++failures;
        if (read_file(name) != text) ++failures;
        if (::rename(name.c_str(), (name + ".r").c_str()) != 0) ++failures;
        if (i % 2 == 0 && ::unlink((name + ".r").c_str()) != 0) ++failures;
      }
      DIR* d = ::opendir(dir.c_str());
      int seen = 0;
      while (d != nullptr && ::readdir(d) != nullptr) ++seen;
      if (d != nullptr) ::closedir(d);
      if (seen != 2 + kFiles / 2) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(toy_.find(u"\\t3\\f5.r")->data.size(), std::string(at("t3/f5")).size() + 5 * 97);
}

TEST_F(MountTest, ReadOnlyVolumeRefusesWrites) {
  mount(/*read_only=*/true);
  EXPECT_EQ(::open(at("new").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::mkdir(at("d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

// The folder unmounted from outside while the dispatcher runs: the owner hears of it once, and a
// stop afterwards is quiet.
TEST_F(MountTest, UnmountFromOutsideIsReportedOnce) {
  std::atomic<int> ended{0};
  std::promise<void> told;
  FspLinuxMountOptions options;
  options.on_session_end = [&] {
    if (ended.fetch_add(1) == 0) told.set_value();
  };
  mount_with(options);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(::umount2(folder_.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  FspFileSystemStopDispatcher(fs_);
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(MountTest, StopDispatcherIsNotASessionEnd) {
  std::atomic<int> ended{0};
  FspLinuxMountOptions options;
  options.on_session_end = [&] { ended.fetch_add(1); };
  mount_with(options);
  if (IsSkipped() || HasFatalFailure()) return;
  FspFileSystemStopDispatcher(fs_);
  FspFileSystemDelete(std::exchange(fs_, nullptr));
  EXPECT_EQ(ended.load(), 0);
}

TEST_F(MountTest, MountPointRefusals) {
  mount();
  ToyFs other;
  FSP_FILE_SYSTEM* second = other.create();
  ASSERT_NE(second, nullptr);
  auto busy = *utf8_to_utf16(folder_);
  EXPECT_EQ(FspFileSystemSetMountPoint(second, busy.data()), STATUS_OBJECT_NAME_COLLISION);
  auto missing = *utf8_to_utf16(folder_ + "-missing");
  EXPECT_EQ(FspFileSystemSetMountPoint(second, missing.data()), STATUS_OBJECT_PATH_NOT_FOUND);
  std::u16string relative = u"relative";
  EXPECT_EQ(FspFileSystemSetMountPoint(second, relative.data()), STATUS_OBJECT_NAME_INVALID);
  FspFileSystemDelete(second);
}

TEST_F(MountTest, SourceNameCannotAddMountOptions) {
  mount(false, {}, "bucket,allow_other\\x");
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find(" " + folder_ + " ") != std::string::npos) found = line;
  }
  ASSERT_FALSE(found.empty());
  EXPECT_NE(found.find("bucket,allow_other"), std::string::npos) << found;
  EXPECT_EQ(found.find("allow_other", found.find(" - ")), found.find("bucket,allow_other") + 7)
      << found;
}

TEST_F(MountTest, DriveNameMountsUnderTheDriveRoot) {
  ::setenv("QOZ_FSP_DRIVE_ROOT", folder_.c_str(), 1);
  const std::string drive_folder = folder_ + "/Q";
  mount(false, "q:");
  ::unsetenv("QOZ_FSP_DRIVE_ROOT");
  EXPECT_EQ(FspFileSystemMountFolder(fs_), drive_folder);
  EXPECT_TRUE(is_mounted(drive_folder));
  ASSERT_TRUE(write_file(drive_folder + "/x", "y"));
  EXPECT_NE(toy_.find(u"\\x"), nullptr);
  FspFileSystemStopDispatcher(fs_);
  FspFileSystemDelete(fs_);
  fs_ = nullptr;
  EXPECT_FALSE(is_mounted(drive_folder));
  ::rmdir(drive_folder.c_str());
}

}  // namespace
}  // namespace qoz::platform::fsp
