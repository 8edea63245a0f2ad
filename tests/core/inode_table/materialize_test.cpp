#include "core/inode_table/materialize.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/log_capture.hpp"
#include "base/mutex.hpp"
#include "base/runtime.hpp"
#include "core/dir/dir_snapshot.hpp"
#include "core/inode_table/local_change.hpp"

namespace qoz::fs {
namespace {

ChildObservation backend_obs(std::uint8_t k, std::optional<std::string> key = std::nullopt,
                             std::uint64_t size = 0, std::optional<std::string> etag = "e") {
  ChildObservation obs;
  obs.attrs = AttrSnapshot{std::nullopt, std::move(etag), base::steady_now(), size, 100};
  obs.query_epoch = current_publish_epoch();
  if (key) obs.observed_key = make_text(*key);
  obs.settle = true;
  obs.take_kernel_ref = true;
  obs.kind = k;
  return obs;
}

const KeepsLocalIdentity kNever = [](std::uint64_t) { return false; };

struct TableFixture : ::testing::Test {
  InodeTable table{InodeTableOptions{"", "a/", 100}};

  MaterializedChild lookup(std::uint64_t parent, std::string_view name, ChildObservation obs) {
    auto r = materialize_child_entry(table, parent, name, std::move(obs), kNever);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(MaterializedChild{});
  }
};

TEST_F(TableFixture, ObservedNamesAndKeysAreValidated) {
  struct Case {
    std::string name, key;
    std::uint8_t kind;
    bool ok;
  } cases[] = {
      {"", "a/", kind::file, false},
      {".", "a/.", kind::file, false},
      {"..", "a/..", kind::file, false},
      {"x/y", "a/x/y", kind::file, false},
      {std::string("n\0l", 3), std::string("a/n\0l", 5), kind::file, false},
      {"f", "a/g", kind::file, false},
      {"b", "a/b", kind::directory, true},
      {"c", "a/c/", kind::directory, true},
      {"f", "a/f/", kind::file, true},
      {std::string(1022, 'x'), "a/" + std::string(1022, 'x'), kind::file, true},   // 1024 bytes
      {std::string(1023, 'y'), "a/" + std::string(1023, 'y'), kind::file, false},  // 1025 bytes
  };
  for (const auto& c : cases) {
    auto r = materialize_child_entry(table, 1, c.name, backend_obs(c.kind, c.key), kNever);
    EXPECT_EQ(r.has_value(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(*table.find_inode(r->ino)->current_key(), c.key);  // keeps the observed key
    } else {
      EXPECT_EQ(r.error(), to_fs_error(InodeError::Invalid));
    }
  }
}

TEST(ObservedChildName, SkipsUnusableNamesWithAWarning) {
  base::log::LogCapture capture("warn");
  EXPECT_EQ(observed_child_name("dir/"), "dir");
  EXPECT_EQ(observed_child_name("f"), "f");
  const std::string_view bads[] = {"", "/", ".", "..", "./", "a/b", "a//", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(observed_child_name(bad)) << bad;
  }
  EXPECT_EQ(capture.count("skipping an entry whose name cannot be a child name"), 8u);
}

TEST_F(TableFixture, SameNameKindAndKeyReusesOnlyAnUnmarkedInode) {
  // An inode still linked under the name but marked unlinked or detached stands for an object
  // that went away: a new observation of the name gets a new inode and the old one is retired.
  struct Case {
    const char* what;
    std::atomic<std::uint8_t> Inode::*mark;
  } cases[] = {
      {"unmarked", nullptr},
      {"first unlink mark", &Inode::unlink_mark},
      {"second unlink mark", &Inode::detach_mark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("f-") + c.what;
    auto first = lookup(1, name, backend_obs(kind::file, "a/" + name, 5));
    auto old = table.find_inode(first.ino);
    if (c.mark) ((*old).*c.mark).store(1);
    auto second = lookup(1, name, backend_obs(kind::file, "a/" + name, 5));
    if (!c.mark) {
      EXPECT_EQ(second.ino, first.ino);
      EXPECT_TRUE(second.replaced_inos.empty());
      EXPECT_EQ(old->kernel_refcount.load(), 2u);
    } else {
      EXPECT_NE(second.ino, first.ino);
      EXPECT_EQ(second.replaced_inos, std::vector<std::uint64_t>{first.ino});
      EXPECT_EQ(old->kernel_refcount.load(), 1u);
    }
    EXPECT_EQ(table.find_child_ino(1, name), second.ino);
  }
}

TEST_F(TableFixture, KindChangeMakesANewInodeAndRetiresTheOld) {
  auto file = lookup(1, "x", backend_obs(kind::file, "a/x", 5));
  auto dir = lookup(1, "x", backend_obs(kind::directory, "a/x/", 0, std::nullopt));
  EXPECT_NE(file.ino, dir.ino);
  EXPECT_EQ(dir.replaced_inos, std::vector<std::uint64_t>{file.ino});
  auto old = table.find_inode(file.ino);
  ASSERT_TRUE(old);  // still referenced by the kernel
  EXPECT_TRUE(old->unlinked());
  EXPECT_EQ(table.find_child_ino(1, "x"), dir.ino);
  auto rec = table.lock_dir_record(1, false);
  EXPECT_EQ(rec->subdir_count, 1u);
}

TEST_F(TableFixture, DirectoryObservationNeverGetsAnUnsettledFileBack) {
  // An unsettled file (DirOnly listing) at the same place: the quick path must not hand it to a
  // directory observation.
  auto listed = backend_obs(kind::file, "a/x", 5);
  listed.settle = false;
  auto file = lookup(1, "x", std::move(listed));
  ASSERT_LT(table.find_inode(file.ino)->content_state.load(), content::settled);
  auto dir = lookup(1, "x", backend_obs(kind::directory, "a/x/", 0, std::nullopt));
  EXPECT_NE(dir.ino, file.ino);
  EXPECT_TRUE(table.find_inode(dir.ino)->is_dir());
  EXPECT_EQ(dir.replaced_inos, std::vector<std::uint64_t>{file.ino});
}

TEST_F(TableFixture, StaleOrEqualInstantObservationLeavesAttributesButTakesTheReference) {
  auto first = lookup(1, "f", backend_obs(kind::file, "a/f", 5, "e1"));
  auto inode = table.find_inode(first.ino);
  auto stale = backend_obs(kind::file, "a/f", 9, "e2");
  { auto change = begin_local_change(inode); }
  auto r = lookup(1, "f", std::move(stale));
  EXPECT_FALSE(r.refreshed);
  EXPECT_EQ(cached_attrs(*inode).etag, "e1");
  EXPECT_EQ(inode->kernel_refcount.load(), 2u);

  auto fresh = backend_obs(kind::file, "a/f", 9, "e2");
  fresh.attrs.refreshed = cached_attrs(*inode).refreshed;  // same instant: not applied
  EXPECT_FALSE(lookup(1, "f", fresh).refreshed);
  fresh.attrs.refreshed += std::chrono::seconds(1);
  EXPECT_TRUE(lookup(1, "f", fresh).refreshed);
  EXPECT_EQ(cached_attrs(*inode).etag, "e2");
}

TEST_F(TableFixture, LocalCreationDropsTheParentListing) {
  {
    auto rec = table.lock_dir_record(1, true);
    rec->listing = DirListing{base::steady_now(), true};
    rec->snapshot = std::make_shared<ListingSnapshot>();
  }
  const auto before = table.dir_local_mod_counter(1).value();
  ChildObservation obs = backend_obs(kind::file);
  obs.mode = ObservationMode::LocalPublish;
  auto r = lookup(1, "new", std::move(obs));
  EXPECT_FALSE(r.refreshed);
  EXPECT_EQ(table.dir_local_mod_counter(1), before + 1);
  EXPECT_FALSE(table.dir_listing_snapshot(1));
  // A settle observation keeps the listing.
  {
    auto rec = table.lock_dir_record(1, false);
    rec->snapshot = std::make_shared<ListingSnapshot>();
  }
  lookup(1, "other", backend_obs(kind::file, "a/other"));
  EXPECT_TRUE(table.dir_listing_snapshot(1));
}

TEST_F(TableFixture, LocalReuseOnAWorkerWithABusyWriteMutexIsRefused) {
  ChildObservation obs = backend_obs(kind::file);
  obs.mode = ObservationMode::Local;
  auto created = lookup(1, "w", obs);
  auto inode = table.find_inode(created.ino);
  auto held = inode->write_mutex->try_lock();
  ASSERT_TRUE(held);
  base::Runtime runtime({.worker_threads = 1, .name = "mt"});
  auto result = runtime.block_on([&]() -> boost::asio::awaitable<std::expected<MaterializedChild, FsError>> {
    co_return materialize_child_entry(table, 1, "w", obs, kNever);
  }());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().is_internal());
  EXPECT_EQ(inode->kernel_refcount.load(), 1u);  // no reference left behind
}

TEST_F(TableFixture, ParentErrors) {
  auto file = lookup(1, "f", backend_obs(kind::file, "a/f", 5));
  EXPECT_EQ(materialize_child_entry(table, file.ino, "x", backend_obs(kind::file), kNever).error(),
            to_fs_error(InodeError::NotDirectory));
  EXPECT_EQ(materialize_child_entry(table, 999, "x", backend_obs(kind::file), kNever).error(),
            to_fs_error(InodeError::Stale));
  auto dir = lookup(1, "d", backend_obs(kind::directory, "a/d/", 0, std::nullopt));
  table.find_inode(dir.ino)->fill_unlink_record(1);
  EXPECT_EQ(materialize_child_entry(table, dir.ino, "x", backend_obs(kind::file), kNever).error(),
            to_fs_error(InodeError::NotFound));
}

TEST_F(TableFixture, ParentOfAChildTheRootAndAnUnknownNumber) {
  auto dir = lookup(1, "d", backend_obs(kind::directory, "a/d/", 0, std::nullopt));
  auto file = lookup(dir.ino, "f", backend_obs(kind::file, "a/d/f", 5));
  EXPECT_EQ(table.parent_of(file.ino), dir.ino);
  EXPECT_EQ(table.parent_of(dir.ino), kRootIno);
  EXPECT_EQ(table.parent_of(kRootIno), kRootIno);
  EXPECT_EQ(table.parent_of(999), kRootIno);
}

TEST_F(TableFixture, OverflowAddsNoReference) {
  auto first = lookup(1, "f", backend_obs(kind::file, "a/f", 5));
  auto inode = table.find_inode(first.ino);
  inode->kernel_refcount.store(std::numeric_limits<std::uint64_t>::max());
  auto r = materialize_child_entry(table, 1, "f", backend_obs(kind::file, "a/f", 5), kNever);
  EXPECT_EQ(r.error(), to_fs_error(InodeError::Overflow));
  EXPECT_EQ(inode->kernel_refcount.load(), std::numeric_limits<std::uint64_t>::max());
}

TEST(InodeCap, FullTableWithNoIdleCandidateFailsWithNoSpace) {
  InodeTable table{InodeTableOptions{"", "", 3}};
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(materialize_child_entry(table, 1, name, backend_obs(kind::file), kNever));
  }
  auto r = materialize_child_entry(table, 1, "c", backend_obs(kind::file), kNever);
  EXPECT_EQ(r.error(), to_fs_error(InodeError::NoSpace));
  EXPECT_EQ(table.inode_count(), 3u);
  // Forgetting one (still linked) makes it the candidate that the next creation evicts.
  auto a = table.find_child_ino(1, "a").value();
  EXPECT_TRUE(table.forget(a, 1).empty());
  ASSERT_TRUE(materialize_child_entry(table, 1, "c", backend_obs(kind::file), kNever));
  EXPECT_FALSE(table.find_inode(a));
  EXPECT_EQ(table.take_purge_queue(), std::vector<std::uint64_t>{a});
}

// A folder evicted at the cap leaves its parent's child table; the parent's count of subfolders
// stays as the last listing counted it.
TEST(InodeCap, AnEvictedFolderLeavesItsParentsSubfolderCount) {
  InodeTable table{InodeTableOptions{"", "", 3}};
  auto d = materialize_child_entry(table, 1, "d", backend_obs(kind::directory, "d/", 0, std::nullopt), kNever).value();
  ASSERT_TRUE(materialize_child_entry(table, 1, "a", backend_obs(kind::file), kNever));
  const auto before = [&] {
    auto rec = table.lock_dir_record(1, false);
    return std::pair{rec->subdir_count, rec->generation};
  }();
  ASSERT_EQ(before.first, 1u);
  EXPECT_TRUE(table.forget(d.ino, 1).empty());
  ASSERT_TRUE(materialize_child_entry(table, 1, "c", backend_obs(kind::file), kNever));
  ASSERT_FALSE(table.find_inode(d.ino));
  EXPECT_FALSE(table.find_child_ino(1, "d"));
  auto rec = table.lock_dir_record(1, false);
  EXPECT_EQ(rec->subdir_count, 1u);
  EXPECT_GT(rec->generation, before.second);
}

TEST(KernelRefs, CountEdges) {
  base::log::LogCapture capture("warn");
  InodeTable table{InodeTableOptions{"", "", 100}};
  auto f = materialize_child_entry(table, 1, "f", backend_obs(kind::file), kNever).value();
  auto inode = table.find_inode(f.ino);
  EXPECT_TRUE(table.try_inc_kernel_ref(f.ino, 0));
  inode->kernel_refcount.store(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(table.try_inc_kernel_ref(f.ino, 1));
  EXPECT_FALSE(table.try_inc_kernel_ref(f.ino, 2));
  EXPECT_TRUE(capture.contains("try_inc_kernel_ref: refusing to grant ref"));
  inode->kernel_refcount.store(1);
  table.dec_kernel_refcount(f.ino, 3);
  EXPECT_EQ(inode->kernel_refcount.load(), 0u);
  EXPECT_TRUE(capture.contains("dec_kernel_refcount: rollback exceeds refcount, clamped to 0"));
  EXPECT_TRUE(table.is_eviction_candidate(f.ino));
  EXPECT_TRUE(table.forget(1, 5).empty());
  EXPECT_TRUE(capture.contains("forget(FUSE_ROOT_ID) ignored"));
  EXPECT_EQ(table.find_inode(1)->kernel_refcount.load(), 1u);
}

// An evicted entry takes its unreferenced folder with it only while the entry is still linked
// there; the folder of a removed entry stays (it keeps the times of the removal) until pressure
// evicts it.
TEST(Eviction, TheFolderOfALinkedEntryGoesTheFolderOfARemovedOneStays) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed entry" : "linked entry");
    InodeTable table{InodeTableOptions{"", "", 100}};
    auto dir = materialize_child_entry(table, 1, "d", backend_obs(kind::directory, "d/", 0, std::nullopt), kNever).value();
    auto f = materialize_child_entry(table, dir.ino, "f", backend_obs(kind::file, "d/f", 1), kNever).value();
    EXPECT_TRUE(table.forget(dir.ino, 1).empty());  // its child is still referenced
    if (removed) table.unlink_inode_key(f.ino, table.find_inode(f.ino));
    table.dec_kernel_refcount(f.ino, 1);
    std::vector<std::uint64_t> evicted;
    table.maybe_evict_inode(f.ino, evicted);
    std::set<std::uint64_t> want{f.ino};
    if (!removed) want.insert(dir.ino);
    EXPECT_EQ(std::set<std::uint64_t>(evicted.begin(), evicted.end()), want);
    EXPECT_FALSE(table.find_inode(f.ino));
    EXPECT_EQ(table.find_inode(dir.ino) != nullptr, removed);
  }
}

TEST(KernelRefs, ForgetOfARetiredInodeEvictsIt) {
  InodeTable table{InodeTableOptions{"", "", 100}};
  auto f = materialize_child_entry(table, 1, "f", backend_obs(kind::file, "f", 3), kNever).value();
  auto d = materialize_child_entry(table, 1, "f", backend_obs(kind::directory, "f/", 0, std::nullopt), kNever).value();
  ASSERT_EQ(d.replaced_inos, std::vector<std::uint64_t>{f.ino});
  EXPECT_EQ(table.forget(f.ino, 1), std::vector<std::uint64_t>{f.ino});
  EXPECT_FALSE(table.find_inode(f.ino));
  EXPECT_EQ(table.find_child_ino(1, "f"), d.ino);  // the new entry is left alone
}

TEST(RenameSuccessor, ProtectsTheSuccessorOnceUntilThePredecessorLeaves) {
  InodeTable table{InodeTableOptions{"", "", 100}};
  auto a = materialize_child_entry(table, 1, "a", backend_obs(kind::file, "a", 1), kNever).value();
  auto b = materialize_child_entry(table, 1, "b", backend_obs(kind::file, "b", 1), kNever).value();
  auto pred = table.find_inode(a.ino);
  auto succ = table.find_inode(b.ino);
  pred->successor.store(b.ino);
  table.link_rename_successor(a.ino, b.ino);
  table.link_rename_successor(a.ino, b.ino);
  EXPECT_EQ(succ->successor_refs.load(), 1u);
  // The successor is retired and forgotten, but the link keeps it.
  table.unlink_inode_key(b.ino, succ);
  EXPECT_TRUE(table.forget(b.ino, 1).empty());
  EXPECT_TRUE(table.find_inode(b.ino));
  // The predecessor leaves: the successor is examined again and evicted.
  table.unlink_inode_key(a.ino, pred);
  auto evicted = table.forget(a.ino, 1);
  EXPECT_EQ(std::set<std::uint64_t>(evicted.begin(), evicted.end()),
            (std::set<std::uint64_t>{a.ino, b.ino}));
  pred.reset();
  succ.reset();
}

// Seeded random lookups, forgets and creations under a small cap, checked against a model of the
// kernel's references: no referenced inode ever leaves the table, the cap holds, and every linked
// name resolves to a live inode.
TEST(InodeTableModel, RandomLookupForgetEvict) {
  for (std::uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr std::uint64_t kCap = 12;
    InodeTable table{InodeTableOptions{"", "", kCap}};
    std::map<std::uint64_t, std::uint64_t> refs;  // ino -> kernel references handed out
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::vector<std::uint64_t> dirs = {1};
    for (int step = 0; step < 2000; ++step) {
      const int op = std::uniform_int_distribution<int>(0, 9)(rng);
      const std::uint64_t parent = dirs[rng() % dirs.size()];
      const std::string& name = names[rng() % names.size()];
      if (op < 5) {
        const std::uint8_t k = op == 0 ? kind::directory : kind::file;
        auto prefix = table.directory_prefix(parent);
        if (!prefix) continue;
        std::string key = **prefix + name + (k == kind::directory ? "/" : "");
        auto r = materialize_child_entry(table, parent, name,
                                         backend_obs(k, key, 1 + rng() % 5), kNever);
        if (r) {
          ++refs[r->ino];
          if (k == kind::directory) dirs.push_back(r->ino);
        } else {
          ASSERT_EQ(r.error(), to_fs_error(InodeError::NoSpace)) << "step " << step;
        }
      } else if (!refs.empty()) {
        auto it = refs.begin();
        std::advance(it, rng() % refs.size());
        const std::uint64_t n = 1 + rng() % it->second;
        table.forget(it->first, n);
        it->second -= n;
        if (it->second == 0) refs.erase(it);
      }
      ASSERT_LE(table.inode_count(), kCap) << "step " << step;
      for (auto& [ino, count] : refs) {
        auto inode = table.find_inode(ino);
        ASSERT_TRUE(inode) << "referenced inode " << ino << " evicted at step " << step;
        ASSERT_EQ(inode->kernel_refcount.load(), count);
      }
      for (auto [name2, child, k] : table.dir_children(1)) {
        ASSERT_TRUE(table.find_inode(child));
      }
      std::erase_if(dirs, [&](std::uint64_t d) { return d != 1 && !table.find_inode(d); });
    }
  }
}

}  // namespace
}  // namespace qoz::fs

