// A file this mount wrote and closed, then replaced by another client, over the real bridge against
// qoz-emulator (flat and hierarchical buckets) and the directory-service emulator: once the new
// version has been seen (by a stat after the attribute TTL, by the folder's listing, or by a read,
// after which the next stat asks the service), every later answer describes it — size, time, etag
// and the bytes read — and none goes back to the version written here, whatever order stats and
// listings come in and whether or not the service was ever seen holding the version written here.
// A truncate and a write made afterwards are stored over the new version. A reader held open does
// not keep the earlier version; a file still open with writes not stored keeps them: its close
// stores them over the other client's version.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <tuple>
#include <vector>

#include "base/virtual_clock.hpp"
#include "core/attrs/core_setattr.hpp"
#include "core/dir/core_dir_populate.hpp"
#include "core/lookup/core_getattr.hpp"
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

constexpr auto kPastTtl = std::chrono::seconds(31);

class ReplacedObjectOverEmulator : public testing::EmulatorCoresTest {
 protected:
  ReplacedObjectOverEmulator() : EmulatorCoresTest("replaced-object-emulator") {}

  // A back end: the mount's configuration, a store as another client would, and what it holds.
  struct Backend {
    std::string name;
    FuseConfig config;
    std::function<bool(const std::string&, const std::string&)> put_theirs;
    std::function<std::optional<std::string>(const std::string&)> stored;
  };
  std::vector<Backend> backends() {
    auto qoz = [this](const std::string& bucket) {
      return Backend{bucket, qoz_config(bucket),
                     [this, bucket](const std::string& key, const std::string& data) { return emu_->put_object(bucket, key, data); },
                     [this, bucket](const std::string& key) { return emu_->object_data(bucket, key); }};
    };
    return {qoz("bkt"), qoz("tree"),
            Backend{"jov", jov_config(),
                    [this](const std::string& path, const std::string& data) { return jov_->put_file("i1", "s1", path, data); },
                    [this](const std::string& path) { return jov_->file_data("i1", "s1", path); }}};
  }

  // What a stat shows of the file's version: size, modification time and etag.
  using Version = std::tuple<std::uint64_t, FileTime, std::optional<std::string>>;
  static Version stat_version(const FuseDispatcher& d, std::uint64_t ino) {
    auto got = getattr(d, ino);
    EXPECT_TRUE(got) << got.error().display();
    if (!got) return {};
    return {got->attr.size, got->attr.mtime, got->attr.etag};
  }

  // The folder listed again (as `ls -l` after the listing TTL): what it shows of `name`.
  static Version listed_version(const FuseDispatcher& d, const std::string& name) {
    auto listing = base::block_on(d.bridge->runtime(), populate_dir_children(d, kRootIno)).value();
    EXPECT_TRUE(listing) << listing.error().display();
    if (!listing) return {};
    for (const auto& e : (*listing)->entries) {
      if (e.name == name) return {e.listed->size, e.listed->mtime, e.listed->etag};
    }
    ADD_FAILURE() << name << " is not listed";
    return {};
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

  // Writes `bytes` at `offset` through a handle of its own, stored by its close.
  static void write_stored(const FuseDispatcher& d, std::uint64_t ino, std::int32_t flags, std::uint64_t offset,
                           const std::string& bytes) {
    auto fh = open(d, EntryOpHooks{}, {}, OpenRequest{ino, flags, false, true});
    ASSERT_TRUE(fh) << fh.error().display();
    write_all(d, ino, *fh, offset, bytes);
    EXPECT_TRUE(flush(d, ino, *fh));
    EXPECT_TRUE(release(d, ino, *fh));
  }

  // `name` created, written with `ours` and closed; the service seen holding it first when `seen`.
  std::uint64_t written_here(const FuseDispatcher& d, const std::string& name, const std::string& ours, bool seen,
                             base::VirtualClock& vclock) {
    auto created =
        create(d, EntryOpHooks{}, CreateRequest{name, kRootIno, {}, 0644, of::wronly | of::create, std::nullopt, {}, true});
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return 0;
    write_all(d, created->ino, created->fh, 0, ours);
    EXPECT_TRUE(flush(d, created->ino, created->fh));
    EXPECT_TRUE(release(d, created->ino, created->fh));
    if (seen) {
      vclock.advance(kPastTtl);
      EXPECT_EQ(std::get<0>(stat_version(d, created->ino)), ours.size()) << "the service holds the version written here";
    }
    return created->ino;
  }
};

// Replacements larger and smaller than the file written here, seen after the service was seen
// holding that file or before, first by a stat, a listing or a read, then by stats and listings in
// turn.
TEST_F(ReplacedObjectOverEmulator, AnotherClientsVersionOnceSeenStaysSeenAndTakesLaterChanges) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  const std::string ours = "written here\n";
  for (const Backend& backend : backends())
  for (const std::string theirs : {"another client, longer", "new"}) {
    for (const bool ours_seen : {true, false}) {
      for (const std::string first : {"listing", "stat", "read"}) {
        const bool listing_first = first == "listing";
        const std::string name = fmt::format("f-{}-{}-{}", theirs.size(), ours_seen ? "seen" : "unseen", first);
        SCOPED_TRACE(backend.name + ": " + name);
        auto d = core(backend.config);
        ASSERT_TRUE(d);
        const std::uint64_t ino = written_here(*d, name, ours, ours_seen, vclock);
        ASSERT_NE(ino, 0u);

        vclock.advance(std::chrono::seconds(2));
        ASSERT_TRUE(backend.put_theirs(name, theirs));
        if (first == "read") {
          // Past the hold of the write made here, within the attribute TTL: the read gets the new
          // bytes, and the stat after it asks the service again.
          vclock.advance(kAttrHold);
          EXPECT_EQ(read_whole(*d, ino), theirs);
        } else {
          vclock.advance(kPastTtl);  // what this mount cached has expired
        }

        std::optional<Version> seen;
        for (int round = 0; round < 6; ++round) {
          SCOPED_TRACE(fmt::format("round {}", round));
          if (round > 0) vclock.advance(kPastTtl);
          const bool by_listing = (round % 2 == 0) == listing_first;
          const Version now = by_listing ? listed_version(*d, name) : stat_version(*d, ino);
          EXPECT_EQ(std::get<0>(now), theirs.size()) << (by_listing ? "the listing" : "the stat");
          EXPECT_TRUE(std::get<2>(now)) << "the version is named by its etag";
          if (!seen) seen = now;
          EXPECT_EQ(now, *seen) << "the same version every time";
          EXPECT_EQ(stat_version(*d, ino), *seen) << "a stat right after";
          EXPECT_EQ(read_whole(*d, ino), theirs);
        }

        // Changes made here afterwards are stored over their version, whichever comes first.
        std::string expected = theirs;
        const auto truncate = [&] {
          auto cut = setattr(*d, SetattrRequest{.ino = ino, .size = 1});
          ASSERT_TRUE(cut) << cut.error().display();
          EXPECT_EQ(cut->attrs.size, 1u);
          expected.resize(1);
          EXPECT_EQ(backend.stored(name), expected) << "the truncate is stored";
        };
        const auto write_second_byte = [&] {
          write_stored(*d, ino, of::wronly, 1, "Z");
          if (expected.size() < 2) expected.resize(2);
          expected[1] = 'Z';
          EXPECT_EQ(backend.stored(name), expected) << "the write is stored";
        };
        if (first != "stat") {
          truncate();
          write_second_byte();
        } else {
          write_second_byte();
          truncate();
        }
        vclock.advance(kPastTtl);
        EXPECT_EQ(std::get<0>(stat_version(*d, ino)), expected.size());
        EXPECT_EQ(std::get<0>(listed_version(*d, name)), expected.size());
        EXPECT_EQ(read_whole(*d, ino), expected);
      }
    }
  }
}

