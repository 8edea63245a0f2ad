// What the context and the stream operations around the data path promise: an open that changes
// nothing leaves the object alone, the flush loop opens the multipart upload of a large file
// written at random and runs the part uploads of several streams together, the open's request
// options, the flush loop's order of deferred closes, the status queries, the stream's drop and
// cancel-safety records, a pass's part upload that a flush or the context's close meets under way,
// the pass's choice of settled parts while reads fill them, and the failure reports of the pass's
// other tasks. The attribute updates have their own file.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log_capture.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "tests/nativeclient/rw/rw_context_ops_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

using Kind = StreamStatus::Kind;
using namespace std::chrono_literals;

// Upload requests of part `n` of `key` that the service took.
std::size_t part_sent(const emulator::Emulator& emu, std::string_view key, int n) {
  const std::string number = fmt::format("partNumber={}", n);
  std::size_t count = 0;
  for (const auto& r : emu.requests()) {
    const std::string_view target = r.target;
    const auto at = target.find(number);
    const bool whole = at != std::string_view::npos &&
                       (at + number.size() == target.size() || target[at + number.size()] == '&');
    count += r.operation == "UploadPart" && r.key == key && r.status / 100 == 2 && whole;
  }
  return count;
}

// An existing file opened read-write, flushed and closed without a change sends nothing that
// changes the object, under either write policy, although the open names its attributes; a
// metadata change then goes out as one metadata request.
TEST_F(RwContextOpsTest, UnchangedOpenLeavesTheObjectAlone) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    const std::string key = remote ? "same-remote" : "same-local";
    ASSERT_TRUE(emu_->put_object("bkt", key, "0123456789"));
    UniMetaParameters record;
    record.content_type = "text/plain";
    record.meta = {{"owner", "ann"}};
    ASSERT_TRUE(run(timed::set_object_meta(core(), "bkt", key, std::nullopt, record)));
    const auto before = head(key);
    auto settings = context_settings(4);
    settings.remote_write_policy = remote;
    RandomWriteStreamContext ctx(settings);
    OpenMode mode;
    mode.base = ObjectBase{"", before.etag, before.content_length, std::nullopt};
    mode.attributes = record;  // as the core opens it: the object's own attributes
    auto opened = run(ctx.open_stream_with("bkt", key, 7, mode));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto s = opened->stream;
    emu_->clear_requests();
    ASSERT_TRUE(run(s->async_read(0, 4)));
    ASSERT_TRUE(run(s->async_flush()));
    ASSERT_TRUE(run(s->async_close()));
    EXPECT_EQ(object_changes_sent(*emu_, key), 0u);
    EXPECT_EQ(head(key).etag, before.etag);
    // Opened again while it is registered, with or without the version: the live stream serves
    // both, and closing them sends nothing either.
    OpenMode unversioned_same;
    unversioned_same.attributes = record;
    for (const OpenMode& again_mode : {mode, unversioned_same}) {
      auto again = run(ctx.open_stream_with("bkt", key, 7, again_mode));
      ASSERT_TRUE(again && again->reused);
      ASSERT_TRUE(run(again->stream->async_flush()));
      ASSERT_TRUE(run(again->stream->async_close()));
    }
    EXPECT_EQ(object_changes_sent(*emu_, key), 0u);

    // A change of the user metadata alone: one metadata request at the next close.
    ctx.remove_if_registered("bkt", key, 7, opened->stream);
    opened = run(ctx.open_stream_with("bkt", key, 7, mode));
    ASSERT_TRUE(opened);
    s = opened->stream;
    ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"owner", "bob"}})));
    ASSERT_TRUE(run(s->async_close()));
    EXPECT_EQ(sent(*emu_, "SetObjectMeta", key), 1u);
    EXPECT_EQ(object_changes_sent(*emu_, key), 1u);
    const auto after = head(key);
    EXPECT_EQ(after.meta.at("owner"), "bob");
    EXPECT_EQ(after.content_type, "text/plain");
    EXPECT_TRUE(stored(key) == "0123456789");

    ASSERT_TRUE(run(ctx.close()));
  }
}

// Another client replaces the object between the stream's open and its commit: under "local" the
// last writer wins; under "remote" the commit is refused with 412 and the other client's object
// stays.
TEST_F(RwContextOpsTest, ForeignOverwriteFollowsTheWritePolicy) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    const std::string key = remote ? "foreign-remote" : "foreign-local";
    ASSERT_TRUE(emu_->put_object("bkt", key, "old"));
    auto settings = context_settings(kSmallPart);
    settings.remote_write_policy = remote;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    // Every byte rewritten: the commit needs nothing of the version it was opened on.
    ASSERT_TRUE(write(s, 0, "new-content"));
    ASSERT_TRUE(emu_->put_object("bkt", key, "theirs"));
    auto closed = run(s->async_close());
    if (remote) {
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().status_code(), 412);
      EXPECT_TRUE(stored(key) == "theirs");
    } else {
      ASSERT_TRUE(closed) << closed.error().to_string();
      EXPECT_TRUE(stored(key) == "new-content");
    }
    (void)run(ctx.close());
  }
}

