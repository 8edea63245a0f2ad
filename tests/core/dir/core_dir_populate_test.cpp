// Directory population over the bridge fake: what a listing turns into (children, snapshot, names
// cache), what it leaves out (hidden keys, keys being deleted, folders holding only such keys),
// single flight and freshness, local changes racing the listing, and the instance root.
#include "core/dir/core_dir_populate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "core/dir/dir_snapshot.hpp"
#include "core/dir/listing_bookkeeping.hpp"
#include "core/inode_table/local_change.hpp"
#include "core/lookup/core_attributes.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

using Snapshot = std::shared_ptr<const ListingSnapshot>;

struct PopulateFixture : testing::CoreOpFixture {
  std::expected<Snapshot, FsError> populate(std::uint64_t ino, FuseDispatcher* with = nullptr) {
    return bridge->runtime_.block_on(populate_dir_children(with ? *with : d, ino)).value();
  }
  static std::vector<std::string> names(const Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& e : s->entries) out.push_back(e.name);
    return out;
  }
  static const ListingSnapshotEntry* entry(const Snapshot& s, const std::string& name) {
    for (const auto& e : s->entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

TEST_F(PopulateFixture, ListsOneLevelLeavingOutHiddenKeysAndTheMarker) {
  for (const char* key : {"p/", "p/a", "p/d/", "p/d/x", "p/e/deep/y", "p/.fuse_hidden/0123", "p/B"}) bridge->put(key);
  auto s = populate(1);
  ASSERT_TRUE(s) << s.error().display();
  // Byte order: "B" before "a".
  EXPECT_EQ(names(*s), (std::vector<std::string>{"B", "a", "d", "e"}));
  EXPECT_EQ(entry(*s, "a")->kind, kind::file);
  EXPECT_EQ(entry(*s, "d")->kind, kind::directory);
  EXPECT_EQ(entry(*s, "e")->kind, kind::directory);
  for (const auto& e : (*s)->entries) {
    EXPECT_NE(e.ino, 0u) << e.name;
    EXPECT_EQ(d.inode_table->find_child_ino(1, e.name), e.ino) << e.name;
  }
  const auto a = d.inode_table->find_inode(entry(*s, "a")->ino);
  EXPECT_EQ(*a->current_key(), "p/a");
  EXPECT_EQ(a->kernel_refcount.load(), 0u);  // a listing grants no kernel reference
  ASSERT_TRUE(entry(*s, "a")->listed);
  EXPECT_TRUE(entry(*s, "a")->listed->current.load());
  // The names cache answers for the directory now.
  EXPECT_EQ(d.directory_names->lookup(1, "a").kind, NamesVerdictKind::Present);
  EXPECT_EQ(d.directory_names->lookup(1, "zz").kind, NamesVerdictKind::Absent);

  // Fresh: the stored snapshot, no request.
  const int listings = bridge->dir_listings;
  auto again = populate(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), s->get());
  EXPECT_EQ(bridge->dir_listings, listings);
}

TEST_F(PopulateFixture, KeysBeingDeletedAndFoldersHoldingOnlyThemStayHidden) {
  for (const char* key : {"p/gone", "p/t/x", "p/t/y", "p/u/x", "p/v/x"}) bridge->put(key);
  const auto t = child(1, "t", kind::directory, /*with_object=*/false);
  for (const char* key : {"p/gone", "p/t/x", "p/t/y", "p/u/x"}) d.pending_deletes->insert(key, 0);
  bridge->put("p/u/kept");
  const int probes = bridge->listings;
  auto s = populate(1);
  ASSERT_TRUE(s) << s.error().display();
  // "t" holds only keys being deleted; "u" still holds one visible object; "v" has no tombstone
  // below it and needs no probe.
  EXPECT_EQ(names(*s), (std::vector<std::string>{"u", "v"}));
  EXPECT_EQ(bridge->listings, probes + 2);
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "t"));
  EXPECT_FALSE(d.inode_table->find_inode(t) && d.inode_table->find_child_ino(1, "t"));
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "gone"));
}

// On the directory service a folder is one of its own: the keys being deleted below it (the last
// file of the folder was unlinked while open) do not hide it, and no probe is made.
TEST_F(PopulateFixture, OnTheDirectoryServiceAFolderHoldingOnlyKeysBeingDeletedStays) {
  FuseConfig config;
  config.storage_type = StorageType::jov;
  d = make(config);
  bridge->put("p/t/x");
  d.pending_deletes->insert("p/t/x", 0);
  const int probes = bridge->listings;
  auto s = populate(1);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(names(*s), (std::vector<std::string>{"t"}));
  EXPECT_EQ(bridge->listings, probes);
}

