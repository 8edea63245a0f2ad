// The kernel's operations as callback sequences, driven without a mount against the toy file
// system, which records every callback.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/log_capture.hpp"
#include "base/log_sink.hpp"
#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "tests/platform/support/toy_fs.hpp"

namespace qoz::platform::fsp::fuse3 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ToyFs;

constexpr auto kWait = std::chrono::seconds(10);
constexpr UINT32 kOpen = FILE_OPEN << 24;

class OpsTest : public ::testing::Test {
 protected:
  OpsTest() : fs_(toy_.create()), ops_(fs_->Host->ops()) {}
  ~OpsTest() override { FspFileSystemDelete(fs_); }

  std::string hex(UINT32 v) { return fmt::format("0x{:x}", v); }

  static std::vector<std::byte> joined(const ReadReply& reply) {
    std::vector<std::byte> bytes;
    for (const auto piece : reply.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    return bytes;
  }

  Result<std::vector<std::byte>> read_all(std::uint64_t fh, std::size_t size,
                                          std::uint64_t offset) {
    std::promise<Result<std::vector<std::byte>>> got;
    ops_.read_reply(fh, size, offset, [&](Result<ReadReply> reply) {
      if (!reply) return got.set_value(std::unexpected(reply.error()));
      got.set_value(joined(*reply));
    });
    auto future = got.get_future();
    if (future.wait_for(kWait) != std::future_status::ready) return std::unexpected(ETIMEDOUT);
    return future.get();
  }
  Result<std::size_t> write_text(std::uint64_t fh, std::string_view text, std::uint64_t offset,
                                 unsigned kind = kWriteAtOffset) {
    std::promise<Result<std::size_t>> got;
    ops_.write(fh, std::as_bytes(std::span(text)), offset,
               [&](Result<std::size_t> n) { got.set_value(n); }, nullptr, kind);
    auto future = got.get_future();
    if (future.wait_for(kWait) != std::future_status::ready) return std::unexpected(ETIMEDOUT);
    return future.get();
  }
  Result<std::vector<std::string>> list(std::uint64_t node) {
    auto fh = ops_.opendir(node);
    if (!fh) return std::unexpected(fh.error());
    std::vector<std::string> names;
    std::uint64_t offset = 0;
    for (;;) {
      std::promise<Result<std::vector<DirItem>>> got;
      ops_.readdir(*fh, offset, [&](Result<std::vector<DirItem>> items) {
        got.set_value(std::move(items));
      });
      auto items = got.get_future().get();
      if (!items) return std::unexpected(items.error());
      if (items->empty()) break;
      // Take one entry per call, as a kernel with a tiny buffer would.
      names.push_back(items->front().name);
      offset = items->front().next;
    }
    (void)ops_.releasedir(*fh);
    return names;
  }
  std::uint64_t make_file(std::string_view name, std::string_view content = "") {
    auto made = ops_.create(kRootNode, name, 0644, O_WRONLY, Caller{1000, 1000, 022});
    EXPECT_TRUE(made);
    if (!content.empty()) {
      EXPECT_TRUE(write_text(made->second, content, 0));
    }
    EXPECT_TRUE(ops_.release(made->second));
    return made->first.node;
  }
  std::uint64_t make_dir(std::uint64_t parent, std::string_view name) {
    auto made = ops_.mkdir(parent, name, 0755, Caller{1000, 1000, 022});
    EXPECT_TRUE(made);
    return made->node;
  }

  ToyFs toy_;
  FSP_FILE_SYSTEM* fs_;
  FuseOps& ops_;
};

TEST_F(OpsTest, LookupOpensTheNameAndAsksItsHandleForTheIdentity) {
  make_file("a.txt", "hello");
  toy_.clear_calls();
  auto entry = ops_.lookup(kRootNode, "a.txt");
  ASSERT_TRUE(entry);
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Open \\a.txt " + hex(kOpen | FILE_OPEN_REPARSE_POINT), "GetSecurity",
                          "Cleanup \\a.txt 0x0", "Close"));
  EXPECT_EQ(entry->attr.st_ino, toy_.find(u"\\a.txt")->index);
  EXPECT_EQ(entry->attr.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(entry->attr.st_size, 5);
  EXPECT_EQ(entry->attr.st_uid, 1000u);
  EXPECT_EQ(ops_.lookup(kRootNode, "missing").error(), ENOENT);
  EXPECT_EQ(ops_.lookup(kRootNode, "back\\slash").error(), EINVAL);
  EXPECT_EQ(ops_.getattr(987654, std::nullopt).error(), ESTALE);
  EXPECT_EQ(toy_.open_contexts(), 0);
}

TEST_F(OpsTest, AttributesMapLinkBeforeDirectoryAndReadOnlyClearsWrite) {
  FSP_FSCTL_FILE_INFO info{};
  info.FileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
  EXPECT_TRUE(S_ISLNK(stat_from_file_info(info, 0, 0, 0755, 9).st_mode));
  info = {};
  info.FileAttributes = FILE_ATTRIBUTE_READONLY;
  info.LastWriteTime = 116444736000000000ULL + 15'000'000;  // 1.5 s after 1970
  const struct stat st = stat_from_file_info(info, 0, 0, 0664, 9);
  EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
  // A read-only folder still takes new entries.
  FSP_FSCTL_FILE_INFO folder{};
  folder.FileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(stat_from_file_info(folder, 0, 0, 0755, 9).st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  EXPECT_EQ(filetime_from_timespec(st.st_mtim), info.LastWriteTime);
}

TEST_F(OpsTest, CreateCarriesTheCallersIdentityAndMkdirClosesAtOnce) {
  auto made = ops_.create(kRootNode, "n", 0666, O_RDWR | O_EXCL, Caller{42, 43, 027});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->first.attr.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(made->first.attr.st_uid, 42u);
  EXPECT_EQ(made->first.attr.st_gid, 43u);
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Create \\n " + hex((FILE_CREATE << 24) | FILE_NON_DIRECTORY_FILE),
                          "GetSecurity"));
  EXPECT_EQ(ops_.create(kRootNode, "n", 0666, O_RDWR | O_EXCL, Caller{}).error(), EEXIST);
  ASSERT_TRUE(ops_.release(made->second));
  toy_.clear_calls();

  auto dir = ops_.mkdir(kRootNode, "d", 0777, Caller{5, 6, 022});
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->attr.st_mode, S_IFDIR | 0755u);
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Create \\d " + hex((FILE_CREATE << 24) | FILE_DIRECTORY_FILE),
                          "GetSecurity", "Cleanup \\d 0x0", "Close"));
  EXPECT_EQ(toy_.open_contexts(), 0);
}