// A metadata change made while the writer is open and has written nothing: a reader's close
// through the read-only view leaves the stream open, so the change still reaches the object at
// the writer's close.
TEST_F(RwContextOpsTest, ReaderCloseKeepsAnUnsentAttributeChange) {
  ASSERT_TRUE(emu_->put_object("bkt", "chmod", "data"));
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  auto writer = open(ctx, "chmod");
  ASSERT_TRUE(run(writer->async_update_attr(false, UniTextMap{{"mode", "0600"}})));
  auto view = ctx.load_for_read("bkt", "chmod");
  ASSERT_TRUE(view && *view);
  auto answered = run((*view)->async_close());
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->etag, "");
  EXPECT_EQ(writer->status().kind, Kind::opened);
  EXPECT_EQ(writer->write_context()->busy.load(), 0u);
  ASSERT_TRUE(run(writer->async_close()));
  EXPECT_EQ(head("chmod").meta.at("mode"), "0600");
  EXPECT_TRUE(stored("chmod") == "data");
  ASSERT_TRUE(run(ctx.close()));
}

// The context's named entries: open_stream answers as open_stream_with (the second open reuses
// the stream); a failure callback's retirement moves only a failed stream of its own id; a rebind
// guard's object_info is a copy taken when asked.
TEST_F(RwContextOpsTest, OpenRetireAndGuardObjectInfo) {
  ASSERT_TRUE(emu_->put_object("bkt", "named", "abc"));
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  auto first = run(ctx.open_stream("bkt", "named", -3, on_stored("named")));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->reused);
  ASSERT_TRUE(first->base);
  auto second = run(ctx.open_stream("bkt", "named", -3, OpenMode{.base = first->base}));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->stream, first->stream);
  const auto s = first->stream;
  const std::string uid = s->write_context()->id;

  // A stream that has not failed stays, and so does a failed one of another id.
  ctx.retire_failed_stream("bkt", "named", -3, uid);
  EXPECT_EQ(ctx.load("bkt", "named", -3).value(), s);
  EXPECT_EQ(ctx.failed_stream_count(), 0u);

  {
    auto guard = run(s->async_pre_rebind_key());
    ASSERT_TRUE(guard) << guard.error().to_string();
    const auto before = guard->object_info();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->key, "named");
    EXPECT_EQ(before->etag, first->base->etag);
    EXPECT_EQ(before->size, 3);
    ASSERT_TRUE(run(ctx.rebind_key("bkt", "named", "renamed", ObjectBase{"renamed", "\"e2\"", 3, std::nullopt}, -3,
                                   &*guard)));
    EXPECT_EQ(before->key, "named");
    EXPECT_EQ(guard->object_info().value().key, "renamed");
    EXPECT_EQ(guard->object_info().value().etag, "\"e2\"");
  }

  s->write_context()->set_status({Kind::aborted, {}, "failed elsewhere"});
  ctx.retire_failed_stream("bkt", "renamed", -3, "another stream");
  EXPECT_EQ(ctx.failed_stream_count(), 0u);
  ctx.retire_failed_stream("bkt", "renamed", -3, uid);
  EXPECT_EQ(ctx.failed_stream_count(), 1u);
  EXPECT_FALSE(ctx.load("bkt", "renamed", -3).value());
  ASSERT_TRUE(run(ctx.close()));
}

