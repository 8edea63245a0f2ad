// setattr through the core's entry points over the bridge fake: the size paths on every kind of
// handle, the permission rules, and mode, owner and times persisted into the object's metadata and
// read back by a second core over the same service.
#include "core/attrs/core_setattr.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "core/attrs/core_truncate.hpp"
#include "core/attrs/core_user_meta.hpp"
#include "core/open/core_open.hpp"
#include "core/inode_table/inode_accessors.hpp"
#include "core/inode_table/posix_meta.hpp"
#include "tests/core/support/core_op_fixture.hpp"
#include "tests/core/support/fake_streams.hpp"

namespace qoz::fs::testing {
namespace {

// A random read-write stream over one object of the bridge fake: it starts from the object's
// content and metadata, and a flush stores both as the object with a new etag.
struct StoreStream : bridge::RandomReadWriteStream {
  std::shared_ptr<FakeBridge> store;
  std::string key;
  FakeContent content;
  std::optional<bridge::UserMeta> meta;
  std::atomic<int> flushes{0}, closes{0}, aborts{0};
  std::optional<bridge::StreamError> fail_truncate;
  bool flush_without_etag = false;
  bool close_fails = false;

  boost::asio::awaitable<bridge::StreamValue<std::size_t>> async_read_into(std::uint64_t offset,
                                                                           std::span<std::byte> dest) override {
    co_return content.read_into(offset, dest);
  }
  boost::asio::awaitable<bridge::StreamValue<std::uint64_t>> async_write(std::uint64_t offset,
                                                                         std::span<const std::byte> data) override {
    co_return content.write(offset, data);
  }
  boost::asio::awaitable<bridge::StreamValue<void>> async_truncate(std::uint64_t size) override {
    if (fail_truncate) co_return std::unexpected(*fail_truncate);
    co_return content.truncate(size);
  }
  std::uint64_t size() const override { return content.size(); }
  boost::asio::awaitable<bridge::StreamValue<void>> async_update_attr(bool replace, bridge::UserMeta update) override {
    if (replace || !meta) meta = bridge::UserMeta{};
    for (auto& [k, v] : update) (*meta)[k] = v;
    co_return bridge::StreamValue<void>{};
  }
  std::optional<bridge::UserMeta> user_meta() const override { return meta; }
  boost::asio::awaitable<bridge::StreamValue<void>> async_mark_pending_delete() override {
    co_return bridge::StreamValue<void>{};
  }
  boost::asio::awaitable<bridge::FlushResult> async_flush() override {
    ++flushes;
    std::lock_guard lock(store->mutex);
    auto& stored = store->objects[key];
    {
      std::lock_guard c(content.mutex);
      stored.content = content.bytes;
    }
    if (meta) stored.metadata = *meta;
    stored.etag = "etag-" + std::to_string(store->next_etag++);
    if (flush_without_etag) co_return bridge::FlushedObject{std::nullopt, stored.content.size()};
    co_return bridge::FlushedObject{stored.etag, stored.content.size()};
  }
  boost::asio::awaitable<bridge::StreamValue<void>> async_close() override {
    ++closes;
    if (close_fails) co_return std::unexpected(bridge::StreamError::client("close failed"));
    co_return bridge::StreamValue<void>{};
  }
  boost::asio::awaitable<bridge::StreamValue<void>> async_abort() override {
    ++aborts;
    co_return bridge::StreamValue<void>{};
  }
};

// A hook that shares the streams registered with it, keyed by internal key, and keeps them.
struct SharingHook : bridge::SharedSessionHook {
  std::map<std::string, std::shared_ptr<bridge::RandomReadWriteStream>> streams;
  boost::asio::awaitable<std::expected<std::shared_ptr<bridge::RandomReadWriteStream>, FsError>> check(
      bridge::NcLocation location, std::uint64_t) override {
    auto it = streams.find(location.key);
    co_return it == streams.end() ? nullptr : it->second;
  }
  boost::asio::awaitable<std::expected<bool, FsError>> release(
      bridge::NcLocation location, std::uint64_t, std::shared_ptr<bridge::RandomReadWriteStream> stream) override {
    auto it = streams.find(location.key);
    co_return it != streams.end() && it->second == stream;
  }
  boost::asio::awaitable<void> close(bool) override { co_return; }
};

struct SetattrTest : CoreOpFixture {
  std::vector<std::shared_ptr<StoreStream>> opened;
  // How the next streams the opener makes behave.
  bool streams_flush_without_etag = false;
  bool streams_fail_close = false;

