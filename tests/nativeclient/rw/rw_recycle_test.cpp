// What the reclaim of local part files does under temp-file quota pressure (forced uploads that take
// no quota, the forced close of streams in each state, the recycle pass's forced steps over many
// streams at once), what a failed local write gives back, what a failed stream's kept data still
// costs, and a part failure inside a many-part commit.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/log_capture.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "tests/nativeclient/rw/rw_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::nc::rw::testing {
namespace {

using namespace std::chrono_literals;
using Kind = StreamStatus::Kind;

// Requests of `operation`, whatever their answer.
std::size_t requests_of(const emulator::Emulator& emu, std::string_view operation) {
  std::size_t n = 0;
  for (const auto& r : emu.requests()) n += r.operation == operation;
  return n;
}

// Twelve idle streams of one context under temp-file quota pressure, whose recycle runs only when
// triggered and whose client reports to a ParkedRequests gate.
class RwForcedPassTest : public RwStreamTest {
 public:
  static constexpr int kStreams = 12;
  static constexpr std::size_t kReclaimed = RandomWriteStreamContext::kForceStreams;

  // Time must already be virtual (the streams are made idle by advancing it).
  std::unique_ptr<RandomWriteStreamContext> start(base::VirtualClock& vclock, std::shared_ptr<MetricsSink> gate,
                                                  std::string_view name, std::int64_t parts, std::uint64_t limit,
                                                  bool recycle_local_cache) {
    auto settings = context_settings(kSmallPart, limit);
    auto client = std::make_shared<ClientCore>(*settings.client);
    client->metrics = std::move(gate);
    settings.client = client;
    settings.recycle_interval = std::chrono::hours(1);  // only the trigger starts a pass
    settings.request_concurrency = 16;                  // permits for ten requests at once
    settings.recycle_local_cache = recycle_local_cache;
    auto ctx = std::make_unique<RandomWriteStreamContext>(settings);
    for (int i = 0; i < kStreams; ++i) {
      keys.push_back(fmt::format("{}-{:02}", name, i));  // the registry's order
      data.push_back(letters(parts * kSmallPart, static_cast<char>('a' + i)));
      streams.push_back(open(*ctx, keys.back()));
      EXPECT_TRUE(write(streams.back(), 0, data.back()));
    }
    vclock.advance(2s);
    return ctx;
  }

