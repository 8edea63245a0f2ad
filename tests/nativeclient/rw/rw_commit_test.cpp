// Commits that fail and are tried again, the write conditions of uploads, the refusals after a
// failure, failed streams retired by their context, and the recycle a writer pulls when the
// temp-file quota is full.
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/log_capture.hpp"
#include "base/timeout.hpp"
#include "base/virtual_clock.hpp"
#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

using Kind = StreamStatus::Kind;

std::size_t requests_of(const emulator::Emulator& emu, std::string_view operation, std::string_view key) {
  std::size_t n = 0;
  for (const auto& r : emu.requests()) n += r.operation == operation && r.key == key;
  return n;
}

// A failed multipart creation or completion leaves the stream open and its data staged: the next
// flush sends what is missing (no second creation once the upload is open) and the object holds
// the content. Completion repeats time-outs on its own, and finds a completion whose answer was
// lost through the idempotency id the upload carries.
TEST_F(RwStreamTest, FailedCommitIsRetriedByTheNextFlush) {
  struct Case {
    const char* name;
    const char* operation;
    int status;               // 0: the answer is lost after the operation ran
    const char* code;         // error code of the answer
    int count;                // answers spoiled
    bool first_flush_fails;
    std::size_t creations;    // CreateMultipartUpload requests in all
  };
  const Case cases[] = {
      {"create-refused", "CreateMultipartUpload", 403, "AccessDenied", 1, true, 2},
      {"complete-refused", "CompleteMultipartUpload", 403, "AccessDenied", 1, true, 1},
      {"complete-timeouts", "CompleteMultipartUpload", 408, "RequestTimeout", 3, false, 1},
      {"complete-answer-lost", "CompleteMultipartUpload", 0, "", 1, false, 1},
      {"no-such-upload-other-ec", "CompleteMultipartUpload", 404, "NoSuchUpload", 1, true, 1},
  };
  for (const auto& c : cases) {
    const std::string key = fmt::format("retry-{}", c.name);
    SCOPED_TRACE(key);
    emu_->faults().clear();
    emu_->clear_requests();
    RandomWriteStreamContext ctx(context_settings(64));
    auto s = open(ctx, key);
    const std::string content(64 * 2 + 30, 'r');
    ASSERT_TRUE(write(s, 0, content));
    emulator::FaultRule r;
    r.operation = c.operation;
    r.key_regex = key;
    r.count = c.count;
    if (c.status == 0) {
      r.drop_after_run = true;
    } else {
      r.status = c.status;
      r.error_code = c.code;
      r.error_ec = c.status == 404 ? "0019-00000099" : "";
    }
    emu_->faults().add(r);
    auto first = run(s->async_flush());
    EXPECT_EQ(!first, c.first_flush_fails) << (first ? "flushed" : first.error().to_string());
    EXPECT_EQ(s->status().kind, Kind::opened);
    if (!first) {
      EXPECT_FALSE(stored(key));
      // A final answer is not repeated; one without the upload's error number is not looked into.
      EXPECT_EQ(requests_of(*emu_, c.operation, key), 1u);
      EXPECT_EQ(requests_of(*emu_, "HeadObject", key), 1u);  // the open's only
      emu_->faults().clear();
      auto second = run(s->async_flush());
      ASSERT_TRUE(second) << second.error().to_string();
    }
    EXPECT_TRUE(stored(key) == content);
    EXPECT_EQ(requests_of(*emu_, "CreateMultipartUpload", key), c.creations);
    EXPECT_EQ(open_uploads(), 0u);
    ASSERT_TRUE(run(ctx.close()));
  }
}

// A clean part is copied into the open upload on the service, and from then on it is that copy: on
// a stream that reads uploaded parts back, the bytes it does not hold locally come from the copy
// until the upload completes, so another client replacing the object meanwhile (here while a
// refused completion keeps the upload open) changes nothing the stream reads. A stream that does
// not read uploaded parts back still reads the object it stood on and finds it replaced (412: the
// stream becomes invalid).
TEST_F(RwStreamTest, CopiedPartIsReadFromItsCopyAfterTheObjectWasReplaced) {
  for (const bool read_back : {true, false}) {
    const std::string key = fmt::format("copied-{}", read_back ? "read-back" : "object");
    SCOPED_TRACE(key);
    emu_->faults().clear();
    emu_->clear_requests();
    const std::string base = letters(3 * 64);
    ASSERT_TRUE(emu_->put_object("bkt", key, base));
    auto settings = context_settings(64);
    settings.recycle_local_cache = read_back;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 2 * 64 + 1, "XY"));  // parts 1 and 2 stay clean and are never read
    std::string content = base;
    content.replace(2 * 64 + 1, 2, "XY");
    refuse_all("CompleteMultipartUpload", 403);
    ASSERT_FALSE(run(s->async_flush()));
    EXPECT_EQ(count("UploadPartCopy"), 2u);
    ASSERT_EQ(s->status().kind, Kind::opened);
    ASSERT_TRUE(emu_->put_object("bkt", key, letters(3 * 64, 'A')));
    auto got = run(s->async_read(0, 3 * 64));
    if (read_back) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_TRUE(*got == content);
      EXPECT_EQ(s->status().kind, Kind::opened);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status_code(), 412);
      EXPECT_EQ(s->status().kind, Kind::invalid);
    }
    emu_->faults().clear();
    (void)run(ctx.close());
  }
}

