// User metadata over the bridge fake: the write-session registry, the roads of the persist, the
// loading from a shared stream and the two entry points.
#include "core/attrs/core_user_meta.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"

#include "core/attrs/core_meta_update.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "tests/core/support/core_op_fixture.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs::testing {
namespace {

struct KeepingHook : bridge::SharedSessionHook {
  std::shared_ptr<bridge::RandomReadWriteStream> stream;
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
      bridge::NcLocation, std::uint64_t) override {
    co_return stream;
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(
      bridge::NcLocation, std::uint64_t, std::shared_ptr<bridge::RandomReadWriteStream> s) override {
    co_return s == stream;
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
};

struct UserMetaTest : CoreOpFixture {
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return base::block_on(bridge->runtime(), std::move(work)).value();
  }
  InodeRef inode_of(std::uint64_t ino) { return d.inode_table->find_inode(ino); }
  // A file seen on the service: its content settled, its metadata complete.
  std::uint64_t complete_file(const std::string& name) { return child(kRootIno, name, kind::file); }
  // A file whose cached metadata is not the object's complete metadata.
  std::uint64_t incomplete_file(const std::string& name) {
    const auto ino = child(kRootIno, name, kind::file);
    inode_of(ino)->content_state.store(content::pending);
    return ino;
  }
  std::expected<UserMetaMap, FsError> persist(std::uint64_t ino, PosixMeta change) {
    auto inode = inode_of(ino);
    return run(persist_object_meta(d, inode, ino, *inode->current_key(), posix_change(change), 1));
  }
};

TEST_F(UserMetaTest, RegistryJoinsTheSameStreamAndStopsOlderSessionsOfTheKey) {
  auto inode = inode_of(child(kRootIno, "f", kind::file));
  auto first = std::make_shared<FakeRwStream>();
  auto a = register_write_session(*inode, "p/f", first, true, bridge->runtime(), d.write_cleanups).value();
  auto b = register_write_session(*inode, "p/f", first, false, bridge->runtime(), d.write_cleanups).value();
  EXPECT_EQ(a->entity(), b->entity());
  EXPECT_EQ(a->entity()->snapshot().sessions, 2u);
  EXPECT_EQ(find_live_write_session(*inode, "p/f"), a->entity());

  auto second = std::make_shared<FakeRwStream>();
  auto c = register_write_session(*inode, "p/f", second, true, bridge->runtime(), d.write_cleanups).value();
  EXPECT_TRUE(a->entity()->snapshot().stopped);
  EXPECT_EQ(find_live_write_session(*inode, "p/f"), c->entity());
  auto borrowed = borrow_live_write_session(*inode, "p/f");
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->entity(), c->entity());
  EXPECT_FALSE(borrowed->writer());
  EXPECT_FALSE(borrow_live_write_session(*inode, "p/other"));
  EXPECT_EQ(clone_session_list(*inode).size(), 2u);

  // A stream of its own (a metadata write, a truncate) stops nobody: the writer's session stays live.
  auto own = register_write_session(*inode, "p/f", std::make_shared<FakeRwStream>(), true, bridge->runtime(),
                                    d.write_cleanups, StreamRole::own)
                 .value();
  EXPECT_FALSE(c->entity()->snapshot().stopped);
  (void)run(abort_random_write(*own, kReleaseAbortOnce, std::nullopt));
  EXPECT_EQ(find_live_write_session(*inode, "p/f"), c->entity());
  for (auto* h : {&a, &b, &c, &borrowed}) (void)run(abort_random_write(**h, kReleaseAbortOnce, std::nullopt));
}