  std::vector<std::string> keys;
  std::vector<std::string> data;
  std::vector<RandomReadWriteStreamRef> streams;
};

// A pass started by the trigger under quota pressure runs a forced step for the first ten eligible
// streams of the registry at once: the requests of all ten are in flight together, held there by
// the test, and the quota is looked at again only once all ten have ended. So ten streams are
// reclaimed although fewer would have brought the quota under its target (limit - 2 parts), and
// the eleventh and twelfth are left alone. Without recycle_local_cache the step is the forced close
// (one put commits each stream); with it, the forced upload of idle parts (each stream sends its
// oldest part and stops, the quota being under the target once its own part's file is gone).
TEST_F(RwForcedPassTest, ForcedStepsRunTheirTenStreamsAtOnce) {
  const struct {
    const char* name;
    bool recycle_local_cache;
    std::int64_t parts;  // of each stream
    std::uint64_t limit;
    const char* action;     // the request of each stream's forced step
    const char* operation;  // the same, as the emulator names it
    const char* warning;
    Kind reclaimed;  // the status of the ten streams afterwards
  } cases[] = {
      {"close", false, 1, 800, "put_object", "PutObject", "need to force close to get write quota!", Kind::closed},
      {"upload", true, 2, 1600, "upload_part", "UploadPart",
       "need to force recycle uploaded part local cache to get write quota!", Kind::opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys.clear();
    data.clear();
    streams.clear();
    base::VirtualClock vclock;
    base::ScopedClock use_clock(vclock);
    auto gate = std::make_shared<ParkedRequests>(c.action, kReclaimed);
    auto ctx = start(vclock, gate, c.name, c.parts, c.limit, c.recycle_local_cache);
    const std::uint64_t stream_bytes = c.parts * kSmallPart;
    const std::uint64_t target = c.limit - 2 * kSmallPart;
    ASSERT_EQ(ctx->temp_quota()->used(), kStreams * stream_bytes);
    // Over the target, which nine streams' reclaims (a part each at least) would already meet.
    ASSERT_GT(ctx->temp_quota()->used(), target);
    ASSERT_LE(ctx->temp_quota()->used() - (kReclaimed - 1) * kSmallPart, target);
    base::log::LogCapture capture("warn");
    emu_->clear_requests();
    auto pass_done = streams[0]->write_context()->settings.recycle->pass_done.notified();
    ctx->trigger_recycle();
    const bool together = gate->wait_parked(kReclaimed);
    gate->release();
    ASSERT_TRUE(together) << "requests in flight at once: " << gate->parked();
    ASSERT_TRUE(runtime_.block_on(std::move(pass_done)));

    for (int i = 0; i < kStreams; ++i) {
      SCOPED_TRACE(keys[i]);
      const bool reclaimed = static_cast<std::size_t>(i) < kReclaimed;
      std::size_t sent = 0;
      for (const auto& r : emu_->requests()) sent += r.operation == c.operation && r.key == keys[i];
      EXPECT_EQ(sent, reclaimed ? 1u : 0u);
      EXPECT_EQ(streams[i]->status().kind, reclaimed ? c.reclaimed : Kind::opened);
    }
    EXPECT_EQ(ctx->temp_quota()->used(),
              (kStreams - kReclaimed) * stream_bytes + (c.parts - 1) * kReclaimed * kSmallPart);
    EXPECT_EQ(capture.count(c.warning), 1u);
    EXPECT_FALSE(capture.contains("write quota headroom remains below two parts"));
    ASSERT_TRUE(run(ctx->close()));
    for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(stored(keys[i]) == data[i]) << keys[i];
  }
}

// A close that comes while a forced step's streams are under way cancels nothing: the loop is told
// to stop and its pass runs to its end, the close's own close of each stream the step holds waits
// for the stream's lock, and the close waits for the loop only after every stream is closed. So
// every stream's data is stored, every stream ends marked invalid, and nothing of the pass is left
// running when the close returns.
TEST_F(RwForcedPassTest, CloseDuringAForcedStepLosesNothing) {
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  auto gate = std::make_shared<ParkedRequests>("put_object", kReclaimed);
  auto ctx = start(vclock, gate, "closing", 1, 800, false);
  ctx->trigger_recycle();
  ASSERT_TRUE(gate->wait_parked(kReclaimed));
  base::log::LogCapture capture("warn");
  auto closing = base::spawn(runtime_.executor(), ctx->close());
  // The forced closes hold their ten streams until the test lets them go.
  EXPECT_FALSE(closing.is_finished());
  gate->release();
  auto closed = closing.join_blocking();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << closed->error().to_string();
  EXPECT_EQ(gate->waiting(), 0u);
  EXPECT_FALSE(capture.contains("failed, bucket:"));
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(streams[i]->status().kind, Kind::invalid);
    EXPECT_TRUE(stored(keys[i]) == data[i]);
  }
}

// Holds every report of counter `name` until the test lets them go: the reports held at once are
// those of steps in flight together.
class HeldCounters final : public MetricsSink {
 public:
  explicit HeldCounters(std::string name) : name_(std::move(name)) {}
  boost::asio::awaitable<void> counter(std::string_view name, std::uint64_t, MetricLabels) override {
    if (name != name_) co_return;
    auto released = release_.notified();
    {
      std::lock_guard lock(mutex_);
      if (released_) co_return;
      ++held_;
    }
    changed_.notify_all();
    co_await std::move(released);
  }
  boost::asio::awaitable<void> histogram(std::string_view, std::int64_t, MetricLabels) override { co_return; }
  boost::asio::awaitable<void> gauge(std::string_view, std::string_view, MetricLabels) override { co_return; }
  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ >= n; });
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
  }

 private:
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  bool released_ = false;
  base::Notify release_;
};

