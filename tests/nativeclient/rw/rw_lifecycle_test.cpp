// The stream's life in its context: writeback close served by the flush loop, closed streams
// detached after the closed interval, a live stream replaced when it no longer serves an open
// request, and the per-stream request counts.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/virtual_clock.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

using namespace std::chrono_literals;
using Kind = StreamStatus::Kind;

// Writeback close answers at once with the size and no etag; nothing reaches the service until the
// flush loop's next round commits the stream and closes it.
TEST_F(RwStreamTest, WritebackCloseIsCommittedByTheFlushLoop) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto settings = context_settings(64);
  settings.writeback_close = true;
  settings.flush_interval = 1s;
  auto ctx = RandomWriteStreamContext::create(settings);
  ASSERT_TRUE(ctx);
  auto s = open(**ctx, "wb");
  ASSERT_TRUE(write(s, 0, std::string(100, 'w')));
  auto closed = run(s->async_close());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->etag, "");
  EXPECT_EQ(closed->size, 100);
  EXPECT_NE(s->write_context()->writeback_requested_ms.load(), 0);
  EXPECT_FALSE(stored("wb"));
  EXPECT_EQ(s->status().kind, Kind::opened);
  // A pending writeback close cannot be displaced by a new stream.
  EXPECT_EQ(s->replace_stream("abort from load").error().message(),
            "cannot replace a write stream with a pending writeback close");

  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  vclock.advance(1s);
  ASSERT_TRUE(vclock.wait_until([&](std::size_t) { return s->status().kind == Kind::closed; }));
  EXPECT_TRUE(stored("wb") == std::string(100, 'w'));
  EXPECT_EQ(s->write_context()->writeback_requested_ms.load(), 0);
  // A later close answers the committed record.
  auto again = run(s->async_close());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->etag.empty());
  ASSERT_TRUE(run((*ctx)->close()));
}

TEST_F(RwStreamTest, WritebackCloseNeedsTheFlushLoopAndFailuresEndIt) {
  auto settings = context_settings(64);
  settings.writeback_close = true;  // the fixture turns the loops off
  auto refused = RandomWriteStreamContext::create(settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "writeback close mode requires background flush to be enabled");

  // Constructed directly without the loop, a close is not deferred (nothing would commit it).
  RandomWriteStreamContext direct(settings);
  auto d = open(direct, "direct");
  ASSERT_TRUE(write(d, 0, "now"));
  ASSERT_TRUE(run(d->async_close()));
  EXPECT_TRUE(stored("direct") == "now");

  // The deferred close of a stream whose object changed meanwhile fails the stream (no overwrite)
  // and clears the request; the data stays on disk.
  ASSERT_TRUE(emu_->put_object("bkt", "gone", "old"));
  settings.flush_interval = std::chrono::hours(1);
  auto ctx = RandomWriteStreamContext::create(settings);
  ASSERT_TRUE(ctx);
  auto s = open(**ctx, "gone");
  const auto files_before = staged_files();
  ASSERT_TRUE(write(s, 0, "new"));
  ASSERT_TRUE(run(s->async_close()));
  ASSERT_TRUE(emu_->put_object("bkt", "gone", "other"));
  auto done = run(s->background_writeback_close());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().status_code(), 412);
  EXPECT_EQ(s->status().kind, Kind::invalid);
  EXPECT_EQ(s->write_context()->writeback_requested_ms.load(), 0);
  EXPECT_TRUE(stored("gone") == "other");
  EXPECT_EQ(staged_files(), files_before + 1);
  // Nothing pending any more: the loop's call answers false without work.
  auto idle = run(s->background_writeback_close());
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
}