TEST_F(UserMetaTest, PersistRoads) {
  // Complete metadata, no compatible mode: one direct replacement over the cached map.
  FuseConfig direct;
  direct.compatible_mode = false;
  d = make(direct);
  const auto f = complete_file("f");
  set_cached_user_meta(inode_of(f), {{"keep", "1"}}, false);
  auto written = persist(f, PosixMeta{.mode = 0100600});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(bridge->metadata_of("p/f"), (UserMetaMap{{"keep", "1"}, {"mode", "33152"}}));
  EXPECT_EQ(bridge->meta_stat_calls, 0);
  EXPECT_FALSE(user_meta_flag(*inode_of(f)));

  // A file this inode never committed, with no stream writing it: the object now under its key is
  // another client's. Nothing is sent; the change waits in the cache, dirty, and the file's own
  // commit carries it.
  const auto g = incomplete_file("g");
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects["p/g"].metadata = {{"remote", "x"}};
  }
  set_cached_user_meta(inode_of(g), {{"partial", "y"}}, false);
  const int sets_before = bridge->set_meta_calls.load();
  const int stats_before = bridge->meta_stat_calls.load();
  auto pending = persist(g, PosixMeta{.uid = 9});
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ(*pending, (UserMetaMap{{"partial", "y"}, {"uid", "9"}}));
  EXPECT_EQ(bridge->set_meta_calls.load(), sets_before);
  EXPECT_EQ(bridge->meta_stat_calls.load(), stats_before);
  EXPECT_EQ(bridge->metadata_of("p/g"), (UserMetaMap{{"remote", "x"}}));
  EXPECT_TRUE(user_meta_flag(*inode_of(g)));
  EXPECT_EQ(cached_user_meta(*inode_of(g)), *pending);
  // The file's commit puts its own object; the release after it writes the dirty entry there.
  bridge->put_with("p/g", "mine", {});
  ASSERT_TRUE(run(persist_inode_meta_if_dirty(d, "release(seq-close-meta)", g)));
  EXPECT_EQ(bridge->metadata_of("p/g"), (UserMetaMap{{"partial", "y"}, {"uid", "9"}}));
  EXPECT_FALSE(user_meta_flag(*inode_of(g)));

  // A file whose object does not exist yet keeps the change for its writer.
  const auto local = local_file(kRootIno, "new");
  auto kept = persist(local, PosixMeta{.gid = 3});
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_FALSE(bridge->has("p/new"));
  EXPECT_TRUE(user_meta_flag(*inode_of(local)));
  EXPECT_EQ(cached_user_meta(*inode_of(local))->at("gid"), "3");

  // Failures of the service are the persist's.
  bridge->set_meta_error = FsError::errno_value(err::eacces);
  auto refused = persist(f, PosixMeta{.mode = 0100644});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), err::eacces);
}

TEST_F(UserMetaTest, ALiveWritersStreamCarriesTheChangeUnlessTheHookCallsItStale) {
  const auto f = complete_file("f");
  auto inode = inode_of(f);
  set_cached_user_meta(inode, {{"keep", "1"}}, false);
  auto stream = std::make_shared<FakeRwStream>();  // opened without metadata: it holds none
  auto writer = register_write_session(*inode, "p/f", stream, true, bridge->runtime(), d.write_cleanups).value();

  // No hook to ask: the writer's own stream takes the change, over the inode's complete map.
  auto done = persist(f, PosixMeta{.mode = 0100600});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*stream->meta, (bridge::UserMeta{{"keep", "1"}, {"mode", "33152"}}));
  EXPECT_EQ(stream->flush.op.calls, 1);
  EXPECT_EQ(writer->entity()->snapshot().sessions, 1u);

  // A hook that no longer knows the stream: refused, and the writer's stream is left alone.
  auto hook = std::make_shared<KeepingHook>();
  hook->stream = std::make_shared<FakeRwStream>();
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  auto refused = persist(f, PosixMeta{.mode = 0100644});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), err::eio);
  EXPECT_EQ(stream->abort.calls, 0);
  EXPECT_EQ(stream->meta->at("mode"), "33152");
  EXPECT_EQ(writer->entity()->snapshot().sessions, 1u);

  // The hook keeping it: through the writer's stream again.
  hook->stream = stream;
  ASSERT_TRUE(persist(f, PosixMeta{.mode = 0100644}));
  EXPECT_EQ(stream->meta->at("mode"), "33188");
  EXPECT_EQ(stream->flush.op.calls, 2);
  (void)run(abort_random_write(*writer, kReleaseAbortOnce, std::nullopt));
}

// A flush of the metadata that the service refuses answers why (here a refused permission), not
// a bare EIO; nothing is recorded on the inode.
TEST_F(UserMetaTest, ARefusedSessionFlushKeepsItsErrorNumber) {
  const auto f = complete_file("f");
  auto inode = inode_of(f);
  set_cached_user_meta(inode, {{"keep", "1"}}, false);
  auto stream = std::make_shared<FakeRwStream>();
  auto writer = register_write_session(*inode, "p/f", stream, true, bridge->runtime(), d.write_cleanups).value();
  bridge::StreamError denied;
  denied.kind = bridge::StreamError::Kind::server;
  denied.status_code = 403;
  denied.error = FsError::errno_value(err::eacces);
  stream->flush.op.result = std::unexpected(std::string("denied"));
  stream->flush.error = denied;
  auto refused = persist(f, PosixMeta{.mode = 0100600});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::errno_value(err::eacces));
  EXPECT_EQ(cached_user_meta(*inode)->count("mode"), 0u);
  (void)run(abort_random_write(*writer, kReleaseAbortOnce, std::nullopt));
}