// The forced recycle of uploaded parts' local files runs every live stream at once: with each
// stream's part file turned into a folder that cannot be unlinked, the failure report of every
// stream's removal is under way together (held there by the test).
TEST_F(RwStreamTest, ForcedPartCacheRecycleRunsEveryStreamAtOnce) {
  constexpr int kCount = 3;
  auto gate = std::make_shared<HeldCounters>("qozclient.delete.file.failed");
  auto settings = context_settings(kSmallPart, 4 * kSmallPart);
  auto client = std::make_shared<ClientCore>(*settings.client);
  client->metrics = gate;
  settings.client = client;
  settings.recycle_interval = std::chrono::hours(1);  // only the trigger starts a pass
  settings.recycle_closed_interval = std::chrono::seconds(0);
  settings.recycle_local_cache = true;
  RandomWriteStreamContext ctx(settings);
  std::vector<RandomReadWriteStreamRef> streams;
  for (int i = 0; i < kCount; ++i) {
    const std::string key = fmt::format("held-{}", i);
    streams.push_back(open(ctx, key));
    ASSERT_TRUE(write(streams.back(), 0, letters(kSmallPart)));
    ASSERT_TRUE(run(streams.back()->async_flush()));  // uploaded, its file kept
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(staging_dir_path(settings.staging_root, "bkt", key))) {
      fs::rename(entry.path(), entry.path().string() + ".aside");
      fs::create_directories(entry.path() / "blocker");
      ++files;
    }
    ASSERT_EQ(files, 1u);
  }
  // Over the headroom target (limit - 2 parts).
  ASSERT_GT(ctx.temp_quota()->used(), 2u * kSmallPart);
  auto pass_done = streams[0]->write_context()->settings.recycle->pass_done.notified();
  ctx.trigger_recycle();
  const bool together = gate->wait_held(kCount);
  gate->release();
  ASSERT_TRUE(together) << "removals reported at once: " << gate->held();
  ASSERT_TRUE(runtime_.block_on(std::move(pass_done)));
  for (const auto& s : streams) EXPECT_FALSE(s->has_local_files());
  ASSERT_TRUE(run(ctx.close()));
}

// A background flush runs each due part as a task of its own that holds an upload permit, not the
// stream, through the part's upload: the parts go out beside each other, an exclusive operation
// can have the stream meanwhile, and the budget counts the tasks started.
TEST_F(RwStreamTest, BackgroundFlushPartsAreTasksThatLeaveTheStreamFree) {
  auto settings = context_settings(64);
  settings.max_flush_once = 3;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "bg");
  const std::string model = letters(5 * 64 - 10);  // parts 1 to 4 behind the part holding the end
  ASSERT_TRUE(write(s, 0, model));
  open_upload(s);
  emulator::FaultRule slow;
  slow.operation = "UploadPart";
  slow.delay = 1500ms;
  slow.count = -1;
  emu_->faults().add(slow);
  const auto began = std::chrono::steady_clock::now();
  auto flush = base::spawn(runtime_.executor(), ctx.run_flush_pass());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(static_cast<bool>(s->write_context()->io_lock.try_write())) << "the uploads hold the stream";
  auto done = flush.join_blocking();
  ASSERT_TRUE(done && *done);
  // Three uploads one after the other would take 4.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4000ms);
  EXPECT_EQ(count("UploadPart"), 3u);
  emu_->faults().clear();
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("bg") == model);
}