// A streamed body (the forced close sends a part its local data does not hold whole from its
// ranges, the base and zeros) is sent again after the service's "not now" answer, and after a cut
// connection only when the request may be repeated: a conditional put whose answer was lost is
// sent once (a second attempt would be refused by the first); a failure of the body itself (the
// base changed behind the stream) is final.
TEST_F(RwStreamTest, StreamedBodyIsSentAgainOnlyWhenItMayBe) {
  struct Case {
    const char* name;
    bool remote_policy;  // a new object is then put with "forbid overwrite"
    bool stale_base;     // the stream stands on a base replaced behind it
    int status;  // of the first put's answer; 0: the answer is lost after the put ran
    bool closes;
    std::size_t puts;          // PutObject requests
    std::size_t source_reads;  // GetObject requests of the body
  };
  const Case cases[] = {
      {"unconditional-answer-lost", false, false, 0, true, 2, 0},
      {"conditional-answer-lost", true, false, 0, false, 1, 0},
      {"conditional-busy", true, false, 503, true, 2, 0},
      {"body-failed", false, true, 0, false, 0, 1},
  };
  for (const auto& c : cases) {
    const std::string key = fmt::format("streamed-{}", c.name);
    SCOPED_TRACE(key);
    emu_->faults().clear();
    if (c.stale_base) {
      ASSERT_TRUE(emu_->put_object("bkt", key, std::string(40, '1')));
    }
    auto settings = context_settings(64);
    settings.remote_write_policy = c.remote_policy;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 10, "abc"));  // the rest is the base's or zeros: the body is streamed
    if (c.stale_base) {
      ASSERT_TRUE(emu_->put_object("bkt", key, std::string(40, '2')));
    }
    emulator::FaultRule lost;
    lost.operation = "PutObject";
    lost.key_regex = key;
    lost.drop_after_run = c.status == 0;
    lost.status = c.status;
    if (!c.stale_base) emu_->faults().add(lost);
    emu_->clear_requests();
    auto done = run(s->force_async_close_and_recycle());
    EXPECT_EQ(static_cast<bool>(done), c.closes) << (done ? "closed" : done.error().to_string());
    if (!c.stale_base) {
      EXPECT_EQ(requests_of(*emu_, "PutObject", key), c.puts);
      EXPECT_TRUE(stored(key) == std::string(10, '\0') + "abc");
    } else {
      EXPECT_EQ(requests_of(*emu_, "GetObject", key), c.source_reads);
      EXPECT_TRUE(stored(key) == std::string(40, '2'));
    }
    (void)run(ctx.close());
  }
}

// The conditions of a stream's uploads follow the write policy: under "remote" a known version is
// replaced only as that version and a new object never replaces one stored meanwhile; under
// "local" the last writer wins, except that an object opened as new never overwrites one.
TEST(RwUploadConditions, FollowTheWritePolicy) {
  struct Case {
    bool has_base;
    bool new_object;
    bool remote_policy;
    bool forbid_overwrite;
    const char* if_match;
  };
  for (const Case c : {Case{false, false, false, false, ""}, Case{false, false, true, true, ""},
                       Case{false, true, false, true, ""}, Case{false, true, true, true, ""},
                       Case{true, false, false, false, ""}, Case{true, true, false, false, ""},
                       Case{true, false, true, false, "\"e1\""}, Case{true, true, true, false, "\"e1\""}}) {
    SCOPED_TRACE(fmt::format("base {} new {} remote {}", c.has_base, c.new_object, c.remote_policy));
    StreamSettings s;
    s.new_object = c.new_object;
    s.remote_write_policy = c.remote_policy;
    std::optional<ObjectBase> base;
    if (c.has_base) base = ObjectBase{"k", "\"e1\"", 10, std::nullopt};
    const WriteContext wc(s, "k", base);
    const auto condition = wc.load_write_condition();
    EXPECT_EQ(condition.forbid_overwrite, c.forbid_overwrite);
    EXPECT_EQ(condition.if_match, c.if_match);
  }
}