// A large file written at random with the flush loop running: the loop opens the multipart upload
// and sends the settled parts behind the end before the close (a failed opening is logged and
// tried again by a later pass); the close sends only the last part and completes.
TEST_F(RwContextOpsTest, FlushLoopOpensTheUploadOfARandomWrite) {
  base::log::LogCapture capture("warn");
  auto settings = context_settings(kSmallPart);
  settings.remote_write_policy = false;  // the mount's default
  settings.flush_interval = 5ms;
  settings.max_flush_once = 2;  // parts of one stream spread over passes
  RandomWriteStreamContext ctx(settings);
  emulator::FaultRule refuse;
  refuse.operation = "CreateMultipartUpload";
  refuse.status = 403;
  refuse.error_code = "AccessDenied";
  refuse.count = 1;
  emu_->faults().add(refuse);
  auto s = open(ctx, "random-big");
  std::string model(5 * kSmallPart + 9, '\0');
  // Out of order, each part whole: parts 1 to 5 are settled after one interval, part 6 holds the end.
  for (const int part : {3, 0, 4, 1, 5, 2}) {
    const std::string chunk = letters(part == 5 ? 9 : kSmallPart, static_cast<char>('a' + part));
    model.replace(static_cast<std::size_t>(part) * kSmallPart, chunk.size(), chunk);
    ASSERT_TRUE(write(s, part * kSmallPart, chunk));
  }
  ASSERT_TRUE(eventually([&] { return sent(*emu_, "UploadPart", "random-big") == 5; }));
  EXPECT_EQ(sent(*emu_, "CreateMultipartUpload", "random-big"), 1u);
  EXPECT_EQ(sent(*emu_, "CompleteMultipartUpload", "random-big"), 0u);
  EXPECT_FALSE(stored("random-big"));
  EXPECT_EQ(s->status().kind, Kind::opened);
  EXPECT_TRUE(capture.contains(
      "[write_stream_context] create_multipart_upload for background flush failed, bucket: bkt, key: random-big"));
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("random-big") == model);
  EXPECT_EQ(sent(*emu_, "UploadPart", "random-big"), 6u);
  EXPECT_EQ(open_uploads(), 0u);
  ASSERT_TRUE(run(ctx.close()));
}

// A flush pass starts the part uploads of several streams together, up to max_flush_once: with a
// budget of 4 and three streams of three settled parts each, the pass has the first stream's three
// parts and the second's first in flight at once and starts nothing more; the next passes take the
// rest, and each close sends only the part holding the end.
TEST_F(RwContextOpsTest, FlushPassRunsPartsOfSeveralStreamsTogether) {
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  auto gate = std::make_shared<ParkedRequests>("upload_part");
  auto settings = settings_reporting_to(gate);
  settings.flush_interval = 10s;
  settings.max_flush_once = 4;
  settings.request_concurrency = 8;
  RandomWriteStreamContext ctx(settings);
  const char* keys[] = {"s0", "s1", "s2"};
  std::vector<RandomReadWriteStreamRef> streams;
  std::vector<std::string> models;
  for (const char* key : keys) {
    streams.push_back(open(ctx, key));
    // Parts 1 to 3 whole; part 4 holds the end.
    models.push_back(letters(3 * kSmallPart + 10, key[1]));
    ASSERT_TRUE(write(streams.back(), 0, models.back()));
  }
  // A pass one interval after the writes finds the parts too fresh; the next one takes them.
  auto next_pass = [&] {
    ASSERT_TRUE(vclock.wait_for_sleepers(1));
    vclock.advance(10s);
  };
  next_pass();
  next_pass();
  ASSERT_TRUE(gate->wait_parked(4));
  EXPECT_EQ(sent(*emu_, "UploadPart", "s0"), 3u);
  EXPECT_EQ(sent(*emu_, "UploadPart", "s1"), 1u);
  EXPECT_EQ(sent(*emu_, "CreateMultipartUpload", "s2"), 0u);
  gate->release();
  ASSERT_TRUE(vclock.wait_for_sleepers(1));  // the pass joined its tasks and waits for the next tick
  EXPECT_EQ(gate->parked(), 4u);
  EXPECT_EQ(count("UploadPart"), 4u);
  next_pass();  // s1's parts 2 and 3, s2's parts 1 and 2
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  EXPECT_EQ(sent(*emu_, "UploadPart", "s1"), 3u);
  EXPECT_EQ(sent(*emu_, "UploadPart", "s2"), 2u);
  next_pass();
  ASSERT_TRUE(vclock.wait_for_sleepers(1));
  EXPECT_EQ(sent(*emu_, "UploadPart", "s2"), 3u);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    ASSERT_TRUE(run(streams[i]->async_close()));
    EXPECT_TRUE(stored(keys[i]) == models[i]);
    EXPECT_EQ(sent(*emu_, "UploadPart", keys[i]), 4u);
  }
  ASSERT_TRUE(run(ctx.close()));
}