// Part uploads of a flush pass still at the service when the context closes: the close commits
// the stream beside them and waits for every one of them, however long they take (it cuts none
// short), and the object holds every byte of the stream's memory parts, each part sent once.
TEST_F(RwStreamTest, FlushPassInFlightAtCloseIsWaitedFor) {
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  auto gate = std::make_shared<ParkedRequests>("upload_part");
  auto settings = settings_reporting_to(gate);
  settings.flush_interval = 10s;
  settings.request_concurrency = 8;  // the close's part tasks each take a permit beside the pass's
  auto memory_quota = QuotaLimiter::create(16 * kSmallPart);
  auto pool = BufferPool::create(kSmallPart, 0, memory_quota);
  ASSERT_TRUE(pool);
  settings.memory_pool = *pool;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "pass");
  const std::string model = letters(4 * kSmallPart - 10);  // parts 1 to 3 behind the part holding the end
  ASSERT_TRUE(write(s, 0, model));
  ASSERT_EQ(staged_files(), 0u);  // every part in memory
  for (int pass = 0; pass < 2; ++pass) {  // the second pass finds the parts settled
    ASSERT_TRUE(vclock.wait_for_sleepers(1));
    vclock.advance(10s);
  }
  ASSERT_TRUE(gate->wait_parked(3));  // the service has parts 1 to 3; the pass's tasks are held
  auto closing = base::spawn(runtime_.executor(), ctx.close());
  ASSERT_TRUE(gate->wait_parked(4));  // the close sent part 4
  vclock.advance(1h);                  // far beyond any time a request may take
  EXPECT_FALSE(closing.is_finished());
  gate->release();
  auto closed = closing.join_blocking();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << closed->error().to_string();
  EXPECT_EQ(s->status().kind, Kind::invalid);
  EXPECT_TRUE(stored("pass") == model);
  EXPECT_EQ(requests_of(*emu_, "UploadPart"), 4u) << "three whole parts and the one holding the end";
  EXPECT_EQ(memory_quota->used(), 0u);
}

// A background part flush that finds no local room for the part's bytes gives way with the answer
// "YieldForGC", which its task counts (labelled with the bucket) and then warns like any other
// answer of the upload; the stream records nothing and stays opened, nothing is uploaded, the part
// stays dirty, and a later pass or the commit sends it.
TEST_F(RwStreamTest, BackgroundFlushWithoutLocalRoomGivesWay) {
  const std::string base = letters(4 * 64);
  ASSERT_TRUE(emu_->put_object("bkt", "room", base));
  auto settings = context_settings(64, 16);
  auto metrics = std::make_shared<nc::testing::RecordingMetrics>();
  auto core = std::make_shared<ClientCore>(*settings.client);
  core->metrics = metrics;
  settings.client = core;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "room");
  ASSERT_TRUE(write(s, 10, "AAAA"));  // part 1 needs 60 more bytes of the object to go whole
  open_upload(s);
  base::log::LogCapture capture("warn");
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  EXPECT_TRUE(capture.contains("background flush failed, bucket: bkt, key: room, message: YieldForGC"));
  // Each count carries the bucket as its one label.
  const auto counted = [&] {
    std::size_t n = 0;
    for (const auto& call : metrics->calls()) {
      if (call.name != "qozclient.background.flush.failed") continue;
      ++n;
      EXPECT_EQ(call.labels, (std::vector<std::pair<std::string, std::string>>{{"bucket", "bkt"}}));
    }
    return n;
  };
  EXPECT_EQ(counted(), 1u);
  EXPECT_EQ(s->status().kind, Kind::opened);
  EXPECT_EQ(requests_of(*emu_, "UploadPart"), 0u);
  // The part stayed dirty: the next pass selects it again and gives way the same way.
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  EXPECT_EQ(counted(), 2u);
  EXPECT_EQ(s->status().kind, Kind::opened);
  ASSERT_TRUE(run(s->async_close()));
  std::string model = base;
  model.replace(10, 4, "AAAA");
  EXPECT_TRUE(stored("room") == model);
}