  // Installs the stream opener over the fake store.
  void with_opener(FuseDispatcher& dispatcher) {
    auto store = bridge;
    replace_random_opener(dispatcher, [this, store](RandomStreamOpen request)
                                          -> StreamOpening<bridge::RandomReadWriteStream> {
      auto stream = std::make_shared<StoreStream>();
      stream->store = store;
      stream->key = request.key;
      {
        std::lock_guard lock(store->mutex);
        if (auto it = store->objects.find(request.key); it != store->objects.end() && request.base) {
          stream->content.bytes = it->second.content.substr(0, request.base->size);
        }
      }
      stream->meta = request.metadata;
      stream->flush_without_etag = streams_flush_without_etag;
      stream->close_fails = streams_fail_close;
      opened.push_back(stream);
      co_return stream;
    });
  }
  // A file known to the core whose object holds `content` (settled: its metadata is complete).
  std::uint64_t file(const std::string& name, const std::string& content = "") {
    const std::string etag = bridge->put("p/" + name);
    {
      std::lock_guard lock(bridge->mutex);
      bridge->objects["p/" + name].content = content;
    }
    return seen(d, name, etag, content.size());
  }
  // A file as a lookup of `dispatcher` finds it on the service (metadata not loaded).
  std::uint64_t seen(FuseDispatcher& dispatcher, const std::string& name, const std::string& etag,
                     std::uint64_t size) {
    ChildObservation obs;
    obs.query_epoch = current_publish_epoch();
    obs.settle = true;
    obs.take_kernel_ref = true;
    obs.attrs.etag = etag;
    obs.attrs.size = size;
    return materialize_child_entry(*dispatcher.inode_table, kRootIno, name, obs, [](std::uint64_t) { return false; })
        ->ino;
  }
  std::string content_of(const std::string& key) {
    std::lock_guard lock(bridge->mutex);
    return bridge->objects.at(key).content;
  }
  std::pair<std::uint64_t, HandleRecordRef> add_handle(std::uint64_t ino, HandleKind k,
                                                       std::shared_ptr<bridge::WriteStream> stream = nullptr,
                                                       std::shared_ptr<InodeWriteSession> session = nullptr) {
    auto r = std::make_shared<HandleRecord>();
    r->resource.kind = k;
    r->resource.key = std::make_shared<KeyCell>(*d.inode_table->find_inode(ino)->current_key());
    r->resource.write_stream = std::move(stream);
    r->resource.session = std::move(session);
    r->ino = ino;
    d.inode_table->find_inode(ino)->open_count.fetch_add(1);
    return {insert_handle(d.handle_table->try_reserve_handle_slot().value(), r), r};
  }
  // A random writer on `ino`: its stream registered in the inode's write sessions.
  std::pair<std::uint64_t, std::shared_ptr<StoreStream>> random_writer(std::uint64_t ino) {
    auto inode = d.inode_table->find_inode(ino);
    const std::string key = *inode->current_key();
    auto stream = std::make_shared<StoreStream>();
    stream->store = bridge;
    stream->key = key;
    stream->content.bytes = content_of(key);
    stream->meta = bridge->metadata_of(key);
    auto session = register_write_session(*inode, key, stream, true, bridge->runtime(), d.write_cleanups).value();
    auto [fh, record] = add_handle(ino, HandleKind::RandomWrite, nullptr, session);
    record->open_flags = open_flags::rdwr;
    return {fh, stream};
  }
  AttrSnapshot attrs(std::uint64_t ino) { return snapshot_inode_attrs(*d.inode_table->find_inode(ino), false); }
};

TEST_F(SetattrTest, TruncateDownAndUpThroughATemporaryStream) {
  with_opener(d);
  const auto ino = file("f", "hello world");
  // A reader's handle does not hold the file for writing: the same path as no handle at all.
  const auto reader = add_handle(ino, HandleKind::Reader).first;
  for (std::uint64_t size : {5u, 8u, 0u}) {
    SCOPED_TRACE(size);
    std::optional<std::uint64_t> fh;
    if (size == 8) fh = reader;
    base::log::LogCapture capture("debug");
    auto done = setattr(d, SetattrRequest{.ino = ino, .size = size, .fh = fh});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->attrs.size, size);
    EXPECT_EQ(content_of("p/f").size(), size);
    EXPECT_EQ(done->attrs.etag, bridge->objects.at("p/f").etag);  // the flush's etag is the inode's
    const auto closed = capture.events();
    const auto line = std::ranges::find(closed, "setattr: truncate temp stream closed — backend updated",
                                        &base::log::CapturedEvent::message);
    ASSERT_NE(line, closed.end());
    EXPECT_EQ(line->field("etag"), done->attrs.etag);
    EXPECT_EQ(line->field("backend_size"), std::to_string(size));
  }
  EXPECT_EQ(content_of("p/f"), "");
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[1]->content.bytes, "hello" + std::string(3, '\0'));  // the grow reads as zeros
  for (const auto& s : opened) EXPECT_EQ(s->closes, 1);  // each temporary stream is closed once
}

