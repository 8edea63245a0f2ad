// Part bookkeeping seen from outside the stream: zero ranges keep truncated tails off the service,
// a step abandoned half-way leaves its part unusable (and says so), background uploads go by the
// age of a part's last write and stand back from a rebind, an exclusive operation's request outlasts
// another's that leaves first, and local copies of uploaded parts are dropped by age.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log_capture.hpp"
#include "base/timeout.hpp"
#include "base/virtual_clock.hpp"
#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

using namespace std::chrono_literals;
using Kind = StreamStatus::Kind;

std::size_t gets(const emulator::Emulator& emu) {
  std::size_t n = 0;
  for (const auto& r : emu.requests()) n += r.method == "GET";
  return n;
}

// A base object cut inside its second part and grown again: the grown bytes are known zeros and
// never read from the service; the kept bytes are fetched once and then served locally.
TEST_F(RwStreamTest, TruncatedTailsReadAsZerosWithoutTheService) {
  ASSERT_TRUE(emu_->put_object("bkt", "z", std::string(100, 'b')));
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "z");
  ASSERT_TRUE(run(s->async_truncate(80)));
  ASSERT_TRUE(run(s->async_truncate(128)));
  EXPECT_EQ(s->max_part_number(), 2);
  const auto before = gets(*emu_);
  EXPECT_EQ(read(s, 80, 48), std::string(48, '\0'));
  EXPECT_EQ(gets(*emu_), before);
  EXPECT_EQ(read(s, 64, 64), std::string(16, 'b') + std::string(48, '\0'));
  const auto filled = gets(*emu_);
  EXPECT_EQ(filled, before + 1);
  EXPECT_EQ(read(s, 60, 40), std::string(20, 'b') + std::string(20, '\0'));
  EXPECT_EQ(gets(*emu_), filled + 1);  // part 1's bytes, once
  EXPECT_EQ(read(s, 0, 128), std::string(80, 'b') + std::string(48, '\0'));
  EXPECT_EQ(gets(*emu_), filled + 1);
  // A write into the zero range replaces zeros there, and only there.
  ASSERT_TRUE(write(s, 100, "xy"));
  EXPECT_EQ(read(s, 96, 8), std::string(4, '\0') + "xy" + std::string(2, '\0'));
  ASSERT_TRUE(run(s->async_truncate(30)));
  EXPECT_EQ(s->max_part_number(), 1);
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_EQ(stored("z"), std::string(30, 'b'));
  ASSERT_TRUE(run(ctx.close()));
}

