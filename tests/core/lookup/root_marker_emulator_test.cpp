// The root of a prefix mount stands for the prefix's folder marker: its attributes and user
// metadata come from that object, looked up over the real bridge against qoz-emulator. A marker
// the service classifies as a file names no folder, and the root answers ESTALE.
#include <gtest/gtest.h>

#include "base/task.hpp"
#include "core/lookup/core_attributes.hpp"
#include "tests/core/support/emulator_cores.hpp"

namespace qoz::fs {
namespace {

class RootMarkerOverEmulator : public testing::EmulatorCoresTest {
 protected:
  RootMarkerOverEmulator() : EmulatorCoresTest("root-marker-emulator") {}
};

TEST_F(RootMarkerOverEmulator, TheRootFollowsItsFolderMarker) {
  using Meta = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Meta>> objects;  // stored before the root is looked at
    int want_errno;                                     // 0: answered
    std::optional<UserMetaMap> want_meta;
  };
  const std::vector<Case> cases = {
      {"nothing under the prefix", {}, 0, std::nullopt},
      {"only keys below the prefix", {{"m/below", {}}}, 0, UserMetaMap{}},
      {"a folder marker", {{"m/", {{"k", "v"}}}}, 0, UserMetaMap{{"k", "v"}}},
      {"a marker classified as a file", {{"m/", {{"x-qoz-directory", "false"}}}}, err::estale, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FuseConfig config = qoz_config("bkt");
    config.prefix = "m";
    auto d = core(config);
    ASSERT_TRUE(d);
    auto bridge = d->bridge;
    for (const auto& [key, meta] : c.objects) {
      auto put = base::block_on(bridge->runtime(), bridge->put_object(key, meta, std::nullopt)).value();
      ASSERT_TRUE(put);
    }

    auto meta = base::block_on(bridge->runtime(), refresh_root_attr(*d, "m/")).value();
    auto attrs = base::block_on(bridge->runtime(), root_getattr(*d)).value();
    if (c.want_errno != 0) {
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error(), FsError::errno_value(c.want_errno));
      ASSERT_FALSE(attrs);
      EXPECT_EQ(attrs.error(), FsError::errno_value(c.want_errno));
    } else {
      ASSERT_TRUE(meta) << meta.error().display();
      EXPECT_EQ(*meta, c.want_meta);
      ASSERT_TRUE(attrs) << attrs.error().display();
    }

    // The next row starts from an empty bucket.
    for (const auto& [key, meta] : c.objects) {
      auto gone = base::block_on(bridge->runtime(), bridge->delete_object(key, std::nullopt)).value();
      ASSERT_TRUE(gone) << gone.error().display();
    }
  }
}

}  // namespace
}  // namespace qoz::fs