// The temporary stream of a truncate is opened as a task of its own: a refused opening and a fault
// inside it are each told under the open's label, and nothing changes size.
TEST_F(SetattrTest, AFailedTemporaryOpenIsToldUnderItsLabel) {
  const auto ino = file("f", "hello");
  // The object check is observed with the object's own modification time.
  const FileTime stored_mtime = 132000000000000000ULL;
  bridge->mtimes["p/f"] = stored_mtime;
  const struct {
    const char* what;
    bool fault;
    const char* line;
    const char* errno_field;
  } cases[] = {
      {"refused", false, "open: truncate_setattr failed", "13"},
      {"fault", true, "open: truncate_setattr task dropped", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replace_random_opener(d, [fault = c.fault](RandomStreamOpen) -> StreamOpening<bridge::RandomReadWriteStream> {
      if (fault) throw std::runtime_error("opener fault");
      co_return std::unexpected(FsError::errno_value(err::eacces));
    });
    base::log::LogCapture capture("warn");
    auto refused = setattr(d, SetattrRequest{.ino = ino, .size = 2});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().number(), err::eio);
    EXPECT_EQ(capture.count(c.line), 1u);
    const auto events = capture.events();
    const auto line = std::ranges::find(events, "setattr: truncate — failed to open temporary RW stream",
                                        &base::log::CapturedEvent::message);
    ASSERT_NE(line, events.end());
    EXPECT_EQ(line->field("errno"), c.errno_field);
    EXPECT_EQ(attrs(ino).size, 5u);
    EXPECT_EQ(attrs(ino).mtime, stored_mtime);
    EXPECT_EQ(content_of("p/f"), "hello");
  }
}

TEST_F(SetattrTest, ATruncateWhoseCloseFailsOrWhoseFlushNamesNoVersionAnswersEio) {
  with_opener(d);
  const auto ino = file("f", "hello world");
  // The inode keeps the size and version it knew; neither case is told as a close that updated
  // the object.
  const char* const closed_line = "setattr: truncate temp stream closed — backend updated";
  struct Case {
    const char* what;
    bool fail_close;
    bool without_etag;
    std::uint64_t size;
    const char* warn_line;
  };
  const Case cases[] = {
      {"close fails", true, false, 5, "setattr: truncate temp stream close failed"},
      {"flush names no etag", false, true, 7, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = attrs(ino);
    streams_fail_close = c.fail_close;
    streams_flush_without_etag = c.without_etag;
    base::log::LogCapture capture("debug");
    auto cut = setattr(d, SetattrRequest{.ino = ino, .size = c.size});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().number(), err::eio);
    EXPECT_EQ(attrs(ino).size, before.size);
    EXPECT_EQ(attrs(ino).etag, before.etag);
    if (c.warn_line != nullptr) {
      EXPECT_EQ(capture.count(c.warn_line), 1u);
    }
    EXPECT_EQ(capture.count(closed_line), 0u);
  }

  // Metadata flushed to the object stays written when the session's close fails, but the change
  // answers EIO: the caller cannot tell what the stream still held.
  streams_flush_without_etag = false;
  streams_fail_close = true;
  auto chmod = setattr(d, SetattrRequest{.ino = ino, .mode = 0600});
  ASSERT_FALSE(chmod);
  EXPECT_EQ(chmod.error().number(), err::eio);
  EXPECT_EQ(bridge->metadata_of("p/f").at("mode"), "33152");
}

TEST_F(SetattrTest, TruncateThroughTheWritersStreamStaysInTheStream) {
  const auto ino = file("f", "hello world");
  auto [fh, stream] = random_writer(ino);
  auto done = set_size(d, ino, fh, 4);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(stream->content.bytes, "hell");
  EXPECT_EQ(stream->flushes, 0);                  // the writer commits it with its other changes
  EXPECT_EQ(content_of("p/f"), "hello world");
  EXPECT_EQ(d.handle_table->lookup_handle(fh)->write_generation, 1u);
  EXPECT_EQ(done->attrs.size, 4u);
  EXPECT_FALSE(done->attrs.etag);
  auto grown = set_size(d, ino, fh, 6);
  ASSERT_TRUE(grown);
  EXPECT_EQ(stream->content.bytes, "hell" + std::string(2, '\0'));
  EXPECT_EQ(grown->attrs.size, 6u);
  EXPECT_EQ(d.handle_table->lookup_handle(fh)->write_generation, 2u);

  stream->fail_truncate = bridge::StreamError::client("disk full");
  auto failed = set_size(d, ino, fh, 9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number(), err::eio);
  EXPECT_EQ(attrs(ino).size, 6u);  // not diverged
}

