#include "core/dispatcher/directory_names_cache.hpp"

#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"

namespace qoz::fs {
namespace {

using namespace std::chrono_literals;
using V = NamesVerdictKind;

TEST(DirectoryNamesCache, DisabledAnswersNothing) {
  auto cache = DirectoryNamesCache::create(0ms);
  cache->reset_empty(5);
  EXPECT_EQ(cache->lookup(5, "x").kind, V::Undecided);
  EXPECT_FALSE(cache->insert(5, "x", 1));
}

TEST(DirectoryNamesCache, FreshDirectoryAnswersAbsentAndLearnsInserts) {
  auto cache = DirectoryNamesCache::create(1000ms);
  auto [present, gen] = cache->reset_empty(5);
  ASSERT_TRUE(present);
  EXPECT_EQ(cache->lookup(5, "x").kind, V::Absent);
  EXPECT_TRUE(cache->insert(5, "x", gen));
  EXPECT_EQ(cache->lookup(5, "x").kind, V::Present);
  EXPECT_FALSE(cache->insert(5, "y", gen + 1));  // someone replaced the entry since
  cache->invalidate(5, gen);
  EXPECT_EQ(cache->lookup(5, "x").kind, V::Undecided);
}

TEST(DirectoryNamesCache, FillRacedByAnInsertIsDropped) {
  auto cache = DirectoryNamesCache::create(1000ms);
  auto fill = cache->begin_fill(7);
  ASSERT_TRUE(fill.active());
  EXPECT_EQ(cache->lookup(7, "a").kind, V::Undecided);
  auto gen = cache->get(7);
  EXPECT_TRUE(cache->insert(7, "late", gen));
  EXPECT_FALSE(cache->finish_fill(fill, {"a", "b"}));
  EXPECT_FALSE(cache->get(7));
  // An undisturbed fill completes the entry; an abandoned one removes it.
  auto good = cache->begin_fill(8);
  EXPECT_TRUE(cache->finish_fill(good, {"a"}));
  EXPECT_EQ(cache->lookup(8, "b").kind, V::Absent);
  { auto abandoned = cache->begin_fill(9); }
  EXPECT_FALSE(cache->get(9));
}

TEST(DirectoryNamesCache, LimitsEvictTheOldestAndRefuseHugeDirectories) {
  auto cache = DirectoryNamesCache::create(100000ms);
  for (std::uint64_t d = 1; d <= 10001; ++d) cache->reset_empty(d);
  EXPECT_FALSE(cache->get(1));
  EXPECT_TRUE(cache->get(2));
  auto [present, gen] = cache->reset_empty(20000);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(cache->insert(20000, "n" + std::to_string(i), gen));
  EXPECT_FALSE(cache->insert(20000, "one-too-many", gen));
  EXPECT_FALSE(cache->get(20000));
  EXPECT_EQ(cache->total_names(), 0u);
}

// Every way an entry ends takes its eviction pair along: a cache that keeps being refilled and
// dropped holds one queued pair per live entry, not one per entry ever made.
TEST(DirectoryNamesCache, RemovedEntriesLeaveNothingQueued) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto cache = DirectoryNamesCache::create(500ms, {.max_dirs = 3, .max_total_names = 100, .max_names_per_dir = 2});
  cache->reset_empty(100);  // stays live throughout
  for (int round = 0; round < 1000; ++round) {
    cache->remove(1, false, 0);                                    // dropped
    cache->invalidate(2, cache->reset_empty(2).second);            // invalidated by generation
    { auto abandoned = cache->begin_fill(3); }                     // abandoned fill
    auto raced = cache->begin_fill(4);
    cache->remove(4, false, 0);
    EXPECT_FALSE(cache->finish_fill(raced, {"a"}));                // fill of a removed entry
    auto huge = cache->begin_fill(5);
    EXPECT_FALSE(cache->finish_fill(huge, {"a", "b", "c"}));       // too many names
    auto [present, gen] = cache->reset_empty(6);
    EXPECT_TRUE(present && cache->insert(6, "a", gen) && cache->insert(6, "b", gen));
    EXPECT_FALSE(cache->insert(6, "c", gen));                      // grew past the limit
    cache->reset_empty(1);
    cache->reset_empty(1);                                         // replaced by a fresh entry
  }
  EXPECT_EQ(cache->queued_entries(), 2u);  // 100 and 1
  vclock.advance(500ms);
  EXPECT_EQ(cache->lookup(1, "x").kind, V::Expired);  // expired on sight
  EXPECT_EQ(cache->queued_entries(), 1u);
  // The oldest live entry is evicted first; pairs of removed entries no longer count.
  cache->reset_empty(7);
  cache->reset_empty(8);
  cache->remove(7, false, 0);
  cache->reset_empty(7);
  cache->reset_empty(9);  // four live entries: 100 goes
  EXPECT_FALSE(cache->get(100));
  EXPECT_TRUE(cache->get(7) && cache->get(8) && cache->get(9));
  EXPECT_EQ(cache->queued_entries(), 3u);
}

TEST(DirectoryNamesCache, ExpiryAndGenerationWrap) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto cache = DirectoryNamesCache::create(500ms);
  cache->reset_empty(3);
  vclock.advance(500ms);
  EXPECT_EQ(cache->lookup(3, "x").kind, V::Expired);
  EXPECT_EQ(cache->lookup(3, "x").kind, V::Undecided);
  cache->set_last_generation_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(cache->reset_empty(4).second, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cache->reset_empty(5).second, 1u);
}

}  // namespace
}  // namespace qoz::fs

namespace qoz::fs {
namespace {

TEST(DirectoryNamesCache, FillLimitCountsDistinctNames) {
  using namespace std::chrono_literals;
  auto cache = DirectoryNamesCache::create(60000ms);
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back("n" + std::to_string(i));
  auto exact = cache->begin_fill(1);
  EXPECT_TRUE(cache->finish_fill(exact, names));
  // The same 10000 names twice over are still 10000 names.
  std::vector<std::string> twice = names;
  twice.insert(twice.end(), names.begin(), names.end());
  auto duplicated = cache->begin_fill(2);
  EXPECT_TRUE(cache->finish_fill(duplicated, twice));
  EXPECT_EQ(cache->lookup(2, "n9999").kind, NamesVerdictKind::Present);
  names.push_back("one-too-many");
  auto over = cache->begin_fill(3);
  EXPECT_FALSE(cache->finish_fill(over, names));
  EXPECT_FALSE(cache->get(3));
}

}  // namespace
}  // namespace qoz::fs