// With folder handles kept (the host keeps them for the kernel's attribute time-out), the kernel's
// questions about a folder go to the handle of its last open: mkdir's, or the open of a lookup or
// getattr. Every answer is asked of the file system (a change it reports shows at once); no folder
// is opened again for them, and files are never kept.
TEST_F(OpsTest, FolderQuestionsAskTheKeptHandleInsteadOfAnOpen) {
  ops_.keep_folder_handles_for(std::chrono::hours(1));
  const auto dir = make_dir(kRootNode, "d");
  EXPECT_EQ(ops_.kept_folder_handles(), 1u);
  toy_.clear_calls();
  for (const char* name : {"a", "b"}) {
    auto made = ops_.create(dir, name, 0644, O_WRONLY, Caller{1000, 1000, 022});
    ASSERT_TRUE(made);
    ASSERT_TRUE(ops_.release(made->second));
  }
  toy_.find(u"\\d")->mtime += 10'000'000;  // the file system moves the folder's time
  toy_.clear_calls();
  auto st = ops_.getattr(dir, std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_THAT(toy_.take_calls(), ElementsAre("GetFileInfo", "GetSecurity"));
  EXPECT_EQ(filetime_from_timespec(st->st_mtim), toy_.find(u"\\d")->mtime);
  EXPECT_EQ(st->st_mode, S_IFDIR | 0755u);
  EXPECT_EQ(st->st_ino, toy_.find(u"\\d")->index);
  // The kernel looks the folder's name up again: the name is checked, the handle answers.
  auto again = ops_.lookup(kRootNode, "d");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->node, dir);
  EXPECT_EQ(again->attr.st_mtim.tv_sec, st->st_mtim.tv_sec);
  EXPECT_THAT(toy_.take_calls(), ElementsAre("GetFileInfo", "GetSecurity", "GetSecurityByName \\d"));
  ops_.forget(dir, 1);  // the lookup's count

  // A folder without a kept handle is opened once, and its handle kept.
  const auto sub = make_dir(dir, "sub");
  ops_.forget(sub, 1);
  EXPECT_EQ(ops_.kept_folder_handles(), 1u) << "a node the kernel forgot has no kept handle";
  toy_.clear_calls();
  auto entry = ops_.lookup(dir, "sub");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(ops_.getattr(entry->node, std::nullopt));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Open \\d\\sub " + hex(kOpen | FILE_OPEN_REPARSE_POINT),
                                             "GetFileInfo", "GetSecurity", "GetFileInfo", "GetSecurity"));
  // A file's handle is closed at once, as before.
  ASSERT_TRUE(ops_.getattr(ops_.lookup(dir, "a")->node, std::nullopt));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Open \\d\\a " + hex(kOpen | FILE_OPEN_REPARSE_POINT),
                                             "GetSecurity", "Cleanup \\d\\a 0x0", "Close",
                                             "Open \\d\\a " + hex(kOpen | FILE_OPEN_REPARSE_POINT),
                                             "GetSecurity", "Cleanup \\d\\a 0x0", "Close"));
  EXPECT_EQ(ops_.kept_folder_handles(), 2u);
  EXPECT_EQ(toy_.open_contexts(), 2);
}

// A kept handle whose folder the name no longer leads to (another client replaced it), or that
// no longer answers, is let go of: the path is opened and answers.
TEST_F(OpsTest, AKeptHandleTheNameNoLongerAgreesWithGivesWayToAnOpen) {
  ops_.keep_folder_handles_for(std::chrono::hours(1));
  make_dir(kRootNode, "d");
  auto file = std::make_shared<testing::ToyNode>();
  file->mode = 0600;
  file->index = 999;
  toy_.find(u"\\")->children[u"d"] = file;  // a file stands at the folder's name now
  toy_.clear_calls();
  auto entry = ops_.lookup(kRootNode, "d");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->attr.st_mode, S_IFREG | 0600u);
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("GetFileInfo", "GetSecurity", "GetSecurityByName \\d", "Cleanup \\d 0x0", "Close",
                          "Open \\d " + hex(kOpen | FILE_OPEN_REPARSE_POINT), "GetSecurity",
                          "Cleanup \\d 0x0", "Close"));
  EXPECT_EQ(ops_.kept_folder_handles(), 0u);
  EXPECT_EQ(toy_.open_contexts(), 0);
}

// The kept handle of a folder goes before the folder is removed or renamed (and those of the
// folders below a renamed one), so the file system sees the change as it would without them.
TEST_F(OpsTest, KeptFolderHandlesGoBeforeTheirFolderIsRemovedOrRenamed) {
  ops_.keep_folder_handles_for(std::chrono::hours(1));
  const auto dir = make_dir(kRootNode, "d");
  make_dir(dir, "sub");
  make_dir(kRootNode, "other");
  EXPECT_EQ(ops_.kept_folder_handles(), 3u);
  toy_.clear_calls();
  ASSERT_TRUE(ops_.rename(kRootNode, "d", kRootNode, "e", 0));
  auto calls = toy_.take_calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 4),
              ::testing::UnorderedElementsAre("Cleanup \\d 0x0", "Close", "Cleanup \\d\\sub 0x0", "Close"));
  EXPECT_EQ(calls[4], "Open \\d " + hex(kOpen | FILE_OPEN_REPARSE_POINT));
  EXPECT_EQ(ops_.kept_folder_handles(), 1u);

  ASSERT_TRUE(ops_.rmdir(kRootNode, "other"));
  calls = toy_.take_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "Cleanup \\other 0x0");
  EXPECT_EQ(calls[1], "Close");
  EXPECT_EQ(calls[2], "Open \\other " + hex(kOpen | FILE_OPEN_REPARSE_POINT));
  EXPECT_EQ(toy_.find(u"\\other"), nullptr);
  EXPECT_EQ(ops_.kept_folder_handles(), 0u);
  EXPECT_EQ(toy_.open_contexts(), 0);
}

// Kept handles close once unused for the idle limit, the oldest goes when too many are kept, and
// none is kept with a limit of 0 (a mount without an attribute time-out).
TEST_F(OpsTest, KeptFolderHandlesCloseWhenIdleAndStayWithinTheirLimit) {
  make_dir(kRootNode, "unkept");
  EXPECT_EQ(ops_.kept_folder_handles(), 0u);
  EXPECT_EQ(toy_.open_contexts(), 0);

  ops_.keep_folder_handles_for(std::chrono::hours(1));
  std::uint64_t first = 0;
  for (std::size_t i = 0; i <= FolderHandles::kLimit; ++i) {
    const auto node = make_dir(kRootNode, fmt::format("d{}", i));
    if (i == 0) first = node;
    if (i == 1) {
      ASSERT_TRUE(ops_.getattr(first, std::nullopt));  // d0 used after d1
    }
  }
  EXPECT_EQ(ops_.kept_folder_handles(), FolderHandles::kLimit);
  EXPECT_EQ(toy_.open_contexts(), static_cast<int>(FolderHandles::kLimit));
  toy_.clear_calls();
  ASSERT_TRUE(ops_.getattr(first, std::nullopt));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("GetFileInfo", "GetSecurity")) << "d1 went, not d0";
  // An attribute time-out of millennia (the configuration allows it) keeps them as long as the
  // clock can count; the closer's deadlines stay within its range.
  ops_.keep_folder_handles_for(FolderHandles::idle_limit_from_seconds(1e12));
  ASSERT_TRUE(ops_.getattr(first, std::nullopt));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("GetFileInfo", "GetSecurity"));
  EXPECT_EQ(ops_.kept_folder_handles(), FolderHandles::kLimit);

  // The closer thread lets them all go once unused for the limit.
  ops_.keep_folder_handles_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ops_.getattr(first, std::nullopt));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (toy_.open_contexts() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(toy_.open_contexts(), 0);
  EXPECT_EQ(ops_.kept_folder_handles(), 0u);
}