// Which live session of a key a look-up takes. A metadata write that found no session to borrow
// opens a stream of its own; a writer's open that registers the file's stream meanwhile (it holds
// the data lock, not the metadata mutex the write holds) leaves that own stream registered after
// the writer's, and beside it, stopping nothing: the writer's session stays the one its handle
// writes through, so the truncate through that handle goes to its stream (taking the newer own
// stream would answer EIO) and a new opener joins it, while a borrow joins the newest. A newer
// writer's stream stops the older one, which no look-up takes any more.
TEST_F(SetattrTest, LookupsChooseAmongTheLiveSessionsOfAKey) {
  const struct {
    const char* what;
    bool newer_is_own;      // else a second writer's stream
    bool truncate_newer;    // which writer's stream the truncate reaches
  } cases[] = {
      {"a metadata write's own stream, registered after a writer's open", true, false},
      {"a newer writer's stream", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("o{}", &c - cases);
    const auto ino = file(name, "hello world");
    auto inode = d.inode_table->find_inode(ino);
    const std::string key = *inode->current_key();
    // The metadata write's borrow, before the writer's open: nothing to join yet.
    if (c.newer_is_own) {
      EXPECT_FALSE(borrow_live_write_session(*inode, key));
    }
    auto [fh, writer] = random_writer(ino);
    std::uint64_t newer_fh = 0;
    std::shared_ptr<StoreStream> newer;
    std::shared_ptr<InodeWriteSession> own;
    if (c.newer_is_own) {
      // Its own stream, opened across the writer's open, registered as open_meta_session_stream does.
      newer = std::make_shared<StoreStream>();
      newer->store = bridge;
      newer->key = key;
      newer->content.bytes = "hello world";
      own = register_write_session(*inode, key, newer, true, bridge->runtime(), d.write_cleanups, StreamRole::own)
                .value();
    } else {
      std::tie(newer_fh, newer) = random_writer(ino);
    }
    const auto entity_of = [&](std::uint64_t h) { return d.handle_table->lookup_handle(h)->resource.session->entity(); };
    const WriteEntityRef writers = entity_of(c.truncate_newer ? newer_fh : fh);
    EXPECT_EQ(find_live_write_session(*inode, key), writers);
    EXPECT_EQ(find_active_write_entity(*inode, key), writers);
    {
      auto borrowed = borrow_live_write_session(*inode, key);
      ASSERT_TRUE(borrowed);
      EXPECT_EQ(borrowed->entity()->stream(), newer);  // the newest live one
    }

    auto done = set_size(d, ino, c.truncate_newer ? newer_fh : fh, 4);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ((c.truncate_newer ? newer : writer)->content.bytes, "hell");
    EXPECT_EQ((c.truncate_newer ? writer : newer)->content.bytes, "hello world");
    EXPECT_EQ(done->attrs.size, 4u);
    if (own) {
      EXPECT_TRUE(abort_random_write_blocking(*own, true, bridge->runtime(), std::nullopt));
    }
  }
}

TEST_F(SetattrTest, TruncateWithOnlySequentialWritersReachesTheObject) {
  with_opener(d);
  const auto ino = file("f", "hello world");
  // Nothing written yet: the writer's commit carries the empty object.
  auto fresh = std::make_shared<FakeWriteStream>();
  auto [fh, record] = add_handle(ino, HandleKind::SeqWrite, fresh);
  ASSERT_TRUE(set_size(d, ino, fh, 0));
  EXPECT_EQ(record->write_generation, 1u);
  EXPECT_TRUE(record->dirty);
  EXPECT_EQ(attrs(ino).size, 0u);
  EXPECT_TRUE(opened.empty());
  ASSERT_TRUE(d.handle_table->remove_handle(fh));

  // Bytes written: they are flushed, then the object is cut through a temporary stream.
  const auto other = file("g", "0123456789");
  auto writer = std::make_shared<FakeWriteStream>();
  writer->content.bytes = "0123456789";
  auto [gh, grecord] = add_handle(other, HandleKind::SeqWrite, writer);
  grecord->write_generation = 2;
  auto done = set_size(d, other, gh, 3);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(writer->flush.op.calls, 1);
  EXPECT_EQ(content_of("p/g"), "012");
  EXPECT_EQ(done->attrs.size, 3u);
}

// With sequential and random writers open together, the way does not depend on the order the
// handle table yields them: open sequential writers are flushed and the object is cut, unless a
// random writer holds a stream that writes elsewhere (the change cannot be carried, nothing moves).
TEST_F(SetattrTest, MixedWritersChooseTheirWayInEveryOrder) {
  with_opener(d);
  const struct {
    const char* what;
    bool random_first;
    bool random_streams_elsewhere;
    bool carried;
  } cases[] = {
      {"random writer without a stream first", true, false, true},
      {"sequential writer first", false, false, true},
      {"random writer streaming elsewhere first", true, true, false},
      {"sequential writer before one streaming elsewhere", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("m{}", &c - cases);
    const auto ino = file(name, "0123456789");
    auto writer = std::make_shared<FakeWriteStream>();
    writer->content.bytes = "0123456789";
    std::shared_ptr<InodeWriteSession> session;
    if (c.random_streams_elsewhere) {
      auto stream = std::make_shared<StoreStream>();
      stream->store = bridge;
      stream->key = "p/elsewhere";
      session = register_write_session(*d.inode_table->find_inode(ino), stream->key, stream, true, bridge->runtime(),
                                       d.write_cleanups)
                    .value();
    }
    std::uint64_t seq_fh = 0;
    const auto add_seq = [&] {
      auto [fh, record] = add_handle(ino, HandleKind::SeqWrite, writer);
      record->write_generation = 2;
      seq_fh = fh;
    };
    if (!c.random_first) add_seq();
    add_handle(ino, HandleKind::RandomWrite, nullptr, session);
    if (c.random_first) add_seq();

    base::log::LogCapture capture("debug");
    auto done = set_size(d, ino, seq_fh, 3);
    EXPECT_EQ(capture.count("setattr: truncate — active handle has no RW stream, updating local size only"), 0u);
    if (c.carried) {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(writer->flush.op.calls, 1);
      EXPECT_EQ(content_of("p/" + name), "012");
      EXPECT_EQ(done->attrs.size, 3u);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().number(), err::eio);
      EXPECT_EQ(writer->flush.op.calls, 0);
      EXPECT_EQ(content_of("p/" + name), "0123456789");
      EXPECT_EQ(attrs(ino).size, 10u);
    }
  }
}

// The object check's answers choose the base the temporary stream starts from: a key the service
// does not know (also when the folder-looking answer's listing finds nothing) is an object to
// create, any other failure falls back to the cached attributes (the stored version, whose bytes
// the stream keeps). A stored file answered without an ETag cannot be a base: the stream would
// start empty and its commit would replace the bytes with zeros, so the change is refused.
TEST_F(SetattrTest, TheObjectChecksAnswerIsToldAsTheLookupWouldTellIt) {
  with_opener(d);
  const struct {
    const char* what;
    std::optional<FsError> error;
    bool blank_etag;
    const char* line;
    std::optional<std::string> stored;  // the object afterwards (empty: only its size is known);
                                        // none: the size change is refused
  } cases[] = {
      {"not found", FsError::errno_value(err::enoent), false,
       "setattr: truncate Path 2 — HEAD says object does not exist, using deferred-create", ""},
      {"failed", FsError::errno_value(err::eio), false,
       "setattr: truncate Path 2 — HEAD failed, falling back to cached attr", "hello wo"},
      {"no entity tag", std::nullopt, true, "setattr: truncate Path 2 — HEAD answered no ETag", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("c{}", &c - cases);
    const auto ino = file(name, "hello world");
    if (c.blank_etag) {
      std::lock_guard lock(bridge->mutex);
      bridge->objects.at("p/" + name).etag.clear();
    }
    bridge->meta_stat_error = c.error;
    base::log::LogCapture capture("debug");
    auto done = setattr(d, SetattrRequest{.ino = ino, .size = 8});
    bridge->meta_stat_error.reset();
    EXPECT_EQ(capture.count(c.line), 1u);
    EXPECT_EQ(capture.count("setattr: truncate Path 2 — HEAD"), 1u);  // that line and no other
    if (c.stored) {
      ASSERT_TRUE(done) << done.error().display();
      EXPECT_EQ(content_of("p/" + name).size(), 8u);
      if (!c.stored->empty()) {
        EXPECT_EQ(content_of("p/" + name), *c.stored);
      }
      EXPECT_EQ(done->attrs.size, 8u);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().number(), err::eio);
      EXPECT_EQ(content_of("p/" + name), "hello world");
      EXPECT_EQ(attrs(ino).size, 11u);
    }
  }
}

TEST_F(SetattrTest, SizeRules) {
  with_opener(d);
  const auto ino = file("f", "abc");
  {
    base::log::LogCapture capture("warn");
    auto big = setattr(d, SetattrRequest{.ino = ino, .size = kMaxObjectSize + 1});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().number(), err::efbig);
    EXPECT_TRUE(capture.contains("setattr: truncate exceeds QOZ single-object limit — rejecting"));
  }
  // An empty file truncated to 0: times only, nothing sent.
  const auto empty = file("e");
  auto before = bridge->objects.at("p/e").etag;
  ASSERT_TRUE(setattr(d, SetattrRequest{.ino = empty, .size = 0}));
  EXPECT_EQ(bridge->objects.at("p/e").etag, before);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(d.inode_table->find_inode(empty)->state.ctime);

  // A file that never reached the service changes locally.
  const auto local = local_file(kRootIno, "new");
  auto grown = setattr(d, SetattrRequest{.ino = local, .size = 100});
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->attrs.size, 100u);
  EXPECT_FALSE(bridge->has("p/new"));

  // A size change that cannot reach the object is refused, not reported done.
  replace_random_opener(d, nullptr);
  auto refused = setattr(d, SetattrRequest{.ino = ino, .size = 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), err::eio);
  EXPECT_EQ(attrs(ino).size, 3u);
}