// A part upload of the flush pass still under way when the stream is flushed (fsync), or when the
// context closes (its close flushes every stream before it waits for the loop and the pass's
// tasks): the flush of that part waits for it and finds the part sent, so the part goes to the
// service exactly once, the rest is sent beside it, and the object is committed whole.
TEST_F(RwContextOpsTest, PassUploadInFlightIsNeverSentAgain) {
  for (const bool context_close : {false, true}) {
    SCOPED_TRACE(context_close ? "context close" : "fsync");
    base::VirtualClock vclock;
    base::ScopedClock use_clock(vclock);
    auto gate = std::make_shared<ParkedRequests>("upload_part");
    auto settings = settings_reporting_to(gate);
    settings.flush_interval = 10s;
    RandomWriteStreamContext ctx(settings);
    const std::string key = context_close ? "held-close" : "held-fsync";
    auto s = open(ctx, key);
    const std::string model = letters(kSmallPart + 10);  // part 1 whole; part 2 holds the end
    ASSERT_TRUE(write(s, 0, model));
    for (int pass = 0; pass < 2; ++pass) {  // the second pass finds part 1 settled
      ASSERT_TRUE(vclock.wait_for_sleepers(1));
      vclock.advance(10s);
    }
    ASSERT_TRUE(gate->wait_parked(1));  // the service has part 1; the pass's task is held
    ASSERT_EQ(part_sent(*emu_, key, 1), 1u);
    if (context_close) {
      auto closing = base::spawn(runtime_.executor(), ctx.close());
      ASSERT_TRUE(gate->wait_parked(2));  // the stream's close sent part 2; part 1 is still held
      gate->release();
      auto closed = closing.join_blocking();
      ASSERT_TRUE(closed);
      EXPECT_TRUE(*closed) << closed->error().to_string();
      EXPECT_EQ(s->status().kind, Kind::invalid);
    } else {
      auto flushing = base::spawn(runtime_.executor(), s->async_flush());
      ASSERT_TRUE(gate->wait_parked(2));
      gate->release();
      auto flushed = flushing.join_blocking();
      ASSERT_TRUE(flushed);
      EXPECT_TRUE(*flushed) << flushed->error().to_string();
      EXPECT_EQ(s->status().kind, Kind::opened);
    }
    EXPECT_EQ(part_sent(*emu_, key, 1), 1u);
    EXPECT_EQ(part_sent(*emu_, key, 2), 1u);
    EXPECT_EQ(sent(*emu_, "CompleteMultipartUpload", key), 1u);
    EXPECT_TRUE(stored(key) == model);
    EXPECT_EQ(open_uploads(), 0u);
    if (!context_close) {
      ASSERT_TRUE(run(ctx.close()));
    }
  }
}

// The pass's choice of settled parts looks at a part's ranges only where its age leaves the
// choice to them, and waits for a read that fills a part (its data lock exclusive) rather than
// passing the part over: once the reads are done, the partly written part left alone for two
// intervals and the whole one written between one and two intervals ago are both chosen.
TEST_F(RwContextOpsTest, SelectionWaitsForAReadFillingAPart) {
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  auto s = open(ctx, "aged");
  ASSERT_TRUE(write(s, 0, "old"));  // part 1, partly written
  vclock.advance(15s);
  ASSERT_TRUE(write(s, kSmallPart, letters(kSmallPart + 5)));  // part 2 whole; part 3 holds the end
  vclock.advance(11s);  // part 1 last written 26 s ago, part 2 11 s ago; the interval is 10 s
  auto parts = run(s->select_background_flush(0ms, kSmallPart, true));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  std::vector<base::ReadGuard> reading;
  std::vector<base::WriteGuard> filling;
  for (const auto& part : *parts) {
    reading.push_back(run(part->lock.read()));
    filling.push_back(run(part->data_lock.write()));
  }
  auto selecting = base::spawn(runtime_.executor(), s->select_background_flush(10s, kSmallPart, true));
  filling.clear();
  reading.clear();
  auto due = selecting.join_blocking();
  ASSERT_TRUE(due && *due);
  ASSERT_EQ((*due)->size(), 2u);
  EXPECT_EQ((*due)->front()->part_number, 1);
  // A part written less than one interval ago is not chosen, however whole.
  ASSERT_TRUE(write(s, kSmallPart, "x"));
  auto fresh = run(s->select_background_flush(10s, kSmallPart, true));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(fresh->front()->part_number, 1);
  ASSERT_TRUE(run(ctx.close()));
}

