// A file's inode number through the kernel's operations, driven without a mount against the toy
// file system: it is the file system's own number (the toy counts them up from 2, the root is 1),
// so it outlives the kernel's node of the file and follows the file through renames.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <utility>

#include "platform/fsp/fuse3/host.hpp"
#include "platform/fsp/fuse3/ops.hpp"
#include "tests/platform/support/toy_fs.hpp"

namespace qoz::platform::fsp::fuse3 {
namespace {

using testing::ToyFs;

class InodeNumberTest : public ::testing::Test {
 protected:
  InodeNumberTest() : fs_(toy_.create()), ops_(fs_->Host->ops()) {}
  ~InodeNumberTest() override { FspFileSystemDelete(fs_); }

  // The st_ino of a lookup of `name`; the kernel forgets the node again at once.
  std::uint64_t number_of(std::uint64_t parent, std::string_view name) {
    auto entry = ops_.lookup(parent, name);
    EXPECT_TRUE(entry) << name;
    if (!entry) return 0;
    ops_.forget(entry->node, 1);
    return entry->attr.st_ino;
  }
  std::uint64_t make_file(std::uint64_t parent, std::string_view name) {
    auto made = ops_.create(parent, name, 0644, O_WRONLY, Caller{1000, 1000, 022});
    EXPECT_TRUE(made) << name;
    if (!made) return 0;
    EXPECT_TRUE(ops_.release(made->second));
    return made->first.node;
  }
  std::uint64_t make_dir(std::uint64_t parent, std::string_view name) {
    auto made = ops_.mkdir(parent, name, 0755, Caller{1000, 1000, 022});
    EXPECT_TRUE(made) << name;
    return made ? made->node : 0;
  }
  // One listing pass of `node`: each entry as readdir gave it.
  std::map<std::string, DirItem> listing(std::uint64_t node) {
    std::map<std::string, DirItem> out;
    auto fh = ops_.opendir(node);
    EXPECT_TRUE(fh);
    if (!fh) return out;
    for (std::uint64_t offset = 0;;) {
      std::promise<Result<std::vector<DirItem>>> got;
      ops_.readdir(*fh, offset, [&](Result<std::vector<DirItem>> items) { got.set_value(std::move(items)); });
      auto items = got.get_future().get();
      EXPECT_TRUE(items);
      if (!items || items->empty()) break;
      for (auto& item : *items) out[item.name] = item;
      offset = items->back().next;
    }
    EXPECT_TRUE(ops_.releasedir(*fh));
    return out;
  }