TEST_F(SetattrTest, SequentialPathOnlyTruncatesToZero) {
  FuseConfig config;
  config.compatible_mode = false;
  d = make(config);
  const auto ino = file("f", "abc");
  d.inode_table->find_inode(ino)->state.user_meta = UserMetaCache{std::nullopt, {{"keep", "me"}}, {}, 0};
  auto refused = setattr(d, SetattrRequest{.ino = ino, .size = 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), err::eopnotsupp);

  auto done = setattr(d, SetattrRequest{.ino = ino, .size = 0});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(content_of("p/f"), "");
  EXPECT_EQ(bridge->metadata_of("p/f").at("keep"), "me");  // the touch carries the metadata
  EXPECT_EQ(done->attrs.etag, bridge->objects.at("p/f").etag);

  // Through a sequential writer that already wrote: refused.
  auto writer = std::make_shared<FakeWriteStream>();
  writer->content.bytes = "xy";
  auto [fh, record] = add_handle(ino, HandleKind::SeqWrite, writer);
  record->write_generation = 1;
  base::log::LogCapture capture("warn");
  auto late = set_size(d, ino, fh, 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().number(), err::eopnotsupp);
  EXPECT_TRUE(capture.contains("setattr: truncate(0) rejected after sequential writes started"));
}

