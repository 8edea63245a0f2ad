// Finding and following symbolic links on a path, with links kept in a small table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/fsp/file_system.hpp"
#include "platform/fsp/reparse.hpp"
#include "platform/fsp/wide.hpp"

namespace qoz::platform::fsp {
namespace {

// Path → link target.
std::map<std::u16string, std::string>* g_links = nullptr;

NTSTATUS get_by_name(FSP_FILE_SYSTEM*, PVOID, PWSTR name, BOOLEAN, PVOID buffer, SIZE_T* size) {
  auto it = g_links->find(std::u16string(wide_view(name)));
  if (it == g_links->end()) return STATUS_NOT_A_REPARSE_POINT;
  if (buffer == nullptr && size == nullptr) return STATUS_SUCCESS;
  auto data = *symlink_reparse_data(it->second);
  if (*size < data.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, data.data(), data.size());
  *size = data.size();
  return STATUS_SUCCESS;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { g_links = &links_; }
  void TearDown() override { g_links = nullptr; }

  struct Outcome {
    NTSTATUS status;
    IO_STATUS_BLOCK io{};
    std::vector<std::byte> buffer;
  };
  Outcome resolve(std::u16string path, bool last = true) {
    Outcome out{};
    out.buffer.resize(4096);
    SIZE_T size = out.buffer.size();
    out.status = FspFileSystemResolveReparsePoints(&fs_, get_by_name, nullptr, path.data(), 0,
                                                  last, &out.io, out.buffer.data(), &size);
    out.buffer.resize(std::min<SIZE_T>(size, 4096));
    return out;
  }
  static std::u16string as_path(const std::vector<std::byte>& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
  }

  std::map<std::u16string, std::string> links_;
  FSP_FILE_SYSTEM fs_{};
};

TEST_F(ResolveTest, FindReportsTheFirstLinkOnThePathButNotTheLastComponent) {
  links_[u"\\a\\l"] = "x";
  links_[u"\\last"] = "y";
  UINT32 index = 0;
  std::u16string below = u"\\a\\l\\f";
  ASSERT_TRUE(FspFileSystemFindReparsePoint(&fs_, get_by_name, nullptr, below.data(), &index));
  EXPECT_EQ(index, 4u);  // the end of "\a\l"
  std::u16string last = u"\\last";
  EXPECT_FALSE(FspFileSystemFindReparsePoint(&fs_, get_by_name, nullptr, last.data(), &index));
  std::u16string plain = u"\\a\\b\\c";
  EXPECT_FALSE(FspFileSystemFindReparsePoint(&fs_, get_by_name, nullptr, plain.data(), &index));
}

TEST_F(ResolveTest, RelativeLinksAreSplicedAndDotsDropped) {
  links_[u"\\a\\l"] = "../b/c";
  links_[u"\\b\\c"] = "d";
  auto out = resolve(u"\\a\\l\\file");
  ASSERT_EQ(out.status, STATUS_REPARSE);
  EXPECT_EQ(out.io.Information, 0u);
  EXPECT_EQ(as_path(out.buffer), u"\\b\\d\\file");
  // The last component is followed only when asked.
  out = resolve(u"\\a\\l", false);
  EXPECT_EQ(out.status, STATUS_SUCCESS);
  out = resolve(u"\\plain\\path");
  EXPECT_EQ(out.status, STATUS_SUCCESS);
}

TEST_F(ResolveTest, LinksLeavingTheVolumeComeBackAsReparseData) {
  links_[u"\\up"] = "../../outside";
  EXPECT_EQ(resolve(u"\\up\\x").status, STATUS_REPARSE_POINT_NOT_RESOLVED);
  links_[u"\\abs"] = "/srv/data";
  auto out = resolve(u"\\abs\\x");
  ASSERT_EQ(out.status, STATUS_REPARSE);
  EXPECT_EQ(out.io.Information, IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(*symlink_target(out.buffer), "/srv/data");
  // A loop ends after a bounded number of links with the looping link's data.
  links_[u"\\loop"] = "loop";
  out = resolve(u"\\loop");
  EXPECT_EQ(out.status, STATUS_REPARSE);
  EXPECT_EQ(out.io.Information, IO_REPARSE_TAG_SYMLINK);
}

}  // namespace
}  // namespace qoz::platform::fsp