// After a failure every write, read, truncate, flush and close is refused with one text; the
// reason stays in the status.
TEST_F(RwStreamTest, FailedStreamRefusesWithOneText) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "refused");
  ASSERT_TRUE(write(s, 0, std::string(150, 'f')));
  refuse_all("UploadPart", 400);
  ASSERT_FALSE(run(s->async_flush()));
  ASSERT_EQ(s->status().kind, Kind::aborted);
  EXPECT_FALSE(s->status().reason.empty());
  const std::string text = "invalid write stream status";
  EXPECT_EQ(write(s, 0, "x").error().message(), text);
  EXPECT_EQ(run(s->async_read(0, 1)).error().message(), text);
  EXPECT_EQ(run(s->async_truncate(10)).error().message(), text);
  EXPECT_EQ(run(s->async_flush()).error().message(), text);
  EXPECT_EQ(run(s->async_close()).error().message(), text);
  EXPECT_TRUE(run(s->async_read(0, 0)));  // nothing to read: answered before any check
  emu_->faults().clear();
}

// A failed stream leaves the live registry at once; the recycle aborts its upload and releases its
// unflushed data (no stream can commit it any more: disk and temp-file quota come back), saying so
// in the log; the context's clean close then removes the whole staging folder.
TEST_F(RwStreamTest, RetiredFailedStreamReleasesItsData) {
  auto settings = context_settings(64);
  settings.recycle_interval = std::chrono::hours(1);  // a pulled trigger runs the pass
  RandomWriteStreamContext ctx(settings);
  auto done_stream = open(ctx, "fine");
  ASSERT_TRUE(write(done_stream, 0, "fine"));
  ASSERT_TRUE(run(done_stream->async_flush()));
  auto s = open(ctx, "failing");
  ASSERT_TRUE(write(s, 0, std::string(64 * 2 + 1, 'a')));
  ASSERT_TRUE(run(ctx.run_flush_pass()));  // parts 1 and 2 go into an upload; part 3 holds the end
  ASSERT_EQ(open_uploads(), 1u);
  qoz::base::log::LogCapture capture;
  refuse_all("UploadPart", 400);
  ASSERT_TRUE(write(s, 64 * 2, "b"));
  ASSERT_FALSE(run(s->async_flush()));
  emu_->faults().clear();
  ctx.trigger_recycle();  // as a stream giving way for room does
  auto loaded = ctx.load("bkt", "failing");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);  // retired at once
  auto files_in = [](const std::string& dir) {
    std::size_t n = 0;
    if (!fs::exists(dir)) return n;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
    return n;
  };
  const std::string failing_dir = staging_dir_path(settings.staging_root, "bkt", "failing");
  const auto released = [&] { return capture.contains("unflushed part data of an aborted stream released"); };
  for (int i = 0; i < 500 && (ctx.failed_stream_count() != 0 || open_uploads() != 0 ||
                              files_in(failing_dir) != 0 || !released());
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(files_in(failing_dir), 0u);
  EXPECT_EQ(staged_files(), 1u);  // the committed stream's file only
  EXPECT_TRUE(released());
  ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
  EXPECT_FALSE(fs::exists(settings.staging_root) && !fs::is_empty(settings.staging_root));
  EXPECT_FALSE(stored("failing"));
  EXPECT_TRUE(stored("fine") == "fine");
}

// Whether a task waits for one of the stream's permits now (none are free when this is asked).
bool permit_awaited(const RandomReadWriteStreamRef& s) {
  return !base::Semaphore::try_acquire_owned(s->write_context()->settings.permits, 0);
}

// Aborts of one stream's upload, each once it holds a permit, send one request between them: a
// retired stream's background abort holds the only permit while the user's discard of the stream
// waits for it, and the discard then finds the upload gone. No refusal, no error line.
TEST_F(RwStreamTest, AbortsQueuedForAPermitSendOneRequest) {
  auto gate = std::make_shared<ParkedRequests>("abort_multipart_upload");
  auto settings = settings_reporting_to(gate);
  settings.request_concurrency = 1;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "queued");
  open_upload(s);
  qoz::base::log::LogCapture capture;
  std::vector<base::JoinHandle<void>> background;
  ASSERT_TRUE(run(s->background_async_abort(&background)));
  ASSERT_EQ(background.size(), 1u);
  ASSERT_TRUE(gate->wait_parked(1));  // answered; the permit is still held
  auto discarding = base::spawn(runtime_.executor(), s->async_abort());
  for (int i = 0; i < 60000 && !permit_awaited(s); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(permit_awaited(s));
  gate->release();
  EXPECT_TRUE(background[0].join_blocking());
  auto discarded = discarding.join_blocking();
  ASSERT_TRUE(discarded && *discarded);
  std::size_t sent = 0;
  for (const auto& r : emu_->requests()) sent += r.operation == "AbortMultipartUpload";
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_TRUE(s->write_context()->upload_id().empty());
  EXPECT_FALSE(capture.contains("abort multipart upload"));
  EXPECT_EQ(s->status().kind, Kind::aborted);
  (void)run(ctx.close());
}