// A file a rename replaced without an internal copy: its key names the new file, so a size change
// through a handle still open on it is refused and the new file keeps its content. With its
// internal copy it is an unlinked open file like any other.
TEST_F(SetattrTest, TruncateOfAFileReplacedWithoutACopyIsRefused) {
  const auto ino = file("f", "abc");
  auto [fh, record] = add_handle(ino, HandleKind::Reader);
  InodeRef inode = d.inode_table->find_inode(ino);
  EXPECT_FALSE(inode->cleanup_pending());
  inode->fill_unlink_record(2);
  EXPECT_TRUE(inode->cleanup_pending());
  auto refused = set_size(d, ino, fh, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), err::eio);
  EXPECT_EQ(content_of("p/f"), "abc");
  EXPECT_EQ(attrs(ino).size, 3u);
  ASSERT_TRUE(inode->internal_copy.set(std::make_shared<const InternalCopyRecord>(InternalCopyRecord{"h", "e", 3, {}})));
  EXPECT_FALSE(inode->cleanup_pending());
}

TEST_F(SetattrTest, KeyStaleTruncateGoesToTheOrphanStreamOnly) {
  const auto ino = file("f", "hello");
  auto [fh, stream] = random_writer(ino);
  auto [reader, reader_record] = add_handle(ino, HandleKind::Reader);
  auto inode = d.inode_table->find_inode(ino);
  inode->detach_mark.store(1);
  auto not_unlinked = set_size(d, ino, fh, 2);
  ASSERT_FALSE(not_unlinked);
  EXPECT_EQ(not_unlinked.error().number(), err::estale);

  inode->unlink_mark.store(1);
  // A handle not open for writing is refused as such; one open for writing that holds no
  // random-write stream cannot carry the change.
  const struct {
    std::int32_t flags;
    std::int32_t error;
  } through_reader[] = {{open_flags::rdonly, err::ebadf}, {open_flags::rdwr, err::eio}};
  for (const auto& c : through_reader) {
    SCOPED_TRACE(c.flags);
    reader_record->open_flags = c.flags;
    auto refused = set_size(d, ino, reader, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().number(), c.error);
  }
  auto no_handle = setattr(d, SetattrRequest{.ino = ino, .size = 2});
  ASSERT_FALSE(no_handle);
  EXPECT_EQ(no_handle.error().number(), err::ebadf);

  ASSERT_TRUE(set_size(d, ino, fh, 2));
  EXPECT_EQ(stream->content.bytes, "he");
  EXPECT_EQ(content_of("p/f"), "hello");  // the old key's object is not touched
}

TEST_F(SetattrTest, PermissionRules) {
  const auto ino = file("f");
  auto inode = d.inode_table->find_inode(ino);
  {
    auto change = begin_attr_change(inode);
    change.state().uid = 1000;
    change.state().gid = 100;
  }
  auto set_mode = [&](std::optional<std::uint32_t> mode) {
    auto change = begin_attr_change(inode);
    change.state().mode = mode;
  };
  struct Case {
    const char* name;
    std::uint32_t mode;
    SetattrRequest request;
    std::optional<std::uint32_t> new_mode;
    bool skip;
    std::int32_t want;  // 0: allowed
  };
  const CallerIdentity owner{1000, 100}, member{2000, 100}, other{3000, 300};
  const Case cases[] = {
      {"owner gives the file to own group", 0644, {.gid = 100, .caller = owner}, {}, false, 0},
      {"owner gives the file to another group", 0644, {.gid = 7, .caller = owner}, {}, false, err::eperm},
      {"owner keeps own uid", 0644, {.uid = 1000, .caller = owner}, {}, false, 0},
      {"owner gives the file away", 0644, {.uid = 1, .caller = owner}, {}, false, err::eperm},
      {"non-owner only clears setuid", 04755, {.caller = other}, 0100755, false, 0},
      {"non-owner clears setuid with a time", 04755, {.mtime = TimeOrNow::current(), .caller = other}, 0100755, false,
       err::eperm},
      {"non-owner chmod", 0644, {.caller = other}, 0100600, false, err::eperm},
      {"group member touches a group-writable file", 0664, {.atime = TimeOrNow::current(), .caller = member}, {},
       false, 0},
      {"group member touches a read-only file", 0644, {.atime = TimeOrNow::current(), .caller = member}, {}, false,
       err::eacces},
      {"group member sets an explicit time", 0666, {.atime = TimeOrNow::at(kUnsetMtime), .caller = member}, {}, false,
       err::eperm},
      {"owner truncates a read-only file", 0444, {.size = 0, .caller = owner}, {}, false, err::eacces},
      {"owner truncates a read-only file through a handle", 0444, {.size = 0, .caller = owner}, {}, true, 0},
      {"root", 0, {.size = 0, .uid = 5, .caller = {0, 0}}, 0100777, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_mode(c.mode);
    auto got = setattr_permission_check(*d.default_ownership, c.request, c.new_mode, *inode, c.skip);
    EXPECT_EQ(got ? 0 : got.error().number(), c.want);
  }
  // Without mode and owner the check uses 0777; with an owner but no mode, the default file mode.
  set_mode(std::nullopt);
  {
    auto change = begin_attr_change(inode);
    change.state().uid.reset();
  }
  EXPECT_TRUE(setattr_permission_check(*d.default_ownership, {.size = 0, .caller = other}, {}, *inode, false));
  {
    auto change = begin_attr_change(inode);
    change.state().uid = 1000;
  }
  EXPECT_FALSE(setattr_permission_check(*d.default_ownership, {.size = 0, .caller = other}, {}, *inode, false));
}

// A caller other than the superuser changing a file directly under a root bound to a prefix is
// checked against the root as the service has it now: the root is refreshed first, and a failed
// refresh is the answer.
TEST_F(SetattrTest, ChangesUnderAPrefixRootRefreshTheRootFirst) {
  bridge->root_key_text = "p/";
  bridge->put_with("p/", "", {{"mode", std::to_string(040700)}, {"uid", "0"}, {"gid", "0"}});
  const auto ino = file("f");
  {
    auto change = begin_attr_change(d.inode_table->find_inode(ino));
    change.state().uid = 1000;
    change.state().gid = 100;
  }
  const SetattrRequest chmod{.ino = ino, .mode = 0600, .caller = {1000, 100}};
  bridge->lookup_error = FsError::errno_value(err::eio);
  auto refused = setattr(d, chmod);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().number(), err::eio);
  EXPECT_GE(bridge->status_entry_calls.load(), 1);
  bridge->lookup_error.reset();
  auto searched = setattr(d, chmod);  // the root's 0700 owned by uid 0 allows no search
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().number(), err::eacces);
}