// A deferred close that finds no room to make a part local gives way: the request stays, nothing is
// recorded, and the recycle is woken; a later pass closes the stream. After yield_retry_limit
// passes in a row that gave way the body is streamed instead of waiting longer for room.
TEST_F(RwStreamTest, WritebackCloseThatGivesWayIsServedByALaterPass) {
  for (const bool quota_frees : {true, false}) {
    SCOPED_TRACE(quota_frees ? "quota frees" : "quota stays full");
    const std::string key = quota_frees ? "wb-frees" : "wb-full";
    std::string content(64, 'b');
    ASSERT_TRUE(emu_->put_object("bkt", key, content));
    auto settings = context_settings(64, 4 * 64);
    settings.writeback_close = true;
    settings.flush_interval = std::chrono::hours(1);  // the test serves the passes itself
    settings.yield_retry_limit = 2;
    auto ctx = RandomWriteStreamContext::create(settings);
    ASSERT_TRUE(ctx);
    auto s = open(**ctx, key);
    ASSERT_TRUE(write(s, 1, "w"));
    content[1] = 'w';
    auto quota = (*ctx)->temp_quota();
    const std::uint64_t held = quota->limit() - quota->used();
    ASSERT_TRUE(quota->try_acquire(held));
    ASSERT_TRUE(run(s->async_close()));
    for (int pass = 0; pass < (quota_frees ? 1 : 2); ++pass) {
      auto served = run(s->background_writeback_close());
      ASSERT_TRUE(served) << served.error().to_string();
      EXPECT_FALSE(*served);
      EXPECT_EQ(s->status().kind, Kind::opened);
      EXPECT_NE(s->write_context()->writeback_requested_ms.load(), 0);
      EXPECT_FALSE(stored(key) == content);
    }
    if (quota_frees) quota->release(held);
    auto served = run(s->background_writeback_close());
    ASSERT_TRUE(served) << served.error().to_string();
    EXPECT_TRUE(*served);
    EXPECT_EQ(s->status().kind, Kind::closed);
    EXPECT_TRUE(stored(key) == content);
    if (!quota_frees) quota->release(held);
    ASSERT_TRUE(run((*ctx)->close()));
  }
}

// A close that waited for the stream while an unlink marked it pending delete: a deferred close
// records its request and answers as it would have (no etag, the size); the flush loop never
// commits the unlinked content, and the context's close discards the stream with its request. A
// direct close refuses.
TEST_F(RwStreamTest, CloseQueuedBehindAnUnlinkMark) {
  for (const bool deferred : {true, false}) {
    const std::string key = deferred ? "unlinked-deferred" : "unlinked-direct";
    SCOPED_TRACE(key);
    auto settings = context_settings(64);
    settings.writeback_close = deferred;
    settings.flush_interval = std::chrono::hours(1);  // the test serves the passes itself
    auto ctx = RandomWriteStreamContext::create(settings);
    ASSERT_TRUE(ctx);
    auto s = open(**ctx, key);
    ASSERT_TRUE(write(s, 0, std::string(100, 'u')));
    auto& wc = *s->write_context();
    // A read holds the stream while the unlink's mark and then the close queue up behind it.
    auto reading = wc.io_lock.try_read();
    ASSERT_TRUE(reading);
    boost::asio::io_context loop;
    std::optional<UniResult<void>> marked;
    std::optional<UniResult<CloseRecord>> closed;
    boost::asio::co_spawn(
        loop, [&]() -> boost::asio::awaitable<void> { marked = co_await s->async_mark_pending_delete(); },
        boost::asio::detached);
    boost::asio::co_spawn(
        loop, [&]() -> boost::asio::awaitable<void> { closed = co_await s->async_close(); }, boost::asio::detached);
    loop.poll();
    ASSERT_EQ(wc.busy.load(), 2u);  // both queued
    reading->unlock();
    {
      const auto work = boost::asio::make_work_guard(loop);
      while (!marked || !closed) loop.run_one();
    }
    ASSERT_TRUE(*marked);
    EXPECT_EQ(s->status().kind, Kind::pending_delete);
    if (deferred) {
      ASSERT_TRUE(*closed) << (*closed).error().to_string();
      EXPECT_EQ((*closed)->etag, "");
      EXPECT_EQ((*closed)->size, 100);
      EXPECT_NE(wc.writeback_requested_ms.load(), 0);
      auto served = run(s->background_writeback_close());
      ASSERT_TRUE(served) << served.error().to_string();
      EXPECT_FALSE(*served);
      EXPECT_NE(wc.writeback_requested_ms.load(), 0);
    } else {
      ASSERT_FALSE(*closed);
      EXPECT_EQ((*closed).error().message(), "pending delete status cannot be closed");
      EXPECT_EQ(wc.writeback_requested_ms.load(), 0);
    }
    EXPECT_EQ(wc.busy.load(), 0u);
    ASSERT_TRUE(run((*ctx)->close()));
    EXPECT_FALSE(s->is_attached());
    EXPECT_EQ(wc.writeback_requested_ms.load(), 0);
    EXPECT_FALSE(stored(key));
  }
}