TEST_F(PopulateFixture, AProbeOrListingFailureFailsThePopulationAndStoresNothing) {
  bridge->put("p/t/x");
  d.pending_deletes->insert("p/t/x", 0);
  bridge->fail_listing = FsError::errno_value(err::eacces);
  auto s = populate(1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), FsError::errno_value(err::eacces));
  EXPECT_FALSE(d.inode_table->dir_listing_snapshot(1));
  EXPECT_FALSE(names_cached(1));  // the unfinished fill leaves no entry behind
  bridge->fail_listing.reset();

  bridge->fail_dir_listing = FsError::errno_value(err::eio);
  auto failed = populate(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FsError::errno_value(err::eio));
  bridge->fail_dir_listing.reset();

  bridge->script_dir_listing = [](const std::string&) -> std::optional<std::expected<bridge::DirectoryListing, FsError>> {
    throw std::runtime_error("listing blew up");
  };
  auto dropped = populate(1);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().display(), FsError::internal("walk_dir task dropped").display());
}

TEST_F(PopulateFixture, LocalChildrenTheListingNoLongerShows) {
  const auto listed_dir = child(1, "old", kind::directory, /*with_object=*/false);
  const auto plain = local_file(1, "writing");
  const auto open_dir = child(1, "open", kind::directory, /*with_object=*/false);
  ASSERT_TRUE(d.inode_table->try_open_pin(open_dir));
  bridge->put("p/new");
  auto s = populate(1);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "old"));
  (void)listed_dir;
  // A file still being written and an open folder stay, and the snapshot shows them.
  EXPECT_EQ(d.inode_table->find_child_ino(1, "writing"), plain);
  EXPECT_EQ(d.inode_table->find_child_ino(1, "open"), open_dir);
  EXPECT_EQ(names(*s), (std::vector<std::string>{"new", "open", "writing"}));
  EXPECT_EQ(entry(*s, "writing")->listed, nullptr);
}

TEST_F(PopulateFixture, AChangeDuringTheListingKeepsTheSnapshotOutOfTheRecord) {
  bridge->put("p/a");
  bridge->before_dir_listing = [this](const std::string&, int n) {
    if (n == 1) d.inode_table->invalidate_dir_listing(1);  // as a create in the directory would
  };
  auto first = populate(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(d.inode_table->dir_listing_snapshot(1));
  auto second = populate(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(bridge->dir_listings, 2);
  EXPECT_TRUE(d.inode_table->dir_listing_snapshot(1));
}

TEST_F(PopulateFixture, ConcurrentPopulationsShareOneListing) {
  for (int i = 0; i < 20; ++i) bridge->put("p/f" + std::to_string(i));
  std::vector<base::JoinHandle<std::expected<Snapshot, FsError>>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(base::spawn(bridge->runtime(), populate_dir_children(d, 1)));
  for (auto& t : tasks) {
    auto s = t.join_blocking().value();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->entries.size(), 20u);
  }
  EXPECT_EQ(bridge->dir_listings, 1);
}

TEST_F(PopulateFixture, StaleAfterTheTtl) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  bridge->put("p/a");
  ASSERT_TRUE(populate(1));
  vclock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(populate(1));
  EXPECT_EQ(bridge->dir_listings, 1);
  vclock.advance(std::chrono::seconds(1));
  bridge->put("p/b");
  auto s = populate(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(bridge->dir_listings, 2);
  EXPECT_EQ(names(*s), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PopulateFixture, ATableAtItsCapStillListsEveryName) {
  FuseConfig c;
  c.max_inode_num = 3;
  FuseDispatcher small = make(c);
  // Two children held by the kernel fill the table (the root is the third inode).
  for (const char* name : {"a", "b"}) {
    ChildObservation obs;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    obs.attrs.etag = bridge->put(std::string("p/") + name);
    ASSERT_TRUE(materialize_child_entry(*small.inode_table, 1, name, obs, [](std::uint64_t) { return false; }));
  }
  for (const char* key : {"p/c", "p/d"}) bridge->put(key);
  auto s = populate(1, &small);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(names(*s), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(entry(*s, "c")->ino, 0u);
  EXPECT_EQ(entry(*s, "d")->ino, 0u);
  EXPECT_EQ(entry(*s, "d")->kind, kind::file);
  EXPECT_NE(entry(*s, "a")->ino, 0u);
}

TEST_F(PopulateFixture, ADirectoryUnderTheHiddenPrefixOrGoneIsRefused) {
  const auto hidden = child(1, ".fuse_hidden", kind::directory);
  auto refused = populate(hidden);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::errno_value(err::eacces));
  auto unknown = populate(424242);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), FsError::errno_value(err::estale));
}

