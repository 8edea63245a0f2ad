#include "core/inode_table/posix_meta.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"
#include "core/inode_table/local_change.hpp"
#include "nativeclient/uni_client.hpp"

namespace qoz::fs {
namespace {

TEST(PosixMeta, ParseMetaInt) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"420", 420},         {" 0644 ", 420},      {"0755", 493},         {"0x1A4", 420},
      {"0X1a4", 420},       {"+420", 420},        {"+0644", 644},        {"0", 0},
      {"00", 0},            {"08", std::nullopt}, {"0x", std::nullopt},  {"0x+", std::nullopt},
      {"0x-1", std::nullopt}, {"0x+1f", 31},      {"-1", std::nullopt},  {"+", std::nullopt},
      {"", std::nullopt},   {"1 2", std::nullopt}, {"0o755", std::nullopt},
      {"4294967295", 4294967295u}, {"0xFFFFFFFF", 4294967295u}, {"037777777777", 4294967295u},
      {"4294967296", std::nullopt}, {"0x100000000", std::nullopt}, {"040000000000", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_meta_int(text), want) << "'" << text << "'";
}

TEST(PosixMeta, ParseMetaTimestamp) {
  using T = std::optional<ParsedTime>;
  const std::pair<std::string, T> cases[] = {
      {"1700000000", ParsedTime{1700000000, 0}},
      {"1700000000.000000005", ParsedTime{1700000000, 5}},
      {"1700000000.5", ParsedTime{1700000000, 5}},
      {"1700000000.1500000000", ParsedTime{1700000001, 500000000}},
      {"+1700000000.+5", ParsedTime{1700000000, 5}},
      {" 1700000000 ", ParsedTime{1700000000, 0}},
      {"-1", std::nullopt}, {".5", std::nullopt}, {"5.", std::nullopt}, {"5.x", std::nullopt},
      {"5.-1", std::nullopt}, {"5 .5", std::nullopt}, {"5.5.5", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt}, {"1.4294967296", std::nullopt},
      {"18446744073709551615", ParsedTime{18446744073709551615ULL, 0}},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615.1000000000", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_meta_timestamp(text), want) << "'" << text << "'";
}

TEST(PosixMeta, DecodeWithFallbacksAndApplyRespectsTheHold) {
  UserMetaMap meta{{"permissions", "0600"}, {"owner", "5"}, {"gid", "6"},
                   {"goog-reserved-file-mtime", "1"}, {"rdev", "0x10"}};
  PosixMeta p = parse_posix_meta(meta);
  EXPECT_EQ(p.mode, 0600u);
  EXPECT_EQ(p.uid, 5u);
  EXPECT_EQ(p.gid, 6u);
  EXPECT_EQ(p.mtime, kUnsetMtime + 10000000u);
  EXPECT_FALSE(p.atime);

  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto inode = std::make_shared<Inode>(9, InodeLocation{make_text("k"), make_text("k"), 1},
                                       kind::file, AttrSnapshot{});
  set_attr_hold(inode);
  {
    std::unique_lock lock(inode->state_lock);
    apply_posix_meta_to_attrs(p, *inode, inode->state);
    EXPECT_FALSE(inode->state.mode);
  }
  apply_posix_meta_to_inode(p, inode);  // a local change ignores the hold
  EXPECT_EQ(inode->state.mode, 0600u);
  EXPECT_EQ(inode->rdev.load(), 16u);
}

TEST(PosixMeta, EncodeWritesCanonicalFormsThatReadBack) {
  PosixMeta written;
  written.mode = 0100644;
  written.uid = 1000;
  written.gid = 0;
  written.atime = kUnsetMtime + 17000000000000000ULL;      // whole seconds
  written.mtime = kUnsetMtime + 17000000000000000ULL + 1;  // 100 ns past
  written.ctime = kUnsetMtime - 5;                         // before 1970
  UserMetaMap map{{"permissions", "0600"}, {"mode", "1"}, {"other", "x"}};
  encode_posix_meta(written, map);
  EXPECT_EQ(map, (UserMetaMap{{"permissions", "0600"},
                              {"mode", "33188"},
                              {"other", "x"},
                              {"uid", "1000"},
                              {"gid", "0"},
                              {"atime", "1700000000"},
                              {"mtime", "1700000000.000000100"},
                              {"ctime", "0"}}));
  auto read = parse_posix_meta(map);
  EXPECT_EQ(read.mode, written.mode);
  EXPECT_EQ(read.uid, written.uid);
  EXPECT_EQ(read.gid, written.gid);
  EXPECT_FALSE(read.rdev);
  EXPECT_EQ(read.atime, written.atime);
  EXPECT_EQ(read.mtime, written.mtime);
  EXPECT_EQ(read.ctime, kUnsetMtime);
}

TEST(PosixMeta, AMapOfTheRecordAloneHoldsOnlyItsPresentKeys) {
  EXPECT_TRUE(posix_meta_map(PosixMeta{}).empty());
  PosixMeta record;
  record.mode = 0100600;
  record.uid = 7;
  record.mtime = kUnsetMtime + 17000000000000000ULL;
  EXPECT_EQ(posix_meta_map(record), (UserMetaMap{{"mode", "33152"}, {"uid", "7"}, {"mtime", "1700000000"}}));
}

TEST(PosixMeta, AListingBatchYieldsItsFileEntriesInOrder) {
  const auto batch_of = [](std::initializer_list<const char*> keys) {
    std::deque<nc::UniObjectMeta> batch;
    for (const char* key : keys) batch.emplace_back().key = key;
    return batch;
  };
  auto mixed = batch_of({"a/", "b", "c/", "d"});
  std::vector<std::string> files;
  while (auto entry = next_file_entry(mixed)) files.push_back(entry->key);
  EXPECT_EQ(files, (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(mixed.empty());

  auto folders = batch_of({"x/", "y/"});
  EXPECT_FALSE(next_file_entry(folders));
  EXPECT_TRUE(folders.empty());
}

}  // namespace
}  // namespace qoz::fs