// The abort of the upload a failed commit leaves behind waits for a permit as every request of the
// stream does: with one permit, it is not free while that abort is in flight.
TEST_F(RwStreamTest, AbortOfAFailedCommitsUploadHoldsAPermit) {
  auto gate = std::make_shared<ParkedRequests>("abort_multipart_upload");
  auto settings = settings_reporting_to(gate);
  settings.request_concurrency = 1;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "abandoned");
  ASSERT_TRUE(write(s, 0, std::string(kSmallPart * 2 + 5, 'a')));
  refuse_all("UploadPart", 500);
  auto closing = base::spawn(runtime_.executor(), s->async_close());
  ASSERT_TRUE(gate->wait_parked(1));
  EXPECT_FALSE(base::Semaphore::try_acquire_owned(s->write_context()->settings.permits));
  gate->release();
  auto closed = closing.join_blocking();
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().status_code(), 500);
  EXPECT_EQ(open_uploads(), 0u);
  emu_->faults().clear();
  (void)run(ctx.close());
}

// A rebind onto the id of a stream that failed (here a user's abort whose upload abort was refused)
// retires that stream instead of dropping it: its upload is still aborted.
TEST_F(RwStreamTest, RebindOntoAFailedStreamRetiresIt) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto old_stream = open(ctx, "target");
  ASSERT_TRUE(write(old_stream, 0, std::string(150, 'o')));
  open_upload(old_stream);
  refuse_all("AbortMultipartUpload", 400);
  ASSERT_TRUE(run(old_stream->async_abort()));
  ASSERT_EQ(open_uploads(), 1u);
  emu_->faults().clear();
  auto moved = open(ctx, "source");
  ASSERT_TRUE(write(moved, 0, "moved"));
  ASSERT_TRUE(run(ctx.rebind_key("bkt", "source", "target", std::nullopt)));
  auto loaded = ctx.load("bkt", "target");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, moved);
  ASSERT_TRUE(run(ctx.close()));
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_TRUE(stored("target") == "moved");
}

namespace staged {
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  if (!fs::is_directory(dir)) return n;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}
}  // namespace staged

// A renamed stream's new part files go into the folder of its new key; those made before stay in
// the old key's folder, and every one of them goes once the object is stored.
TEST_F(RwStreamTest, PartFilesAfterARenameGoToTheNewKeysFolder) {
  auto settings = context_settings(64);
  RandomWriteStreamContext ctx(settings);
  const fs::path before = staging_dir_path(settings.staging_root, "bkt", "before");
  const fs::path after = staging_dir_path(settings.staging_root, "bkt", "after");
  auto s = open(ctx, "before");
  ASSERT_TRUE(write(s, 0, std::string(64, 'a')));
  ASSERT_EQ(staged::files_in(before), 1u);
  auto moved = run(s->async_rebind_key("after", std::nullopt, nullptr));
  ASSERT_TRUE(moved) << moved.error().to_string();
  ASSERT_TRUE(write(s, 64, "bb"));
  EXPECT_EQ(staged::files_in(before), 1u);  // part 1's file stays where it was made
  EXPECT_EQ(staged::files_in(after), 1u);   // part 2's is new: the new key's folder
  ASSERT_TRUE(write(s, 10, "cc"));          // part 1 goes on in its own file
  EXPECT_EQ(staged::files_in(before), 1u);
  EXPECT_EQ(staged::files_in(after), 1u);
  const std::string model = std::string(10, 'a') + "cc" + std::string(52, 'a') + "bb";
  EXPECT_EQ(read(s, 0, 66), model);
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(run(s->release_closed()));
  EXPECT_TRUE(stored("after") == model);
  EXPECT_FALSE(stored("before"));
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_TRUE(fs::is_directory(before));  // only the files go: the folders stay
  EXPECT_TRUE(fs::is_directory(after));
  ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
}