// Reference model: random changes on the service (objects put and deleted, deletes under way
// here, files created here and not yet published), a population after each, and the snapshot
// compared with what the model says the user may see.
TEST_F(PopulateFixture, SnapshotsFollowAModelOfTheService) {
  const char* names[] = {"a", "b", "c", "d"};
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    bridge->objects.clear();
    d = make(FuseConfig{});
    std::mt19937 rng(seed);
    std::set<std::string> keys, tombstones, local;
    auto pick = [&](auto& list) { return std::string(list[rng() % 4]); };
    for (int step = 0; step < 40; ++step) {
      // Files "a" and "b", folders "c" and "d" (a file and a folder of one name are a table case
      // of their own).
      const std::string name = pick(names);
      const std::string key = name < "c" ? "p/" + name : "p/" + name + "/" + pick(names);
      switch (rng() % 5) {
        case 0:
        case 1:
          bridge->put(key);
          keys.insert(key);
          break;
        case 2:
          bridge->objects.erase(key);
          keys.erase(key);
          break;
        case 3:
          if (keys.contains(key) && !tombstones.contains(key)) {
            // As an unlink does: the name leaves the table, the key becomes a tombstone.
            if (auto ino = d.inode_table->find_child_ino(1, name); ino && key == "p/" + name) {
              ASSERT_TRUE(unlink_child_entry(*d.inode_table, *ino));
            }
            d.pending_deletes->insert(key, 0);
            tombstones.insert(key);
          }
          break;
        default:
          if (local.insert("L" + name).second) local_file(1, "L" + name);
      }
      d.inode_table->invalidate_dir_listing(1);
      auto s = populate(1);
      ASSERT_TRUE(s) << s.error().display();
      std::map<std::string, std::uint8_t> expected;
      for (const auto& k : keys) {
        if (tombstones.contains(k)) continue;
        const std::string rest = k.substr(2);
        const auto slash = rest.find('/');
        if (slash == std::string::npos) {
          expected.try_emplace(rest, kind::file);
        } else {
          expected[rest.substr(0, slash)] = kind::directory;
        }
      }
      for (const auto& l : local) expected.emplace(l, kind::file);
      std::map<std::string, std::uint8_t> got;
      for (const auto& e : (*s)->entries) got.emplace(e.name, e.kind);
      std::string state;
      for (const auto& k : keys) state += k + (tombstones.contains(k) ? "(t) " : " ");
      ASSERT_EQ(got, expected) << "step " << step << ": " << state;
    }
  }
}

TEST(InstanceRootPopulation, SpacesFollowTheBridgesSnapshotGeneration) {
  auto instance = std::make_shared<testing::FakeBridge>("fi", /*fixed_namespace=*/false);
  FuseConfig c;
  c.bucket = "i1";
  c.qoz_directory_cache_negative_ttl_ms = ConfigDuration::from_secs(60);
  FuseDispatcher d = new_fuse_dispatcher(c, instance, 2);
  auto populate = [&] { return instance->runtime_.block_on(populate_dir_children(d, 1)).value(); };
  instance->spaces = {"s1", "s2"};
  instance->space_generation = 1;
  auto first = populate();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ((*first)->entries.size(), 2u);
  EXPECT_EQ((*first)->entries[0].name, "s1");
  EXPECT_EQ((*first)->entries[0].kind, kind::directory);
  EXPECT_EQ(instance->applied_space_generation(), 1u);
  EXPECT_FALSE(d.directory_names->get(1));  // the instance root keeps no name set

  ASSERT_TRUE(populate());
  EXPECT_EQ(instance->dir_listings, 1);  // same snapshot generation: nothing to list

  const auto s1 = d.inode_table->find_child_ino(1, "s1");
  ASSERT_TRUE(s1);
  instance->spaces = {"s2", "s3"};
  instance->space_generation = 2;
  auto second = populate();
  ASSERT_TRUE(second);
  EXPECT_EQ(instance->dir_listings, 2);
  ASSERT_EQ((*second)->entries.size(), 2u);
  EXPECT_EQ((*second)->entries[1].name, "s3");
  EXPECT_FALSE(d.inode_table->find_child_ino(1, "s1"));  // a space that went away is detached

  // A bridge that keeps snapshots but holds none yet: every root listing asks the service.
  instance->space_generation.reset();
  ASSERT_TRUE(populate());
  ASSERT_TRUE(populate());
  EXPECT_EQ(instance->dir_listings, 4);

  // A bridge that keeps no snapshot: the root's listing ages as any directory's does.
  instance->space_snapshot_kept = false;
  d.inode_table->invalidate_dir_listing(1);
  ASSERT_TRUE(populate());
  ASSERT_TRUE(populate());
  EXPECT_EQ(instance->dir_listings, 5);
}