// A metadata stream of the persist's own whose flush or close the test scripts.
struct OwnStreamTest : UserMetaTest {
  std::shared_ptr<FakeRwStream> stream = std::make_shared<FakeRwStream>();
  void SetUp() override {
    replace_random_opener(d, [this](RandomStreamOpen request) -> StreamOpening<bridge::RandomReadWriteStream> {
      stream->meta = request.metadata;
      co_return stream;
    });
  }
  static bridge::StreamError refused(std::int32_t status) {
    bridge::StreamError e;
    e.kind = bridge::StreamError::Kind::server;
    e.status_code = status;
    e.message = "refused";
    e.error = FsError::errno_value(err::eio);
    return e;
  }
};

// A flush the service refuses because the object changed (412) or is busy (409) answers ESTALE
// when the write publishes the inode's version (a folder whose metadata was not loaded); without
// publishing it answers the mapped error. Nothing is recorded on the inode.
TEST_F(OwnStreamTest, RefusedFlushIsStaleOnlyWhenItPublishes) {
  struct Case {
    const char* what;
    bool folder;
    std::int32_t status;
    std::int32_t want;
  } cases[] = {
      {"folder, 412", true, 412, err::estale},
      {"folder, 409", true, 409, err::estale},
      {"folder, 403", true, 403, err::eio},
      {"file, 412", false, 412, err::eio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.folder ? "d" : "f") + std::to_string(&c - cases);
    const auto ino = child(kRootIno, name, c.folder ? kind::directory : kind::file);
    if (c.folder) inode_of(ino)->content_state.store(content::pending);
    stream->flush.op.result = std::unexpected(std::string("refused"));
    stream->flush.error = refused(c.status);
    auto got = persist(ino, PosixMeta{.mode = 0100600});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FsError::errno_value(c.want));
    EXPECT_FALSE(cached_user_meta(*inode_of(ino)).value_or(UserMetaMap{}).contains("mode"));
  }
}

