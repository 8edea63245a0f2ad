#include "core/config/fuse_config_file.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qoz::fs;

std::string sample_value(std::string_view type) {
  if (type == "text") return "\"v\"";
  if (type == "boolean") return "false";
  return "7";
}

TEST(FuseConfigFile, EmptyOrCommentOnlyTextLeavesEveryKeyAbsent) {
  for (std::string_view text : {"", "# only a comment\n\n   # another\n"}) {
    auto file = parse_fuse_config_file(text);
    ASSERT_TRUE(file) << text;
#define QOZ_EXPECT_ABSENT(key, type) EXPECT_FALSE(file->key.has_value()) << #key;
    QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_EXPECT_ABSENT)
#undef QOZ_EXPECT_ABSENT
    EXPECT_FALSE(file->premount);
  }
}

TEST(FuseConfigFile, ReadsEveryKeyOfTheList) {
  std::string text;
  std::size_t count = 0;
#define QOZ_WRITE_KEY(key, type)                                  \
  text += std::string(#key) + " = " + sample_value(#type) + "\n"; \
  ++count;
  QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_WRITE_KEY)
#undef QOZ_WRITE_KEY
  EXPECT_EQ(count + 1, kFuseConfigFileKeyCount);
  auto file = parse_fuse_config_file(text);
  ASSERT_TRUE(file) << file.error().message;
#define QOZ_EXPECT_PRESENT(key, type) EXPECT_TRUE(file->key.has_value()) << #key;
  QOZ_FUSE_CONFIG_FILE_KEYS(QOZ_EXPECT_PRESENT)
#undef QOZ_EXPECT_PRESENT
  EXPECT_EQ(*file->region, "v");
  EXPECT_EQ(*file->uid, 7u);
  EXPECT_EQ(*file->ro, false);
}

TEST(FuseConfigFile, KeyIndexIsExact) {
  EXPECT_EQ(fuse_config_field_index("storage_type"), 0u);
  EXPECT_EQ(fuse_config_field_index("disk_file_io_mode"), 83u);
  EXPECT_EQ(fuse_config_field_index("premount"), 84u);
  for (std::string_view other : {"Region", "region ", "", "regio", "premounts"}) {
    EXPECT_EQ(fuse_config_field_index(other), 85u) << other;
  }
}

TEST(FuseConfigFile, KeysOutsideTheListAreSkipped) {
  auto file = parse_fuse_config_file(
      "Region = \"caps\"\n"
      "\"region\" = \"quoted\"\n"
      "junk = [[1, 2], {a = {b = {c = 1}}}]\n"
      "[general]\n"
      "endpoint = \"inside a section\"\n"
      "[[servers]]\n"
      "name = \"x\"\n"
      "[deep.er.table]\n"
      "x = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->region, "quoted");
  EXPECT_FALSE(file->endpoint);
}

TEST(FuseConfigFile, EmptyTextIsAPresentValue) {
  auto file = parse_fuse_config_file("region = ''\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->region, "");
}

TEST(FuseConfigFile, IntegersInAnyNotationAndFullRanges) {
  auto file = parse_fuse_config_file(
      "file_mode = 0o644\n"
      "dir_mode = 0x1ED\n"
      "uid = 4_294_967_295\n"
      "max_background = 65535\n"
      "open_handle_soft_limit_percent = 0b11111111\n"
      "part_size = 9223372036854775807\n"
      "random_write_flush_interval = -5\n"
      "mount_startup_timeout_sec = 0\n");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->file_mode, 420u);
  EXPECT_EQ(file->dir_mode, 493u);
  EXPECT_EQ(file->uid, 4294967295u);
  EXPECT_EQ(file->max_background, 65535u);
  EXPECT_EQ(file->open_handle_soft_limit_percent, 255u);
  EXPECT_EQ(file->part_size, 9223372036854775807u);
  EXPECT_EQ(file->random_write_flush_interval, -5);
  EXPECT_EQ(file->mount_startup_timeout_sec, 0u);
}

struct BadValue {
  std::string text;
  std::uint32_t line;
  std::string message;
  std::string path;
};

TEST(FuseConfigFile, TypeAndRangeErrorsCarryTheLineOfTheValue) {
  const BadValue cases[] = {
      {"file_mode = \"644\"", 1, "invalid type: string \"644\", expected u32", "file_mode"},
      {"\n\nmax_background = 70000", 3, "invalid value: integer `70000`, expected u16",
       "max_background"},
      {"open_handle_soft_limit_percent = 300", 1, "invalid value: integer `300`, expected u8",
       "open_handle_soft_limit_percent"},
      {"part_size = -1", 1, "invalid value: integer `-1`, expected u64", "part_size"},
      {"max_inode_num = -1", 1, "invalid value: integer `-1`, expected u64", "max_inode_num"},
      {"ro = \"true\"", 1, "invalid type: string \"true\", expected a boolean", "ro"},
      {"ro = 1", 1, "invalid type: integer `1`, expected a boolean", "ro"},
      {"attr_ttl = 1.5", 1, "invalid type: floating point `1.5`, expected u64", "attr_ttl"},
      {"log_dir = 1979-05-27", 1, "invalid type: map, expected a string", "log_dir"},
      {"region = [\"a\"]", 1, "invalid type: sequence, expected a string", "region"},
      {"pprof_port = true", 1, "invalid type: boolean `true`, expected i64", "pprof_port"},
      {"x = 1\npremount = \"wait\"", 2, "invalid type: string \"wait\", expected struct Config",
       "premount"},
  };
  for (const auto& c : cases) {
    auto file = parse_fuse_config_file(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().message, c.message) << c.text;
    EXPECT_EQ(file.error().line, c.line) << c.text;
    EXPECT_EQ(file.error().path, c.path) << c.text;
  }
}

TEST(FuseConfigFile, FirstErrorInDocumentOrderWins) {
  // attr_ttl sorts before uid, but uid comes first in the text.
  auto file = parse_fuse_config_file("region = \"r\"\nuid = \"a\"\nattr_ttl = \"b\"\n");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().path, "uid");
  EXPECT_EQ(file.error().line, 2u);
}

TEST(FuseConfigFile, SyntaxErrorsCountLineFeedsOnly) {
  for (std::string_view text : {"a = 1\nb = 2\nc = = 3\n", "a = 1\r\nb = 2\r\nc = = 3\r\n"}) {
    auto file = parse_fuse_config_file(text);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().line, 3u);
  }
  auto repeated = parse_fuse_config_file("region = \"a\"\nregion = \"b\"\n");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().line, 2u);
}

}  // namespace