// A flush dropped while it uploads leaves its part's state unknown: the next step on the part
// fails the stream with the step's name, and the stream refuses everything after.
TEST_F(RwStreamTest, AbandonedStepLeavesThePartUnusable) {
  auto settings = context_settings(64);
  settings.recycle_local_cache = true;  // the recycle of uploaded parts' local files looks at the part
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "cut");
  ASSERT_TRUE(write(s, 0, "data"));
  emulator::FaultRule slow;
  slow.operation = "PutObject";
  slow.delay = 2s;
  emu_->faults().add(slow);
  auto dropped = runtime_.block_on(base::timeout(s->async_flush(), 100ms));
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);  // timed out: the flush coroutine is gone
  EXPECT_FALSE(s->write_context()->busy.load());
  EXPECT_EQ(s->status().kind, Kind::aborted);
  EXPECT_EQ(s->status().reason, "cancel-safety: front_flush was cancelled or panicked");

  auto recycled = run(s->force_recycle_uploaded_part_local_cache());
  ASSERT_FALSE(recycled);
  EXPECT_EQ(recycled.error().message(), "PartWriteStream status is None, operation cannot proceed");
  EXPECT_EQ(s->status().reason, "cancel-safety: front_flush was cancelled or panicked");  // the first sticks
  auto refused = run(s->async_write(0, bytes_of("x")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid write stream status");
  emu_->faults().clear();
  (void)run(ctx.close());
}

// A truncate stores the new size and lets the parts past it go before it cuts the part holding the
// new end; a part that refuses the cut (its status lost by an upload abandoned while the truncate
// waited for it, or failed by one) fails the truncate and the stream, the object already at its
// new size.
TEST_F(RwStreamTest, TruncateCutsThePartLastAfterTheNewSizeStands) {
  struct Case {
    const char* name;
    std::function<void(PartWriteStream&)> upload_ends;  // while it holds the part's lock
    std::string error;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"status lost", [](PartWriteStream& part) { StatusHold abandoned{part}; },
       "PartWriteStream status is None, operation cannot proceed", "do_truncate: status is None, likely cancelled"},
      {"failed", [](PartWriteStream& part) { part.set_failed("upload refused"); }, "upload refused",
       client_error_from_str("upload refused").to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RandomWriteStreamContext ctx(context_settings(kSmallPart));
    auto s = open(ctx, fmt::format("cut-{}", c.name));
    ASSERT_TRUE(write(s, 0, letters(3 * kSmallPart)));
    const auto files = staged_files();  // parts 1 to 3 among them
    // Part 1, behind the part holding the end, as the background flush picks it.
    auto picked = run(s->select_background_flush(0ms, kSmallPart, false));
    ASSERT_TRUE(picked && !picked->empty());
    PartRef part = picked->front();
    ASSERT_EQ(part->part_number, 1);
    auto held = run(part->lock.write());  // the upload holds the part
    auto cutting = base::spawn(runtime_.executor(), s->async_truncate(kSmallPart / 2));
    // The size stands and parts 2 and 3 are gone before the truncate waits for part 1.
    for (int i = 0; i < 10000 && staged_files() != files - 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(staged_files(), files - 2);
    EXPECT_EQ(s->write_context()->size.load(), kSmallPart / 2);
    EXPECT_FALSE(cutting.is_finished());
    c.upload_ends(*part);
    held.unlock();
    auto cut = runtime_.block_on(cutting.join());
    ASSERT_TRUE(cut && *cut);
    ASSERT_FALSE(**cut);
    EXPECT_EQ((**cut).error().message(), c.error);
    EXPECT_EQ(s->status().kind, Kind::aborted);
    EXPECT_EQ(s->status().reason, c.reason);
    EXPECT_EQ(s->write_context()->size.load(), kSmallPart / 2);
    EXPECT_EQ(s->max_part_number(), 1);
    EXPECT_EQ(run(s->async_read(kSmallPart, 10)).error().message(), "invalid write stream status");
    (void)run(ctx.close());
  }
}

// The flush loop's passes take dirty parts behind the end once their last write is old enough: a
// whole part after one interval, a partial one after two. Uploaded parts keep their local copies
// until they are older than the closed interval.
TEST_F(RwStreamTest, BackgroundUploadsAndCacheRecycleGoByAge) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  auto settings = context_settings(64);
  settings.recycle_local_cache = true;
  settings.flush_interval = 10s;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "age");
  ASSERT_TRUE(write(s, 0, std::string(64, 'w')));  // part 1 whole
  ASSERT_TRUE(write(s, 64, "partial"));             // part 2 partial
  ASSERT_TRUE(write(s, 200, "end"));                // part 4 holds the end
  // The loop's next tick; it waits for its next one once the pass and its tasks have ended.
  auto pass_after = [&](std::chrono::seconds span) {
    ASSERT_TRUE(vclock.wait_for_sleepers(1));
    vclock.advance(span);
    ASSERT_TRUE(vclock.wait_for_sleepers(1));
  };
  pass_after(10s);  // written one interval ago: not yet
  EXPECT_EQ(count("UploadPart"), 0u);
  pass_after(10s);  // two intervals ago: the whole part 1 goes
  EXPECT_EQ(count("UploadPart"), 1u);
  pass_after(10s);  // more than two: the partial part 2 goes too
  EXPECT_EQ(count("UploadPart"), 2u);

  const auto files = staged_files();
  EXPECT_EQ(run(s->recycle_uploaded_part_local_cache(120s)).value(), 0u);
  pass_after(121s);
  EXPECT_EQ(run(s->recycle_uploaded_part_local_cache(120s)).value(), 2u);
  EXPECT_EQ(staged_files(), files - 2);
  std::string model = std::string(64, 'w') + "partial" + std::string(200 - 71, '\0') + "end";
  EXPECT_EQ(read(s, 0, 203), model);
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_EQ(stored("age"), model);
  ASSERT_TRUE(run(ctx.close()));
}

// Parts a rename takes back from the abandoned upload count as written at the rename: the flush
// pass leaves them to settle like any fresh write rather than sending them into a new upload at
// once, and picks them up two intervals later.
TEST_F(RwStreamTest, PartsOwedAgainAfterARenameSettleLikeFreshWrites) {
  base::VirtualClock vclock;
  base::ScopedClock use(vclock);
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "owed-from");
  const std::string content(150, 'o');  // parts 1 and 2 whole; part 3 holds the end
  ASSERT_TRUE(write(s, 0, content));
  vclock.advance(1s);  // a pass without an interval takes what was written before it
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  ASSERT_EQ(count("UploadPart"), 2u);
  vclock.advance(60s);
  ASSERT_TRUE(run(s->async_rebind_key("owed-to", std::nullopt, nullptr)));
  EXPECT_EQ(open_uploads(), 0u);
  auto due = run(s->select_background_flush(10s, 64, false));
  EXPECT_TRUE(!due || due->empty());
  vclock.advance(21s);
  due = run(s->select_background_flush(10s, 64, false));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 2u);
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_TRUE(stored("owed-to") == content);
  ASSERT_TRUE(run(ctx.close()));
}