// The kernel's attribute time-out in seconds as the kept handles' idle limit: nothing kept for 0,
// and periods beyond what the clock counts (292 years of nanoseconds) saturate.
TEST(FolderHandleLimits, IdleLimitFromSecondsSaturates) {
  using std::chrono::milliseconds;
  const std::pair<double, FolderHandles::Clock::duration> rows[] = {
      {0, {}},
      {-1, {}},
      {1.5, milliseconds(1500)},
      {3600, std::chrono::hours(1)},
      {9.3e9, FolderHandles::kLongestIdleLimit},  // about 295 years
      {18446744073709551615.0, FolderHandles::kLongestIdleLimit},  // the largest kernel_attr_ttl
  };
  for (const auto& [seconds, limit] : rows) {
    EXPECT_EQ(FolderHandles::idle_limit_from_seconds(seconds), limit) << seconds;
  }
}

// A time set through setattr as a FILETIME and the time a stat shows for it: times before 1970 are
// kept, and times outside the 64-bit count stop at its ends instead of wrapping around.
TEST(TimeConversion, SetTimesAndWhatAStatShows) {
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;
  constexpr std::int64_t kEpochSeconds = 11644473600;  // 1601-01-01
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* what;
    timespec set;
    std::uint64_t filetime;
    timespec shown;
  };
  const Row rows[] = {
      {"the epoch", {0, 0}, kEpoch, {0, 0}},
      {"after 1970", {1000, 500}, kEpoch + 10'000'000'000ULL + 5, {1000, 500}},
      {"1960-01-01", {-315619200, 0}, kEpoch - 3'156'192'000'000'000ULL, {-315619200, 0}},
      {"a tick before 1970", {-1, 999'999'900}, kEpoch - 1, {-1, 999'999'900}},
      // 0 would leave the time unchanged: 1601 itself and anything earlier is the tick after it.
      {"1601-01-01", {-kEpochSeconds, 0}, 1, {-kEpochSeconds, 100}},
      {"before 1601", {std::numeric_limits<time_t>::min(), 0}, 1, {-kEpochSeconds, 100}},
      {"the last count", {1844674407370 - kEpochSeconds, 955'161'500}, kLast, {1844674407370 - kEpochSeconds, 955'161'500}},
      {"58,000 years on", {1846471407371, 0}, kLast, {1844674407370 - kEpochSeconds, 955'161'500}},
      {"the last second", {std::numeric_limits<time_t>::max(), 999'999'999}, kLast,
       {1844674407370 - kEpochSeconds, 955'161'500}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(filetime_from_timespec(row.set), row.filetime) << row.what;
    const timespec shown = timespec_from_filetime(row.filetime);
    EXPECT_EQ(shown.tv_sec, row.shown.tv_sec) << row.what;
    EXPECT_EQ(shown.tv_nsec, row.shown.tv_nsec) << row.what;
  }
  // A file information without a time shows the epoch.
  EXPECT_EQ(timespec_from_filetime(0).tv_sec, 0);
}

// Another client made the name after the kernel took it for absent: the file system's create
// refuses it whatever the disposition. Without O_EXCL that is ESTALE, so the kernel looks the name
// up again and opens what it finds (truncating for O_TRUNC); with O_EXCL it stays EEXIST.
TEST_F(OpsTest, CreateMeetingANameTheFileSystemHoldsIsStaleUnlessExclusive) {
  make_file("taken", "theirs");
  toy_.create_only_new = true;
  const Caller caller{1000, 1000, 022};
  EXPECT_EQ(ops_.create(kRootNode, "taken", 0644, O_WRONLY | O_CREAT | O_TRUNC, caller).error(), ESTALE);
  EXPECT_EQ(ops_.create(kRootNode, "taken", 0644, O_RDWR | O_CREAT, caller).error(), ESTALE);
  EXPECT_EQ(ops_.create(kRootNode, "taken", 0644, O_WRONLY | O_CREAT | O_EXCL, caller).error(), EEXIST);
  // Nothing was left open and the other client's file is as it was.
  EXPECT_EQ(toy_.open_contexts(), 0);
  EXPECT_EQ(toy_.find(u"\\taken")->data.size(), 6u);
}

// A write the kernel marks as one that must drop privileges clears set-user-id always and
// set-group-id only with group execute (without it the bit marks mandatory locking, not a
// privilege). The check is made once per handle until the mode or owner changes again, and a
// change makes the kernel forget the attributes it holds.
TEST_F(OpsTest, AWriteDroppingPrivilegesClearsTheModeOncePerHandle) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t after;
  };
  for (const Case c : {Case{04777, 0777}, Case{06755, 0755}, Case{02770, 0770}, Case{02760, 02760},
                       Case{0644, 0644}}) {
    SCOPED_TRACE(fmt::format("{:o}", c.mode));
    const std::string name = fmt::format("m{:o}", c.mode);
    const auto node = make_file(name, "x");
    struct stat want {};
    want.st_mode = c.mode;
    ASSERT_TRUE(ops_.setattr(node, want, kSetMode, std::nullopt));
    const std::u16string path = u"\\" + std::u16string(name.begin(), name.end());
    ASSERT_EQ(toy_.find(path)->mode, c.mode);
    std::vector<std::uint64_t> noticed;
    ops_.set_stale_attributes_notice([&](std::uint64_t n) { noticed.push_back(n); });
    auto fh = ops_.open(node, O_WRONLY);
    ASSERT_TRUE(fh);
    toy_.clear_calls();
    ASSERT_TRUE(ops_.clear_privileges_for_write(*fh));
    EXPECT_EQ(toy_.find(path)->mode, c.after);
    const bool changed = c.after != c.mode;
    EXPECT_EQ(::testing::Matches(::testing::Contains(::testing::StartsWith("SetSecurity")))(toy_.take_calls()),
              changed);
    EXPECT_EQ(noticed, changed ? std::vector<std::uint64_t>{node} : std::vector<std::uint64_t>{});
    // The handle's next write asks nothing.
    noticed.clear();
    ASSERT_TRUE(ops_.clear_privileges_for_write(*fh));
    EXPECT_THAT(toy_.take_calls(), ::testing::IsEmpty());
    if (c.mode == 04777) {
      // A chmod while the handle is open counts again.
      want.st_mode = 04755;
      ASSERT_TRUE(ops_.setattr(node, want, kSetMode, *fh));
      ASSERT_TRUE(ops_.clear_privileges_for_write(*fh));
      EXPECT_EQ(toy_.find(path)->mode, 0755u);
    }
    ops_.set_stale_attributes_notice(nullptr);
    ASSERT_TRUE(ops_.release(*fh));
  }
  EXPECT_EQ(ops_.clear_privileges_for_write(987654).error(), EBADF);
  EXPECT_EQ(toy_.open_contexts(), 0);
}

