#include "core/open/core_open.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/bridge/shared_session_hook.hpp"
#include "core/inode_table/write_session.hpp"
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

// The read opener of a file that has left the table opens no stream for it: the file is gone.
TEST_F(OpenFixture, AReadOfAFileThatLeftTheTableOpensNoStream) {
  const auto ino = file(1, "gone", "x");
  const InodeRef inode = d.inode_table->find_inode(ino);
  const OpenAttrs attrs{snapshot_inode_attrs(*inode, false), "p/gone", ino};
  d.inode_table->dec_kernel_refcount(ino, 1);
  std::vector<std::uint64_t> evicted;
  d.inode_table->evict_inode(ino, evicted);
  ASSERT_FALSE(d.inode_table->find_inode(ino));
  auto opened = bridge->runtime_.block_on(open_handle_stream(d, attrs, inode, StreamChoice::read)).value();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), FsError::errno_value(err::enoent));
  EXPECT_TRUE(streams.readers.empty());
}

// A file a rename replaced forwards to the file that took its name: an open of it is stale, or,
// when the end of that chain has lost its name too, the file is gone. A chain that breaks, loops
// or runs past 63 links is stale.
TEST_F(OpenFixture, AReplacedFileIsStaleOrGoneByTheEndOfItsSuccessorChain) {
  struct Case {
    const char* what;
    int links;             // replaced files before the end of the chain
    bool end_unlinked;     // the end lost its name too
    bool end_missing;      // the last link names an inode that is not in the table
    bool loop;             // the first replaced file names itself
    std::int32_t expected;
  } cases[] = {
      {"one link to a named file", 1, false, false, false, err::estale},
      {"one link to an unlinked file", 1, true, false, false, err::enoent},
      {"63 links to an unlinked file", 63, true, false, false, err::enoent},
      {"64 links to an unlinked file", 64, true, false, false, err::estale},
      {"a link to a missing inode", 1, false, true, false, err::estale},
      {"a link to itself", 1, false, false, true, err::estale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(&c - cases);
    std::uint64_t next = c.end_missing ? 999999 : file(1, "end" + tag, "x");
    if (c.end_unlinked) d.inode_table->mark_unlinked(d.inode_table->find_inode(next), 1);
    std::uint64_t first = 0;
    for (int i = 0; i < c.links; ++i) {
      first = file(1, "r" + tag + "_" + std::to_string(i), "x");
      auto replaced = d.inode_table->find_inode(first);
      d.inode_table->mark_unlinked(replaced, 2);
      replaced->successor.store(c.loop ? first : next);
      next = first;
    }
    EXPECT_EQ(errno_of(open_file(first, of::rdonly)), c.expected);
    EXPECT_EQ(d.handle_table->open_count(), 0u);
    EXPECT_TRUE(streams.readers.empty());
  }
}

// A shared-session hook that reports one stream (or an error) for every file and answers every
// release as scripted.
struct ScriptedSessionHook : bridge::SharedSessionHook {
  std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError> reported{nullptr};
  std::expected<bool, FsError> keeps{false};
  std::atomic<int> releases{0};
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
      bridge::NcLocation, std::uint64_t) override {
    co_return reported;
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(bridge::NcLocation, std::uint64_t,
                                                              std::shared_ptr<bridge::RandomReadWriteStream>) override {
    ++releases;
    co_return keeps;
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
};

// A reader joins the writers' session only while the native client still keeps that session's
// stream for the file. A stream it no longer keeps is rejected: the reader reads the stored object,
// and the session takes no further holder and is aborted by its last release (nothing it stages
// can be committed). A check or a release that fails leaves the writers' session as it is.
TEST_F(OpenFixture, ReaderJoinsTheWritersSessionOnlyWhileTheClientKeepsItsStream) {
  enum class Reported { writers, none, other, error };
  const auto failure = std::unexpected(FsError::internal("NC client error: RandomWriteStreamContext is closed"));
  struct Case {
    const char* name;
    Reported reported;
    std::expected<bool, FsError> keeps;
    HandleKind reader;
    bool stopped;
    const char* warning;  // or null
  } cases[] = {
      {"the writers' stream", Reported::writers, false, HandleKind::SessionReader, false, nullptr},
      {"none, but the hook keeps it", Reported::none, true, HandleKind::SessionReader, false, nullptr},
      {"none", Reported::none, false, HandleKind::Reader, true, nullptr},
      {"another stream", Reported::other, false, HandleKind::Reader, true, nullptr},
      {"a failed check", Reported::error, false, HandleKind::SessionReader, false,
       "open: shared session validation failed"},
      {"a failed release", Reported::none, failure, HandleKind::Reader, false,
       "open: rejected shared lease cleanup failed"},
  };
  auto hook = std::make_shared<ScriptedSessionHook>();
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::LogCapture capture("warn");
    const std::string name = "s" + std::to_string(&c - cases);
    const auto ino = file(1, name, "stored");
    const std::string key = *d.inode_table->find_inode(ino)->current_key();
    const auto writer = opened(ino, of::rdwr);
    ASSERT_TRUE(write_text(ino, writer, 0, "staged"));
    const WriteEntityRef entity = d.handle_table->lookup_handle(writer)->resource.session->entity();
    switch (c.reported) {
      case Reported::writers: hook->reported = entity->stream(); break;
      case Reported::none: hook->reported = nullptr; break;
      case Reported::other: hook->reported = std::make_shared<testing::FakeRwStream>(); break;
      case Reported::error: hook->reported = failure; break;
    }
    hook->keeps = c.keeps;

    const auto reader = opened(ino, of::rdonly);
    auto record = d.handle_table->lookup_handle(reader);
    ASSERT_EQ(record->resource.kind, c.reader);
    EXPECT_EQ(read_text(ino, reader, 0, 6).value_or("?"), c.reader == HandleKind::Reader ? "stored" : "staged");
    const auto counters = entity->snapshot();
    EXPECT_EQ(counters.stopped, c.stopped);
    EXPECT_EQ(counters.abort, c.stopped);
    EXPECT_EQ(counters.sessions, c.reader == HandleKind::SessionReader ? 2u : 1u) << "a rejected open keeps no hold";
    if (c.warning) {
      ASSERT_EQ(capture.count(c.warning), 1u);
      const auto event = capture.events().front();
      EXPECT_EQ(event.field("ino"), std::to_string(ino));
      EXPECT_EQ(event.field("key"), key);
      EXPECT_NE(event.field("error").value_or("").find("RandomWriteStreamContext is closed"), std::string::npos);
    } else {
      EXPECT_TRUE(capture.events().empty()) << capture.lines().front();
    }
    // A writer opened after a rejection gets a stream of its own; the rejected one is aborted by
    // its last release and never commits.
    if (c.stopped) {
      const auto next = opened(ino, of::wronly);
      EXPECT_NE(d.handle_table->lookup_handle(next)->resource.session->entity(), entity);
      ASSERT_TRUE(release(d, ino, next));
    }
    ASSERT_TRUE(release(d, ino, reader));
    ASSERT_TRUE(release(d, ino, writer));
    EXPECT_EQ(streams.content_of(key), c.stopped ? "stored" : "staged");
  }
}

}  // namespace
}  // namespace qoz::fs