// A stream closed longer than the closed interval (strictly) is detached by the recycle loop and
// leaves the registry; a later open gets a new stream on the committed object.
TEST_F(RwStreamTest, LongClosedStreamsAreDetached) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto settings = context_settings(64);
  settings.recycle_closed_interval = 120s;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "old");
  ASSERT_TRUE(write(s, 0, "kept"));
  ASSERT_TRUE(run(s->async_close()));
  vclock.advance(120s);
  EXPECT_FALSE(s->try_detach_closed(120s));  // closed exactly at the cut-off
  {
    auto busy = run(s->write_context()->io_lock.read());
    vclock.advance(1s);
    EXPECT_FALSE(s->try_detach_closed(120s));  // never waits for a busy stream
  }
  EXPECT_EQ(*ctx.load("bkt", "old"), s);

  // Now through the recycle loop.
  settings.recycle_interval = 1s;
  RandomWriteStreamContext looped(settings);
  auto t = open(looped, "loop");
  ASSERT_TRUE(write(t, 0, "data"));
  ASSERT_TRUE(run(t->async_close()));
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  vclock.advance(121s);
  // The next round starts past the cut-off whatever rounds ran during the jump.
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  vclock.advance(1s);
  ASSERT_TRUE(vclock.wait_until([&](std::size_t) { return t->status().kind == Kind::detached; }));
  EXPECT_EQ(run(t->async_write(0, bytes_of("x"))).error().message(),
            "write stream detached from context, please reload from context");
  ASSERT_TRUE(vclock.wait_until([&](std::size_t) { return !*looped.load("bkt", "loop"); }));
  auto reopened = run(looped.open_stream_with("bkt", "loop", 0, on_stored("loop")));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->reused);
  EXPECT_TRUE(read(reopened->stream, 0, 4) == "data");
  ASSERT_TRUE(run(looped.close()));
}

// A close is dated when the stream turns closed, not when its flush ended: an attribute push that
// kept it waiting in between does not count towards the time before it is detached. The same for
// the flush loop's close of a deferred one.
TEST_F(RwStreamTest, CloseIsDatedWhenTheStreamTurnsClosed) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  for (const bool writeback : {false, true}) {
    SCOPED_TRACE(writeback);
    auto gate = std::make_shared<ParkedRequests>("set_object_meta");
    auto settings = settings_reporting_to(gate);
    std::shared_ptr<RandomWriteStreamContext> ctx;
    if (writeback) {
      // Deferred closes need the flush loop; its tick never comes here and the test runs the close.
      settings.writeback_close = true;
      settings.flush_interval = std::chrono::hours(1);
      auto created = RandomWriteStreamContext::create(settings);
      ASSERT_TRUE(created);
      ctx = *created;
    } else {
      ctx = std::make_shared<RandomWriteStreamContext>(settings);
    }
    auto s = open(*ctx, fmt::format("dated-{}", writeback));
    ASSERT_TRUE(write(s, 0, "data"));
    ASSERT_TRUE(run(s->async_flush()));
    // Nothing left to upload: the close only pushes the changed attributes.
    ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"color", "red"}})));
    if (writeback) {
      ASSERT_TRUE(run(s->async_close()));
    }
    auto closing = base::spawn(runtime_.executor(),
                               [](RandomReadWriteStreamRef s, bool writeback) -> boost::asio::awaitable<bool> {
                                 if (writeback) {
                                   auto done = co_await s->background_writeback_close();
                                   co_return done && *done;
                                 }
                                 co_return (co_await s->async_close()).has_value();
                               }(s, writeback));
    ASSERT_TRUE(gate->wait_parked(1));
    vclock.advance(30s);
    const auto pushed_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now());
    gate->release();
    auto closed = closing.join_blocking();
    ASSERT_TRUE(closed && *closed);
    const auto status = s->status();
    EXPECT_EQ(status.kind, Kind::closed);
    EXPECT_TRUE(status.record.time == pushed_at);
    EXPECT_FALSE(s->try_detach_closed(20s));
    ASSERT_TRUE(run(ctx->close()));
  }
}