// A renamed stream names the folders of both keys while it holds files in both. When it fails, the
// part file its abort cannot release (one whose state is unknown) stays in the old key's folder,
// where it was made, until the context's close deletes the staging folder with everything in it.
TEST_F(RwStreamTest, FailedRenamedStreamsFileGoesWithTheStagingFolder) {
  auto settings = context_settings(64, 8 * 64);
  settings.recycle_local_cache = true;
  settings.recycle_interval = std::chrono::hours(1);  // a pulled trigger runs the pass
  RandomWriteStreamContext ctx(settings);
  const fs::path before = staging_dir_path(settings.staging_root, "bkt", "old-name");
  const fs::path after = staging_dir_path(settings.staging_root, "bkt", "new-name");
  auto s = open(ctx, "old-name");
  ASSERT_TRUE(write(s, 0, std::string(64, 'o')));
  ASSERT_TRUE(run(s->async_rebind_key("new-name", std::nullopt, nullptr)));
  ASSERT_TRUE(write(s, 64, "nn"));
  auto folders = s->local_file_folders();
  std::sort(folders.begin(), folders.end());
  auto both = std::vector<std::string>{before.string(), after.string()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(folders, both);
  // Part 1's forced upload is dropped while it is sent: its state is unknown, its file stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  emulator::FaultRule slow;
  slow.operation = "UploadPart";
  slow.delay = std::chrono::seconds(2);
  emu_->faults().add(slow);
  auto dropped = runtime_.block_on(
      base::timeout(s->force_upload_part_and_recycle_local_cache(std::chrono::seconds(1), 0),
                    std::chrono::milliseconds(300)));
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(*dropped);
  emu_->faults().clear();
  ASSERT_EQ(s->status().kind, Kind::aborted);
  EXPECT_EQ(staged::files_in(before), 1u);
  ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
  EXPECT_FALSE(fs::exists(settings.staging_root));
}

// Close-and-invalidate of a stream whose object was unlinked discards it: the object is not
// written back and its data and upload go.
TEST_F(RwStreamTest, CloseAndInvalidateNeverWritesAnUnlinkedObjectBack) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "unlinked");
  ASSERT_TRUE(write(s, 0, std::string(150, 'u')));
  open_upload(s);
  ASSERT_TRUE(run(s->async_mark_pending_delete()));
  ASSERT_TRUE(run(s->async_close_and_invalid()));
  EXPECT_EQ(s->status().kind, Kind::invalid);
  EXPECT_FALSE(stored("unlinked"));
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_EQ(write(s, 0, "x").error().message(), "invalid write stream status");
}

// Close-and-invalidate of a stream that failed earlier (a refused part upload, a changed object)
// gives it up: no stream can commit its data any more, so its local data, their quota and its
// upload go and the answer is success; the stream keeps its failed status and no close stays
// pending. An opened stream whose flush succeeds ends the same way, invalid with nothing local.
TEST_F(RwStreamTest, CloseAndInvalidateGivesUpWhatNoStreamCanCommit) {
  enum class Failure { none, refused_part, changed_object };
  for (const Failure failure : {Failure::none, Failure::refused_part, Failure::changed_object}) {
    const std::string key = fmt::format("given-up-{}", static_cast<int>(failure));
    SCOPED_TRACE(key);
    emu_->faults().clear();
    // The changed object's stream has one part: its put, refused, fails the stream (a refused
    // creation of a multipart upload would fail only the flush).
    const std::size_t size = failure == Failure::changed_object ? 50 : 150;
    if (failure == Failure::changed_object) {
      ASSERT_TRUE(emu_->put_object("bkt", key, std::string(size, 'o')));
    }
    RandomWriteStreamContext ctx(context_settings(64, 4 * 64));
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 0, std::string(size, 'g')));
    Kind expected = Kind::invalid;
    if (failure == Failure::refused_part) {
      refuse_all("UploadPart", 500);
      ASSERT_FALSE(run(s->async_flush()));
      expected = Kind::aborted;
    } else if (failure == Failure::changed_object) {
      ASSERT_TRUE(emu_->put_object("bkt", key, "changed"));
      ASSERT_FALSE(run(s->async_flush()));
    }
    ASSERT_EQ(s->status().kind, failure == Failure::none ? Kind::opened : expected);
    ASSERT_GT(staged_files(), 0u);
    emu_->faults().clear();
    s->write_context()->writeback_requested_ms.store(7);
    auto closed = run(s->async_close_and_invalid());
    ASSERT_TRUE(closed) << closed.error().to_string();
    EXPECT_EQ(s->status().kind, expected);
    EXPECT_EQ(s->write_context()->writeback_requested_ms.load(), 0);
    EXPECT_EQ(staged_files(), 0u);
    EXPECT_EQ(ctx.temp_quota()->used(), 0u);
    EXPECT_EQ(open_uploads(), 0u);
    if (failure == Failure::none) {
      EXPECT_TRUE(stored(key) == std::string(150, 'g'));
    }
    EXPECT_EQ(write(s, 0, "x").error().message(), "invalid write stream status");
    ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
  }
}