// The flush pass's failure counters as they are emitted, each with whether the task's WARN line
// was in the log by then.
class FailureCounters final : public MetricsSink {
 public:
  struct Count {
    std::string name;
    std::uint64_t value = 0;
    std::vector<std::pair<std::string, std::string>> labels;
    bool warned_before = false;
  };
  FailureCounters(const base::log::LogCapture& capture, std::string warn) : capture_(capture), warn_(std::move(warn)) {}
  boost::asio::awaitable<void> counter(std::string_view name, std::uint64_t value, MetricLabels labels) override {
    if (!name.starts_with("qozclient.background.")) co_return;
    Count c{std::string(name), value, {}, capture_.contains(warn_)};
    for (const auto& [k, v] : labels) c.labels.emplace_back(k, v);
    std::lock_guard lock(mutex_);
    counts_.push_back(std::move(c));
  }
  boost::asio::awaitable<void> histogram(std::string_view, std::int64_t, MetricLabels) override { co_return; }
  boost::asio::awaitable<void> gauge(std::string_view, std::string_view, MetricLabels) override { co_return; }
  std::vector<Count> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  const base::log::LogCapture& capture_;
  const std::string warn_;
  std::mutex mutex_;
  std::vector<Count> counts_;
};

// The failure reports of the flush pass's two kinds of task that are no part upload: a deferred
// close whose commit is refused fails the stream (invalid on an answer 412, else aborted) and
// clears the request; a refused attribute push changes nothing and is tried again by the next
// pass. Each failure is counted (label bucket) before its WARN line, once.
TEST_F(RwContextOpsTest, FlushPassTaskFailuresAreCountedThenWarned) {
  struct Case {
    const char* name;
    bool deferred_close;
    const char* operation;  // refused once
    int status;
    const char* counter;
    const char* warn;
    Kind after;
  };
  for (const Case& c : {
           Case{"deferred close refused", true, "PutObject", 403, "qozclient.background.flush.failed",
                "[write_stream_context] background writeback close failed, bucket: bkt, key: wb-403, ",
                Kind::aborted},
           Case{"deferred close, object changed", true, "PutObject", 412, "qozclient.background.flush.failed",
                "[write_stream_context] background writeback close failed, bucket: bkt, key: wb-412, ",
                Kind::invalid},
           Case{"attribute push refused", false, "SetObjectMeta", 403, "qozclient.background.attr.sync.failed",
                "[write_stream_context] background attr sync failed, bucket: bkt, key: attr-403, ", Kind::opened},
       }) {
    SCOPED_TRACE(c.name);
    base::VirtualClock vclock;
    base::ScopedClock use_clock(vclock);
    base::log::LogCapture capture("warn");
    auto counters = std::make_shared<FailureCounters>(capture, c.warn);
    auto settings = settings_reporting_to(counters);
    settings.flush_interval = 10s;
    settings.writeback_close = c.deferred_close;
    RandomWriteStreamContext ctx(settings);
    const std::string key = c.deferred_close ? fmt::format("wb-{}", c.status) : "attr-403";
    if (!c.deferred_close) {
      ASSERT_TRUE(emu_->put_object("bkt", key, "data"));
    }
    auto s = open(ctx, key);
    if (c.deferred_close) {
      ASSERT_TRUE(write(s, 0, "deferred"));
      auto deferred = run(s->async_close());
      ASSERT_TRUE(deferred);
      ASSERT_NE(s->write_context()->writeback_requested_ms.load(), 0);
    } else {
      ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"k", "v"}})));
      ASSERT_TRUE(s->should_sync_attrs());
    }
    emulator::FaultRule refuse;
    refuse.operation = c.operation;
    refuse.status = c.status;
    refuse.error_code = c.status == 412 ? "PreconditionFailed" : "AccessDenied";
    refuse.count = 1;
    emu_->faults().add(refuse);
    ASSERT_TRUE(vclock.wait_for_sleepers(1));
    vclock.advance(10s);
    ASSERT_TRUE(vclock.wait_for_sleepers(1));  // the pass joined its task and waits for the next tick
    const auto counts = counters->counts();
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].name, c.counter);
    EXPECT_EQ(counts[0].value, 1u);
    EXPECT_EQ(counts[0].labels, (std::vector<std::pair<std::string, std::string>>{{"bucket", "bkt"}}));
    EXPECT_FALSE(counts[0].warned_before);
    ASSERT_EQ(capture.count(c.warn), 1u);
    for (const auto& line : capture.lines()) {
      if (line.find(c.warn) != std::string::npos) {
        EXPECT_NE(line.find(std::to_string(c.status)), std::string::npos) << line;
      }
    }
    EXPECT_EQ(s->status().kind, c.after);
    if (c.deferred_close) {
      EXPECT_EQ(s->write_context()->writeback_requested_ms.load(), 0);
      EXPECT_FALSE(stored(key));
    } else {
      EXPECT_EQ(s->write_context()->synced_attrs_version.load(), 0u);
      EXPECT_EQ(head(key).meta.count("k"), 0u);
      // The next pass pushes the attributes; nothing more is counted.
      vclock.advance(10s);
      ASSERT_TRUE(vclock.wait_for_sleepers(1));
      EXPECT_EQ(head(key).meta.at("k"), "v");
      EXPECT_EQ(counters->counts().size(), 1u);
    }
    emu_->faults().clear();
    (void)run(ctx.close());
  }
}