  ToyFs toy_;
  FSP_FILE_SYSTEM* fs_;
  FuseOps& ops_;
};

// The kernel drops a node at its forget (under memory pressure, or drop_caches) and the next
// lookup makes a new one: the file's number stays, a folder's and a file's alike.
TEST_F(InodeNumberTest, NumbersOutliveTheKernelsNodes) {
  const auto dir = make_dir(kRootNode, "d");
  const auto file = make_file(dir, "f");
  const std::uint64_t dir_number = toy_.find(u"\\d")->index;
  const std::uint64_t file_number = toy_.find(u"\\d\\f")->index;
  ASSERT_NE(dir_number, file_number);
  EXPECT_EQ(ops_.getattr(dir, std::nullopt)->st_ino, dir_number);
  EXPECT_EQ(ops_.getattr(file, std::nullopt)->st_ino, file_number);
  EXPECT_EQ(ops_.getattr(kRootNode, std::nullopt)->st_ino, 1u);

  ops_.forget(file, 1);
  ops_.forget(dir, 1);
  EXPECT_EQ(ops_.nodes().size(), 1u) << "only the root is left";
  auto dir_again = ops_.lookup(kRootNode, "d");
  ASSERT_TRUE(dir_again);
  EXPECT_NE(dir_again->node, dir) << "a new node";
  EXPECT_EQ(dir_again->attr.st_ino, dir_number);
  EXPECT_EQ(number_of(dir_again->node, "f"), file_number);
  EXPECT_EQ(ops_.getattr(dir_again->node, std::nullopt)->st_ino, dir_number);
  ops_.forget(dir_again->node, 1);
}

// A rename keeps the number, for the node the kernel holds and after the kernel forgot it, also
// for a file below a renamed folder. A new file at a name that went away gets a number of its
// own, also while the file that had the name is still open: no two files share one.
TEST_F(InodeNumberTest, RenamesKeepTheNumberAndNewFilesGetTheirOwn) {
  const auto a = make_file(kRootNode, "a");
  const auto dir = make_dir(kRootNode, "d");
  const auto c = make_file(dir, "c");
  const std::uint64_t a_number = ops_.getattr(a, std::nullopt)->st_ino;
  const std::uint64_t c_number = ops_.getattr(c, std::nullopt)->st_ino;
  ops_.forget(c, 1);

  ASSERT_TRUE(ops_.rename(kRootNode, "a", kRootNode, "b", 0));
  ASSERT_TRUE(ops_.rename(kRootNode, "d", kRootNode, "e", 0));
  EXPECT_EQ(ops_.getattr(a, std::nullopt)->st_ino, a_number) << "the node the kernel holds";
  ops_.forget(a, 1);
  ops_.forget(dir, 1);
  EXPECT_EQ(number_of(kRootNode, "b"), a_number);
  auto e = ops_.lookup(kRootNode, "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(number_of(e->node, "c"), c_number);
  ops_.forget(e->node, 1);

  // The file at b stays open while its name goes and a new file takes it.
  auto b = ops_.lookup(kRootNode, "b");
  ASSERT_TRUE(b);
  auto fh = ops_.open(b->node, O_RDONLY);
  ASSERT_TRUE(fh);
  ASSERT_TRUE(ops_.unlink(kRootNode, "b"));
  const auto fresh = make_file(kRootNode, "b");
  const std::uint64_t fresh_number = ops_.getattr(fresh, std::nullopt)->st_ino;
  EXPECT_NE(fresh_number, a_number);
  EXPECT_NE(fresh_number, c_number);
  EXPECT_EQ(ops_.getattr(b->node, *fh)->st_ino, a_number) << "the open file keeps its own";
  EXPECT_TRUE(ops_.release(*fh));
  ops_.forget(b->node, 1);
  ops_.forget(fresh, 1);
  EXPECT_EQ(number_of(kRootNode, "b"), fresh_number);
}

// A listing gives each entry the number a stat of it answers (readdir's d_ino, and the
// attributes readdirplus hands out), whether or not the kernel holds the entry's node.
TEST_F(InodeNumberTest, ListingsGiveTheNumbersStatGives) {
  const auto dir = make_dir(kRootNode, "d");
  make_file(kRootNode, "f");
  ASSERT_TRUE(ops_.symlink("d", kRootNode, "l", Caller{}));
  std::map<std::string, std::uint64_t> stated;
  for (const char* name : {"d", "f", "l"}) stated[name] = number_of(kRootNode, name);
  stated["."] = 1;
  const auto listed = listing(kRootNode);
  for (const auto& [name, number] : stated) {
    ASSERT_TRUE(listed.contains(name)) << name;
    EXPECT_EQ(listed.at(name).ino, number) << name;
    if (name == ".") continue;
    auto entry = ops_.listed_entry(kRootNode, listed.at(name));
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->attr.st_ino, number) << name;
    ops_.forget(entry->node, 1);
  }
  EXPECT_EQ(listing(dir).at(".").ino, stated["d"]);
}

// A file system that gives a file no number (0): the file shows its node id, as long as the
// kernel holds the node, in a stat and in a listing.
TEST_F(InodeNumberTest, WithoutANumberOfTheFileSystemTheNodeIdStandsIn) {
  ops_.forget(make_file(kRootNode, "n"), 1);
  ASSERT_TRUE(toy_.change(u"\\n", [](testing::ToyNode& node) { node.index = 0; }));
  EXPECT_EQ(listing(kRootNode).at("n").ino, kUnknownIno) << "no node yet";
  auto entry = ops_.lookup(kRootNode, "n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->attr.st_ino, entry->node);
  EXPECT_EQ(ops_.getattr(entry->node, std::nullopt)->st_ino, entry->node);
  EXPECT_EQ(listing(kRootNode).at("n").ino, entry->node);
  ops_.forget(entry->node, 1);
}

}  // namespace
}  // namespace qoz::platform::fsp::fuse3
