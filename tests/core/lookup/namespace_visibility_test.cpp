// Backend visibility over the bridge fake: hidden keys, tombstones on a key or its folder form,
// implicit folders with and without tombstones below them, and when an absence is remembered.
#include "core/lookup/namespace_visibility.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher/negative_name_cache.hpp"
#include "tests/core/support/core_op_fixture.hpp"

namespace qoz::fs {
namespace {

enum class Seen { found, found_implicit, absent, hidden };

struct VisibilityFixture : testing::CoreOpFixture {
  std::expected<VisibleLookup, FsError> look(const std::string& name, std::uint64_t version = 0) {
    return bridge->runtime_.block_on(lookup_visible_backend(d, 1, name, "p/" + name, version)).value();
  }
  Seen seen(const std::string& name) {
    auto r = look(name);
    EXPECT_TRUE(r) << r.error().display();
    if (!r) return Seen::absent;
    switch (r->kind) {
      case VisibleLookup::Kind::found:
        return r->entry->kind == bridge::StatKind::implicit_directory ? Seen::found_implicit : Seen::found;
      case VisibleLookup::Kind::hidden:
        return Seen::hidden;
      default:
        return Seen::absent;
    }
  }
};

TEST_F(VisibilityFixture, WhatALookupMayShow) {
  for (const char* key : {"p/f", "p/marked/", "p/gone", "p/tomb/", "p/impl/a", "p/only/x", "p/only/y", "p/some/x",
                          "p/some/y", "p/.fuse_hidden/c"}) {
    bridge->put(key);
  }
  for (const char* key : {"p/gone", "p/tomb/", "p/only/x", "p/only/y", "p/some/x"}) d.pending_deletes->insert(key, 0);
  struct Case {
    const char* name;
    Seen expected;
    int listings;  // folder probes it may send
  } cases[] = {
      {"f", Seen::found, 0},
      {"marked", Seen::found, 0},
      {"gone", Seen::hidden, 0},            // the key itself is being deleted
      {"tomb", Seen::hidden, 0},            // its folder marker is being deleted
      {"impl", Seen::found_implicit, 0},    // no tombstone below: no probe
      {"only", Seen::hidden, 1},            // only tombstones below
      {"some", Seen::found_implicit, 1},    // one visible object remains
      {"none", Seen::absent, 0},
      {".fuse_hidden", Seen::absent, 0},  // present on the service, never visible
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = bridge->listings;
    const int status_before = bridge->status_entry_calls;
    EXPECT_EQ(seen(c.name), c.expected);
    EXPECT_EQ(bridge->listings - before, c.listings);
    // Hidden keys and tombstones are settled without a request.
    const bool local = c.expected == Seen::hidden && c.listings == 0;
    EXPECT_EQ(bridge->status_entry_calls == status_before, local || std::string(c.name) == ".fuse_hidden");
  }
  // Once the tombstone goes while the object stays, the folder is visible again.
  d.pending_deletes->erase("p/only/x");
  EXPECT_EQ(seen("only"), Seen::found_implicit);
}

TEST_F(VisibilityFixture, AnAbsenceIsRememberedOnlyWhileTheParentIsUnchanged) {
  const auto version = dir_child_set_version(d, 1).value_or(0);
  auto r = look("missing", version);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->negative_recorded);
  EXPECT_TRUE(d.negative_names->has_directory(1));

  child(1, "other", kind::file);  // the parent's children change
  auto stale = look("missing2", version);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->negative_recorded);

  bridge->lookup_error = FsError::errno_value(err::eio);
  auto failed = look("missing3", *dir_child_set_version(d, 1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FsError::errno_value(err::eio));
}

TEST_F(VisibilityFixture, ImplicitFolderProbeExcludesOnlyKeysBelowThePrefix) {
  bridge->put("p/d/x");
  bridge->put("p/dx");
  bridge->put("p/d");
  d.pending_deletes->insert("p/dx", 0);
  d.pending_deletes->insert("p/d", 0);
  // Tombstones and extra keys outside the prefix ("p/dx", "p/d") leave nothing to exclude: no
  // listing at all.
  const int before = bridge->listings;
  auto with_outside = bridge->runtime_.block_on(probe_implicit_directory(d, "p/d/", {"p/dx"})).value();
  ASSERT_TRUE(with_outside);
  EXPECT_TRUE(*with_outside);
  EXPECT_EQ(bridge->listings, before);
  // A key below it is excluded, and here it is the only object.
  EXPECT_FALSE(*bridge->runtime_.block_on(probe_implicit_directory(d, "p/d/", {"p/d/x"})).value());
  EXPECT_EQ(bridge->listings, before + 1);
  bridge->put("p/d/y");
  d.pending_deletes->insert("p/d/x", 0);
  EXPECT_TRUE(*bridge->runtime_.block_on(probe_implicit_directory(d, "p/d/", {})).value());
}

}  // namespace
}  // namespace qoz::fs