// A writer that finds the temp-file quota held by another, idle stream pulls the recycle, which
// commits that stream and drops its files; the write then lands instead of giving up. So it goes
// also when the files hold committed bytes (flushed, or closed) of a stream without
// recycle_local_cache, which no part recycle touches.
TEST_F(RwStreamTest, WriterBlockedByAnIdleStreamGetsRoomFromTheRecycle) {
  enum class Held : std::uint8_t { dirty, flushed, closed };
  for (const Held how : {Held::dirty, Held::flushed, Held::closed}) {
    const std::string suffix = std::to_string(static_cast<int>(how));
    SCOPED_TRACE(suffix);
    auto settings = context_settings(64, 3 * 64);
    settings.recycle_interval = std::chrono::hours(1);  // only the writer's trigger runs passes
    settings.yield_retry_limit = 64;
    RandomWriteStreamContext ctx(settings);
    auto idle = open(ctx, "idle-" + suffix);
    const std::string held(3 * 64, 'i');
    ASSERT_TRUE(write(idle, 0, held));
    if (how == Held::flushed) {
      ASSERT_TRUE(run(idle->async_flush()));
    } else if (how == Held::closed) {
      ASSERT_TRUE(run(idle->async_close()));
    }
    ASSERT_EQ(ctx.temp_quota()->used(), 3u * 64);
    auto writer = open(ctx, "writer-" + suffix);
    auto wrote = write(writer, 0, "needs a part file");
    ASSERT_TRUE(wrote) << wrote.error().to_string();
    EXPECT_TRUE(stored("idle-" + suffix) == held);
    EXPECT_TRUE(read(idle, 0, 3 * 64) == held);
    ASSERT_TRUE(run(ctx.close()));
    EXPECT_TRUE(stored("writer-" + suffix) == "needs a part file");
  }
}

// A flush or close whose part cannot be made local (the temp-file quota is full) gives way: the
// stream is released, the recycle woken, and the attempt repeated after 5, 10, 20, 40, 80 and then
// 100 ms, keeping what earlier attempts sent. With the quota still full after yield_retry_limit
// attempts the part's body is streamed instead. The pauses are seen through the back-off's sleep.
TEST_F(RwStreamTest, FlushThatGivesWayBacksOffAndTriesAgain) {
  struct Case {
    const char* name;
    int parts;           // of the base object
    bool close;          // async_close instead of async_flush
    int limit;           // yield_retry_limit
    std::size_t free_at; // the held quota goes back in this pause (0: never)
    std::vector<int> pauses;
  };
  const Case cases[] = {
      {"single-part", 1, false, 32, 7, {5, 10, 20, 40, 80, 100, 100}},
      {"multipart", 3, false, 32, 3, {5, 10, 20}},
      {"close", 3, true, 32, 2, {5, 10}},
      {"quota-never-frees", 3, false, 3, 0, {5, 10, 20}},
  };
  for (const auto& c : cases) {
    const std::string key = fmt::format("give-way-{}", c.name);
    SCOPED_TRACE(key);
    std::string content(static_cast<std::size_t>(64 * c.parts), 'b');
    ASSERT_TRUE(emu_->put_object("bkt", key, content));
    emu_->clear_requests();
    HeldRoom room{c.free_at};
    auto settings = context_settings(64, 4 * 64);
    settings.yield_retry_limit = c.limit;
    room.install(settings);
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 1, "w"));
    content[1] = 'w';
    ASSERT_TRUE(room.hold(ctx.temp_quota()));
    const auto done = c.close ? run(s->async_close()) : run(s->async_flush());
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(room.pauses, c.pauses);
    EXPECT_TRUE(stored(key) == content);
    EXPECT_EQ(s->status().kind, c.close ? Kind::closed : Kind::opened);
    const auto& wc = s->write_context();
    EXPECT_FALSE(wc->busy.load());
    EXPECT_FALSE(wc->has_written.load());
    EXPECT_TRUE(wc->io_lock.try_write());
    // The unchanged parts were copied once: a later attempt does not send them again.
    EXPECT_EQ(requests_of(*emu_, "UploadPartCopy", key), static_cast<std::size_t>(c.parts - 1));
    EXPECT_EQ(requests_of(*emu_, "CreateMultipartUpload", key), c.parts > 1 ? 1u : 0u);
    room.give_back();
    ASSERT_TRUE(run(ctx.close()));
  }
}

// A rebind takes home the parts read back from the open upload before that upload goes; without
// room for them it gives way and is tried again after the back-off, like the flush.
TEST_F(RwStreamTest, RebindThatGivesWayTakesUploadedPartsHomeLater) {
  HeldRoom room{2};
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  auto settings = context_settings(64, 4 * 64);
  settings.recycle_local_cache = true;
  room.install(settings);
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "rebind-from");
  const std::string content = std::string(64, '1') + std::string(64, '2') + "end";
  ASSERT_TRUE(write(s, 0, content));
  vclock.advance(std::chrono::seconds(2));
  // Parts 1 and 2 go into the upload and their local files are dropped; then the quota is at the
  // target (the 3 bytes of part 3) and part 3 stays.
  auto recycled = run(s->force_upload_part_and_recycle_local_cache(std::chrono::seconds(1), 3));
  ASSERT_TRUE(recycled) << recycled.error().to_string();
  ASSERT_EQ(*recycled, 2u);
  ASSERT_TRUE(room.hold(ctx.temp_quota()));
  auto moved = run(s->async_rebind_key("rebind-to", std::nullopt, nullptr));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(room.pauses, (std::vector<int>{5, 10}));
  EXPECT_FALSE(s->write_context()->busy.load());
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_TRUE(stored("rebind-to") == content);
  EXPECT_EQ(open_uploads(), 0u);
  ASSERT_TRUE(run(ctx.close()));
}