// The status queries and the unconditional failure answer from one snapshot of the status.
TEST_F(RwContextOpsTest, StatusQueriesAndFailureUnlessFinal) {
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  StreamSettings settings;
  settings.client = core();
  settings.bucket = "bkt";
  settings.permits = std::make_shared<base::Semaphore>(1);
  auto s = RandomReadWriteStream::create(std::move(settings), "q", std::nullopt);
  const auto& wc = *s->write_context();
  const UniTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(base::system_now());
  struct Case {
    StreamStatus status;
    bool attached, open, pending_delete, closed_over_120s;
  };
  const CloseRecord at_cutoff{"\"e\"", 4, now - 120s};
  const CloseRecord before_cutoff{"\"e\"", 4, now - 121s};
  for (const Case& c : {
           Case{{Kind::opened, {}, {}}, true, true, false, false},
           Case{{Kind::closed, before_cutoff, {}}, true, false, false, true},
           Case{{Kind::closed, at_cutoff, {}}, true, false, false, false},
           Case{{Kind::pending_delete, {}, {}}, true, false, true, false},
           Case{{Kind::detached, before_cutoff, {}}, false, false, false, false},
           Case{{Kind::aborted, {}, "x"}, false, false, false, false},
           Case{{Kind::invalid, {}, "x"}, false, false, false, false},
       }) {
    SCOPED_TRACE(static_cast<int>(c.status.kind));
    s->write_context()->set_status(c.status);
    EXPECT_EQ(s->is_attached(), c.attached);
    EXPECT_EQ(s->is_open(), c.open);
    EXPECT_EQ(s->is_pending_delete(), c.pending_delete);
    EXPECT_EQ(s->is_closed_longer_than(120s), c.closed_over_120s);
  }
  // Committed data answers true and stays; the first failure stays; a live stream fails.
  s->write_context()->set_status({Kind::closed, at_cutoff, {}});
  EXPECT_TRUE(s->set_status_unless_final("invoke async_abort"));
  EXPECT_EQ(wc.status().kind, Kind::closed);
  s->write_context()->set_status({Kind::invalid, {}, "first"});
  EXPECT_FALSE(s->set_status_unless_final("invoke async_abort"));
  EXPECT_EQ(wc.status().reason, "first");
  s->write_context()->set_status({Kind::pending_delete, {}, {}});
  EXPECT_FALSE(s->set_status_unless_final("invoke async_abort"));
  EXPECT_EQ(wc.status(), (StreamStatus{Kind::aborted, {}, "invoke async_abort"}));
}

// The request options and starting attributes of an open, over the context's.
TEST(RwMergeOpenOptions, OpenOverridesTheContext) {
  UploadOptions upload;
  upload.content_type = "application/x-default";
  upload.canned_acl = "private";
  UniMetaParameters defaults;
  defaults.content_type = "text/default";
  defaults.cache_control = "max-age=1";
  defaults.meta = {{"d", "1"}};
  defaults.metadata_directive = UniMetadataDirective::replace;
  UniMetaParameters request;
  request.content_language = "en";
  request.meta = {{"r", "2"}};
  struct Case {
    const char* name;
    bool existing;
    std::optional<std::string> acl;
    std::string request_type;
    std::optional<std::string> want_acl;
    std::optional<std::string> want_option_type;
    std::string want_type;
  };
  for (const Case& c : {
           Case{"new, nothing named", false, std::nullopt, "", "private", "application/x-default", "text/default"},
           Case{"new, acl and type", false, "public-read", "text/x", "public-read", std::nullopt, "text/x"},
           Case{"existing, nothing named", true, std::nullopt, "", std::nullopt, std::nullopt, ""},
           Case{"existing, acl and type", true, "public-read", "text/x", "public-read", std::nullopt, "text/x"},
       }) {
    SCOPED_TRACE(c.name);
    OpenMode mode;
    if (c.existing) mode.base = ObjectBase{"", "\"e\"", 4, std::nullopt};
    mode.canned_acl = c.acl;
    mode.attributes = request;
    mode.attributes->content_type = c.request_type;
    const auto merged = merge_open_options(upload, defaults, mode);
    EXPECT_EQ(merged.upload.canned_acl, c.want_acl);
    EXPECT_EQ(merged.upload.content_type, c.want_option_type);
    ASSERT_TRUE(merged.attrs);
    EXPECT_EQ(merged.attrs->content_type, c.want_type);
    EXPECT_EQ(merged.attrs->content_language, "en");
    EXPECT_EQ(merged.attrs->cache_control, "");  // the open's (empty) replaces the default's
    EXPECT_EQ(merged.attrs->meta, (UniTextMap{{"r", "2"}}));
    EXPECT_EQ(merged.attrs->metadata_directive, UniMetadataDirective::replace);
  }
  // No record named merges an empty one: of the defaults a new object keeps only the content type
  // and the directive, an existing one the directive; with nothing left there is no record at all.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing, no record" : "new, no record");
    OpenMode bare;
    if (existing) bare.base = ObjectBase{"", "\"e\"", 4, std::nullopt};
    const auto merged = merge_open_options(upload, defaults, bare);
    ASSERT_TRUE(merged.attrs);
    EXPECT_EQ(merged.attrs->content_type, existing ? "" : "text/default");
    EXPECT_EQ(merged.attrs->cache_control, "");
    EXPECT_TRUE(merged.attrs->meta.empty());
    EXPECT_EQ(merged.attrs->metadata_directive, UniMetadataDirective::replace);
    EXPECT_FALSE(merge_open_options(upload, std::nullopt, bare).attrs);
  }
  UniMetaParameters typed;
  typed.content_type = "text/default";
  OpenMode existing_bare;
  existing_bare.base = ObjectBase{"", "\"e\"", 4, std::nullopt};
  EXPECT_FALSE(merge_open_options(upload, typed, existing_bare).attrs);
}

