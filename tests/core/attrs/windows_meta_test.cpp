#include "core/attrs/windows_meta.hpp"

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"
#include "base/time.hpp"

namespace qoz::fs {
namespace {

TEST(WindowsMeta, EncodeWritesOnlyPresentFieldsWithTheirAnchors) {
  UserMetaMap meta{{"win-change-time", "5"}, {"mode", "33188"}};
  encode_windows_meta(meta, WindowsMetaUpdate{.access_time = 0, .write_time = kUnsetMtime + 9, .attributes = 0x10 | 0x27},
                      777);
  EXPECT_EQ(meta, (UserMetaMap{{"mode", "33188"},
                               {"win-attributes", "39"},  // the directory bit is dropped
                               {"win-change-time", "5"},  // untouched: no change time in the update
                               {"win-access-time", "0"},
                               {"win-access-anchor", "116444736000000000"},
                               {"win-write-time", "116444736000000009"},
                               {"win-write-anchor", "116444736000000009"}}));
  encode_windows_meta(meta, WindowsMetaUpdate{.change_time = 42}, 777);
  EXPECT_EQ(meta.at("win-change-anchor"), "777");

  const auto read = parse_windows_meta(meta);
  EXPECT_EQ(read.attributes, 0x27u);
  EXPECT_EQ(read.access_time, 0u);
  EXPECT_EQ(read.access_anchor, kUnsetMtime);
  EXPECT_EQ(read.change_time, 42u);
  EXPECT_FALSE(read.creation_time);
}

TEST(WindowsMeta, ReadsOnlyExactValues) {
  struct Case {
    const char* attributes;
    std::uint32_t want;
  };
  const Case cases[] = {{"39", 0x27}, {"+39", 0x27}, {"128", 0}, {"4294967296", 0}, {" 39", 0}, {"-1", 0}, {"", 0},
                        {"+", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_windows_meta(UserMetaMap{{"win-attributes", c.attributes}}).attributes, c.want) << c.attributes;
  }
  EXPECT_EQ(parse_windows_meta({}), WindowsMeta{});
  EXPECT_FALSE(parse_windows_meta({{"win-write-time", "18446744073709551616"}}).write_time);

  UserMetaMap link;
  encode_windows_link_meta(link, true);
  auto read = parse_windows_meta(link);
  EXPECT_TRUE(read.link_directory && read.link_platform_windows);
  link["win-link-directory"] = "true";
  EXPECT_FALSE(parse_windows_meta(link).link_directory);
  remove_windows_link_meta(link);
  EXPECT_TRUE(link.empty());
}

TEST(WindowsMeta, InitialMetaOfACreate) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  const auto now = base::filetime_from_system(vclock.system_now());
  EXPECT_EQ(initial_windows_meta(0x4000).error(), kStatusNotSupported);  // encrypted
  EXPECT_EQ(initial_windows_meta(0x80 | kFileAttributeArchive).value(),
            (UserMetaMap{{"win-attributes", "32"}, {"win-creation-time", std::to_string(now)}}));
  EXPECT_EQ(initial_windows_meta(0x80).value().at("win-attributes"), "0");
}

}  // namespace
}  // namespace qoz::fs