// A folder's marker written from what the caller holds (load state 2) first gives a shared
// stream's metadata back: an abort of that stream the service refuses answers the refusal's error
// number, not a bare EIO, and no stream of its own is opened.
TEST_F(OwnStreamTest, ARefusedAbortOfTheSharedStreamKeepsItsErrorNumber) {
  const auto dir = child(kRootIno, "d", kind::directory);
  auto shared = std::make_shared<FakeRwStream>();
  shared->meta = UserMetaMap{{"a", "1"}};
  auto hook = std::make_shared<KeepingHook>();
  hook->stream = shared;
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  bridge::StreamError denied = refused(403);
  denied.error = FsError::errno_value(err::eacces);
  shared->abort.result = std::unexpected(std::string("refused"));
  shared->abort.error = denied;
  auto inode = inode_of(dir);
  auto got = run(persist_object_meta(d, inode, dir, *inode->current_key(), posix_change(PosixMeta{.mode = 040700}), 2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FsError::errno_value(err::eacces));
  EXPECT_EQ(shared->abort.calls, 1);
  EXPECT_FALSE(stream->meta);  // the opener was not asked
}

// A write from what the caller holds (load state 2) is for a folder's marker: a file, or an empty
// key that names no object, answers ESTALE, and a folder that a live session writes answers EBUSY,
// before the hook or the opener is asked and without touching that session. A session under
// another key, or one that has ended, is no obstacle: the write goes on a stream of its own.
TEST_F(OwnStreamTest, AWriteFromHeldMetadataIsOnlyForAFolderNoSessionWrites) {
  struct CountingHook : bridge::SharedSessionHook {
    std::atomic<int> checks{0};
    boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
        bridge::NcLocation, std::uint64_t) override {
      ++checks;
      co_return std::shared_ptr<bridge::RandomReadWriteStream>();
    }
    boost::asio::awaitable<std::expected<bool, FsError>> release(
        bridge::NcLocation, std::uint64_t, std::shared_ptr<bridge::RandomReadWriteStream>) override {
      co_return false;
    }
    boost::asio::awaitable<void> close(bool) override { co_return; }
  };
  auto hook = std::make_shared<CountingHook>();
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  enum class Session : std::uint8_t { none, live, live_elsewhere, ended };
  struct Case {
    const char* what;
    std::uint8_t kind;
    bool empty_key;
    Session session;
    std::int32_t want;  // 0: a session of its own
  } cases[] = {
      {"a file", kind::file, false, Session::none, err::estale},
      {"a file a live session writes", kind::file, false, Session::live, err::estale},
      {"a folder under an empty key", kind::directory, true, Session::none, err::estale},
      {"a folder a live session writes", kind::directory, false, Session::live, err::ebusy},
      {"a folder a live session writes under another key", kind::directory, false, Session::live_elsewhere, 0},
      {"a folder whose session ended", kind::directory, false, Session::ended, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ino = child(kRootIno, "n" + std::to_string(&c - cases), c.kind);
    auto inode = inode_of(ino);
    const std::string key = c.empty_key ? std::string() : *inode->current_key();
    auto writer_stream = std::make_shared<FakeRwStream>();
    std::shared_ptr<InodeWriteSession> writer;
    if (c.session != Session::none) {
      const std::string at = c.session == Session::live_elsewhere ? std::string("p/elsewhere/") : key;
      writer = register_write_session(*inode, at, writer_stream, true, bridge->runtime(), d.write_cleanups).value();
      if (c.session == Session::ended) {
        const auto ended = run(abort_random_write(*writer, kReleaseClose, std::nullopt));
        ASSERT_TRUE(ended && *ended);
        writer.reset();
      }
    }
    hook->checks = 0;
    stream->meta.reset();
    auto got = run(acquire_meta_session(d, inode, ino, key, 2));
    if (c.want != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), FsError::errno_value(c.want));
      EXPECT_EQ(hook->checks.load(), 0);
      EXPECT_FALSE(stream->meta);  // the opener was not asked
    } else {
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_TRUE(got->session);
      EXPECT_EQ(got->session->handle->entity()->stream(), stream);
      EXPECT_TRUE(got->session->flush);
      EXPECT_TRUE(got->session->publish);
      EXPECT_GT(hook->checks.load(), 0);
      (void)run(abort_random_write(*got->session->handle, kReleaseAbortOnce, std::nullopt));
    }
    if (writer) {
      // The writer's session is as it was: live, one holder, its stream never aborted.
      EXPECT_EQ(writer_stream->abort.calls, 0);
      EXPECT_EQ(writer->entity()->snapshot().sessions, 1u);
      if (c.session == Session::live) {
        EXPECT_EQ(find_live_write_session(*inode, key), writer->entity());
      }
      (void)run(abort_random_write(*writer, kReleaseAbortOnce, std::nullopt));
    }
  }
}

// The metadata reached the object, but the stream's close failed: the change answers EIO, and the
// cleanup's warning is the one line the persist writes, also when the file's name has gone.
TEST_F(OwnStreamTest, FailedCleanupAfterAGoodFlushIsAnError) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "name gone" : "name kept");
    const auto f = complete_file(gone ? "g" : "f");
    // The name goes while the write is under way (an unlink beside it).
    replace_random_opener(d, [&](RandomStreamOpen request) -> StreamOpening<bridge::RandomReadWriteStream> {
      if (gone) {
        inode_of(f)->fill_unlink_record(1);
        inode_of(f)->detach_mark.store(1);
      }
      stream->meta = request.metadata;
      co_return stream;
    });
    stream->flush.op.calls = 0;
    stream->close.result = std::unexpected(std::string("close refused"));
    base::log::LogCapture capture("warn");
    auto got = persist(f, PosixMeta{.mode = 0100600});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), FsError::errno_value(err::eio));
    EXPECT_EQ(stream->flush.op.calls, 1);
    EXPECT_EQ(stream->meta->at("mode"), "33152");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "metadata: session cleanup failed");
  }
}

