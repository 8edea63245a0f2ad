#include "nativeclient/services/common.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nativeclient/services/local_folder.hpp"

namespace qoz::nc {
namespace {

TEST(Common, KeyHelpers) {
  EXPECT_EQ(strip_key_prefix("src/", "src/x"), "x");
  EXPECT_EQ(strip_key_prefix("", "src/x"), "src/x");
  EXPECT_EQ(strip_key_prefix("dst/", "src/x"), "src/x");
  EXPECT_EQ(last_key_component("a/b/c.txt"), "c.txt");
  EXPECT_EQ(last_key_component("a/b/"), "");
  EXPECT_EQ(last_key_component("c.txt"), "c.txt");
  MetaMap meta{{"k", "v"}};
  EXPECT_EQ(meta_value_or_empty(meta, "k"), "v");
  EXPECT_EQ(meta_value_or_empty(meta, "missing"), "");
  EXPECT_EQ(meta_value_cloned(meta, "k"), "v");
  EXPECT_EQ(meta_value_cloned(meta, "missing"), "");
}

TEST(Common, ZeroBlocks) {
  EXPECT_EQ(zero_bytes_1mib().size(), 1024u * 1024u);
  EXPECT_EQ(zero_bytes_8kib().size(), 8192u);
  EXPECT_EQ(zero_bytes_8kib().data(), zero_bytes_8kib().data());
  for (auto b : zero_bytes_8kib()) ASSERT_EQ(b, std::byte{0});
}

class LocalFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("nc-folder-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "a" / "b");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::filesystem::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); }

  std::filesystem::path root_;
};

TEST_F(LocalFolder, SizeSumsFilesAndNeverFollowsLinks) {
  write(root_ / "top", 10);
  write(root_ / "a" / "mid", 20);
  write(root_ / "a" / "b" / "deep", 30);
  std::filesystem::create_directory_symlink(root_ / "a", root_ / "loop");
  const auto link_size = std::filesystem::read_symlink(root_ / "loop").native().size();
  auto size = folder_size(root_.string());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 60u + link_size);
  EXPECT_FALSE(folder_size((root_ / "missing").string()));
}

TEST_F(LocalFolder, RemovalRefusesAnEmptyPath) {
  EXPECT_EQ(remove_folder_tree("").error(), std::make_error_code(std::errc::invalid_argument));
  write(root_ / "a" / "f", 1);
  EXPECT_TRUE(remove_folder_tree(root_.string()));
  EXPECT_FALSE(std::filesystem::exists(root_));
  EXPECT_TRUE(remove_folder_tree(root_.string()));  // already gone
}

}  // namespace
}  // namespace qoz::nc