// The files of a closed stream's committed parts go when it is released; the object's staging
// folder stays, empty, and the object's next stream makes its files there.
TEST_F(RwStreamTest, ReleasedStreamLeavesItsStagingFolderEmptyForTheNext) {
  const auto settings = context_settings(64);
  RandomWriteStreamContext ctx(settings);
  const std::string dir = staging_dir_path(settings.staging_root, "bkt", "obj");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto s = open(ctx, "obj");
    const std::string content(64 * 2 + 10, static_cast<char>('a' + round));
    ASSERT_TRUE(write(s, 0, content));
    EXPECT_EQ(staged_files(), 3u);
    EXPECT_TRUE(fs::is_directory(dir));
    auto closed = run(s->async_close());
    ASSERT_TRUE(closed) << closed.error().to_string();
    EXPECT_TRUE(run(s->release_closed()));
    EXPECT_TRUE(stored("obj") == content);
    EXPECT_EQ(staged_files(), 0u);
    EXPECT_TRUE(fs::is_directory(dir));
    ctx.remove_if_registered("bkt", "obj", 0, s);
  }
  ASSERT_TRUE(run(ctx.close()));
}

TEST(NeedsNewStream, Cases) {
  const ObjectBase a{"k", "etag-a", 10, std::nullopt};
  const ObjectBase a_crc{"k", "etag-a", 10, 99};
  const ObjectBase b{"k", "etag-b", 10, std::nullopt};
  const ObjectBase empty{"k", "", 0, std::nullopt};
  auto existing = [](ObjectBase o) { return OpenMode{.base = o}; };
  const OpenMode fresh{.fresh = true};
  struct Case {
    const char* name;
    OpenMode request;
    std::optional<ObjectBase> live;
    bool live_flag;
    bool remote;
    bool want;
  };
  const Case cases[] = {
      {"new object, live has a base", fresh, a, false, true, false},
      {"new object, live for a new object", fresh, std::nullopt, true, false, false},
      {"new object, live not for a new object", fresh, std::nullopt, false, false, true},
      {"existing, local policy", existing(b), a, false, false, false},
      {"existing, same version", existing(a), a, false, true, false},
      {"existing, crc not compared", existing(a_crc), a, false, true, false},
      {"existing, other etag", existing(b), a, false, true, true},
      {"existing, other size", existing(ObjectBase{"k", "etag-a", 11, std::nullopt}), a, false, true, true},
      {"existing, empty request on a live base", existing(empty), a, false, true, true},
      {"existing, empty request, no base", existing(empty), std::nullopt, false, true, false},
      {"existing, request with a version, no base", existing(a), std::nullopt, false, true, true},
      {"new object that may replace, live has a base", OpenMode{}, a, false, true, false},
      {"new object that may replace, live the same", OpenMode{}, std::nullopt, false, true, false},
      {"new object that may replace, live may not replace", OpenMode{}, std::nullopt, true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_new_stream(c.request, c.live, c.live_flag, c.remote), c.want) << c.name;
  }
}