// A forced close sends parts the stream holds only in part without making them local: when one
// part upload fails, the quota and the staging files are as they were before the close (an
// ordinary flush would have filled the written parts from the object first).
TEST_F(RwStreamTest, ForcedCloseTakesNoQuota) {
  const std::string base = letters(3 * 64);
  ASSERT_TRUE(emu_->put_object("bkt", "forced", base));
  auto settings = context_settings(64, 8 * 64);
  settings.request_concurrency = 1;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "forced");
  ASSERT_TRUE(write(s, 10, "AAAA"));
  ASSERT_TRUE(write(s, 64 + 20, "BBBB"));
  ASSERT_TRUE(write(s, 3 * 64, "tail"));  // part 4, beyond the base
  const auto used = ctx.temp_quota()->used();
  EXPECT_EQ(used, 12u);
  emulator::FaultRule refused;
  refused.operation = "UploadPart";
  refused.status = 400;
  refused.count = 1;
  emu_->faults().add(refused);
  auto failed = run(s->force_async_close_and_recycle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(ctx.temp_quota()->used(), used);
  EXPECT_EQ(s->status().kind, Kind::aborted);
  EXPECT_TRUE(stored("forced") == base);
  // Forced again, the failed stream is only given up: its upload and its local data go (no stream
  // can commit them), and it stays failed.
  ASSERT_EQ(open_uploads(), 1u);
  ASSERT_TRUE(run(s->force_async_close_and_recycle()));
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(ctx.temp_quota()->used(), 0u);
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_EQ(s->status().kind, Kind::aborted);
  EXPECT_TRUE(stored("forced") == base);
}

// A failed upload is logged once, by the step that sent it: a single put once (not again by the
// flush), and a part copy of the forced close with the same line as in an ordinary flush.
TEST_F(RwStreamTest, FailedUploadsLogTheirOwnErrorLineOnce) {
  const auto lines = [](const base::log::LogCapture& capture, std::string_view text) {
    std::size_t n = 0;
    for (const auto& event : capture.events()) {
      n += event.level == base::log::Level::error && event.message.find(text) != std::string::npos;
    }
    return n;
  };
  RandomWriteStreamContext ctx(context_settings(64, 8 * 64));
  {
    auto s = open(ctx, "single");
    ASSERT_TRUE(write(s, 0, "one put"));
    refuse_all("PutObject", 400);
    base::log::LogCapture capture("error");
    ASSERT_FALSE(run(s->async_flush()));
    EXPECT_EQ(lines(capture, "put object in bucket bkt with key single failed"), 1u);
    emu_->faults().clear();
  }
  {
    // An empty object is the context's own put, and its line says so.
    auto s = open(ctx, "empty");
    ASSERT_TRUE(write(s, 0, ""));
    refuse_all("PutObject", 400);
    base::log::LogCapture capture("error");
    ASSERT_FALSE(run(s->async_flush()));
    std::vector<std::optional<std::string>> modules;
    for (const auto& event : capture.events()) {
      if (event.message.find("put object in bucket bkt with key empty failed") != std::string::npos) {
        modules.push_back(event.field("module"));
      }
    }
    EXPECT_EQ(modules, (std::vector<std::optional<std::string>>{std::string(kContextLogModule)}));
    emu_->faults().clear();
  }
  {
    const std::string base = letters(3 * 64);
    ASSERT_TRUE(emu_->put_object("bkt", "copied", base));
    auto s = open(ctx, "copied");
    ASSERT_TRUE(write(s, 70, "xyz"));
    refuse_all("UploadPartCopy", 400);
    emu_->clear_requests();
    base::log::LogCapture capture("error");
    ASSERT_FALSE(run(s->force_async_close_and_recycle()));
    // Parts 1 and 3 are the object's bytes still: their copies are refused. A part whose task
    // starts after the first refusal failed the stream stands back unsent, so one copy or both
    // reach the service; each one sent is logged once, naming its part.
    std::set<std::string> sent;  // part numbers
    for (const auto& r : emu_->requests()) {
      if (r.operation != "UploadPartCopy") continue;
      const auto at = r.target.find("partNumber=");
      ASSERT_NE(at, std::string::npos) << r.target;
      sent.insert(r.target.substr(at + 11, r.target.find('&', at) - at - 11));
    }
    ASSERT_FALSE(sent.empty());
    for (const auto& part : sent) EXPECT_TRUE(part == "1" || part == "3") << part;
    const std::string_view text = "upload part copy in bucket bkt with key copied failed, upload id ";
    std::vector<std::string> logged;
    for (const auto& event : capture.events()) {
      if (event.level != base::log::Level::error || event.message.find(text) == std::string::npos) continue;
      const auto at = event.message.find(", part number ");
      ASSERT_NE(at, std::string::npos) << event.message;
      logged.push_back(event.message.substr(at + 14, event.message.find(',', at + 14) - at - 14));
    }
    std::ranges::sort(logged);
    EXPECT_EQ(logged, std::vector<std::string>(sent.begin(), sent.end()));
    EXPECT_EQ(s->status().kind, Kind::aborted);
    emu_->faults().clear();
  }
}