// Under compatible mode the current metadata is read through a lease. A lease that opens nothing
// (a link whose metadata is not complete) cannot tell and answers EIO without asking the service;
// a lease whose stream holds no metadata (its object carries none) falls back to the object's own.
TEST_F(OwnStreamTest, ALeaseThatOpensNothingIsAnErrorAStreamWithoutMetadataAsksTheObject) {
  const auto link = child(kRootIno, "l", kind::symlink);
  inode_of(link)->content_state.store(content::pending);
  auto got = run(current_user_meta(d, inode_of(link), link, "p/l"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FsError::errno_value(err::eio));
  EXPECT_EQ(bridge->meta_stat_calls, 0);

  const auto f = complete_file("f");
  replace_random_opener(d, [this](RandomStreamOpen) -> StreamOpening<bridge::RandomReadWriteStream> {
    stream->meta.reset();
    co_return stream;
  });
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects["p/f"].metadata = {{"r", "1"}};
  }
  got = run(current_user_meta(d, inode_of(f), f, "p/f"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->at("r"), "1");
  EXPECT_EQ(stream->close.calls, 1);  // the lease's own stream is closed
}

TEST_F(UserMetaTest, LoadReadsTheSharedStreamsMetadataIntoTheCache) {
  const auto f = child(kRootIno, "f", kind::file);
  auto inode = inode_of(f);
  set_cached_user_meta(inode, {{"a", "1"}}, true);
  // Without a hook nothing is loaded.
  ASSERT_TRUE(run(ensure_user_meta_loaded(d, inode, f)));
  EXPECT_EQ(cached_user_meta(*inode), (UserMetaMap{{"a", "1"}}));

  auto stream = std::make_shared<FakeRwStream>();
  stream->meta = UserMetaMap{{"b", "2"}, {"mode", "33261"}, {"uid", "5"}};
  auto hook = std::make_shared<KeepingHook>();
  hook->stream = stream;
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));
  ASSERT_TRUE(run(ensure_user_meta_loaded(d, inode, f)));
  EXPECT_EQ(cached_user_meta(*inode)->at("b"), "2");
  EXPECT_TRUE(user_meta_flag(*inode));  // a load keeps the flag
  EXPECT_EQ(inode->state.uid, 5u);
  EXPECT_EQ(inode->state.mode, 33261u);

  // A detached inode asks nobody.
  stream->meta = UserMetaMap{{"c", "3"}};
  inode->detach_mark.store(1);
  ASSERT_TRUE(run(ensure_user_meta_loaded(d, inode, f)));
  EXPECT_FALSE(cached_user_meta(*inode)->contains("c"));
}

TEST_F(UserMetaTest, FlushDirtyWritesOnlyDirtyCompleteMetadata) {
  FuseConfig config;
  config.compatible_mode = false;
  d = make(config);
  const auto f = complete_file("f");
  auto inode = inode_of(f);
  ASSERT_TRUE(run(flush_dirty_user_meta(d, inode, f, "p/f")));  // no entry
  set_cached_user_meta(inode, {{"k", "v"}}, false);
  ASSERT_TRUE(run(flush_dirty_user_meta(d, inode, f, "p/f")));  // clean
  EXPECT_EQ(bridge->set_meta_calls, 0);

  set_cached_user_meta(inode, {{"k", "v"}}, true);
  inode->content_state.store(content::pending);
  ASSERT_TRUE(run(flush_dirty_user_meta(d, inode, f, "p/f")));  // incomplete: stays dirty
  EXPECT_EQ(bridge->set_meta_calls, 0);
  EXPECT_TRUE(user_meta_flag(*inode));

  inode->content_state.store(content::settled);
  {
    auto change = begin_attr_change(inode);
    change.state().mode = 0644;
  }
  ASSERT_TRUE(run(flush_dirty_user_meta(d, inode, f, "p/f")));
  EXPECT_EQ(bridge->metadata_of("p/f"), (UserMetaMap{{"k", "v"}, {"mode", "33188"}}));
  EXPECT_FALSE(user_meta_flag(*inode));
}

TEST_F(UserMetaTest, WindowsChangeWritesItsKeysThenThePosixTimes) {
  FuseConfig config;
  config.compatible_mode = false;
  d = make(config);
  const auto f = complete_file("f");
  auto inode = inode_of(f);
  {
    auto change = begin_attr_change(inode);
    change.state().atime = 133000000000000000ULL;
    change.state().mode = 0644;
  }
  const FileTime write = 133000000010000000ULL;  // one second later
  auto written = run(persist_object_meta(
      d, inode, f, "p/f", windows_change({.write_time = write, .attributes = 0x1}, 0, inode, std::nullopt, write, write),
      0));
  ASSERT_TRUE(written) << written.error().display();
  const auto stored = bridge->metadata_of("p/f");
  EXPECT_EQ(stored.at("win-attributes"), "1");
  EXPECT_EQ(stored.at("win-write-time"), std::to_string(write));
  EXPECT_EQ(stored.at("mtime"), "1655526401");
  EXPECT_EQ(stored.at("ctime"), "1655526401");
  EXPECT_EQ(stored.at("atime"), "1655526400");  // kept from the inode
  EXPECT_EQ(stored.at("mode"), "33188");
}