TEST_F(OpsTest, OpenWithTruncateOverwritesAndReleaseAfterWriteSetsChangeTimeOnly) {
  make_file("t", "0123456789");
  const auto node = ops_.lookup(kRootNode, "t")->node;
  toy_.clear_calls();
  auto fh = ops_.open(node, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fh);
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Open \\t " + hex((FILE_OVERWRITE << 24) | FILE_NON_DIRECTORY_FILE),
                          "Overwrite"));
  // The release asks for the change time and the archive bit, never for the modification time:
  // a stat after close(2) shows the time the writes (here the truncation) left.
  ASSERT_TRUE(ops_.release(*fh));
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Cleanup \\t " + hex(FspCleanupSetChangeTime | FspCleanupSetArchiveBit),
                          "Close"));
  EXPECT_TRUE(toy_.find(u"\\t")->data.empty());

  // O_TRUNC empties the file whatever the access mode.
  toy_.find(u"\\t")->data.assign(4, std::byte{'x'});
  toy_.clear_calls();
  fh = ops_.open(node, O_RDONLY | O_TRUNC);
  ASSERT_TRUE(fh);
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Open \\t " + hex((FILE_OVERWRITE << 24) | FILE_NON_DIRECTORY_FILE),
                          "Overwrite"));
  EXPECT_TRUE(toy_.find(u"\\t")->data.empty());
  ASSERT_TRUE(ops_.release(*fh));

  // A handle that only read leaves the times alone.
  fh = ops_.open(node, O_RDONLY);
  ASSERT_TRUE(fh);
  toy_.clear_calls();
  ASSERT_TRUE(ops_.release(*fh));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Cleanup \\t 0x0", "Close"));
}

TEST_F(OpsTest, ReadWriteAppendAndEndOfFile) {
  make_file("f", "abc");
  const auto node = ops_.lookup(kRootNode, "f")->node;
  auto fh = ops_.open(node, O_RDWR | O_APPEND);
  ASSERT_TRUE(fh);
  toy_.clear_calls();
  EXPECT_EQ(*write_text(*fh, "def", 0, kWriteToEnd), 3u);
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Write 0 3 end=1"));
  auto data = read_all(*fh, 100, 0);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), data->size()), "abcdef");
  // Past the end the callback says END_OF_FILE; the kernel gets 0 bytes.
  data = read_all(*fh, 100, 6);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->empty());
  ASSERT_TRUE(ops_.release(*fh));
  EXPECT_EQ(read_all(*fh, 1, 0).error(), EBADF);
}

// Where a write lands is the request's to say, not the open's: a descriptor opened with O_APPEND
// may have dropped it, and a page of a shared mapping written back replaces its bytes in place
// (within the file's size), whatever the handle it comes through.
TEST_F(OpsTest, EachWriteSaysWhereItsBytesGo) {
  struct Case {
    const char* name;
    unsigned kind;
    std::uint64_t offset;
    std::string_view bytes;
    const char* call;
    const char* after;
  };
  const Case cases[] = {
      {"at its offset", kWriteAtOffset, 1, "Y", "Write 1 1 end=0", "aYcdef"},
      {"appended", kWriteToEnd, 1, "Y", "Write 1 1 end=1", "abcdefY"},
      {"page in place", kWritePage, 0, "PQRSTUVW", "Write 0 8 end=0 constrained", "PQRSTU"},
      {"page, never appended", kWritePage | kWriteToEnd, 2, "ZZ", "Write 2 2 end=0 constrained", "abZZef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = make_file("w", "abcdef");
    auto fh = ops_.open(node, O_RDWR | O_APPEND);
    ASSERT_TRUE(fh);
    toy_.clear_calls();
    ASSERT_TRUE(write_text(*fh, c.bytes, c.offset, c.kind));
    EXPECT_THAT(toy_.take_calls(), ElementsAre(c.call));
    const auto& data = toy_.find(u"\\w")->data;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), c.after);
    ASSERT_TRUE(ops_.release(*fh));
    ASSERT_TRUE(ops_.unlink(kRootNode, "w"));
  }
}

TEST_F(OpsTest, PendingReadAndWriteAreAnsweredFromAnotherThread) {
  make_file("p", "pending");
  toy_.async_io = true;
  toy_.hold_io = true;
  const auto node = ops_.lookup(kRootNode, "p")->node;
  auto fh = ops_.open(node, O_RDWR);
  ASSERT_TRUE(fh);
  std::promise<Result<std::vector<std::byte>>> got;
  ops_.read_reply(*fh, 100, 0, [&](Result<ReadReply> reply) { got.set_value(joined(*reply)); });
  // The callback returned STATUS_PENDING: nothing answered yet.
  ASSERT_TRUE(toy_.wait_held_io(1, kWait));
  auto future = got.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  toy_.release_held_io();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  const auto bytes = *future.get();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "pending");
  EXPECT_EQ(*write_text(*fh, "P", 0), 1u);
  EXPECT_EQ(toy_.find(u"\\p")->data.front(), std::byte{'P'});
  ASSERT_TRUE(ops_.release(*fh));

  // An answer for a request nobody waits for is dropped.
  FSP_FSCTL_TRANSACT_RSP stray{};
  stray.Hint = 999999;
  FspFileSystemSendResponse(fs_, &stray);
}

// A write whose bytes have an owner hands the callback those bytes (no copy) and keeps the owner
// until the write is answered; the file system reads them only when it serves the write.
TEST_F(OpsTest, WriteWithAnOwnerKeepsItsBytesUntilAnswered) {
  make_file("owned");
  toy_.async_io = true;
  toy_.hold_io = true;
  const auto node = ops_.lookup(kRootNode, "owned")->node;
  auto fh = ops_.open(node, O_WRONLY);
  ASSERT_TRUE(fh);
  auto owner = std::make_shared<std::string>("first");
  std::promise<Result<std::size_t>> got;
  ops_.write(*fh, std::as_bytes(std::span(*owner)), 0, [&](Result<std::size_t> n) { got.set_value(n); }, owner);
  ASSERT_TRUE(toy_.wait_held_io(1, kWait));
  EXPECT_GT(owner.use_count(), 1) << "the pending write keeps the bytes' owner";
  owner->replace(0, 5, "FIRST");  // still the caller's bytes: the held write sees the change
  toy_.release_held_io();
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(*future.get(), 5u);
  const auto& data = toy_.find(u"\\owned")->data;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), "FIRST");
  ASSERT_TRUE(ops_.release(*fh));
}

// A read answered from the file system's own pieces: the bytes come from the pieces in order (not
// from the request's buffer), cut to the count answered even where the pieces hold more.
TEST_F(OpsTest, ReadAnsweredFromPiecesGivesThePiecesBytes) {
  make_file("pieces", "abcdefghij");
  toy_.async_io = true;
  toy_.read_pieces = 3;
  const auto node = ops_.lookup(kRootNode, "pieces")->node;
  auto fh = ops_.open(node, O_RDONLY);
  ASSERT_TRUE(fh);
  const auto text = [](const std::vector<std::byte>& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
  struct Case {
    std::size_t size;
    std::uint64_t offset;
    std::string want;
  };
  for (const Case& c : {Case{100, 0, "abcdefghij"}, Case{5, 1, "bcdef"}, Case{2, 0, "ab"}, Case{4, 8, "ij"}, Case{4, 10, ""}}) {
    auto data = read_all(*fh, c.size, c.offset);
    ASSERT_TRUE(data) << c.offset;
    EXPECT_EQ(text(*data), c.want) << "size " << c.size << " offset " << c.offset;
  }
  ASSERT_TRUE(ops_.release(*fh));
}

TEST_F(OpsTest, UnlinkDeletesAtCleanupAndReportsItsFailure) {
  make_file("gone");
  toy_.clear_calls();
  ASSERT_TRUE(ops_.unlink(kRootNode, "gone"));
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Open \\gone " + hex(kOpen | FILE_OPEN_REPARSE_POINT),
                          "CanDelete \\gone", "Cleanup \\gone 0x1", "Close"));
  EXPECT_EQ(toy_.find(u"\\gone"), nullptr);

  make_file("kept");
  toy_.delete_status = STATUS_ACCESS_DENIED;
  EXPECT_EQ(ops_.unlink(kRootNode, "kept").error(), EACCES);
  EXPECT_NE(toy_.find(u"\\kept"), nullptr);
  toy_.delete_status = STATUS_SUCCESS;

  const auto d = make_dir(kRootNode, "dir");
  EXPECT_EQ(ops_.unlink(kRootNode, "dir").error(), EISDIR);
  make_dir(d, "sub");
  EXPECT_EQ(ops_.rmdir(kRootNode, "dir").error(), ENOTEMPTY);
  EXPECT_EQ(ops_.rmdir(kRootNode, "kept").error(), ENOTDIR);
  ASSERT_TRUE(ops_.rmdir(d, "sub"));
  ASSERT_TRUE(ops_.rmdir(kRootNode, "dir"));
  EXPECT_EQ(toy_.open_contexts(), 0);
}