// Parts committed by the stream that it still holds locally are sent from those bytes when a later
// commit changes another part: under the "local" policy (the last writer wins) the commit then
// succeeds after another client replaced the object, and the object is the stream's content. The
// "remote" policy refuses it. A committed part whose local data went (read back from the upload
// before that upload completed, or dropped by the age recycle after the commit) is never copied: it
// is refilled (or, by the forced close, streamed) from the object it was committed as, every read
// conditional on that version, so a replaced object refuses the commit rather than mixing two
// versions in one object, and an unchanged one gives the stream's content. Without
// recycle_local_cache the age recycle leaves the committed parts as they are, local bytes included.
TEST_F(RwStreamTest, CommittedPartsAreSentFromTheirLocalBytes) {
  enum class Released : std::uint8_t { no, before_commit, by_age, kept_by_age };
  struct Case {
    const char* name;
    bool remote;        // remote_write_policy
    bool forced;        // the recycle's forced close commits instead of a flush
    Released released;  // part 1 left its local file behind before the first commit, or all after it
                        // (kept_by_age: the age recycle ran without recycle_local_cache)
    bool replaced;      // another client replaces the object before the second commit
  };
  const Case cases[] = {
      {"local", false, false, Released::no, true},
      {"local-forced", false, true, Released::no, true},
      {"remote", true, false, Released::no, true},
      {"local-part-1-released", false, false, Released::before_commit, true},
      {"local-forced-part-1-released", false, true, Released::before_commit, true},
      {"local-recycled-by-age", false, false, Released::by_age, true},
      {"local-forced-recycled-by-age", false, true, Released::by_age, true},
      {"local-recycled-by-age-kept", false, false, Released::by_age, false},
      {"local-age-recycle-without-recycle-local-cache", false, false, Released::kept_by_age, true},
      {"remote-forced-part-1-released-kept", true, true, Released::before_commit, false},
  };
  for (const auto& c : cases) {
    const std::string key = fmt::format("committed-{}", c.name);
    SCOPED_TRACE(key);
    base::VirtualClock vclock;
    base::ScopedClock use_clock(vclock);
    auto settings = context_settings(kSmallPart, 4 * kSmallPart);
    settings.remote_write_policy = c.remote;
    settings.recycle_local_cache = c.released == Released::before_commit || c.released == Released::by_age;
    const bool all_local = c.released == Released::no || c.released == Released::kept_by_age;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    std::string model = letters(3 * kSmallPart - 10);
    ASSERT_TRUE(write(s, 0, model));
    if (c.released == Released::before_commit) {
      vclock.advance(std::chrono::seconds(2));
      // Part 1 goes into the upload and its local file is dropped; then the quota is at the target.
      auto recycled = run(s->force_upload_part_and_recycle_local_cache(std::chrono::seconds(1),
                                                                        2 * kSmallPart - 10));
      ASSERT_TRUE(recycled) << recycled.error().to_string();
      ASSERT_EQ(*recycled, 1u);
    }
    auto first = run(s->async_flush());
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(requests_of(*emu_, "CompleteMultipartUpload", key), 1u);
    ASSERT_TRUE(stored(key) == model);
    if (c.released == Released::by_age || c.released == Released::kept_by_age) {
      const auto files = staged_files();
      vclock.advance(std::chrono::seconds(10));
      auto recycled = run(s->recycle_uploaded_part_local_cache(std::chrono::seconds(5)));
      ASSERT_TRUE(recycled) << recycled.error().to_string();
      ASSERT_EQ(*recycled, c.released == Released::by_age ? 3u : 0u);
      EXPECT_EQ(staged_files(), c.released == Released::by_age ? 0u : files);
    }

    ASSERT_TRUE(write(s, kSmallPart + 3, "Z"));
    model[kSmallPart + 3] = 'Z';
    const std::string other = letters(model.size(), 'k');
    if (c.replaced) {
      ASSERT_TRUE(emu_->put_object("bkt", key, other));
    }
    emu_->clear_requests();
    UniResult<void> done;
    if (c.forced) {
      done = run(s->force_async_close_and_recycle());
    } else if (auto flushed = run(s->async_flush()); !flushed) {
      done = std::unexpected(std::move(flushed.error()));
    }
    // The parts the age recycle released stayed uploaded with their records: the unchanged parts 1
    // and 3 are refilled from the committed version and uploaded (three UploadParts below); a part
    // turned clean would have been copied on the service instead.
    EXPECT_EQ(count("UploadPartCopy"), 0u);
    EXPECT_EQ(requests_of(*emu_, "UploadPartCopy", key), 0u);
    if (!c.replaced || (!c.remote && all_local)) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_TRUE(stored(key) == model);
      EXPECT_EQ(count("UploadPart"), 3u);
      // Nothing read back from the object but what a part no longer holds.
      EXPECT_EQ(requests_of(*emu_, "GetObject", key) != 0, !all_local);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().status_code(), 412) << done.error().to_string();
      // A refused creation of the upload (the "remote" policy's condition, every part local) fails
      // the commit only; a refused read of the committed version fails the stream.
      const bool refused_at_create = c.remote && all_local;
      EXPECT_EQ(s->status().kind, refused_at_create ? Kind::opened : Kind::invalid);
      EXPECT_TRUE(stored(key) == other);
      // Its unflushed data would stay on disk at the close, under the later cases' file counts.
      if (refused_at_create) (void)run(s->async_abort());
    }
    // A failed forced close leaves its upload to the failed stream's retirement.
    if (!c.forced) {
      EXPECT_EQ(open_uploads(), 0u);
    }
    (void)run(ctx.close());
    EXPECT_EQ(open_uploads(), 0u);
  }
}