TEST_F(UserMetaTest, CurrentUserMeta) {
  FuseConfig config;
  config.compatible_mode = false;
  d = make(config);
  // Complete, cached: the cache with the POSIX keys, no request.
  const auto f = complete_file("f");
  auto inode = inode_of(f);
  set_cached_user_meta(inode, {{"k", "v"}}, false);
  {
    auto change = begin_attr_change(inode);
    change.state().uid = 4;
  }
  auto got = run(current_user_meta(d, inode, f, "p/f"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (UserMetaMap{{"k", "v"}, {"uid", "4"}}));
  EXPECT_EQ(bridge->meta_stat_calls, 0);
  EXPECT_EQ(cached_user_meta(*inode), (UserMetaMap{{"k", "v"}}));  // the cache is not touched

  // Complete, not cached: the object's metadata, cached clean; a vanished object is ENOENT.
  const auto g = complete_file("g");
  {
    std::lock_guard lock(bridge->mutex);
    bridge->objects["p/g"].metadata = {{"r", "1"}};
  }
  got = run(current_user_meta(d, inode_of(g), g, "p/g"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("r"), "1");
  EXPECT_EQ(cached_user_meta(*inode_of(g))->at("r"), "1");
  EXPECT_FALSE(user_meta_flag(*inode_of(g)));
  const auto h = complete_file("h");
  bridge->objects.erase("p/h");
  got = run(current_user_meta(d, inode_of(h), h, "p/h"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().number(), err::enoent);
  EXPECT_FALSE(has_cached_user_meta(*inode_of(h)));

  // Incomplete regular file without a session: its local map, stored flagged only when it had none.
  const auto i = incomplete_file("i");
  got = run(current_user_meta(d, inode_of(i), i, "p/i"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(user_meta_flag(*inode_of(i)));
  const auto j = incomplete_file("j");
  set_cached_user_meta(inode_of(j), {{"x", "1"}}, false);
  got = run(current_user_meta(d, inode_of(j), j, "p/j"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("x"), "1");
  EXPECT_FALSE(user_meta_flag(*inode_of(j)));

  // Incomplete with a live writer: the writer's map, with the POSIX keys, stored flagged.
  const auto w = incomplete_file("w");
  auto stream = std::make_shared<FakeRwStream>();
  stream->meta = UserMetaMap{{"s", "1"}};
  auto writer = register_write_session(*inode_of(w), "p/w", stream, true, bridge->runtime(), d.write_cleanups).value();
  got = run(current_user_meta(d, inode_of(w), w, "p/w"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->at("s"), "1");
  EXPECT_EQ(cached_user_meta(*inode_of(w)), *got);
  EXPECT_TRUE(user_meta_flag(*inode_of(w)));
  EXPECT_EQ(stream->abort.calls, 0);  // the writer keeps its stream
  (void)run(abort_random_write(*writer, kReleaseAbortOnce, std::nullopt));
}

// A writer's stream whose flush of a metadata change fails, whether its object went away meanwhile
// (an unlink beside it deleted the object and took the name) or not: the persist answers the
// failure and writes no WARN line of its own.
TEST_F(UserMetaTest, ASessionFlushFailureIsAnsweredWithoutAWarning) {
  struct NameGoesAtFlush : FakeRwStream {
    std::function<void()> before;
    boost::asio::awaitable<bridge::FlushResult> async_flush() override {
      if (before) before();
      return FakeRwStream::async_flush();
    }
  };
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "name gone" : "name kept");
    base::log::LogCapture capture{"debug"};
    const auto f = complete_file(gone ? "gone" : "kept");
    auto inode = inode_of(f);
    set_cached_user_meta(inode, {{"keep", "1"}}, false);
    auto stream = std::make_shared<NameGoesAtFlush>();
    stream->flush.op.result = std::unexpected(std::string("status 404: NoSuchKey"));
    if (gone) {
      stream->before = [&] {
        inode->fill_unlink_record(1);
        inode->detach_mark.store(1);
      };
    }
    auto writer =
        register_write_session(*inode, *inode->current_key(), stream, true, bridge->runtime(), d.write_cleanups)
            .value();
    EXPECT_FALSE(persist(f, PosixMeta{.mode = 0100600}));
    int warned = 0;
    for (const auto& e : capture.events()) warned += e.level >= base::log::Level::warn;
    EXPECT_EQ(warned, 0);
    (void)run(abort_random_write(*writer, kReleaseAbortOnce, std::nullopt));
  }
}

}  // namespace
}  // namespace qoz::fs::testing