TEST_F(OpsTest, LinkStandingForADirectoryIsUnlinkedNotRemovedAsDirectory) {
  auto link = ops_.symlink("somewhere", kRootNode, "dl", Caller{});
  ASSERT_TRUE(link);
  toy_.find(u"\\dl")->attributes = FILE_ATTRIBUTE_DIRECTORY;
  EXPECT_TRUE(S_ISLNK(ops_.getattr(link->node, std::nullopt)->st_mode));
  EXPECT_EQ(ops_.rmdir(kRootNode, "dl").error(), ENOTDIR);
  ASSERT_TRUE(ops_.unlink(kRootNode, "dl"));
  EXPECT_EQ(toy_.find(u"\\dl"), nullptr);
}

TEST_F(OpsTest, RenameRules) {
  make_file("f1", "one");
  make_file("f2", "two");
  const auto full = make_dir(kRootNode, "full");
  make_dir(full, "child");
  const auto empty = make_dir(kRootNode, "empty");
  const auto src = make_dir(kRootNode, "src");
  const auto inner = make_dir(src, "inner");
  (void)empty;

  const struct {
    const char* from;
    std::uint64_t to_parent;
    const char* to;
    unsigned flags;
    int error;
  } refusals[] = {
      {"f1", kRootNode, "f2", kRenameNoReplace, EEXIST},
      {"f1", kRootNode, "f2", kRenameExchange, EINVAL},
      {"f1", kRootNode, "f2", kRenameWhiteout, EINVAL},
      {"f1", kRootNode, "full", 0, EISDIR},
      {"src", kRootNode, "f1", 0, ENOTDIR},
      {"src", kRootNode, "full", 0, ENOTEMPTY},
      {"src", inner, "x", 0, EINVAL},
      {"missing", kRootNode, "x", 0, ENOENT},
  };
  for (const auto& row : refusals) {
    toy_.clear_calls();
    EXPECT_EQ(ops_.rename(kRootNode, row.from, row.to_parent, row.to, row.flags).error(),
              row.error)
        << row.from << " -> " << row.to;
    for (const auto& call : toy_.calls()) EXPECT_THAT(call, ::testing::Not(HasSubstr("Rename")));
  }

  toy_.clear_calls();
  ASSERT_TRUE(ops_.rename(kRootNode, "f1", kRootNode, "f2", 0));
  EXPECT_THAT(toy_.calls(), ::testing::Contains("Rename \\f1 \\f2 1"));
  EXPECT_EQ(toy_.find(u"\\f2")->data.size(), 3u);
  EXPECT_EQ(toy_.find(u"\\f1"), nullptr);
  ASSERT_TRUE(ops_.rename(kRootNode, "f2", kRootNode, "f3", kRenameNoReplace));
  EXPECT_THAT(toy_.calls(), ::testing::Contains("Rename \\f2 \\f3 0"));

  // A directory replaces an empty directory; the subtree's paths follow the move.
  ASSERT_TRUE(ops_.rename(kRootNode, "src", kRootNode, "empty", 0));
  EXPECT_NE(toy_.find(u"\\empty\\inner"), nullptr);
  EXPECT_EQ(*ops_.nodes().path(inner), u"\\empty\\inner");
  EXPECT_TRUE(ops_.getattr(inner, std::nullopt));
  EXPECT_EQ(toy_.open_contexts(), 0);
}

TEST_F(OpsTest, SymlinkAndReadlink) {
  toy_.clear_calls();
  auto link = ops_.symlink("../target/file", kRootNode, "l", Caller{1, 2, 022});
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->attr.st_mode));
  EXPECT_THAT(toy_.take_calls(),
              ElementsAre("Create \\l " + hex((FILE_CREATE << 24) | FILE_NON_DIRECTORY_FILE),
                          "SetReparsePoint", "GetFileInfo", "GetSecurity", "Cleanup \\l 0x0",
                          "Close"));
  EXPECT_EQ(*ops_.readlink(link->node), "../target/file");
  auto st = ops_.getattr(link->node, std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));

  // A regular file is not a link.
  const auto f = make_file("plain", "x");
  EXPECT_EQ(ops_.readlink(f).error(), EINVAL);
  make_file("busy", "data");
  toy_.clear_calls();
  EXPECT_EQ(ops_.symlink("t", kRootNode, "busy", Caller{}).error(), EEXIST);
  EXPECT_EQ(toy_.open_contexts(), 0);

  // A refused reparse point removes the file made for it, when the file system allows the
  // delete; a refused delete leaves it.
  toy_.reparse_status = STATUS_ACCESS_DENIED;
  for (const bool deletable : {true, false}) {
    SCOPED_TRACE(deletable);
    toy_.can_delete_status = deletable ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    toy_.clear_calls();
    EXPECT_EQ(ops_.symlink("t", kRootNode, "nl", Caller{}).error(), EACCES);
    EXPECT_THAT(toy_.take_calls(),
                ElementsAre("Create \\nl " + hex((FILE_CREATE << 24) | FILE_NON_DIRECTORY_FILE),
                            "SetReparsePoint", "CanDelete \\nl",
                            deletable ? "Cleanup \\nl 0x1" : "Cleanup \\nl 0x0", "Close"));
    EXPECT_EQ(toy_.find(u"\\nl") == nullptr, deletable);
    EXPECT_EQ(toy_.open_contexts(), 0);
  }
}

