// Symbolic links end to end over qoz-emulator (a flat bucket, a hierarchical bucket, a
// directory-service space): links made through the host's operations and the conversions of
// SetReparsePoint and DeleteReparsePoint, checked again through a second mount of the same
// bucket, so that what the service keeps is what the tests see.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "tests/app/surface/support/emulator_mount.hpp"
#include "tests/core/support/emulator_backends.hpp"

namespace qoz::app::surface {
namespace {

namespace fsp = platform::fsp;
using testing::kMe;
using testing::kOpenReparse;
using testing::kRootNode;

class SymlinkOverEmulator : public fs::testing::EmulatorBackendsTest {
 protected:
  SymlinkOverEmulator() : EmulatorBackendsTest("symlink-emulator") {}

  std::unique_ptr<testing::EmulatorMount> mount(const fs::FuseConfig& config) {
    return testing::mount_on_emulator(config);
  }

  std::vector<std::pair<const char*, fs::FuseConfig>> backends() {
    return {{"flat", qoz_config("bkt")}, {"tree", qoz_config("tree")}, {"jov", jov_config()}};
  }
  // A mount (of a prefix of its own) whose new files are written by sequential streams.
  fs::FuseConfig sequential_config() {
    auto config = qoz_config("bkt");
    config.prefix = "seq";
    config.compatible_mode = false;
    return config;
  }
};

TEST_F(SymlinkOverEmulator, LinksMadeByTheHostSurviveARemount) {
  auto all = backends();
  all.emplace_back("flat, sequential writes", sequential_config());
  for (auto& [label, config] : all) {
    SCOPED_TRACE(label);
    {
      auto m = mount(config);
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->ops().mkdir(kRootNode, "target", 0755, kMe));
      for (const auto& [name, target] : {std::pair{"rel", "target"}, std::pair{"abs", "/srv/data/x"}}) {
        auto link = m->ops().symlink(target, kRootNode, name, kMe);
        ASSERT_TRUE(link) << name << ": errno " << link.error();
        EXPECT_TRUE(S_ISLNK(link->attr.st_mode));
        EXPECT_EQ(m->ops().readlink(link->node).value_or("<failed>"), target);
      }
      auto gone = m->ops().symlink("x", kRootNode, "gone", kMe);
      ASSERT_TRUE(gone) << gone.error();
      ASSERT_TRUE(m->ops().unlink(kRootNode, "gone"));
      EXPECT_EQ(m->ops().open_handles(), 0u);
    }
    auto again = mount(config);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type_of("rel"), static_cast<std::uint32_t>(S_IFLNK));
    EXPECT_EQ(again->link_of("rel"), "target");
    EXPECT_EQ(again->link_of("abs"), "/srv/data/x");
    EXPECT_EQ(again->type_of("target"), static_cast<std::uint32_t>(S_IFDIR));
    EXPECT_EQ(again->type_of("gone"), 0u);
  }
}

TEST_F(SymlinkOverEmulator, ConversionsReplaceTheObjectOnEveryBackend) {
  for (auto& [label, config] : backends()) {
    SCOPED_TRACE(label);
    {
      auto m = mount(config);
      ASSERT_TRUE(m);
      auto made = m->ops().create(kRootNode, "f", 0644, O_RDWR | O_CREAT, kMe);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(m->ops().release(made->second));
      ASSERT_TRUE(m->ops().mkdir(kRootNode, "d", 0755, kMe));

      // file -> link -> file, and the file back as a link for the remount.
      auto file = m->open(u"\\f");
      ASSERT_EQ(file.status, fsp::STATUS_SUCCESS);
      ASSERT_EQ(m->set_link(file.file, "one"), fsp::STATUS_SUCCESS);
      ASSERT_EQ(m->remove_link(file.file), fsp::STATUS_SUCCESS);
      EXPECT_EQ(m->attributes(file.file) & fsp::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
      ASSERT_EQ(m->set_link(file.file, "two"), fsp::STATUS_SUCCESS);
      EXPECT_EQ(m->close(file.file), fsp::STATUS_SUCCESS);

      // folder -> link (key form changes) -> folder, then a link again for the remount.
      auto dir = m->open(u"\\d");
      ASSERT_EQ(dir.status, fsp::STATUS_SUCCESS);
      ASSERT_EQ(m->set_link(dir.file, "elsewhere"), fsp::STATUS_SUCCESS);
      ASSERT_EQ(m->remove_link(dir.file), fsp::STATUS_SUCCESS);
      EXPECT_EQ(m->attributes(dir.file) & fsp::FILE_ATTRIBUTE_DIRECTORY, fsp::FILE_ATTRIBUTE_DIRECTORY);
      EXPECT_EQ(m->close(dir.file), fsp::STATUS_SUCCESS);
      EXPECT_EQ(m->ops().open_handles(), 0u);
    }
    auto again = mount(config);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->link_of("f"), "two");
    EXPECT_EQ(again->type_of("d"), static_cast<std::uint32_t>(S_IFDIR));
  }
}

