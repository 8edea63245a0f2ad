// Folders on a flat bucket holding keys that another client stored with a piece no name can be
// ("s/./q", "s//q", "s/../q", a NUL byte), over the real bridge against qoz-emulator. A listing
// never shows such a key as an entry, but every walk over the keys below a folder has it: rmdir,
// and a rename onto the folder, answer ENOTEMPTY and change no key; a rename of the folder moves
// every key below it by its own bytes ("s/./q" to "s2/./q") and leaves nothing under the old name.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/task.hpp"
#include "core/dir/core_dir.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/rename/core_rename.hpp"
#include "tests/core/support/emulator_cores.hpp"

namespace qoz::fs {
namespace {

using Keys = std::map<std::string, std::string>;  // key below the mount's prefix -> its bytes

enum class Op { rmdir, rename_onto, rename };

class KeyWalkOverEmulator : public testing::EmulatorCoresTest {
 protected:
  KeyWalkOverEmulator() : EmulatorCoresTest("key-walk-emulator") {}

  template <class T>
  static auto run(const FuseDispatcher& d, boost::asio::awaitable<T> call) {
    return base::block_on(d.bridge->runtime(), std::move(call)).value();
  }
  // Whether the service holds exactly `keys` below `prefix`, asked key by key of the store.
  void expect_held(const std::string& prefix, const Keys& held, const Keys& gone) {
    for (const auto& [key, data] : held) {
      EXPECT_EQ(emu_->object_data("bkt", prefix + key), std::optional<std::string>(data)) << "kept: " << key;
    }
    for (const auto& [key, data] : gone) {
      EXPECT_EQ(emu_->object_data("bkt", prefix + key), std::nullopt) << "gone: " << key;
    }
  }
  // Every key a walk of the mount's prefix finds, without the prefix.
  static std::set<std::string> walked(const FuseDispatcher& d, const std::string& prefix) {
    auto listed = run(d, d.bridge->list_objects(prefix, 1000));
    EXPECT_TRUE(listed) << listed.error().display();
    std::set<std::string> out;
    if (listed) {
      for (const auto& object : *listed) out.insert(object.key.substr(prefix.size()));
    }
    return out;
  }
  static std::set<std::string> names(const FuseDispatcher& d, std::uint64_t ino) {
    auto listing = run(d, populate_dir_children(d, ino));
    EXPECT_TRUE(listing) << listing.error().display();
    std::set<std::string> out;
    if (listing) {
      for (const auto& e : (*listing)->entries) out.insert(e.name);
    }
    return out;
  }
};

TEST_F(KeyWalkOverEmulator, KeysNoNameCanHoldKeepAFolderFromGoingAndMoveWithIt) {
  const std::string nul("s/n\0l", 5);
  struct Row {
    const char* what;
    Keys below;  // the folder "s"'s keys, "s/" its marker
  };
  const std::vector<Row> rows = {
      {"marker and a dot piece", {{"s/", ""}, {"s/./q", "dot"}}},
      {"marker and an empty piece", {{"s/", ""}, {"s//q", "empty"}}},
      {"marker and a dot-dot piece", {{"s/", ""}, {"s/../q", "up"}}},
      {"marker and keys named by dots", {{"s/", ""}, {"s/.", "one"}, {"s/..", "two"}, {"s/./", ""}}},
      {"marker and a NUL byte", {{"s/", ""}, {nul, "nul"}}},
      {"implicit, an ordinary key", {{"s/f", "f"}}},
      {"implicit, a dot piece", {{"s/./q", "dot"}}},
      {"implicit, an empty piece", {{"s//q", "empty"}}},
      {"implicit, a dot-dot piece", {{"s/../q", "up"}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    for (const Op op : {Op::rmdir, Op::rename_onto, Op::rename}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.what,
                               op == Op::rmdir ? "rmdir" : op == Op::rename ? "rename" : "rename onto it"));
      const std::string p = fmt::format("r{}", n++);  // each case under a prefix of its own
      const std::string prefix = p + "/";
      FuseConfig config = qoz_config("bkt");
      config.prefix = p;
      auto d = scoped_core(config);
      ASSERT_TRUE(d);
      // Stored as another client stores them: straight into the service.
      for (const auto& [key, data] : row.below) ASSERT_TRUE(emu_->put_object("bkt", prefix + key, data));
      ASSERT_TRUE(emu_->put_object("bkt", prefix + "e/", ""));  // an empty folder
      std::set<std::string> all{"e/"};
      for (const auto& [key, data] : row.below) all.insert(key);
      ASSERT_EQ(walked(*d, prefix), all);
      ASSERT_EQ(names(*d, kRootIno), (std::set<std::string>{"e", "s"}));
      auto s = run(*d, lookup(*d, LookupRequest{kRootIno, "s", {}}));
      ASSERT_TRUE(s) << s.error().display();
      auto e = run(*d, lookup(*d, LookupRequest{kRootIno, "e", {}}));
      ASSERT_TRUE(e) << e.error().display();

      std::expected<void, FsError> answer;
      switch (op) {
        case Op::rmdir: answer = rmdir_entry(*d, EntryOpHooks{}, {}, kRootIno, "s", std::nullopt); break;
        case Op::rename_onto:
          answer = run(*d, rename(*d, RenameHooks{}, RenameArgs{kRootIno, "e", kRootIno, "s", false, {}}));
          break;
        case Op::rename:
          answer = run(*d, rename(*d, RenameHooks{}, RenameArgs{kRootIno, "s", kRootIno, "s2", false, {}}));
          break;
      }

      auto fresh = scoped_core(config);
      ASSERT_TRUE(fresh);
      if (op != Op::rename) {
        // Nothing changed: every key, the marker's too, is where it was.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), FsError::errno_value(err::enotempty));
        expect_held(prefix, row.below, {});
        EXPECT_EQ(walked(*d, prefix), all);
        EXPECT_EQ(names(*fresh, kRootIno), (std::set<std::string>{"e", "s"}));
        continue;
      }
      ASSERT_TRUE(answer) << answer.error().display();
      Keys moved;
      std::set<std::string> after{"e/"};
      for (const auto& [key, data] : row.below) {
        moved.emplace("s2" + key.substr(1), data);
        after.insert("s2" + key.substr(1));
      }
      expect_held(prefix, moved, row.below);
      EXPECT_EQ(walked(*d, prefix), after);
      EXPECT_EQ(names(*fresh, kRootIno), (std::set<std::string>{"e", "s2"}));
    }
  }
}

// Once the service has moved a folder, an object of the other kind at its new key (here its marker
// reads as a file) is stale: the rename answers ESTALE, while the keys have moved all the same. A
// folder with no object at its new key at all (the implicit rows above) answers success.
TEST_F(KeyWalkOverEmulator, AMovedFolderWhoseNewKeyHoldsAFileIsStale) {
  FuseConfig config = qoz_config("bkt");
  config.prefix = "kf";
  auto d = scoped_core(config);
  ASSERT_TRUE(d);
  const Keys below{{"s/", ""}, {"s/f", "f"}};
  for (const auto& [key, data] : below) ASSERT_TRUE(emu_->put_object("bkt", "kf/" + key, data));
  auto s = run(*d, lookup(*d, LookupRequest{kRootIno, "s", {}}));
  ASSERT_TRUE(s) << s.error().display();
  emulator::FaultRule file_marker;
  file_marker.operation = "HeadObject";
  file_marker.key_regex = "^kf/s2/?$";
  file_marker.count = -1;
  file_marker.headers = {{"x-qoz-directory", "false"}};
  emu_->faults().add(file_marker);
  const auto answer = run(*d, rename(*d, RenameHooks{}, RenameArgs{kRootIno, "s", kRootIno, "s2", false, {}}));
  emu_->faults().clear();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), FsError::errno_value(err::estale));
  expect_held("kf/", {{"s2/", ""}, {"s2/f", "f"}}, below);
}

}  // namespace
}  // namespace qoz::fs