TEST_F(OpsTest, SetattrMapsToSizeSecurityAndTimes) {
  const auto node = make_file("s", "0123456789");
  toy_.clear_calls();
  struct stat want {};
  want.st_size = 4;
  auto st = ops_.setattr(node, want, kSetSize, std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 4);
  // The handle a truncate by name opens changed the file: it is closed as one that did.
  EXPECT_THAT(toy_.calls(), ::testing::IsSupersetOf({std::string("SetFileSize 4"), std::string("Flush"),
                                                     "Cleanup \\s " + hex(FspCleanupSetArchiveBit)}));

  want.st_mode = 0600;
  want.st_uid = 77;
  st = ops_.setattr(node, want, kSetMode | kSetUid, std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(st->st_uid, 77u);
  EXPECT_EQ(st->st_gid, 1000u);
  EXPECT_THAT(toy_.calls(), ::testing::Contains("SetSecurity 0x5"));

  want.st_mtim = {1000, 0};
  toy_.clear_calls();
  st = ops_.setattr(node, want, kSetMtime, std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mtim.tv_sec, 1000);
  EXPECT_THAT(toy_.calls(), ::testing::Contains(fmt::format(
                                "SetBasicInfo 0xffffffff 0 {}", filetime_from_timespec({1000, 0}))));

  // A refused owner change is EPERM, as chown reports it.
  toy_.security_status = STATUS_ACCESS_DENIED;
  EXPECT_EQ(ops_.setattr(node, want, kSetUid, std::nullopt).error(), EPERM);
  EXPECT_EQ(toy_.open_contexts(), 0);
}

TEST_F(OpsTest, TruncateThroughAnOpenHandleOfAnUnlinkedFile) {
  const auto node = make_file("u", "abcdef");
  auto fh = ops_.open(node, O_RDWR);
  ASSERT_TRUE(fh);
  ASSERT_TRUE(ops_.unlink(kRootNode, "u"));
  struct stat want {};
  want.st_size = 2;
  auto st = ops_.setattr(node, want, kSetSize, *fh);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_size, 2);
  auto data = read_all(*fh, 10, 0);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 2u);
  EXPECT_TRUE(ops_.getattr(node, *fh));
  ASSERT_TRUE(ops_.release(*fh));
}

// fstat of an open file after its name went: the kernel sends no handle, the name no longer
// resolves, and the answer comes from the open handle; a node without one stays ENOENT.
TEST_F(OpsTest, AttributesOfAnUnlinkedOpenFileWithoutItsHandle) {
  const auto node = make_file("u", "abcdef");
  auto fh = ops_.open(node, O_RDONLY);
  ASSERT_TRUE(fh);
  ASSERT_TRUE(ops_.unlink(kRootNode, "u"));
  auto st = ops_.getattr(node, std::nullopt);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_size, 6);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  ASSERT_TRUE(ops_.release(*fh));
  EXPECT_EQ(ops_.getattr(node, std::nullopt).error(), ENOENT);
}

// The same after a rename gave the name to another file: the open file keeps its own
// attributes, not those of the file that now holds its name.
TEST_F(OpsTest, AttributesOfAnOpenFileWhoseNameARenameReplaced) {
  const auto node = make_file("old", "abcdef");
  make_file("new", "xy");
  auto fh = ops_.open(node, O_RDONLY);
  ASSERT_TRUE(fh);
  ASSERT_TRUE(ops_.rename(kRootNode, "new", kRootNode, "old", 0));
  auto st = ops_.getattr(node, std::nullopt);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_size, 6);
  ASSERT_TRUE(ops_.release(*fh));
  EXPECT_EQ(ops_.getattr(node, std::nullopt).error(), ENOENT);
  auto now = ops_.lookup(kRootNode, "old");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->attr.st_size, 2);
}

// A file that lost its name is never opened by its last path, which a rename gave to another
// file: changes without the kernel's handle (fchmod, futimens) go through a handle of the file
// that was opened with the rights they need, or fail; opens of the node fail.
TEST_F(OpsTest, AFileWithoutItsNameIsChangedOnlyThroughItsOwnHandles) {
  const auto node = make_file("old", "abcdef");
  const auto dir = make_dir(kRootNode, "d");
  auto reader = ops_.open(node, O_RDONLY);
  auto writer = ops_.open(node, O_WRONLY);
  auto listing = ops_.opendir(dir);
  ASSERT_TRUE(reader && writer && listing);
  make_file("new", "xy");
  ASSERT_TRUE(ops_.rename(kRootNode, "new", kRootNode, "old", 0));
  make_dir(kRootNode, "e");
  ASSERT_TRUE(ops_.rename(kRootNode, "e", kRootNode, "d", 0));
  const auto replacing = toy_.find(u"\\old");
  const std::uint32_t replacing_mode = replacing->mode;
  const std::uint64_t replacing_mtime = replacing->mtime;
  toy_.clear_calls();

  struct stat want {};
  want.st_mode = 0600;
  want.st_mtim = {1000, 0};
  // No handle was opened with the right to change the mode.
  EXPECT_EQ(ops_.setattr(node, want, kSetMode, std::nullopt).error(), ENOENT);
  EXPECT_EQ(ops_.setattr(node, want, kSetMode, *writer).error(), ENOENT);
  EXPECT_EQ(ops_.setattr(dir, want, kSetMtime, std::nullopt).error(), ENOENT);
  // The writer can carry a time change, and a size change without the kernel's handle.
  auto st = ops_.setattr(node, want, kSetMtime, std::nullopt);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_mtim.tv_sec, 1000);
  want.st_size = 3;
  st = ops_.setattr(node, want, kSetSize, std::nullopt);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_size, 3);
  EXPECT_EQ(ops_.open(node, O_RDONLY).error(), ESTALE);
  EXPECT_EQ(ops_.opendir(dir).error(), ENOENT);
  EXPECT_EQ(ops_.readlink(node).error(), ENOENT);
  for (const auto& call : toy_.take_calls()) {
    EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("Open"))) << "opened by its last path";
  }
  EXPECT_EQ(replacing->mode, replacing_mode);
  EXPECT_EQ(replacing->mtime, replacing_mtime);
  EXPECT_EQ(replacing->data.size(), 2u);

  // Released handles are not borrowed.
  ASSERT_TRUE(ops_.release(*writer));
  EXPECT_EQ(ops_.setattr(node, want, kSetMtime, std::nullopt).error(), ENOENT);
  ASSERT_TRUE(ops_.release(*reader));
  ASSERT_TRUE(ops_.releasedir(*listing));
  EXPECT_EQ(toy_.open_contexts(), 0);
}

TEST_F(OpsTest, ReaddirContinuesWithMarkersAndRestartsAtZero) {
  for (const char* name : {"b", "a", "-dash", "c"}) make_file(name);
  toy_.max_entries_per_listing = 2;
  toy_.clear_calls();
  auto names = list(kRootNode);
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("-dash", ".", "..", "a", "b", "c"));
  // Two entries per answer: each next call resumes after the last name it got.
  EXPECT_THAT(toy_.calls(), ::testing::IsSupersetOf(
                                {"ReadDirectory", "ReadDirectory .", "ReadDirectory a"}));
  // A second pass lists afresh, a new entry included.
  make_file("d");
  names = list(kRootNode);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->back(), "d");
  EXPECT_EQ(toy_.open_contexts(), 0);
}

TEST_F(OpsTest, StatfsReportsBlocksOrTheFailure) {
  auto st = ops_.statfs();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->f_bsize, 4096u);
  EXPECT_EQ(st->f_namemax, 255u);
  EXPECT_EQ(st->f_blocks, (1ULL << 30) / 4096);
  EXPECT_EQ(st->f_bfree, (1ULL << 29) / 4096);
  // A volume that cannot tell its size is an error, not an empty disk.
  toy_.volume_status = STATUS_UNEXPECTED_IO_ERROR;
  EXPECT_EQ(ops_.statfs().error(), EIO);
}

TEST_F(OpsTest, FlushCarriesUploadErrors) {
  const auto node = make_file("fl", "x");
  auto fh = ops_.open(node, O_WRONLY);
  ASSERT_TRUE(fh);
  EXPECT_TRUE(ops_.flush(*fh));
  toy_.flush_status = STATUS_DISK_FULL;
  EXPECT_EQ(ops_.flush(*fh).error(), ENOSPC);
  ASSERT_TRUE(ops_.release(*fh));
}