// A flush of a stream whose one part is already the object under its key sends nothing and leaves
// the part's record as it was: its upload time still dates from the commit, so the recycle of
// committed local files finds the part as old as it is.
TEST_F(RwStreamTest, FlushOfTheCommittedObjectKeepsThePartsRecord) {
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  auto settings = context_settings(kSmallPart);
  settings.recycle_local_cache = true;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "kept-record");
  ASSERT_TRUE(write(s, 0, "hello"));
  ASSERT_TRUE(run(s->async_flush()));
  vclock.advance(std::chrono::seconds(10));
  emu_->clear_requests();
  ASSERT_TRUE(write(s, 0, ""));  // a change of nothing: the flush runs and finds the object
  auto flushed = run(s->async_flush());
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_EQ(flushed->size, 5);
  EXPECT_TRUE(emu_->requests().empty());
  auto released = run(s->recycle_uploaded_part_local_cache(std::chrono::seconds(5)));
  ASSERT_TRUE(released) << released.error().to_string();
  EXPECT_EQ(*released, 1u);
  EXPECT_EQ(read(s, 0, 5), "hello");
  ASSERT_TRUE(run(ctx.close()));
}

// A one-part stream renamed while its object stayed under the old key: the committed part still
// holding its bytes is put under the new key from them, so another client's change of the old
// object does not fail it under the "local" policy. One whose local data the age recycle released is
// refilled from the object it was committed as and put; neither is copied on the service.
TEST_F(RwStreamTest, RenamedCommittedPartIsPutFromItsLocalBytes) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "local");
    const std::string from = fmt::format("renamed-from-{}", released);
    const std::string to = fmt::format("renamed-to-{}", released);
    base::VirtualClock vclock;
    base::ScopedClock use_clock(vclock);
    auto settings = context_settings(kSmallPart);
    settings.remote_write_policy = false;
    settings.recycle_local_cache = released;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, from);
    ASSERT_TRUE(write(s, 0, "hello"));
    ASSERT_TRUE(run(s->async_flush()));
    if (released) {
      vclock.advance(std::chrono::seconds(10));
      auto recycled = run(s->recycle_uploaded_part_local_cache(std::chrono::seconds(5)));
      ASSERT_TRUE(recycled) << recycled.error().to_string();
      ASSERT_EQ(*recycled, 1u);
      EXPECT_EQ(staged_files(), 0u);
    }
    ASSERT_TRUE(run(s->async_rebind_key(to, std::nullopt, nullptr)));
    if (!released) {
      ASSERT_TRUE(emu_->put_object("bkt", from, "other"));
    }
    emu_->clear_requests();
    ASSERT_TRUE(write(s, 0, ""));
    auto flushed = run(s->async_flush());
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_TRUE(stored(to) == "hello");
    EXPECT_EQ(count("PutObject"), 1u);
    EXPECT_EQ(count("CopyObject"), 0u);
    EXPECT_EQ(requests_of(*emu_, "GetObject", from) != 0, released);
    ASSERT_TRUE(run(ctx.close()));
  }
}

}  // namespace
}  // namespace qoz::nc::rw::testing