// The forced close by state: an open stream is committed without quota and closed, and every
// local file goes; a closed one only drops its files; one pending delete is left alone; one whose
// lock is held is left alone too, without waiting.
TEST_F(RwStreamTest, ForcedCloseByState) {
  const std::string base = letters(3 * 64);
  ASSERT_TRUE(emu_->put_object("bkt", "open", base));
  auto settings = context_settings(64, 8 * 64);
  RandomWriteStreamContext ctx(settings);
  {
    auto s = open(ctx, "open");
    ASSERT_TRUE(write(s, 70, "xyz"));
    ASSERT_TRUE(write(s, 3 * 64, "more"));
    std::string expect = base + "more";
    expect.replace(70, 3, "xyz");
    emu_->clear_requests();
    ASSERT_TRUE(run(s->force_async_close_and_recycle()));
    EXPECT_EQ(s->status().kind, Kind::closed);
    EXPECT_EQ(s->status().record.size, static_cast<std::int64_t>(expect.size()));
    EXPECT_TRUE(stored("open") == expect);
    EXPECT_EQ(count("UploadPartCopy"), 2u);  // parts 1 and 3 are the object's bytes still
    EXPECT_EQ(staged_files(), 0u);
    EXPECT_EQ(ctx.temp_quota()->used(), 0u);
    // Closed: only the local files would go; nothing is sent.
    ASSERT_TRUE(write(s, 0, "q"));
    ASSERT_TRUE(run(s->async_close()));
    ASSERT_TRUE(read(s, 0, 1) == "q");  // reopens it: closed again below
    ASSERT_TRUE(run(s->async_close()));
    emu_->clear_requests();
    ASSERT_TRUE(run(s->force_async_close_and_recycle()));
    EXPECT_TRUE(emu_->requests().empty());
    EXPECT_EQ(ctx.temp_quota()->used(), 0u);
  }
  {
    auto s = open(ctx, "unlinked");
    ASSERT_TRUE(write(s, 0, "gone"));
    ASSERT_TRUE(run(s->async_mark_pending_delete()));
    ASSERT_TRUE(run(s->force_async_close_and_recycle()));
    EXPECT_EQ(s->status().kind, Kind::pending_delete);
    EXPECT_FALSE(stored("unlinked"));
    EXPECT_EQ(ctx.temp_quota()->used(), 4u);
    ASSERT_TRUE(run(s->async_abort()));
  }
  {
    auto s = open(ctx, "held");
    ASSERT_TRUE(write(s, 0, "held"));
    emulator::FaultRule slow;
    slow.operation = "PutObject";
    slow.delay = 500ms;
    emu_->faults().add(slow);
    auto flush = base::spawn(runtime_.executor(), s->async_flush());
    std::this_thread::sleep_for(100ms);
    emu_->clear_requests();
    ASSERT_TRUE(run(s->force_async_close_and_recycle()));  // at once: the flush holds the stream
    auto flushed = runtime_.block_on(flush.join());
    ASSERT_TRUE(flushed && *flushed && **flushed);
    EXPECT_EQ(requests_of(*emu_, "PutObject"), 1u);  // the flush's own
    EXPECT_EQ(s->status().kind, Kind::opened);
  }
  (void)run(ctx.close());  // the aborted stream's close fails
}