// A file another client replaced with a longer one after a reader opened it: the read that finds
// the file reaching past the size the open answered reports the kernel's attributes stale (once
// for the handle), before its bytes are answered, so that the kernel asks for the size again
// instead of cutting the reader at the one it holds. Reads within that size, and handles that
// write, report nothing.
TEST_F(OpsTest, AReadPastTheOpenedSizeReportsStaleAttributes) {
  std::vector<std::uint64_t> noticed;
  ops_.set_stale_attributes_notice([&](std::uint64_t node) { noticed.push_back(node); });
  const auto node = make_file("replaced", "w\n");
  auto reader = ops_.open(node, O_RDONLY);
  auto writer = ops_.open(node, O_RDWR);
  ASSERT_TRUE(reader && writer);
  ASSERT_TRUE(read_all(*reader, 2, 0));
  EXPECT_THAT(noticed, ::testing::IsEmpty()) << "within the opened size";
  const std::string theirs = "another client: 19b";
  toy_.find(u"\\replaced")->data.assign(reinterpret_cast<const std::byte*>(theirs.data()),
                                         reinterpret_cast<const std::byte*>(theirs.data() + theirs.size()));
  auto data = read_all(*writer, 4096, 0);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), theirs.size());
  EXPECT_THAT(noticed, ::testing::IsEmpty()) << "a handle that writes";
  for (int round = 0; round < 2; ++round) {
    data = read_all(*reader, 4096, 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), theirs.size());
  }
  EXPECT_EQ(noticed, std::vector<std::uint64_t>{node});
  ops_.set_stale_attributes_notice(nullptr);
  EXPECT_TRUE(ops_.release(*reader));
  EXPECT_TRUE(ops_.release(*writer));
}

// After a failed flush of a file (its writes may never have been stored), the host hears that the
// kernel's attributes of the node are stale as the flush fails (before its error is answered) and
// again at the release of the file's last handle, once Cleanup and Close have returned; no other
// release, only once, and nothing for a file whose flushes succeeded.
TEST_F(OpsTest, LastReleaseAfterAFailedFlushReportsStaleAttributes) {
  std::vector<std::string> seen;  // callbacks and notices, in order
  ops_.set_stale_attributes_notice([&](std::uint64_t node) {
    for (auto& call : toy_.take_calls()) seen.push_back(std::move(call));
    seen.push_back(fmt::format("stale {}", node));
  });
  const auto failed = make_file("failed", "x");
  const auto fine = make_file("fine", "x");
  auto first = ops_.open(failed, O_WRONLY);
  auto second = ops_.open(failed, O_RDONLY);
  auto other = ops_.open(fine, O_WRONLY);
  ASSERT_TRUE(first && second && other);
  toy_.clear_calls();
  toy_.flush_status = STATUS_DISK_FULL;
  EXPECT_EQ(ops_.flush(*first).error(), ENOSPC);
  EXPECT_THAT(seen, ElementsAre("Flush", fmt::format("stale {}", failed)));
  seen.clear();
  toy_.flush_status = STATUS_SUCCESS;
  ASSERT_TRUE(ops_.flush(*other));
  ASSERT_TRUE(ops_.release(*first));  // the file stays open through the second handle
  ASSERT_TRUE(ops_.release(*other));
  EXPECT_THAT(seen, ElementsAre());
  toy_.clear_calls();
  ASSERT_TRUE(ops_.release(*second));
  EXPECT_THAT(seen, ElementsAre(HasSubstr("Cleanup"), HasSubstr("Close"), fmt::format("stale {}", failed)));
  // Settled: a later open and release of the file reports nothing.
  seen.clear();
  auto again = ops_.open(failed, O_RDONLY);
  ASSERT_TRUE(again);
  ASSERT_TRUE(ops_.release(*again));
  EXPECT_THAT(seen, ElementsAre());
}

// Signals each time the operations log that an attribute question waits for a release.
class ParkedQuestions final : public base::log::Sink {
 public:
  void write(const base::log::Record& record) noexcept override {
    if (record.message != "attributes wait for the release that settles the file") return;
    std::lock_guard lock(mutex_);
    ++parked_;
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return parked_ >= count; });
  }
  std::size_t parked() {
    std::lock_guard lock(mutex_);
    return parked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t parked_ = 0;
};

