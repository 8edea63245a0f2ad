// ReadDirectory through the host's operations, over a listing the test scripts.
#include "app/surface/read_directory.hpp"

#include <fcntl.h>

#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "tests/app/surface/support/surface_fixture.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

struct FakeListing {
  std::mutex mutex;
  std::vector<fs::ListingSnapshotEntry> children;
  std::set<std::string> gone;  // listed, but no longer resolving
  int populated = 0;

  CoreCalls calls() {
    CoreCalls c;
    c.getattr_info = [](std::uint64_t ino) -> boost::asio::awaitable<std::expected<fs::WindowsFileInfo, fsp::NTSTATUS>> {
      fs::WindowsFileInfo info;
      info.index_number = ino;
      info.file_attributes = 0x10;
      co_return info;
    };
    c.populate_dir_children = [this](std::uint64_t, fs::ContextCapture)
        -> boost::asio::awaitable<std::expected<std::shared_ptr<const fs::ListingSnapshot>, fs::FsError>> {
      std::lock_guard lock(mutex);
      ++populated;
      co_return std::make_shared<const fs::ListingSnapshot>(fs::ListingSnapshot{children});
    };
    c.readdir_entry = [this](std::uint64_t, const fs::ListingSnapshotEntry& entry) -> boost::asio::awaitable<DirEntryAnswer> {
      std::lock_guard lock(mutex);
      if (gone.contains(entry.name)) co_return std::monostate{};
      fs::WindowsFileInfo info;
      info.index_number = entry.ino;
      info.file_attributes = entry.kind == fs::kind::directory ? 0x10 : 0x80;
      co_return info;
    };
    return c;
  }
};

struct ListingHolder {
  FakeListing listing;
};

struct ReadDirectoryTest : ListingHolder, testing::SurfaceFixture {
  static inline std::uint64_t dir_handle = 0;
  ReadDirectoryTest() : SurfaceFixture(fs::FuseConfig{}, listing.calls()) {
    dir_handle = handle(fs::kRootIno, 0, fs::HandleKind::Directory);
    table->Open = [](fsp::FSP_FILE_SYSTEM*, fsp::PWSTR, fsp::UINT32, fsp::UINT32, fsp::PVOID* pcontext,
                     fsp::FSP_FSCTL_FILE_INFO* info) -> NTSTATUS {
      auto* file = new WinFileContext();
      file->ino = fs::kRootIno;
      file->fh = dir_handle;
      file->is_dir = true;
      *pcontext = file;
      *info = {};
      info->FileAttributes = 0x10;
      return fsp::STATUS_SUCCESS;
    };
    table->Close = [](fsp::FSP_FILE_SYSTEM*, fsp::PVOID pcontext) -> NTSTATUS {
      std::unique_ptr<WinFileContext> file(static_cast<WinFileContext*>(pcontext));
      file->pending->wait_idle();
      return fsp::STATUS_SUCCESS;
    };
  }
  ~ReadDirectoryTest() override {
    if (file_system != nullptr) fsp::FspFileSystemDelete(std::exchange(file_system, nullptr));
  }

  void add(const std::string& name, std::uint8_t kind = fs::kind::file) {
    listing.children.push_back({.name = name, .ino = 100 + listing.children.size(), .listed = nullptr, .kind = kind});
  }
  // Every name of one pass, as the kernel reads them (the host asks again with a marker whenever
  // its buffer was full).
  fsp::fuse3::Result<std::vector<std::string>> list() {
    auto fh = ops().opendir(fs::kRootIno);
    if (!fh) return std::unexpected(fh.error());
    std::vector<std::string> names;
    std::uint64_t offset = 0;
    for (;;) {
      std::promise<fsp::fuse3::Result<std::vector<fsp::fuse3::DirItem>>> got;
      ops().readdir(*fh, offset, [&](auto items) { got.set_value(std::move(items)); });
      auto items = got.get_future().get();
      if (!items) return std::unexpected(items.error());
      if (items->empty()) break;
      for (const auto& item : *items) names.push_back(item.name);
      offset = items->back().next;
    }
    EXPECT_TRUE(ops().releasedir(*fh));
    return names;
  }
};

TEST_F(ReadDirectoryTest, EmptyDirectoryListsDotAndDotDot) {
  ASSERT_NE(table->ReadDirectory, nullptr);
  EXPECT_EQ(list().value(), (std::vector<std::string>{".", ".."}));
}

TEST_F(ReadDirectoryTest, OrderFollowsUtf8BytesAndSkipsWhatNoLongerResolves) {
  add("b");
  add("-dash");
  add("\xF0\x9F\x98\x80smile");  // U+1F600
  add("\xEF\xBC\x81" "bang");       // U+FF01: sorts before U+1F600 in UTF-8 (not in UTF-16)
  add("a", fs::kind::directory);
  add("gone");
  listing.gone.insert("gone");
  EXPECT_EQ(list().value(), (std::vector<std::string>{"-dash", ".", "..", "a", "b", "\xEF\xBC\x81" "bang",
                                                      "\xF0\x9F\x98\x80smile"}));
}

TEST_F(ReadDirectoryTest, ANameThatIsNoUtf8IsLeftOutAndTheRestIsListed) {
  add("a");
  add("bad\xFFname");
  add("z");
  EXPECT_EQ(list().value(), (std::vector<std::string>{".", "..", "a", "z"}));
}

TEST_F(ReadDirectoryTest, ANameBeyondTheRecordsSizeFieldFailsTheListing) {
  add("a");
  add(std::string(kMaxDirInfoNameUnits + 1, 'm'));
  add("z");
  auto names = list();
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), ENAMETOOLONG);
}

TEST_F(ReadDirectoryTest, LongListingsContinueAfterTheMarkerWithoutLossOrRepetition) {
  std::vector<std::string> expected{".", ".."};
  for (int i = 0; i < 1500; ++i) {
    const std::string name = fmt::format("file-{:05}-{}", i, std::string(40, 'x'));
    add(name);
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return compare_names(a, b) < 0; });
  auto names = list();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, expected);
  EXPECT_EQ(listing.populated, 1) << "continuation requests reuse the handle's snapshot";
}

TEST(ReadDirectoryOrder, BytesDecideAndPrefixesComeFirst) {
  EXPECT_TRUE(compare_names(".", "..") < 0);
  EXPECT_TRUE(compare_names("-", ".") < 0);
  EXPECT_TRUE(compare_names("a", "ab") < 0);
  EXPECT_TRUE(compare_names("\xC3\xA9", "z") > 0);
  EXPECT_TRUE(compare_names("same", "same") == 0);
}

TEST(ReadDirectoryRecords, NameLengthLimit) {
  std::vector<std::byte> buffer(1 << 17);
  std::uint32_t transferred = 0;
  EXPECT_EQ(*add_dir_info(std::string(kMaxDirInfoNameUnits, 'a'), {}, buffer.data(), buffer.size(), &transferred),
            AddDirInfo::added);
  EXPECT_EQ(add_dir_info(std::string(kMaxDirInfoNameUnits + 1, 'a'), {}, buffer.data(), buffer.size(), &transferred)
                .error(),
            fsp::STATUS_NAME_TOO_LONG);
  std::uint32_t small = 0;
  EXPECT_EQ(*add_dir_info("x", {}, buffer.data(), 64, &small), AddDirInfo::full);
  EXPECT_EQ(small, 0u);
}

}  // namespace
}  // namespace qoz::app::surface
