#include "core/dispatcher/path_prepare.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher/fuse_dispatcher.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

struct PathPrepareFixture : testing::CoreOpFixture {
  std::int32_t key_error(std::uint64_t parent, std::size_t length, PathKeyForm form,
                         const FuseDispatcher* on = nullptr) {
    const FuseDispatcher& used = on ? *on : d;
    auto computed = compute_path_key(used, parent, std::string(length, 'n'), form);
    return computed ? 0 : computed.error().number();
  }
};

TEST_F(PathPrepareFixture, NameBudgetKeepsRoomForAMarkerSlash) {
  const auto a = child(1, "a", kind::directory);
  const auto b = child(a, "b", kind::directory);
  // Mount prefix "p/": 1024 - 3; under "p/a/b/": 1024 - 7. A directory key fits exactly at the budget.
  struct Case {
    std::uint64_t parent;
    std::size_t length;
    PathKeyForm form;
    std::int32_t expected;
  } cases[] = {
      {1, 1021, PathKeyForm::file, 0},
      {1, 1021, PathKeyForm::directory, 0},
      {1, 1022, PathKeyForm::file, err::enametoolong},
      {b, 1017, PathKeyForm::directory, 0},
      {b, 1018, PathKeyForm::file, err::enametoolong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_error(c.parent, c.length, c.form), c.expected) << c.parent << " " << c.length;
  }
  EXPECT_EQ(compute_path_key(d, b, "x", PathKeyForm::directory)->second, "p/a/b/x/");
  EXPECT_EQ(compute_path_key(d, b, "x", PathKeyForm::file)->first, "p/a/b/");

  // Without a mount prefix the root takes 1023 bytes; the root of an instance mount 1024 (spaces).
  FuseConfig plain;
  plain.bucket = "b";
  FuseDispatcher bare = new_fuse_dispatcher(plain, bridge, 2);
  EXPECT_EQ(key_error(1, 1023, PathKeyForm::file, &bare), 0);
  EXPECT_EQ(key_error(1, 1024, PathKeyForm::file, &bare), err::enametoolong);
  auto instance_bridge = std::make_shared<testing::FakeBridge>("inst", false);
  FuseDispatcher instance = new_fuse_dispatcher(plain, instance_bridge, 2);
  EXPECT_EQ(name_budget(instance, ""), 1024u);
  EXPECT_EQ(name_budget(instance, "space/"), 1023u);
  EXPECT_EQ(name_budget(instance, "space/a/"), 1024u - 3);

  // Errors of the parent come from the inode table.
  EXPECT_EQ(key_error(999, 1, PathKeyForm::file), err::estale);
  const auto f = child(1, "f", kind::file);
  EXPECT_EQ(key_error(f, 1, PathKeyForm::file), err::enotdir);
}

TEST_F(PathPrepareFixture, HiddenPrefixIsRefusedAsABytePrefix) {
  // The default hidden prefix is ".fuse_hidden".
  for (auto [name, expected] : std::initializer_list<std::pair<const char*, std::int32_t>>{
           {".fuse_hidden", err::eacces}, {".fuse_hidden123", err::eacces}, {".fuse_hid", 0}, {"ok", 0}}) {
    auto prepared = bridge->runtime_.block_on(prepare_path_key(d, 1, name, PathKeyForm::file)).value();
    EXPECT_EQ(prepared ? 0 : prepared.error().number(), expected) << name;
    if (prepared) {
      EXPECT_EQ(prepared->key, std::string("p/") + name);
      EXPECT_EQ(prepared->dir_key, "p/");
    }
  }
}

}  // namespace
}  // namespace qoz::fs