// close(2) of a file's last descriptor answers the failed flush's error, and the kernel queues the
// release before close(2) returns: a stat made afterwards is taken in after that release. Asked by
// node or by name, it waits for the release, at which the file system settles what the file holds,
// instead of being answered the size of writes that were never stored. A release that is not the
// file's last, or that follows no failed flush, holds no question up.
TEST_F(OpsTest, AttributesAskedAfterAFailedCloseWaitForTheReleaseThatSettlesTheFile) {
  base::log::LogCapture capture{"debug"};
  auto parked = std::make_shared<ParkedQuestions>();
  base::log::add_sink(parked);
  struct RemoveSink {
    const base::log::Sink* sink;
    ~RemoveSink() { base::log::remove_sink(sink); }
  } remove_sink{parked.get()};
  const std::string stored(100, 'o');
  const std::string lost(200, 'n');
  struct Case {
    const char* name;
    std::function<Result<off_t>(FuseOps&, std::uint64_t node, std::string_view name)> ask;
  };
  const Case cases[] = {
      {"by-node", [](FuseOps& ops, std::uint64_t node, std::string_view) -> Result<off_t> {
         auto st = ops.getattr(node, std::nullopt);
         if (!st) return std::unexpected(st.error());
         return st->st_size;
       }},
      {"by-name", [](FuseOps& ops, std::uint64_t, std::string_view name) -> Result<off_t> {
         auto entry = ops.lookup(kRootNode, name);
         if (!entry) return std::unexpected(entry.error());
         return entry->attr.st_size;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = make_file(c.name, stored);
    auto fh = ops_.open(node, O_WRONLY);
    ASSERT_TRUE(fh);
    ASSERT_TRUE(write_text(*fh, lost, 0));
    toy_.flush_status = STATUS_DISK_FULL;
    ASSERT_EQ(ops_.flush(*fh).error(), ENOSPC);
    toy_.flush_status = STATUS_SUCCESS;

    ops_.release_received(*fh);
    const std::size_t parked_before = parked->parked();
    auto asked = std::async(std::launch::async, [&] { return c.ask(ops_, node, c.name); });
    ASSERT_TRUE(parked->wait_for(parked_before + 1)) << "the question did not wait for the release";
    // The file system settles the file at its last close: the lost writes go.
    toy_.set_on_close([&](testing::ToyNode& n) { n.data.resize(stored.size()); });
    ASSERT_TRUE(ops_.release(*fh));
    toy_.set_on_close(nullptr);
    ASSERT_EQ(asked.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(asked.get(), static_cast<off_t>(stored.size()));
  }

  // No wait: the released handle is not the file's last, or no flush of the file failed.
  const auto shared = make_file("shared", stored);
  auto writer = ops_.open(shared, O_WRONLY);
  auto reader = ops_.open(shared, O_RDONLY);
  const auto fine = make_file("fine", stored);
  auto fine_fh = ops_.open(fine, O_WRONLY);
  ASSERT_TRUE(writer && reader && fine_fh);
  toy_.flush_status = STATUS_DISK_FULL;
  ASSERT_FALSE(ops_.flush(*writer));
  toy_.flush_status = STATUS_SUCCESS;
  ASSERT_TRUE(ops_.flush(*fine_fh));
  const std::size_t parked_before = parked->parked();
  ops_.release_received(*writer);
  ops_.release_received(*fine_fh);
  for (const auto& [node, name] : {std::pair{shared, "shared"}, std::pair{fine, "fine"}}) {
    for (const Case& c : cases) EXPECT_TRUE(c.ask(ops_, node, name)) << name << " " << c.name;
  }
  EXPECT_EQ(parked->parked(), parked_before);
  ASSERT_TRUE(ops_.release(*writer));
  ASSERT_TRUE(ops_.release(*fine_fh));
  ASSERT_TRUE(ops_.release(*reader));
}

// A node whose file went away after the kernel looked it up is stale: ESTALE makes the kernel
// look the name up again (and an open with O_CREAT create it afresh) instead of failing with ENOENT.
TEST_F(OpsTest, OpenOfANodeWhoseFileWentAwayIsStale) {
  const auto node = make_file("gone", "x");
  ASSERT_TRUE(ops_.unlink(kRootNode, "gone"));
  EXPECT_EQ(ops_.open(node, O_RDONLY).error(), ESTALE);
  EXPECT_EQ(ops_.open(node, O_WRONLY | O_TRUNC).error(), ESTALE);
}

// fsync covers the file: through a descriptor that wrote nothing it flushes the other handles of
// the node with writes no flush covered, and reports a failure.
TEST_F(OpsTest, FsyncFlushesTheOtherHandlesOfTheFileThatWrote) {
  const auto node = make_file("fs", "x");
  auto writer = ops_.open(node, O_WRONLY);
  auto reader = ops_.open(node, O_RDONLY);
  auto idle = ops_.open(node, O_RDWR);
  const auto other = make_file("other");
  auto elsewhere = ops_.open(other, O_WRONLY);
  ASSERT_TRUE(writer && reader && idle && elsewhere);
  ASSERT_TRUE(write_text(*writer, "y", 0));
  ASSERT_TRUE(write_text(*elsewhere, "z", 0));
  toy_.clear_calls();
  ASSERT_TRUE(ops_.fsync(*reader));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Flush", "Flush"));  // the reader's and the writer's
  ASSERT_TRUE(ops_.fsync(*reader));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Flush"));  // the writer's writes are covered now

  ASSERT_TRUE(write_text(*writer, "w", 1));
  toy_.flush_status = STATUS_DISK_FULL;
  EXPECT_EQ(ops_.fsync(*reader).error(), ENOSPC);
  toy_.flush_status = STATUS_SUCCESS;
  ASSERT_TRUE(ops_.fsync(*writer));

  // A size change through a handle (ftruncate) is a change of that handle like a write: an fsync
  // through another descriptor stores it too, and reports its failure.
  struct stat want {};
  want.st_size = 100;
  ASSERT_TRUE(ops_.setattr(node, want, kSetSize, *idle));
  toy_.clear_calls();
  toy_.flush_status = STATUS_DISK_FULL;
  EXPECT_EQ(ops_.fsync(*reader).error(), ENOSPC);
  toy_.flush_status = STATUS_SUCCESS;
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Flush", "Flush"));  // the reader's and the truncating handle's
  ASSERT_TRUE(ops_.fsync(*reader));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Flush", "Flush"));  // the failed flush covered nothing
  ASSERT_TRUE(ops_.fsync(*reader));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Flush"));
  for (auto fh : {*writer, *reader, *idle, *elsewhere}) ASSERT_TRUE(ops_.release(fh));
}

// A flush stores the writes with the file's metadata: Cleanup asks for the change time only for
// writes (or the create) after the last successful flush; a failed flush covers nothing. It never
// asks for the last-write time (the writes stamped it). The archive bit goes with every handle
// that wrote.
TEST_F(OpsTest, CleanupSetsTheChangeTimeOnlyForWritesNoFlushCovered) {
  constexpr ULONG kTimes = FspCleanupSetChangeTime;
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "write", "flush", "failed flush"
    ULONG flags;
  } cases[] = {
      {"created, flushed", {"flush"}, FspCleanupSetArchiveBit},
      {"created, never flushed", {}, kTimes | FspCleanupSetArchiveBit},
      {"written, flushed", {"write", "flush"}, FspCleanupSetArchiveBit},
      {"written after the flush", {"flush", "write"}, kTimes | FspCleanupSetArchiveBit},
      {"flush failed", {"write", "failed flush"}, kTimes | FspCleanupSetArchiveBit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ops_.create(kRootNode, c.name, 0644, O_WRONLY, Caller{1000, 1000, 022});
    ASSERT_TRUE(made) << made.error();
    const std::uint64_t fh = made->second;
    for (const auto& step : c.steps) {
      if (step == "write") {
        ASSERT_EQ(*write_text(fh, "data", 0), 4u);
      } else {
        toy_.flush_status = step == "flush" ? STATUS_SUCCESS : STATUS_DISK_FULL;
        EXPECT_EQ(ops_.flush(fh).has_value(), step == "flush");
        toy_.flush_status = STATUS_SUCCESS;
      }
    }
    toy_.clear_calls();
    ASSERT_TRUE(ops_.release(fh));
    EXPECT_THAT(toy_.take_calls(), ElementsAre("Cleanup \\" + std::string(c.name) + " " + hex(c.flags), "Close"));
  }
  // An open that truncated always has its change time set.
  const auto node = make_file("tr-open", "0123");
  auto fh = ops_.open(node, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fh);
  ASSERT_TRUE(ops_.flush(*fh));
  toy_.clear_calls();
  ASSERT_TRUE(ops_.release(*fh));
  EXPECT_THAT(toy_.take_calls(), ElementsAre("Cleanup \\tr-open " + hex(kTimes | FspCleanupSetArchiveBit), "Close"));
}

// A truncate by name commits through the handle it opened and reports that commit: there is no
// close of the caller's to carry the failure; a truncate through the caller's handle leaves the
// commit to that handle's own flush.
TEST_F(OpsTest, TruncateByNameReportsItsCommit) {
  const auto node = make_file("tr", "0123456789");
  struct stat want {};
  want.st_size = 4;
  toy_.flush_status = STATUS_DISK_FULL;
  EXPECT_EQ(ops_.setattr(node, want, kSetSize, std::nullopt).error(), ENOSPC);
  EXPECT_EQ(toy_.open_contexts(), 0);

  auto fh = ops_.open(node, O_RDWR);
  ASSERT_TRUE(fh);
  EXPECT_TRUE(ops_.setattr(node, want, kSetSize, *fh));
  toy_.flush_status = STATUS_SUCCESS;
  ASSERT_TRUE(ops_.release(*fh));
  want.st_size = 2;
  auto st = ops_.setattr(node, want, kSetSize, std::nullopt);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->st_size, 2);
}

TEST_F(OpsTest, HandlesLeftOpenAreClosedWithTheFileSystem) {
  const auto node = make_file("left");
  ASSERT_TRUE(ops_.open(node, O_RDONLY));
  ASSERT_TRUE(ops_.opendir(kRootNode));
  EXPECT_EQ(toy_.open_contexts(), 2);
  FspFileSystemDelete(fs_);
  fs_ = nullptr;
  EXPECT_EQ(toy_.open_contexts(), 0);
}

}  // namespace
}  // namespace qoz::platform::fsp::fuse3