// Of an idle stream's dirty parts, the forced upload takes the ones written longest ago (equal
// times by part number), at most four, and stops once the quota is down to the target; a part
// written within the idle span stays.
TEST_F(RwStreamTest, ForcedUploadTakesTheOldestIdleParts) {
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  auto settings = context_settings(64, 16 * 64);
  settings.recycle_local_cache = true;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "idle");
  std::string model;
  for (int part : {6, 2, 5, 1, 3}) {
    const std::string data = letters(64, static_cast<char>('a' + part));
    ASSERT_TRUE(write(s, (part - 1) * 64, data));
    if (model.size() < static_cast<std::size_t>(part * 64)) model.resize(part * 64, '\0');
    model.replace((part - 1) * 64, 64, data);
    vclock.advance(10ms);
  }
  vclock.advance(2s);
  ASSERT_TRUE(write(s, 3 * 64, letters(64, 'Z')));  // part 4: written just now
  model.replace(3 * 64, 64, letters(64, 'Z'));
  EXPECT_EQ(run(s->force_upload_part_and_recycle_local_cache(0s, 0)).value(), 0u);  // no idle span
  EXPECT_EQ(run(s->force_upload_part_and_recycle_local_cache(1s, 16 * 64)).value(), 0u);  // under target
  emu_->clear_requests();
  // Parts 6, 2, 5 and 1 by age; the target is met after three of them.
  auto done = run(s->force_upload_part_and_recycle_local_cache(1s, 3 * 64));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, 3u);
  EXPECT_EQ(ctx.temp_quota()->used(), 3u * 64);
  std::vector<std::string> sent;
  for (const auto& r : emu_->requests()) {
    if (r.operation == "UploadPart") sent.push_back(r.target);
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("partNumber=6"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("partNumber=2"), std::string::npos) << sent[1];
  EXPECT_NE(sent[2].find("partNumber=5"), std::string::npos) << sent[2];
  EXPECT_TRUE(read(s, 0, 6 * 64) == model);
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_TRUE(stored("idle") == model);
  ASSERT_TRUE(run(ctx.close()));
}

// A local write that fails (its staging folder turned into a file, so the part file cannot be
// opened again) fails the part and the stream, and the part's file gives its quota back at once.
TEST_F(RwStreamTest, FailedLocalWriteGivesItsQuotaBack) {
  auto settings = context_settings(64, 8 * 64);
  settings.max_open_disk_files = 1;  // the part files are closed and opened again by turns
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "refused");
  ASSERT_TRUE(write(s, 0, std::string(40, 'a')));
  ASSERT_TRUE(write(s, 64, std::string(30, 'b')));
  EXPECT_EQ(ctx.temp_quota()->used(), 70u);
  const fs::path folder = staging_dir_path(settings.staging_root, "bkt", "refused");
  ASSERT_TRUE(fs::is_directory(folder));
  const fs::path aside = folder.string() + ".aside";
  fs::rename(folder, aside);
  { std::ofstream(folder.string()) << "not a folder"; }
  auto failed = write(s, 10, "cc");
  ASSERT_FALSE(failed);
  EXPECT_EQ(ctx.temp_quota()->used(), 30u);  // part 1's 40 bytes are given back
  EXPECT_EQ(s->status().kind, Kind::aborted);
  EXPECT_EQ(s->status().reason, failed.error().to_string());
  EXPECT_EQ(write(s, 0, "x").error().message(), "invalid write stream status");
  EXPECT_EQ(write(s, 0, "").error().message(), "invalid write stream status");
  fs::remove(folder);
  fs::rename(aside, folder);
  ASSERT_TRUE(run(s->async_abort()));
  EXPECT_EQ(ctx.temp_quota()->used(), 0u);
  ASSERT_TRUE(run(ctx.close()));
}