// A bucket mounted without a prefix: its root's key is empty and names no object, so a chmod or a
// time change of the root stays on the inode and asks the service nothing.
TEST_F(SetattrTest, ChangesOfABareRootStayOnTheInode) {
  FuseConfig bare = *d.options;
  bare.prefix.reset();
  bridge->root_key_text.clear();
  FuseDispatcher whole = new_fuse_dispatcher(bare, bridge, 2);
  teardown.track(whole);
  auto service_calls = [&] {
    return bridge->lookup_object_calls.load() + bridge->status_calls.load() + bridge->meta_stat_calls.load() +
           bridge->set_meta_calls.load() + bridge->random_opens.load();
  };
  const int before = service_calls();
  const FileTime when = 133000000000000000ULL;
  auto done = setattr(whole, SetattrRequest{.ino = kRootIno, .mode = 0750, .mtime = TimeOrNow::at(when)});
  ASSERT_TRUE(done) << done.error().display();
  const PosixMeta posix = posix_attr_snapshot(*whole.inode_table->find_inode(kRootIno));
  EXPECT_EQ(posix.mode.value_or(0) & 07777u, 0750u);
  EXPECT_EQ(posix.mtime, when);
  EXPECT_EQ(service_calls(), before);
}

TEST_F(SetattrTest, SetIdBitsClearedForNonRootChanges) {
  const auto ino = file("f");
  auto inode = d.inode_table->find_inode(ino);
  {
    auto change = begin_attr_change(inode);
    change.state().uid = 1000;
    change.state().gid = 100;
    change.state().mode = 0106755;
  }
  const CallerIdentity owner{1000, 100};
  apply_owner_mode_times(d, {.ino = ino, .gid = 100, .caller = owner}, {}, inode, 0, true);
  EXPECT_EQ(*inode->state.mode & 07777, 0755u);
  apply_owner_mode_times(d, {.ino = ino, .caller = {1000, 55}}, 0102755, inode, 0, true);
  EXPECT_EQ(*inode->state.mode & 07777, 0755u);  // not in the file's group: setgid dropped
  auto times = apply_owner_mode_times(d, {.ino = ino, .caller = owner}, {}, inode, 0, false);
  EXPECT_FALSE(times.changed);
}

