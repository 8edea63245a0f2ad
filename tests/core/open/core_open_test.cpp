#include "core/open/core_open.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tests/core/support/data_fixture.hpp"

namespace qoz::fs {
namespace {

using testing::errno_of;
namespace of = open_flags;

struct OpenFixture : testing::DataFixture {};

TEST_F(OpenFixture, AccessModeAndWriteModeChooseTheStreamOrTheRefusal) {
  struct Case {
    bool ro, compatible;
    std::int32_t flags;
    std::int32_t expected;  // 0: opened
    HandleKind kind;
  } cases[] = {
      {false, true, of::rdonly, 0, HandleKind::Reader},
      {false, true, of::wronly, 0, HandleKind::RandomWrite},
      {false, true, of::rdwr, 0, HandleKind::RandomWrite},
      {false, false, of::wronly, 0, HandleKind::SeqWrite},
      {false, false, of::rdwr, err::eopnotsupp, {}},
      {false, false, of::rdonly, 0, HandleKind::Reader},
      {true, true, of::wronly, err::erofs, {}},
      {true, true, of::rdonly | of::truncate, err::eacces, {}},  // not EROFS: no write access asked
      {false, true, of::rdonly | of::truncate, err::eacces, {}},
  };
  for (const auto& c : cases) {
    FuseConfig config;
    config.ro = c.ro;
    config.compatible_mode = c.compatible;
    reconfigure(config);
    const auto ino = file(1, "f" + std::to_string(&c - cases), "hello");
    auto fh = open_file(ino, c.flags);
    ASSERT_EQ(errno_of(fh), c.expected) << (&c - cases);
    if (!fh) {
      EXPECT_EQ(d.handle_table->open_count(), 0u) << "the slot is given back";
      continue;
    }
    auto record = d.handle_table->lookup_handle(*fh);
    EXPECT_EQ(record->resource.kind, c.kind) << (&c - cases);
    EXPECT_EQ(record->open_flags, c.flags);
    EXPECT_EQ(d.inode_table->find_inode(ino)->open_count.load(), 1u);
    EXPECT_TRUE(release(d, ino, *fh));
  }
}

TEST_F(OpenFixture, SequentialModeAllowsOneWriterAndAnyReaders) {
  reconfigure(sequential());
  const auto ino = file(1, "f", "x");
  const auto writer = opened(ino, of::wronly);
  EXPECT_EQ(errno_of(open_file(ino, of::wronly)), err::ebusy);
  EXPECT_TRUE(open_file(ino, of::rdonly));
  ASSERT_TRUE(release(d, ino, writer));
  EXPECT_TRUE(open_file(ino, of::wronly));

  // In compatible mode writers share the inode's random read-write stream.
  reconfigure(FuseConfig{});
  const auto shared = file(1, "g", "x");
  const auto a = opened(shared, of::rdwr), b = opened(shared, of::wronly);
  EXPECT_EQ(d.handle_table->lookup_handle(a)->resource.session->entity(),
            d.handle_table->lookup_handle(b)->resource.session->entity());
  EXPECT_EQ(streams.randoms.size(), 1u);
  // A reader of a file with an active write entity reads through it (sees unflushed writes).
  EXPECT_EQ(d.handle_table->lookup_handle(opened(shared, of::rdonly))->resource.kind, HandleKind::SessionReader);
}

// An empty file the core knows without its version is not opened for random writes as a new
// object (that would empty what another client stored since): the open answers EAGAIN and the
// object stays as it is.
TEST_F(OpenFixture, RandomWriteOfAnEmptyFileWithoutVersionWaits) {
  const auto ino = child(1, "e", kind::file, true, false);
  commit_object(*bridge, "p/e", "filled elsewhere", {});
  EXPECT_EQ(errno_of(open_file(ino, of::rdwr)), err::eagain);
  EXPECT_EQ(errno_of(open_file(ino, of::wronly | of::truncate)), err::eagain);
  EXPECT_TRUE(streams.randoms.empty());
  EXPECT_EQ(d.handle_table->open_count(), 0u);
  EXPECT_EQ(streams.content_of("p/e"), "filled elsewhere");
}

TEST_F(OpenFixture, PermissionsFailClosedAndRootPasses) {
  const auto plain = file(1, "plain", "x");  // no stored mode: the configured 0644 owned by uid 0
  EXPECT_TRUE(open_file(plain, of::rdonly, {1000, 100}));
  EXPECT_EQ(errno_of(open_file(plain, of::wronly, {1000, 100})), err::eacces);

  const auto owned = file(1, "owned", "x");
  d.inode_table->set_mode_owner(owned, 0077, 1000, 100);  // the owner class decides, even with others open
  EXPECT_EQ(errno_of(open_file(owned, of::rdonly, {1000, 100})), err::eacces);
  EXPECT_TRUE(open_file(owned, of::rdonly, {2000, 100}));
  d.inode_table->set_mode_owner(owned, 0000, 1000, 100);
  EXPECT_TRUE(open_file(owned, of::rdwr, {0, 0}));

  const auto dir = child(1, "d", kind::directory);
  EXPECT_EQ(errno_of(open_file(dir, of::rdonly)), err::eisdir);
  d.inode_table->set_mode_owner(dir, 0700, 0, 0);  // no search permission on the parent
  const auto inside = file(dir, "f", "x");
  EXPECT_EQ(errno_of(open_file(inside, of::rdonly, {1000, 100})), err::eacces);
  EXPECT_EQ(errno_of(open_file(999, of::rdonly)), err::enoent);
}

TEST_F(OpenFixture, TruncatingOpenMarksTheHandleWrittenOnlyForANonEmptyFile) {
  for (const bool compatible : {true, false}) {
    FuseConfig config;
    config.compatible_mode = compatible;
    reconfigure(config);
    const auto full = file(1, "full", "data"), empty = file(1, "empty", "");
    const auto a = opened(full, of::wronly | of::truncate), b = opened(empty, of::wronly | of::truncate);
    auto ra = d.handle_table->lookup_handle(a), rb = d.handle_table->lookup_handle(b);
    EXPECT_EQ(ra->write_generation.load(), 1u);
    EXPECT_TRUE(ra->dirty.load());
    EXPECT_EQ(rb->write_generation.load(), 0u);
    EXPECT_FALSE(rb->dirty.load());
    EXPECT_EQ(size_of(full), 0u);
    // Closing without a write still stores the emptied file.
    ASSERT_TRUE(release(d, full, a));
    EXPECT_EQ(streams.content_of("p/full"), "") << compatible;
    ASSERT_TRUE(release(d, empty, b));
  }
}

TEST_F(OpenFixture, FailuresAfterTheSlotGiveEverythingBack) {
  const auto ino = file(1, "f", "x");
  streams.fail_next_open = FsError::errno_value(err::eacces);
  EXPECT_EQ(errno_of(open_file(ino, of::rdonly)), err::eacces);
  EXPECT_EQ(d.handle_table->open_count(), 0u);

  // The inode goes between registration and pin: no handle survives, the number is not reused.
  const auto first = opened(ino, of::rdonly);
  ASSERT_TRUE(release(d, ino, first));
  const auto victim = file(1, "v", "x");
  streams.on_open = [&] {
    streams.on_open = nullptr;
    d.inode_table->dec_kernel_refcount(victim, 1);
    std::vector<std::uint64_t> evicted;
    d.inode_table->evict_inode(victim, evicted);
  };
  EXPECT_EQ(errno_of(open_file(victim, of::rdonly)), err::estale);
  EXPECT_EQ(d.handle_table->open_count(), 0u);
  EXPECT_TRUE(d.handle_table->handles_for_inode(victim).empty());
  EXPECT_EQ(streams.readers.back()->close.calls.load(), 1);
  EXPECT_EQ(opened(ino, of::rdonly), first + 2);

  // Admission comes first.
  FuseConfig limited;
  limited.max_open_fuse_handles = 1;
  reconfigure(limited);
  const auto g = file(1, "g", "x");
  const auto held = opened(g, of::rdonly);
  const auto events = d.stats->recorded();
  EXPECT_EQ(errno_of(open_file(g, of::rdonly)), err::emfile);
  EXPECT_EQ(d.stats->recorded(), events + 1) << "a refused admission is timed too";
  ASSERT_TRUE(release(d, g, held));
}

}  // namespace
}  // namespace qoz::fs
