#include "app/surface/windows_path.hpp"

#include <gtest/gtest.h>

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;

TEST(WindowsPath, SplitsValidPaths) {
  EXPECT_TRUE(split_windows_path(u"")->empty());
  EXPECT_TRUE(split_windows_path(u"\\")->empty());
  EXPECT_EQ(*split_windows_path(u"\\a\\b c\\d.txt"), (std::vector<std::string>{"a", "b c", "d.txt"}));
  EXPECT_EQ(*split_windows_path(u"\\\u00e9t\u00e9"), (std::vector<std::string>{"\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(*split_windows_path(u"\\Ab"), (std::vector<std::string>{"Ab"})) << "no case folding";
}

TEST(WindowsPath, RefusesBadPaths) {
  struct Row {
    std::u16string path;
    PathSplitError error;
  };
  const std::u16string long_component(256, u'x');
  std::u16string long_path = u"\\" + std::u16string(1025, u'y');  // 1026 units
  std::u16string long_path_bad = long_path;
  long_path_bad[5] = u':';
  const Row rows[] = {
      {u"a\\b", PathSplitError::invalid_name},
      {u"\\a\\\\b", PathSplitError::invalid_name},
      {u"\\a\\", PathSplitError::invalid_name},
      {u"\\file:stream", PathSplitError::invalid_name},
      {u"\\a/b", PathSplitError::invalid_name},
      {u"\\.", PathSplitError::invalid_name},
      {u"\\a\\..\\b", PathSplitError::invalid_name},
      {std::u16string(u"\\a\0b", 4), PathSplitError::invalid_name},
      {u"\\" + long_component, PathSplitError::component_too_long},
      {long_path, PathSplitError::path_too_long},
      {long_path_bad, PathSplitError::path_too_long},
      {u"\\x\xD800y", PathSplitError::invalid_utf16},
  };
  for (const Row& row : rows) {
    auto result = split_windows_path(row.path);
    ASSERT_FALSE(result) << row.path.size();
    EXPECT_EQ(result.error(), row.error) << row.path.size();
  }
  EXPECT_EQ(path_split_status(PathSplitError::invalid_utf16), fsp::STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(path_split_status(PathSplitError::invalid_name), fsp::STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(path_split_status(PathSplitError::component_too_long), fsp::STATUS_NAME_TOO_LONG);
  EXPECT_EQ(path_split_status(PathSplitError::path_too_long), fsp::STATUS_NAME_TOO_LONG);
}

TEST(WindowsPath, LimitsAreInclusive) {
  EXPECT_TRUE(split_windows_path(u"\\" + std::u16string(255, u'x')));
  // 1025 units: four components of 254, a fifth of 4, and separators.
  std::u16string path;
  for (int i = 0; i < 4; ++i) path += u"\\" + std::u16string(254, u'a');
  path += u"\\" + std::u16string(1025 - path.size() - 1, u'b');
  ASSERT_EQ(path.size(), 1025u);
  EXPECT_TRUE(split_windows_path(path));
}

}  // namespace
}  // namespace qoz::app::surface