// A rebind whose abort of the old key's multipart upload fails goes on: the upload is forgotten
// with a warning that names the old key, and the stream commits under the new key.
TEST_F(RwContextOpsTest, RebindGoesOnWhenTheOldUploadCannotBeAborted) {
  base::log::LogCapture capture("warn");
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  auto s = open(ctx, "before");
  ASSERT_TRUE(write(s, 0, "moved"));
  open_upload(s);
  const std::string id = s->write_context()->idempotency_id();
  refuse_all("AbortMultipartUpload", 500);
  ASSERT_TRUE(run(ctx.rebind_key("bkt", "before", "after", std::nullopt)));
  EXPECT_EQ(s->write_context()->key(), "after");
  EXPECT_EQ(s->write_context()->upload_id(), "");
  EXPECT_NE(s->write_context()->idempotency_id(), id);
  const auto warned = capture.count(
      "[random_read_write_stream] try to abort multipart upload for rebind key failed, bucket bkt, key before, ");
  EXPECT_EQ(warned, 1u);
  EXPECT_TRUE(capture.contains("[random_read_write_stream] abort multipart upload "));
  EXPECT_TRUE(capture.contains("in bucket bkt with key before failed"));
  emu_->faults().clear();
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("after") == "moved");
  ASSERT_TRUE(run(ctx.close()));
}

// A rebind whose stream was taken out of the registry while the rebind waited for the stream
// (as the recycle takes an idle one out) moves the stream and registers nothing: neither the old
// key's id nor the new one's holds it afterwards.
TEST_F(RwContextOpsTest, RebindOfAStreamTakenOutMeanwhileRegistersNothing) {
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  auto s = open(ctx, "kept");
  ASSERT_TRUE(write(s, 0, "data"));
  auto held = runtime_.block_on(s->write_context()->rebind_lock.write());
  ASSERT_TRUE(held);
  auto moving = base::spawn(runtime_.executor(), ctx.rebind_key("bkt", "kept", "moved", std::nullopt));
  // Found in the registry, the rebind waits for the stream.
  ASSERT_TRUE(eventually([&] { return s->write_context()->busy.load() != 0; }));
  ctx.remove_if_registered("bkt", "kept", 0, s);
  held->unlock();
  auto moved = moving.join_blocking();
  ASSERT_TRUE(moved && *moved) << (moved ? moved->error().to_string() : "task failed");
  EXPECT_EQ(s->write_context()->key(), "moved");
  EXPECT_FALSE(ctx.load("bkt", "moved", 0).value());
  EXPECT_FALSE(ctx.load("bkt", "kept", 0).value());
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("moved") == "data");
  ASSERT_TRUE(run(ctx.close()));
}