// The recycle retires a failed stream: its local data goes from disk and from the temp-file quota
// (no stream can commit it), and other streams can write their whole quota again.
TEST_F(RwStreamTest, RetiredFailedStreamGivesItsQuotaBack) {
  auto settings = context_settings(64, 4 * 64);
  settings.recycle_interval = std::chrono::hours(1);  // a pulled trigger runs the pass
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "failing");
  ASSERT_TRUE(write(s, 0, std::string(3 * 64, 'f')));
  refuse_all("UploadPart", 400);
  ASSERT_FALSE(run(s->async_flush()));
  emu_->faults().clear();
  ctx.trigger_recycle();  // as a stream giving way for room does
  for (int i = 0; i < 500 && (ctx.failed_stream_count() != 0 || ctx.temp_quota()->used() != 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ctx.temp_quota()->used(), 0u);
  EXPECT_EQ(staged_files(), 0u);  // no stream can commit them: released with the stream
  EXPECT_EQ(open_uploads(), 0u);
  auto other = open(ctx, "other");
  const std::string whole(4 * 64, 'o');
  ASSERT_TRUE(write(other, 0, whole));
  ASSERT_TRUE(run(other->async_flush()));
  EXPECT_TRUE(stored("other") == whole);
  ASSERT_TRUE(run(ctx.close()));
}

// One part refused in a commit of many parts fails the stream at once: the parts whose uploads
// start after it send nothing.
TEST_F(RwStreamTest, FailedPartStopsTheUploadsAfterIt) {
  auto settings = context_settings(64);
  settings.request_concurrency = 1;  // one part upload at a time, in part order
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "many");
  ASSERT_TRUE(write(s, 0, letters(8 * 64)));
  emulator::FaultRule refused;
  refused.operation = "UploadPart";
  refused.status = 400;
  refused.count = 1;
  emu_->faults().add(refused);
  emu_->clear_requests();
  auto failed = run(s->async_flush());
  ASSERT_FALSE(failed);
  EXPECT_EQ(requests_of(*emu_, "UploadPart"), 1u);  // the refused one only
  EXPECT_EQ(s->status().kind, Kind::aborted);
  (void)run(ctx.close());
}

// A close that waited for the stream while an unlink marked it pending delete does not commit the
// unlinked file's content.
TEST_F(RwStreamTest, CloseAfterUnlinkCommitsNothing) {
  const std::string base = letters(2 * 64);
  ASSERT_TRUE(emu_->put_object("bkt", "unlinked", base));
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "unlinked");
  ASSERT_TRUE(write(s, 0, "changed"));
  emulator::FaultRule slow;
  slow.operation = "GetObject";
  slow.delay = 500ms;
  emu_->faults().add(slow);
  // A read of the object's bytes holds the stream while the unlink and the close queue up behind it.
  auto reading = base::spawn(runtime_.executor(), s->async_read(64, 64));
  std::this_thread::sleep_for(100ms);
  auto unlink = base::spawn(runtime_.executor(), s->async_mark_pending_delete());
  std::this_thread::sleep_for(50ms);
  auto close = base::spawn(runtime_.executor(), s->async_close());
  auto read_done = runtime_.block_on(reading.join());
  ASSERT_TRUE(read_done && *read_done && **read_done);
  auto unlinked = runtime_.block_on(unlink.join());
  ASSERT_TRUE(unlinked && *unlinked && **unlinked);
  auto closed = runtime_.block_on(close.join());
  ASSERT_TRUE(closed && *closed);
  ASSERT_FALSE(**closed);
  EXPECT_EQ((**closed).error().message(), "pending delete status cannot be closed");
  EXPECT_TRUE(stored("unlinked") == base);
  ASSERT_TRUE(run(s->async_abort()));
  (void)run(ctx.close());
}

}  // namespace
}  // namespace qoz::nc::rw::testing