// Under the remote write policy, opening on a newer version of the object replaces the live stream
// on the old one; a stream that an operation holds is not replaced.
TEST_F(RwStreamTest, StaleStreamIsReplacedOnOpen) {
  ASSERT_TRUE(emu_->put_object("bkt", "v", "one"));
  auto settings = context_settings(64);
  settings.remote_write_policy = true;
  RandomWriteStreamContext ctx(settings);
  auto first = run(ctx.open_stream_with("bkt", "v", 0, on_stored("v")));
  ASSERT_TRUE(first && first->base);
  auto same = run(ctx.open_stream_with("bkt", "v", 0, OpenMode{.base = first->base}));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->reused);

  ASSERT_TRUE(emu_->put_object("bkt", "v", "two!"));
  auto head = run(timed::head_object(core(), "bkt", "v", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  const ObjectBase newer{"v", head->object.etag, 4, std::nullopt};
  {
    auto busy = run(first->stream->write_context()->io_lock.read());
    auto refused = run(ctx.open_stream_with("bkt", "v", 0, OpenMode{.base = newer}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot replace a busy write stream");
    EXPECT_EQ(*ctx.load("bkt", "v"), first->stream);  // the registry as it was
  }
  auto second = run(ctx.open_stream_with("bkt", "v", 0, OpenMode{.base = newer}));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->reused);
  EXPECT_NE(second->stream, first->stream);
  EXPECT_EQ(first->stream->status().kind, Kind::aborted);
  EXPECT_EQ(first->stream->status().reason, "abort from load");
  EXPECT_TRUE(read(second->stream, 0, 4) == "two!");
  EXPECT_EQ(ctx.failed_stream_count(), 1u);

  // An entry that can serve nobody (aborted, still registered) gives way to any open too, and
  // refuses it while busy.
  (void)second->stream->set_status_unless_final("gone");
  {
    auto busy = run(second->stream->write_context()->io_lock.read());
    auto refused = run(ctx.open_stream_with("bkt", "v", 0, OpenMode{.base = newer}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot replace a busy write stream");
    EXPECT_EQ(ctx.failed_stream_count(), 1u);
  }
  auto third = run(ctx.open_stream_with("bkt", "v", 0, OpenMode{.base = newer}));
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->reused);
  EXPECT_EQ(ctx.failed_stream_count(), 2u);
  EXPECT_EQ(*ctx.load("bkt", "v"), third->stream);

  // A rebind that marked the stream busy but still waits for the rebind lock (a background upload
  // holds it) is not queued for the stream: the stream is replaced, and the rebind refuses once it
  // gets there.
  ASSERT_TRUE(emu_->put_object("bkt", "v", "three"));
  auto newest_head = run(timed::head_object(core(), "bkt", "v", std::nullopt, std::nullopt));
  ASSERT_TRUE(newest_head);
  const ObjectBase newest{"v", newest_head->object.etag, 5, std::nullopt};
  auto& wc = *third->stream->write_context();
  auto upload_hold = wc.rebind_lock.try_read();
  ASSERT_TRUE(upload_hold);
  boost::asio::io_context loop;
  std::optional<UniResult<void>> rebound;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        rebound = co_await third->stream->async_rebind_key("v-moved", std::nullopt, nullptr);
      },
      boost::asio::detached);
  loop.poll();
  ASSERT_EQ(wc.busy.load(), 1u);
  ASSERT_FALSE(wc.io_lock.is_write_locked());
  auto fourth = run(ctx.open_stream_with("bkt", "v", 0, OpenMode{.base = newest}));
  ASSERT_TRUE(fourth) << fourth.error().to_string();
  EXPECT_EQ(*ctx.load("bkt", "v"), fourth->stream);
  EXPECT_EQ(third->stream->status(), (StreamStatus{Kind::aborted, {}, "abort from load"}));
  upload_hold->unlock();
  {
    const auto work = boost::asio::make_work_guard(loop);
    while (!rebound) loop.run_one();
  }
  ASSERT_FALSE(*rebound);
  EXPECT_EQ(rebound->error().message(), "invalid write stream status");
  EXPECT_EQ(third->stream->write_context()->key(), "v");
  (void)run(ctx.close());
}

// Every request a stream makes is counted on it, failed or not, except the opening of its
// multipart upload (and the context's opening HEAD, which is not the stream's).
TEST_F(RwStreamTest, RequestsAreCountedPerStream) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "n");
  ASSERT_TRUE(write(s, 0, std::string(150, 'n')));
  ASSERT_TRUE(run(s->async_flush()));
  emulator::FaultRule r;
  r.operation = "PutObject";
  r.key_regex = "^m$";
  r.status = 500;
  r.count = -1;
  emu_->faults().add(r);
  auto other = open(ctx, "m");
  ASSERT_TRUE(write(other, 0, "m"));
  EXPECT_FALSE(run(other->async_flush()));
  std::int64_t of_n = 0;
  for (const auto& q : emu_->requests()) of_n += q.key == "n" && q.operation != "HeadObject";
  EXPECT_EQ(of_n, 5);  // create, three parts, complete
  EXPECT_EQ(s->write_context()->request_count.load(), of_n - 1);
  // The failed put counts once (the SDK's own retries are inside that one call).
  EXPECT_EQ(other->write_context()->request_count.load(), 1);
}