// A deferred close's request is cleared as it was read, with one compare-and-swap: a request
// stored after that read (a later close's) stays pending for the flush loop.
TEST_F(RwContextOpsTest, WritebackRequestIsClearedOnlyAsRead) {
  StreamSettings settings;
  settings.client = core();
  settings.bucket = "bkt";
  settings.permits = std::make_shared<base::Semaphore>(1);
  auto s = RandomReadWriteStream::create(std::move(settings), "wb", std::nullopt);
  auto& wc = *s->write_context();
  const struct {
    std::int64_t stored, seen;
    bool cleared;
    std::int64_t after;
  } cases[] = {
      {300, 300, true, 0},
      {500, 300, false, 500},  // stored after the read: kept
      {0, 300, false, 0},
      {0, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} seen as {}", c.stored, c.seen));
    wc.writeback_requested_ms.store(c.stored);
    EXPECT_EQ(wc.clear_writeback_request_seen(c.seen), c.cleared);
    EXPECT_EQ(wc.writeback_requested_ms.load(), c.after);
  }
  wc.writeback_requested_ms.store(700);
  wc.clear_writeback_request();
  EXPECT_EQ(wc.writeback_requested_ms.load(), 0);
}

// Deferred closes requested at 300, 100 and 200 come first in turn, oldest first: B, C, A, B.
TEST_F(RwContextOpsTest, FlushLoopRotatesDeferredClosesToTheHead) {
  std::vector<RandomReadWriteStreamRef> streams;
  for (const char* key : {"idle", "a", "b", "c"}) {
    StreamSettings s;
    s.client = core();
    s.bucket = "bkt";
    s.permits = std::make_shared<base::Semaphore>(1);
    streams.push_back(RandomReadWriteStream::create(std::move(s), key, std::nullopt));
  }
  streams[1]->write_context()->writeback_requested_ms.store(300);
  streams[2]->write_context()->writeback_requested_ms.store(100);
  streams[3]->write_context()->writeback_requested_ms.store(200);
  std::uint64_t cursor = 0;
  for (const char* want : {"b", "c", "a", "b"}) {
    auto order = streams;
    rotate_flush_start(order, cursor);
    EXPECT_EQ(order[0]->write_context()->key(), want);
  }
  EXPECT_EQ(cursor, 4u);
  for (auto& s : streams) s->write_context()->writeback_requested_ms.store(0);
  auto order = streams;
  rotate_flush_start(order, cursor);
  EXPECT_EQ(order, streams);
  EXPECT_EQ(cursor, 4u);
}

// The drop of a stream writes one audit line with its counts; a step abandoned half-way fails the
// stream with the cancel-safety text.
TEST_F(RwContextOpsTest, DropAuditLineAndCancelSafety) {
  base::log::LogCapture capture("info");
  auto ctx = std::make_unique<RandomWriteStreamContext>(context_settings(kSmallPart));
  auto s = open(*ctx, "audit");
  ASSERT_TRUE(write(s, 0, "x"));
  ASSERT_TRUE(run(s->async_flush()));
  {
    CancelSafetyGuard guard{*s->write_context(), "front_flush"};
  }
  EXPECT_EQ(s->status().kind, Kind::aborted);
  EXPECT_EQ(s->status().reason, "cancel-safety: front_flush was cancelled or panicked");
  const std::string id = s->write_context()->id;
  const auto requests = s->write_context()->request_count.load();
  EXPECT_GE(requests, 1);
  ASSERT_TRUE(run(ctx->close()));
  ctx.reset();
  EXPECT_TRUE(capture.with_target("audit").empty());  // the caller still holds the stream
  s.reset();
  const auto lines = capture.with_target("audit");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& text = lines[0].message;
  EXPECT_TRUE(text.starts_with(fmt::format(
      "[random_read_write_stream] write stream dropped, bucket: bkt, key: audit, request count: {}, request_cost: ",
      requests)))
      << text;
  EXPECT_TRUE(text.ends_with(fmt::format(" ms, id: {}", id))) << text;
}

}  // namespace
// A close asked to remove the staging folder reports a folder that is already gone as a failure to
// clean it, with the system's text; a close asked to keep it leaves it.
TEST_F(RwContextOpsTest, CloseRemovesTheStagingFolderOnlyWhenAsked) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove" : "keep");
    auto settings = context_settings(kSmallPart);
    RandomWriteStreamContext ctx(settings);
    fs::create_directories(settings.staging_root);  // as the client's factory makes it
    ASSERT_TRUE(run(ctx.close(remove)));
    EXPECT_EQ(fs::exists(settings.staging_root), !remove);
    fs::remove_all(settings.staging_root);
  }
  base::log::LogCapture capture("warn");
  auto settings = context_settings(kSmallPart);
  RandomWriteStreamContext ctx(settings);
  fs::remove_all(settings.staging_root);
  ASSERT_TRUE(run(ctx.close(true)));
  EXPECT_EQ(capture.count("clean temp file folder failed: No such file or directory"), 1u);
}

}  // namespace qoz::nc::rw::testing