TEST_F(SetattrTest, ModeOwnerAndTimesPersistAndReadBackAfterRemount) {
  struct Road {
    const char* name;
    bool compatible;
    bool opener;
  };
  for (const Road road : {Road{"direct road", false, false}, Road{"session road", true, true},
                          Road{"no stream opener", true, false}}) {
    SCOPED_TRACE(road.name);
    bridge = std::make_shared<FakeBridge>();
    FuseConfig config;
    config.compatible_mode = road.compatible;
    d = make(config);
    if (road.opener) {
      with_opener(d);
    } else {
      replace_random_opener(d, nullptr);
    }
    const auto ino = file("f", "data");
    const FileTime when = 133000000000000000ULL;  // 1655526400 s
    SetattrRequest request{.ino = ino,
                           .mode = 0640,
                           .uid = 1234,
                           .gid = 4321,
                           .atime = TimeOrNow::at(when),
                           .mtime = TimeOrNow::at(when)};
    auto done = setattr(d, request);
    ASSERT_TRUE(done) << done.error().display();
    const auto stored = bridge->metadata_of("p/f");
    EXPECT_EQ(stored.at("mode"), "33184");
    EXPECT_EQ(stored.at("uid"), "1234");
    EXPECT_EQ(stored.at("gid"), "4321");
    EXPECT_EQ(stored.at("mtime"), "1655526400");
    EXPECT_EQ(stored.at("atime"), "1655526400");
    EXPECT_TRUE(stored.contains("ctime"));
    EXPECT_EQ(content_of("p/f"), "data");

    // A second core over the same service reads them back as its lookup does: the object's
    // metadata decoded into the inode.
    FuseDispatcher again = make(config);
    const auto other = seen(again, "f", bridge->objects.at("p/f").etag, 4);
    auto inode = again.inode_table->find_inode(other);
    auto stat = base::block_on(bridge->runtime(), bridge->stat_for_meta("p/f")).value();
    ASSERT_TRUE(stat && *stat);
    ASSERT_TRUE(observe_refresh_if_fresh(*inode, current_publish_epoch(), snapshot_inode_attrs(*inode, false),
                                         (*stat)->user_meta, true, true));
    const PosixMeta posix = posix_attr_snapshot(*inode);
    EXPECT_EQ(posix.mode, 0100640u);
    EXPECT_EQ(posix.uid, 1234u);
    EXPECT_EQ(posix.gid, 4321u);
    EXPECT_EQ(posix.mtime, when);
    EXPECT_EQ(posix.atime, when);
  }
}

TEST_F(SetattrTest, SetIdBitsClearedOnTheInodeStayClearedOnTheObject) {
  FuseConfig config;
  config.compatible_mode = false;
  d = make(config);
  const auto ino = file("f");
  {
    auto change = begin_attr_change(d.inode_table->find_inode(ino));
    change.state().uid = 1000;
    change.state().gid = 100;
  }
  auto done = setattr(d, SetattrRequest{.ino = ino, .mode = 02755, .caller = {1000, 55}});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(d.inode_table->find_inode(ino)->state.mode, 0100755u);
  EXPECT_EQ(bridge->metadata_of("p/f").at("mode"), "33261");  // 0100755, without the setgid bit
}

TEST_F(SetattrTest, ChmodOfAFileOpenForRandomWriteGoesThroughTheSharedSession) {
  const auto ino = file("f", "data");
  auto [fh, stream] = random_writer(ino);
  auto hook = std::make_shared<SharingHook>();
  hook->streams["p/f"] = stream;
  ASSERT_TRUE(bridge->install_shared_session_hook(hook));

  auto done = setattr(d, SetattrRequest{.ino = ino, .mode = 0600});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(bridge->set_meta_calls, 0);               // no write behind the writer's back
  EXPECT_EQ(stream->meta->at("mode"), "33152");       // the writer's stream carries it
  EXPECT_EQ(bridge->metadata_of("p/f").at("mode"), "33152");
  EXPECT_EQ(stream->aborts + stream->closes, 0);      // the writer keeps its stream
  auto session = d.handle_table->lookup_handle(fh)->resource.session;
  EXPECT_EQ(session->entity()->snapshot().sessions, 1u);
  hook->streams.clear();  // the stream holds the bridge, which holds the hook
}

TEST_F(SetattrTest, FailedPersistRollsBackModeOwnerAndTimes) {
  FuseConfig config;
  config.compatible_mode = false;
  d = make(config);
  const auto ino = file("f");
  auto inode = d.inode_table->find_inode(ino);
  {
    auto change = begin_attr_change(inode);
    change.state().mode = 0100644;
    change.state().uid = 7;
  }
  bridge->set_meta_error = FsError::errno_value(err::eacces);
  base::log::LogCapture capture("warn");
  auto failed = setattr(d, SetattrRequest{.ino = ino, .mode = 0600, .uid = 8, .mtime = TimeOrNow::current()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number(), err::eio);
  EXPECT_EQ(inode->state.mode, 0100644u);
  EXPECT_EQ(inode->state.uid, 7u);
  EXPECT_FALSE(inode->state.posix_mtime);
  EXPECT_TRUE(capture.contains("Windows set_size 元数据持久化失败"));
}

TEST_F(SetattrTest, HandleAndTargetChecks) {
  const auto ino = file("f");
  const auto other = file("g");
  auto [fh, record] = add_handle(other, HandleKind::Reader);
  auto wrong = set_size(d, ino, fh, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().number(), err::ebadf);
  auto missing = setattr(d, SetattrRequest{.ino = 999, .mode = 0600});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number(), err::enoent);
  // Nothing asked: the current attributes, nothing written.
  auto nothing = setattr(d, SetattrRequest{.ino = ino});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(bridge->set_meta_calls, 0);

  FuseConfig config;
  config.ro = true;
  d = make(config);
  auto ro = setattr(d, SetattrRequest{.ino = kRootIno, .mode = 0700});
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().number(), err::erofs);
}

}  // namespace
}  // namespace qoz::fs::testing