// The context's request options and the open's headers (merged over the context's default ones,
// which they replace) go with every write of its streams: the single put and the multipart
// creation alike.
TEST_F(RwStreamTest, UploadOptionsAndDefaultHeadersTravelWithWrites) {
  auto settings = context_settings(64);
  settings.upload.content_type = "text/plain";
  settings.storage_class = "IA";
  settings.upload.canned_acl = "private";
  settings.sse = UniSseServiceManaged{};
  UniMetaParameters defaults;
  defaults.cache_control = "max-age=9";
  settings.default_attrs = defaults;
  RandomWriteStreamContext ctx(settings);
  OpenMode mode;
  mode.attributes = UniMetaParameters{};
  mode.attributes->cache_control = "no-cache";
  auto opened = run(ctx.open_stream_with("bkt", "h", 0, mode));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto s = opened->stream;
  ASSERT_TRUE(write(s, 0, "small"));
  ASSERT_TRUE(run(s->async_flush()));
  ASSERT_TRUE(write(s, 0, std::string(150, 'h')));
  ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"k", "v"}})));
  ASSERT_TRUE(run(s->async_flush()));
  std::size_t checked = 0;
  for (const auto& q : emu_->requests()) {
    if (q.key != "h" || (q.operation != "PutObject" && q.operation != "CreateMultipartUpload")) continue;
    ++checked;
    EXPECT_EQ(q.header("content-type"), "text/plain") << q.operation;
    EXPECT_EQ(q.header("x-qoz-storage-class"), "IA") << q.operation;
    EXPECT_EQ(q.header("x-qoz-acl"), "private") << q.operation;
    EXPECT_EQ(q.header("x-qoz-server-side-encryption"), "AES256") << q.operation;
    EXPECT_EQ(q.header("cache-control"), "no-cache") << q.operation;
  }
  EXPECT_EQ(checked, 2u);
  EXPECT_TRUE(stored("h") == std::string(150, 'h'));
  auto meta = s->async_get_meta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->at("k"), "v");
}

// With recycle_local_cache, parts uploaded into the open upload give up their local files and are
// read back from the upload: reads, a later partial write of such a part, the completion and a
// rebind (which takes the bytes home before it abandons the upload) all keep the content.
TEST_F(RwStreamTest, PartsInAnOpenUploadAreReadBackFromIt) {
  auto settings = context_settings(64);
  settings.recycle_local_cache = true;
  RandomWriteStreamContext ctx(settings);
  for (const bool rebind : {false, true}) {
    const std::string key = rebind ? "up-rebind" : "up";
    auto s = open(ctx, key);
    std::string model;
    for (int i = 0; i < 200; ++i) model.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(write(s, 0, model));
    auto created = run(timed::create_multipart_upload(core(), "bkt", key, UniWriteOptions{}, std::nullopt));
    ASSERT_TRUE(created);
    s->write_context()->set_upload_id(created->upload_id);
    ASSERT_TRUE(run(ctx.run_flush_pass()));  // parts 1 to 3; part 4 holds the end
    const auto files_before = staged_files();
    EXPECT_EQ(run(s->force_recycle_uploaded_part_local_cache()).value(), 3u);
    EXPECT_EQ(staged_files(), files_before - 3);
    EXPECT_TRUE(read(s, 0, 200) == model);
    std::size_t from_upload = 0;
    for (const auto& q : emu_->requests()) from_upload += q.method == "GET" && q.target.find("uploadId") != std::string::npos;
    EXPECT_GE(from_upload, 3u);
    ASSERT_TRUE(write(s, 70, "XYZ"));
    model.replace(70, 3, "XYZ");
    EXPECT_TRUE(read(s, 60, 20) == model.substr(60, 20));
    std::string final_key = key;
    if (rebind) {
      final_key = key + "-moved";
      ASSERT_TRUE(run(ctx.rebind_key("bkt", key, final_key, std::nullopt)));
      EXPECT_TRUE(read(s, 0, 200) == model);
    }
    ASSERT_TRUE(run(s->async_flush()));
    EXPECT_TRUE(stored(final_key) == model) << final_key;
    EXPECT_TRUE(read(s, 0, 200) == model);
  }
}

}  // namespace
}  // namespace qoz::nc::rw::testing