// While a rebind holds the stream, background uploads neither wait nor send anything.
TEST_F(RwStreamTest, BackgroundUploadStandsBackFromARebind) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "rb");
  ASSERT_TRUE(write(s, 0, std::string(150, 'r')));
  open_upload(s);
  auto held = run(s->async_pre_rebind_key());
  ASSERT_TRUE(held) << held.error().to_string();
  std::optional<PreRebindGuard> guard(std::move(*held));
  EXPECT_TRUE(s->write_context()->busy.load());
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  EXPECT_EQ(count("UploadPart"), 0u);
  guard.reset();
  EXPECT_FALSE(s->write_context()->busy.load());
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  EXPECT_EQ(count("UploadPart"), 2u);  // parts 1 and 2; part 3 holds the end
  ASSERT_TRUE(run(ctx.close()));
  EXPECT_EQ(stored("rb"), std::string(150, 'r'));
}

// Exclusive operations are counted in `busy`: one that leaves never clears the request of another
// still waiting for the stream, so background work keeps away until the last of them is done.
TEST_F(RwStreamTest, BusyOutlastsTheHolderThatLeavesFirst) {
  ASSERT_TRUE(emu_->put_object("bkt", "held", "data"));
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "held");
  const auto& wc = s->write_context();
  auto held = run(s->async_pre_rebind_key());
  ASSERT_TRUE(held) << held.error().to_string();
  std::optional<PreRebindGuard> guard(std::move(*held));
  // The flush runs on an executor of the test's own, so it resumes only when the test lets it.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto flushing = base::spawn(io.get_executor(), s->async_flush());
  io.poll();  // the flush has raised `busy` and waits for the stream
  EXPECT_EQ(wc->busy.load(), 2u);
  guard.reset();  // the rebind's hold ends; the flush has not resumed yet
  EXPECT_EQ(wc->busy.load(), 1u);
  std::thread driver([&io] { io.run(); });
  auto flushed = flushing.join_blocking();
  work.reset();
  driver.join();
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(*flushed) << flushed->error().to_string();
  EXPECT_EQ(wc->busy.load(), 0u);
  ASSERT_TRUE(run(ctx.close()));
}

// Reads of a part go on while the part is uploaded in the background; a write waits for the upload
// and makes the part dirty again, so the commit sends it anew.
TEST_F(RwStreamTest, ReadsOfAPartDoNotWaitForItsBackgroundUpload) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "busy-part");
  ASSERT_TRUE(write(s, 0, std::string(100, 'u')));
  open_upload(s);
  emulator::FaultRule slow;
  slow.operation = "UploadPart";
  slow.delay = 1500ms;
  emu_->faults().add(slow);
  auto uploading = base::spawn(runtime_.executor(), ctx.run_flush_pass());
  // The delay rule is used up once the upload's request is at the service.
  while (emu_->faults().pending() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(read(s, 10, 20), std::string(20, 'u'));
  EXPECT_FALSE(uploading.is_finished());
  auto done = runtime_.block_on(uploading.join());
  ASSERT_TRUE(done && *done && **done);
  EXPECT_EQ(count("UploadPart"), 1u);
  ASSERT_TRUE(write(s, 0, "again"));
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_EQ(stored("busy-part"), "again" + std::string(95, 'u'));
  ASSERT_TRUE(run(ctx.close()));
}

// A part upload of a flush pass whose stream has moved on to another multipart upload between the
// upload's read of the id and its use (a commit completed the one it read and the stream opened
// another) stands back: nothing is sent under either id, the pass counts and logs no failure, the
// stream stays open with the part dirty, and the commit sends the part into the open upload.
TEST_F(RwStreamTest, PassUploadStandsBackWhenTheOpenUploadChanged) {
  base::log::LogCapture capture("warn");
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "moved-on");
  const std::string model = letters(100);  // part 1 behind part 2, which holds the end
  ASSERT_TRUE(write(s, 0, model));
  open_upload(s);
  const std::string read_id = s->write_context()->upload_id();
  auto next = run(timed::create_multipart_upload(core(), "bkt", "moved-on", UniWriteOptions{}, std::nullopt));
  ASSERT_TRUE(next) << next.error().to_string();
  const std::string open_id = next->upload_id;
  std::size_t hooked = 0;
  s->after_upload_id_read = [&hooked, wc = s->write_context().get(), open_id]() -> boost::asio::awaitable<void> {
    ++hooked;
    wc->set_upload_id(open_id);
    co_return;
  };
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  EXPECT_EQ(hooked, 1u);
  EXPECT_EQ(count("UploadPart"), 0u);
  EXPECT_FALSE(capture.contains("background flush failed"));
  EXPECT_EQ(s->status().kind, Kind::opened);
  s->after_upload_id_read = nullptr;
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("moved-on") == model);
  std::size_t under_read_id = 0;
  std::size_t under_open_id = 0;
  for (const auto& r : emu_->requests()) {
    if (r.operation != "UploadPart") continue;
    under_read_id += r.target.find(read_id) != std::string::npos;
    under_open_id += r.target.find(open_id) != std::string::npos;
  }
  EXPECT_EQ(under_read_id, 0u);
  EXPECT_EQ(under_open_id, 2u);
  ASSERT_TRUE(run(ctx.close()));
}

}  // namespace
}  // namespace qoz::nc::rw::testing