TEST_F(SymlinkOverEmulator, AFailedDeleteOfTheOldFolderLeavesTheFolder) {
  auto config = qoz_config("bkt");
  {
    auto m = mount(config);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->ops().mkdir(kRootNode, "d", 0755, kMe));
    auto dir = m->open(u"\\d");
    ASSERT_EQ(dir.status, fsp::STATUS_SUCCESS);
    emulator::FaultRule refuse;
    refuse.method = "DELETE";
    refuse.key_regex = "^d/$";
    refuse.status = 403;
    refuse.error_code = "AccessDenied";
    emu_->faults().add(refuse);
    EXPECT_EQ(m->set_link(dir.file, "x"), fsp::STATUS_ACCESS_DENIED);
    EXPECT_EQ(m->attributes(dir.file) & fsp::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(m->close(dir.file), fsp::STATUS_SUCCESS);
  }
  auto again = mount(config);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type_of("d"), static_cast<std::uint32_t>(S_IFDIR)) << "the new link object was taken back";
}

// The old folder's marker already gone when the conversion deletes it (another client removed
// it): its absence is what the delete wanted, the link stays.
TEST_F(SymlinkOverEmulator, AnOldKeyAlreadyGoneStillConverts) {
  auto config = qoz_config("bkt");
  {
    auto m = mount(config);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->ops().mkdir(kRootNode, "d", 0755, kMe));
    auto dir = m->open(u"\\d");
    ASSERT_EQ(dir.status, fsp::STATUS_SUCCESS);
    {
      auto other = mount(config);
      ASSERT_TRUE(other);
      ASSERT_TRUE(other->ops().lookup(kRootNode, "d"));
      ASSERT_TRUE(other->ops().rmdir(kRootNode, "d"));
    }
    ASSERT_FALSE(emu_->object_data("bkt", "d/"));
    EXPECT_EQ(m->set_link(dir.file, "x"), fsp::STATUS_SUCCESS);
    EXPECT_NE(m->attributes(dir.file) & fsp::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(m->close(dir.file), fsp::STATUS_SUCCESS);
  }
  auto again = mount(config);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->link_of("d"), "x") << "the new link object was kept";
}

TEST_F(SymlinkOverEmulator, AnObjectChangedByAnotherClientIsNotReplaced) {
  auto config = qoz_config("bkt");
  auto m = mount(config);
  ASSERT_TRUE(m);
  auto made = m->ops().create(kRootNode, "f", 0644, O_RDWR | O_CREAT, kMe);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(m->ops().release(made->second));
  auto file = m->open(u"\\f");
  ASSERT_EQ(file.status, fsp::STATUS_SUCCESS);

  // Another client writes the object after this mount read its etag.
  auto other = mount(config);
  ASSERT_TRUE(other);
  auto found = other->ops().lookup(kRootNode, "f");
  ASSERT_TRUE(found) << found.error();
  auto written = other->ops().open(found->node, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(written) << written.error();
  std::promise<fsp::fuse3::Result<std::size_t>> wrote;
  const std::string text = "theirs";
  other->ops().write(*written, std::as_bytes(std::span(text)), 0, [&](auto n) { wrote.set_value(n); });
  ASSERT_EQ(wrote.get_future().get().value_or(0), text.size());
  ASSERT_TRUE(other->ops().release(*written));

  // The put under if-match on the etag this mount knew is refused (412): their file is not
  // replaced, and nothing more is asked.
  emu_->clear_requests();
  EXPECT_EQ(m->set_link(file.file, "x"), fsp::STATUS_FILE_INVALID);
  std::map<std::string, int> asked;
  for (const auto& r : emu_->requests()) {
    if (r.key == "f") ++asked[r.operation];
  }
  EXPECT_EQ(asked, (std::map<std::string, int>{{"PutObject", 1}}));
  EXPECT_EQ(m->attributes(file.file) & fsp::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(m->close(file.file), fsp::STATUS_SUCCESS);
  // A link retargeted by the other client after this mount opened it: the put under if-match is
  // refused (412) and their target stays.
  ASSERT_TRUE(m->ops().symlink("mine", kRootNode, "l", kMe));
  auto link = m->open(u"\\l");
  ASSERT_EQ(link.status, fsp::STATUS_SUCCESS);
  auto theirs = other->open(u"\\l");
  ASSERT_EQ(theirs.status, fsp::STATUS_SUCCESS);
  ASSERT_EQ(other->set_link(theirs.file, "theirs"), fsp::STATUS_SUCCESS);
  EXPECT_EQ(other->close(theirs.file), fsp::STATUS_SUCCESS);
  EXPECT_EQ(m->set_link(link.file, "again"), fsp::STATUS_FILE_INVALID);
  EXPECT_EQ(m->close(link.file), fsp::STATUS_SUCCESS);

  auto again = mount(config);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type_of("f"), static_cast<std::uint32_t>(S_IFREG)) << "their file stays a file";
  EXPECT_EQ(again->link_of("l"), "theirs");
}

}  // namespace
}  // namespace qoz::app::surface