namespace qoz::fs {
namespace {

// Several threads look names up and forget them under a small cap: no deadlock, no lost
// reference, the cap holds.
TEST(InodeTableConcurrency, ParallelLookupForgetAndEviction) {
  constexpr std::uint64_t kCap = 16;
  InodeTable table{InodeTableOptions{"", "", kCap}};
  const KeepsLocalIdentity never = [](std::uint64_t) { return false; };
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      std::vector<std::uint64_t> held;
      for (int i = 0; i < 3000 && !failed; ++i) {
        const std::string name = "n" + std::to_string(rng() % 24);
        if (rng() % 3 != 0 || held.empty()) {
          const std::uint8_t k = rng() % 5 == 0 ? kind::directory : kind::file;
          auto r = materialize_child_entry(table, 1, name,
                                           backend_obs(k, k == kind::directory ? name + "/" : name, 1), never);
          if (r) {
            held.push_back(r->ino);
          } else if (r.error() != to_fs_error(InodeError::NoSpace)) {
            failed = true;
          }
        } else {
          const std::size_t at = rng() % held.size();
          table.forget(held[at], 1);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (table.inode_count() > kCap) failed = true;
      }
      for (std::uint64_t ino : held) {
        if (!table.find_inode(ino)) failed = true;  // a referenced inode was evicted
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace qoz::fs

namespace qoz::fs {
namespace {

// A listing entry linked to an inode stands in for it after its eviction only while it still
// describes the inode as it left, metadata (owner, mode) included, and the inode kept its name.
// An inode that has left the table takes no new link as current.
TEST(SnapshotLinks, EvictionKeepsOnlyEntriesThatStillMatch) {
  InodeTable table{InodeTableOptions{"", "", 100}};
  using Meta = std::optional<UserMetaMap>;
  const UserMetaMap owner{{"uid", "1000"}, {"mode", "33188"}};
  // The record as a listing leaves it: the inode's attributes and cached metadata.
  auto link = [](const InodeRef& inode) {
    auto record = std::make_shared<ListedAttrs>();
    {
      std::shared_lock lock(inode->state_lock);
      const AttrSnapshot attrs = effective_attr_snapshot(inode->state);
      record->crc64 = attrs.crc64;
      record->etag = attrs.etag;
      record->listed_at = attrs.refreshed;
      record->size = attrs.size;
      record->mtime = attrs.mtime;
      if (inode->state.user_meta) record->user_meta = inode->state.user_meta->meta;
    }
    std::lock_guard lock(inode->weak_refs_mutex);
    inode->listed_links.push_back(record);
    return record;
  };
  struct Case {
    const char* what;
    Meta inode_meta;                             // the inode's cached map when listed
    std::function<void(ListedAttrs&)> listed;    // how the entry differs from the inode
    Meta meta_at_eviction;                       // the inode's map when it leaves, if it changed
    bool unlink;
    bool current_after;
    bool local_change = false;  // mode, owner and times set on the inode after the listing
  } cases[] = {
      {"unchanged", owner, nullptr, std::nullopt, false, true},
      {"no metadata on either side", std::nullopt, [](ListedAttrs& r) { r.user_meta = UserMetaMap{}; }, std::nullopt,
       false, true},
      {"other etag", owner, [](ListedAttrs& r) { r.etag = "old"; }, std::nullopt, false, false},
      {"other size", owner, [](ListedAttrs& r) { r.size = 2; }, std::nullopt, false, false},
      {"other crc64", owner, [](ListedAttrs& r) { r.crc64 = 7; }, std::nullopt, false, false},
      {"read at another instant", owner, [](ListedAttrs& r) { r.listed_at -= std::chrono::seconds(1); },
       std::nullopt, false, false},
      {"mode changed since", owner, nullptr, UserMetaMap{{"uid", "1000"}, {"mode", "33216"}}, false, false},
      {"owner learnt since", std::nullopt, nullptr, owner, false, false},
      {"name gone", owner, nullptr, std::nullopt, true, false},
      // A local change alone does not retire the entry; what it stored does.
      {"mode and times set, nothing stored", owner, nullptr, std::nullopt, false, true, true},
      {"mode set and stored", owner, nullptr, UserMetaMap{{"uid", "1000"}, {"mode", "33216"}}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = materialize_child_entry(table, 1, c.what, backend_obs(kind::file, c.what, 3), kNever).value();
    auto inode = table.find_inode(f.ino);
    const auto set_meta = [&](const Meta& meta) {
      std::unique_lock lock(inode->state_lock);
      if (meta) {
        inode->state.user_meta = UserMetaCache{std::nullopt, *meta, {}, 0};
      } else {
        inode->state.user_meta.reset();
      }
    };
    set_meta(c.inode_meta);
    auto record = link(inode);
    if (c.listed) c.listed(*record);
    if (c.local_change) {
      table.set_mode_owner(f.ino, 0100700, 1000, 100);
      table.touch_mtime_ctime(f.ino, 133000000000000000);
      EXPECT_TRUE(record->current.load());
    }
    if (c.meta_at_eviction) set_meta(c.meta_at_eviction);
    if (c.unlink) table.mark_unlinked(inode, 1);
    table.dec_kernel_refcount(f.ino, 1);
    std::vector<std::uint64_t> evicted;
    table.evict_inode(f.ino, evicted);
    ASSERT_FALSE(table.find_inode(f.ino));
    EXPECT_EQ(record->current.load(), c.current_after);
    auto late = std::make_shared<ListedAttrs>();
    link_listed_attrs(*inode, late);
    EXPECT_FALSE(late->current.load());
  }
}

}  // namespace
}  // namespace qoz::fs

namespace qoz::fs {
namespace {

// Two workers that start each round's step together, spinning (a blocking barrier lets them
// start microseconds apart, far wider than the windows these rounds aim at).
class RacePair {
 public:
  RacePair(std::function<void(int)> first, std::function<void(int)> second)
      : first_(std::move(first)), second_(std::move(second)) {
    workers_.emplace_back([this] { loop(first_); });
    workers_.emplace_back([this] { loop(second_); });
  }
  ~RacePair() {
    stop_ = true;
    round_.fetch_add(1);
    for (auto& w : workers_) w.join();
  }
  // Runs both steps of round `round` at once and returns when both are done.
  void run(int round) {
    arrived_.store(0);
    done_.store(0);
    round_.store(round);
    while (done_.load() != 2) std::this_thread::yield();
  }

 private:
  void loop(const std::function<void(int)>& step) {
    int seen = 0;
    for (;;) {
      int r;
      while ((r = round_.load()) == seen) std::this_thread::yield();
      if (stop_) return;
      seen = r;
      arrived_.fetch_add(1);
      while (arrived_.load() != 2) {
      }
      step(r);
      done_.fetch_add(1);
    }
  }

  std::function<void(int)> first_, second_;
  std::atomic<int> round_{0}, arrived_{0}, done_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

constexpr int kRaceRounds = 3000;


// A grant racing the removal of the same unreferenced, unlinked inode: either the grant comes
// first and the inode stays, or the removal does and the grant is refused. A grant on an inode
// that has left the table would hand the kernel a number the table no longer knows.
TEST(InodeTableRaces, KernelRefGrantRacingRemovalNeverLandsOnARemovedInode) {
  InodeTable table{InodeTableOptions{"", "", 1u << 20}};
  std::vector<std::uint64_t> inos(kRaceRounds + 1);
  std::vector<char> granted(kRaceRounds + 1), evicted(kRaceRounds + 1);
  RacePair pair(
      [&](int r) { granted[r] = table.try_inc_kernel_ref(inos[r], 1) != nullptr; },
      [&](int r) {
        std::vector<std::uint64_t> out;
        table.maybe_evict_inode(inos[r], out);
        evicted[r] = !out.empty();
      });
  for (int r = 1; r <= kRaceRounds; ++r) {
    const std::string name = "f" + std::to_string(r);
    auto f = materialize_child_entry(table, 1, name, backend_obs(kind::file, name, 1), kNever).value();
    table.unlink_inode_key(f.ino, table.find_inode(f.ino));
    table.dec_kernel_refcount(f.ino, 1);
    inos[r] = f.ino;
    pair.run(r);
    auto inode = table.find_inode(f.ino);
    ASSERT_EQ(granted[r] != 0, inode != nullptr) << "round " << r << ": granted " << int(granted[r]);
    ASSERT_NE(granted[r], evicted[r]) << "round " << r;
    if (inode) {
      EXPECT_EQ(inode->kernel_refcount.load(), 1u);
      EXPECT_EQ(table.forget(f.ino, 1), std::vector<std::uint64_t>{f.ino});
    }
  }
}

// A rename's successor link racing the removal of its predecessor (its last reference forgotten):
// the predecessor always leaves, and the successor's reference is always given back, so the
// successor can leave the table once it is no longer used.
TEST(InodeTableRaces, SuccessorLinkRacingPredecessorRemovalIsGivenBack) {
  InodeTable table{InodeTableOptions{"", "", 1u << 20}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(kRaceRounds + 1);
  RacePair pair([&](int r) { table.link_rename_successor(pairs[r].first, pairs[r].second); },
                [&](int r) { table.forget(pairs[r].first, 1); });
  for (int r = 1; r <= kRaceRounds; ++r) {
    const std::string a_name = "a" + std::to_string(r), b_name = "b" + std::to_string(r);
    auto a = materialize_child_entry(table, 1, a_name, backend_obs(kind::file, a_name, 1), kNever).value();
    auto b = materialize_child_entry(table, 1, b_name, backend_obs(kind::file, b_name, 1), kNever).value();
    auto pred = table.find_inode(a.ino);
    auto succ = table.find_inode(b.ino);
    pred->successor.store(b.ino);
    table.unlink_inode_key(a.ino, pred);
    pred.reset();
    pairs[r] = {a.ino, b.ino};
    pair.run(r);
    ASSERT_FALSE(table.find_inode(a.ino)) << "round " << r;
    ASSERT_EQ(succ->successor_refs.load(), 0u) << "round " << r;
    // Unlinked and forgotten, the successor leaves at once: nothing holds it any more.
    table.unlink_inode_key(b.ino, succ);
    succ.reset();
    ASSERT_EQ(table.forget(b.ino, 1), std::vector<std::uint64_t>{b.ino}) << "round " << r;
  }
}

}  // namespace
}  // namespace qoz::fs
