// An object that another client replaced with one of the other kind under the same key (a folder
// stored without its slash, its marker in the metadata, became a plain file, or the reverse),
// over the real bridge against qoz-emulator. The inode that stood for the old object is stale,
// not gone: getattr answers ESTALE without reporting the key missing, and the next lookup of the
// name finds the object of the new kind.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "base/clock.hpp"
#include "base/log_capture.hpp"
#include "base/task.hpp"
#include "core/lookup/core_getattr.hpp"
#include "core/lookup/core_lookup.hpp"
#include "tests/core/support/emulator_cores.hpp"

namespace qoz::fs {
namespace {

using Meta = std::map<std::string, std::string>;

class KindChangeOverEmulator : public testing::EmulatorCoresTest {
 protected:
  KindChangeOverEmulator() : EmulatorCoresTest("kind-change-emulator") {}

  template <class T>
  static auto run(const FuseDispatcher& d, boost::asio::awaitable<T> call) {
    return base::block_on(d.bridge->runtime(), std::move(call)).value();
  }
};

TEST_F(KindChangeOverEmulator, GetattrOfAnObjectReplacedByTheOtherKindIsStale) {
  const Meta folder{{"x-qoz-directory", "true"}};
  struct Row {
    const char* name;
    Meta before;  // the object the mount first sees
    Meta after;   // what the other client stores under the same key
    std::uint8_t kind_before;
    std::uint8_t kind_after;
  };
  const std::vector<Row> rows = {
      {"y", folder, {}, kind::directory, kind::file},
      {"z", {}, folder, kind::file, kind::directory},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FuseConfig config = qoz_config("bkt");
    config.prefix = "probe-kind";
    config.attr_ttl = ConfigDuration::from_secs(0);  // every getattr asks the service
    auto d = core(config);
    auto other = core(config);
    ASSERT_TRUE(d && other);
    const std::string key = std::string("probe-kind/") + row.name;
    ASSERT_TRUE(run(*other, other->bridge->put_object(key, row.before, std::nullopt)));

    std::uint64_t ino = 0;
    {
      auto seen = run(*d, lookup(*d, LookupRequest{kRootIno, row.name, {}}));
      ASSERT_TRUE(seen) << seen.error().display();
      ASSERT_EQ(seen->inode->kind(), row.kind_before);
      ino = seen->ino;
      seen->kernel_ref.keep();
    }
    ASSERT_TRUE(run(*other, other->bridge->delete_object(key, std::nullopt)));
    ASSERT_TRUE(run(*other, other->bridge->put_object(key, row.after, std::nullopt)));

    base::log::LogCapture capture("warn");
    auto attrs = run(*d, async_getattr(*d, ino));
    ASSERT_FALSE(attrs);
    EXPECT_EQ(attrs.error(), FsError::errno_value(err::estale));
    EXPECT_FALSE(capture.contains("backend 404"));
    // The observation was refused and the cached attributes count as expired.
    {
      auto inode = d->inode_table->get_inode(ino);
      ASSERT_TRUE(inode);
      std::shared_lock lock(inode->state_lock);
      EXPECT_GE(base::steady_now() - inode->state.refreshed, std::chrono::hours(23));
    }

    auto again = run(*d, lookup(*d, LookupRequest{kRootIno, row.name, {}}));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->inode->kind(), row.kind_after);
    EXPECT_NE(again->ino, ino);
  }
}

}  // namespace
}  // namespace qoz::fs
