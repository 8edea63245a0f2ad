// A file this mount wrote, then replaced by another client, over the real bridge against
// qoz-emulator and the directory-service emulator: once the new version has been seen (by a lookup
// or by a read), every later answer describes it — the refreshes after the attribute TTL, the
// folder's listing and the reads — and none goes back to the size this mount wrote.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <tuple>

#include "base/virtual_clock.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/lookup/core_getattr.hpp"
#include "core/lookup/core_lookup.hpp"
#include "core/open/core_create.hpp"
#include "core/open/core_open.hpp"
#include "core/sync/core_sync.hpp"
#include "tests/core/support/data_io.hpp"
#include "tests/core/support/emulator_cores.hpp"
#include "tests/core/support/read_write_entries.hpp"

namespace qoz::fs {
namespace {

namespace of = open_flags;
using testing::read_range;
using testing::write_all;

class ReplacedObjectOverEmulator : public testing::EmulatorCoresTest {
 protected:
  ReplacedObjectOverEmulator() : EmulatorCoresTest("replaced-object-emulator") {}

  // Stored as another client would, over whatever the key held.
  bool put_theirs(const std::string& backend, const FuseConfig& config, const std::string& name, std::string data) {
    if (backend == "jov") return jov_->put_file("i1", "s1", name, std::move(data));
    return emu_->put_object(config.bucket, name, std::move(data));
  }

  // What a stat shows of the file's version: size, modification time and etag.
  using Version = std::tuple<std::uint64_t, FileTime, std::optional<std::string>>;
  static Version stat_version(const FuseDispatcher& d, std::uint64_t ino) {
    auto got = getattr(d, ino);
    EXPECT_TRUE(got) << got.error().display();
    if (!got) return {};
    return {got->attr.size, got->attr.mtime, got->attr.etag};
  }

  static std::uint64_t listed_size(const FuseDispatcher& d, const std::string& name) {
    auto bridge = d.bridge;
    auto listing = base::block_on(bridge->runtime(), populate_dir_children(d, kRootIno)).value();
    EXPECT_TRUE(listing) << listing.error().display();
    if (!listing) return 0;
    for (const auto& e : (*listing)->entries) {
      if (e.name == name) return e.listed->size;
    }
    ADD_FAILURE() << name << " is not listed";
    return 0;
  }

  static std::string read_whole(const FuseDispatcher& d, std::uint64_t ino) {
    auto fh = open(d, EntryOpHooks{}, {}, OpenRequest{ino, of::rdonly, true, false});
    EXPECT_TRUE(fh) << fh.error().display();
    if (!fh) return {};
    auto got = read_range(d, ino, *fh, 0, 4096);
    EXPECT_TRUE(got) << got.error().display();
    EXPECT_TRUE(release(d, ino, *fh));
    return got.value_or("");
  }
};

// `echo w > w` here, then another client stores 19 bytes at the key, whether or not the service
// was seen holding the version written here before. The new version is first seen by a lookup
// (the kernel asking for the name again) or by a read; from then on the refresh after the
// attribute TTL (a HEAD), the listing and the reads all answer it: its size, time and etag.
TEST_F(ReplacedObjectOverEmulator, ANewVersionOnceSeenStaysSeen) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  const std::string ours = "w\n";
  const std::string theirs = "long new version 19";
  ASSERT_EQ(theirs.size(), 19u);
  const std::vector<std::pair<std::string, FuseConfig>> backends = {
      {"flat", qoz_config("bkt")}, {"tree", qoz_config("tree")}, {"jov", jov_config()}};
  for (const auto& [backend, config] : backends) {
    for (const bool ours_seen : {true, false})
    for (const std::string first_seen : {"lookup", "read"}) {
      SCOPED_TRACE(backend + ", first seen by a " + first_seen + (ours_seen ? ", ours seen before" : ", ours never seen"));
      const std::string name = "w-" + first_seen + (ours_seen ? "-seen" : "");
      auto d = core(config);
      ASSERT_TRUE(d);
      auto created =
          create(*d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::wronly | of::create, std::nullopt, {}, true});
      ASSERT_TRUE(created) << created.error().display();
      const std::uint64_t ino = created->ino;
      write_all(*d, ino, created->fh, 0, ours);
      ASSERT_TRUE(flush(*d, ino, created->fh));
      ASSERT_TRUE(release(*d, ino, created->fh));
      if (ours_seen) {
        // A stat after the attribute TTL: the service answers the version written here.
        vclock.advance(std::chrono::seconds(31));
        EXPECT_EQ(std::get<0>(stat_version(*d, ino)), ours.size());
      }
      vclock.advance(std::chrono::seconds(2));
      ASSERT_TRUE(put_theirs(backend, config, name, theirs));
      vclock.advance(std::chrono::seconds(31));  // the attributes cached here have expired
      if (first_seen == "lookup") {
        auto found = lookup_blocking(*d, LookupRequest{kRootIno, name, {}});
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(found->ino, ino);
        EXPECT_EQ(found->attr.size, theirs.size());
      } else {
        EXPECT_EQ(read_whole(*d, ino), theirs);
      }
      const Version seen = stat_version(*d, ino);
      EXPECT_EQ(std::get<0>(seen), theirs.size());
      EXPECT_TRUE(std::get<2>(seen)) << "a stat names the version it describes";

      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        vclock.advance(std::chrono::seconds(31));
        EXPECT_EQ(stat_version(*d, ino), seen) << "the refresh after the TTL";
        EXPECT_EQ(listed_size(*d, name), theirs.size()) << "the folder's listing";
        EXPECT_EQ(stat_version(*d, ino), seen) << "a stat after the listing";
        EXPECT_EQ(read_whole(*d, ino), theirs);
      }
    }
  }
}

}  // namespace
}  // namespace qoz::fs
