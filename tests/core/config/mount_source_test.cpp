#include "core/config/mount_source.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qoz::fs;

constexpr std::string_view kUriRefused = "挂载源格式为 /qoz/<bucket>[:/prefix]，不支持 qoz:// URI";
constexpr std::string_view kNoBucket = "挂载源缺少桶名，格式为 /qoz/<bucket>[:/prefix]";

TEST(MountSource, ParsesBucketAndPrefix) {
  const std::pair<std::string, MountSource> cases[] = {
      {"/qoz/b", {"b", std::nullopt}},        {"/qoz/b:/", {"b", ""}},
      {"/qoz/b:/x/y", {"b", "x/y"}},          {"/qoz/b:x", {"b", "x"}},
      {"/qoz/b:/x:/y", {"b", "x:/y"}},        {"b", {"b", std::nullopt}},
      {"mybucket:/dir", {"mybucket", "dir"}}, {"///qoz/b", {"b", std::nullopt}},
      {"Qoz://bucket", {"Qoz", "/bucket"}},   {"/qoz/inst#space", {"inst#space", std::nullopt}},
      {"/qoz/ b :/p", {" b ", "p"}},
  };
  for (const auto& [raw, expected] : cases) {
    auto source = parse_mount_source(raw);
    ASSERT_TRUE(source) << raw << " " << source.error();
    EXPECT_EQ(*source, expected) << raw;
  }
}

TEST(MountSource, RefusesUrisAndMissingBuckets) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"qoz://bucket", kUriRefused}, {"//qoz://bucket", kUriRefused}, {"/qoz/", kNoBucket},
      {"/qoz/:/p", kNoBucket},       {"/qoz/ :/p", kNoBucket},        {"", kNoBucket},
      {"/qoz/\u3000:/p", kNoBucket},
  };
  for (const auto& [raw, message] : cases) {
    auto source = parse_mount_source(raw);
    ASSERT_FALSE(source) << raw;
    EXPECT_EQ(source.error(), message) << raw;
  }
}

TEST(DriveLetter, NormalisesOrRefuses) {
  EXPECT_EQ(parse_drive_letter("z:"), "Z:");
  EXPECT_EQ(normalize_drive_letter("Q:"), "Q:");
  for (std::string_view bad : {"Z:\\", "ZZ:", "1:", " Z:", "Z", "", "\xc3\x84:"}) {
    EXPECT_EQ(parse_drive_letter(bad).error(), "挂载点必须是盘符，例如 Z:") << bad;
  }
}

}  // namespace