// A space, a folder known by name alone, is seen at the root's listing: its new inode is unsettled
// and counts as refreshed then, so a lookup right after the listing takes the known child instead
// of asking again. An inode that already stood for a space keeps its own attributes.
TEST(InstanceRootPopulation, ASpaceIsSeenAtTheListing) {
  auto instance = std::make_shared<testing::FakeBridge>("fi", /*fixed_namespace=*/false);
  FuseConfig c;
  c.bucket = "i1";
  FuseDispatcher d = new_fuse_dispatcher(c, instance, 2);
  ChildObservation known_before;
  known_before.kind = kind::directory;
  known_before.query_epoch = current_publish_epoch();
  auto old = materialize_child_entry(*d.inode_table, 1, "old", known_before, [](std::uint64_t) { return false; });
  ASSERT_TRUE(old);
  const auto old_refreshed = snapshot_inode_attrs(*d.inode_table->find_inode(old->ino), false).refreshed;

  instance->spaces = {"new", "old"};
  const auto before = base::steady_now();
  auto listed = instance->runtime_.block_on(populate_dir_children(d, 1)).value();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(d.inode_table->find_child_ino(1, "old"), old->ino);
  EXPECT_EQ(snapshot_inode_attrs(*d.inode_table->find_inode(old->ino), false).refreshed, old_refreshed);

  const auto space = d.inode_table->find_child_ino(1, "new");
  ASSERT_TRUE(space);
  InodeRef folder = d.inode_table->find_inode(*space);
  ASSERT_TRUE(folder && folder->is_dir());
  EXPECT_EQ(folder->content_state.load(), content::unknown);
  EXPECT_GE(snapshot_inode_attrs(*folder, false).refreshed, before);
  auto hit = instance->runtime_.block_on(existing_child_attributes(d, *space)).value();
  ASSERT_TRUE(hit) << hit.error().display();
  ASSERT_TRUE(*hit);
  EXPECT_EQ((*hit)->ino, *space);
}

TEST(ChildRecordMerge, OneRecordPerName) {
  auto rec = [](const char* key, std::uint8_t k, bool marker_known, bool etag, bool complete = true) {
    ChildRecord r;
    r.key = make_text(key);
    r.kind = k;
    r.marker_known = marker_known;
    if (etag) r.etag = "e";
    r.attrs_complete = complete;
    return r;
  };
  struct Case {
    const char* what;
    ChildRecord first, second;
    const char* kept_key;
    bool kept_etag;
  } cases[] = {
      {"object then folder prefix", rec("p/d", kind::file, false, true), rec("p/d/", kind::directory, false, false),
       "p/d/", false},
      {"folder prefix then object", rec("p/d/", kind::directory, false, false), rec("p/d", kind::file, false, true),
       "p/d/", false},
      {"marker then prefix, same key", rec("p/d/", kind::directory, true, true), rec("p/d/", kind::directory, true, false),
       "p/d/", true},
      {"prefix then marker, same key", rec("p/d/", kind::directory, true, false), rec("p/d/", kind::directory, true, true),
       "p/d/", true},
      {"only the second knows its marker", rec("p/d", kind::file, false, true), rec("p/d", kind::file, true, false), "p/d",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildSlot slot;
    merge_child_record(slot, c.first);
    merge_child_record(slot, c.second);
    ASSERT_TRUE(slot.record);
    EXPECT_EQ(*slot.record->key, c.kept_key);
    EXPECT_EQ(slot.record->etag.has_value(), c.kept_etag);
  }
}

TEST(ChildRecordMerge, ListedEntriesBecomeRecords) {
  bridge::ListedEntry e;
  e.key = "p/f";
  e.size = -5;
  e.not_directory = true;
  e.user_meta = {{"mode", "41471"}};
  auto r = child_record_from_listed_entry(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 0u);
  EXPECT_EQ(r->kind, kind::symlink);
  EXPECT_FALSE(r->etag);
  e.not_directory = false;
  EXPECT_EQ(child_record_from_listed_entry(e)->kind, kind::directory);
  e.attrs_present = false;
  EXPECT_FALSE(child_record_from_listed_entry(e));

  EXPECT_EQ(child_name_from_key("p/d/x//", "p/d/"), "x");
  EXPECT_EQ(child_name_from_key("p/d/", "p/d/"), "");
  EXPECT_EQ(child_name_from_key("q/x", "p/d/"), "q/x");
}

}  // namespace
}  // namespace qoz::fs
