#include "core/dispatcher/core_unlink.hpp"

#include <gtest/gtest.h>

#include "base/task.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

using Result = std::expected<void, FsError>;
using testing::error_number;

struct UnlinkFixture : testing::CoreOpFixture {
  Result remove(const std::string& name, std::optional<std::uint64_t> expected = std::nullopt,
                std::uint64_t parent = 1) {
    return bridge->runtime_.block_on(unlink(d, EntryOpHooks{}, {}, parent, name, expected)).value();
  }
  void expect_gone(const std::string& name, std::uint64_t ino) {
    EXPECT_FALSE(d.inode_table->find_child_ino(1, name));
    EXPECT_FALSE(d.inode_table->key_index_get("p/" + name));
    if (auto inode = d.inode_table->find_inode(ino)) {
      EXPECT_TRUE(inode->unlinked());
      EXPECT_TRUE(inode->detached());
    }
  }
};

TEST_F(UnlinkFixture, RemovesTheObjectTheFileLastSaw) {
  struct Case {
    const char* what;
    std::function<std::uint64_t(UnlinkFixture&, const std::string&)> make;
    int deletes;
    int stats;
  } cases[] = {
      {"etag known", [](UnlinkFixture& f, const std::string& n) { return f.child(1, n, kind::file); }, 1, 0},
      {"etag asked of the service",
       [](UnlinkFixture& f, const std::string& n) { return f.child(1, n, kind::file, true, false); }, 1, 1},
      {"object already gone",
       [](UnlinkFixture& f, const std::string& n) {
         const auto ino = f.child(1, n, kind::file);
         f.bridge->objects.erase("p/" + n);
         return ino;
       },
       1, 0},
      {"never published", [](UnlinkFixture& f, const std::string& n) { return f.local_file(1, n); }, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(n++);
    const auto ino = c.make(*this, name);
    bridge->delete_calls = bridge->stats = 0;
    d.directory_names->reset_empty(1);
    ASSERT_TRUE(remove(name));
    EXPECT_EQ(bridge->delete_calls, c.deletes);
    EXPECT_EQ(bridge->stats, c.stats);
    EXPECT_FALSE(bridge->has("p/" + name));
    EXPECT_FALSE(names_cached(1));
    expect_gone(name, ino);
  }
}

TEST_F(UnlinkFixture, AFileAtTheKeyLimitStaysDeletable) {
  // "p/" and 1022 bytes: the key is exactly 1024 bytes.
  const std::string at_limit(1022, 'a');
  const auto ino = child(1, at_limit, kind::file);
  ASSERT_TRUE(remove(at_limit));
  expect_gone(at_limit, ino);
  EXPECT_EQ(error_number(remove(std::string(1023, 'a'))), err::enametoolong);
}

TEST_F(UnlinkFixture, RefusalsKeepTheName) {
  const auto f = child(1, "f", kind::file);
  child(1, "d", kind::directory);
  child(1, ".fuse_hidden7", kind::file);
  const auto replaced = child(1, "replaced", kind::file);
  bridge->put("p/replaced");  // another client wrote a new version

  struct Case {
    const char* what;
    std::string name;
    std::optional<std::uint64_t> expected_ino;
    std::int32_t expected;
  } cases[] = {
      {"missing", "nope", std::nullopt, err::enoent},
      {"directory", "d", std::nullopt, err::eisdir},
      {"another inode expected", "f", f + 1000, err::estale},
      {"hidden internal copy", ".fuse_hidden7", std::nullopt, err::eacces},
      {"name over 1024 bytes", std::string(1025, 'x'), std::nullopt, err::enametoolong},
      {"object replaced since it was seen", "replaced", std::nullopt, err::estale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_number(remove(c.name, c.expected_ino)), c.expected);
  }
  EXPECT_EQ(d.inode_table->find_child_ino(1, "f"), f);
  EXPECT_EQ(d.inode_table->find_child_ino(1, "replaced"), replaced);
  EXPECT_TRUE(bridge->has("p/f"));
  EXPECT_TRUE(bridge->has("p/replaced"));
}

TEST_F(UnlinkFixture, RacingUnlinksOfOneNameSucceedOnce) {
  child(1, "f", kind::file);
  auto a = base::spawn(bridge->runtime(), unlink(d, EntryOpHooks{}, {}, 1, "f", std::nullopt));
  auto b = base::spawn(bridge->runtime(), unlink(d, EntryOpHooks{}, {}, 1, "f", std::nullopt));
  const Result ra = a.join_blocking().value();
  const Result rb = b.join_blocking().value();
  EXPECT_EQ(ra.has_value() + rb.has_value(), 1);
  EXPECT_EQ(error_number(ra) + error_number(rb), err::enoent);
}

}  // namespace
}  // namespace qoz::fs