// A reader holds the file open (as `tail -f`) when the other client replaces it: the folder's
// listing, the first to see the new version, shows it and makes it the file's own, as a stat
// would; the reader reads it.
TEST_F(ReplacedObjectOverEmulator, AReaderHeldOpenDoesNotKeepTheEarlierVersionListed) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  for (const Backend& backend : backends()) {
    SCOPED_TRACE(backend.name);
    auto d = core(backend.config);
    ASSERT_TRUE(d);
    const std::string name = "followed";
    const std::uint64_t ino = written_here(*d, name, "written here\n", true, vclock);
    ASSERT_NE(ino, 0u);
    auto reader = open(*d, EntryOpHooks{}, {}, OpenRequest{ino, of::rdonly, true, false});
    ASSERT_TRUE(reader) << reader.error().display();

    vclock.advance(std::chrono::seconds(2));
    const std::string theirs = "another client, longer";
    ASSERT_TRUE(backend.put_theirs(name, theirs));
    vclock.advance(kPastTtl);
    const Version listed = listed_version(*d, name);
    EXPECT_EQ(std::get<0>(listed), theirs.size()) << "the listing";
    EXPECT_EQ(stat_version(*d, ino), listed) << "a stat right after";
    vclock.advance(kPastTtl);
    EXPECT_EQ(listed_version(*d, name), listed) << "listed again";
    auto got = read_range(*d, ino, *reader, 0, 4096);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, theirs);
    EXPECT_TRUE(release(*d, ino, *reader));
  }
}

// The file is open again with writes not stored yet when the other client replaces it: stats and
// listings keep showing the writes made here, and the close stores them over the other version.
TEST_F(ReplacedObjectOverEmulator, WritesNotStoredYetWinOverAnotherClientsVersion) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  for (const bool ours_seen : {true, false}) {
    const std::string name = ours_seen ? "open-seen" : "open-unseen";
    SCOPED_TRACE(name);
    auto d = core(qoz_config("bkt"));
    ASSERT_TRUE(d);
    const std::uint64_t ino = written_here(*d, name, "first version\n", ours_seen, vclock);
    ASSERT_NE(ino, 0u);
    auto fh = open(*d, EntryOpHooks{}, {}, OpenRequest{ino, of::wronly | of::truncate, false, true});
    ASSERT_TRUE(fh) << fh.error().display();
    const std::string mine = "kept\n";
    write_all(*d, ino, *fh, 0, mine);

    ASSERT_TRUE(emu_->put_object("bkt", name, "another client's version"));
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      vclock.advance(kPastTtl);
      if (round % 2 == 0) listed_version(*d, name);
      EXPECT_EQ(std::get<0>(stat_version(*d, ino)), mine.size());
    }
    EXPECT_TRUE(flush(*d, ino, *fh));
    EXPECT_TRUE(release(*d, ino, *fh));
    EXPECT_EQ(emu_->object_data("bkt", name), mine);
    vclock.advance(kPastTtl);
    EXPECT_EQ(std::get<0>(stat_version(*d, ino)), mine.size());
    EXPECT_EQ(read_whole(*d, ino), mine);
  }
}

}  // namespace
}  // namespace qoz::fs
