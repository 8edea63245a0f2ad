// Part data: the piece plan of a part, remote bytes kept locally once read, reads and uploads that
// survive bodies the service cuts short, uploads streamed when the local data has no room, the
// temp-file charge per staged byte and the removal of staged files.
#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "nativeclient/rw/part_data.hpp"
#include "base/log_capture.hpp"
#include "base/notify.hpp"
#include "base/task.hpp"
#include "nativeclient/rw/part_write_stream.hpp"
#include "tests/nativeclient/rw/rw_fixture.hpp"
#include "tests/nativeclient/services/recording_metrics.hpp"

namespace qoz::nc::rw::testing {
namespace {

using Kind = StreamStatus::Kind;

constexpr std::int64_t kPart = 64 * 1024;

std::string pattern(std::size_t n, int seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed + i / 251) % 26);
  return out;
}

RangeSet ranges(std::initializer_list<std::pair<std::int64_t, std::int64_t>> list) {
  RangeSet out;
  for (auto [s, e] : list) out.add(s, e);
  return out;
}

TEST(PartDataTest, PlanSplitsGapsAtTheRemoteEnd) {
  using K = PieceKind;
  struct Case {
    RangeSet covered, zeroed;
    std::int64_t len, remote;
    std::vector<PartPiece> want;
    bool needs_remote;
  };
  const std::vector<Case> cases = {
      {ranges({{2, 4}}), ranges({{6, 7}}), 10, 5,
       {{K::from_remote, 0, 2}, {K::local, 2, 4}, {K::from_remote, 4, 5}, {K::zero, 5, 6}, {K::zero, 6, 7},
        {K::zero, 7, 10}},
       true},
      // No remote bytes: every gap is zero.
      {ranges({{2, 4}}), {}, 6, -3, {{K::zero, 0, 2}, {K::local, 2, 4}, {K::zero, 4, 6}}, false},
      // Covered wins where the lists overlap; an entry past the end ends the walk.
      {ranges({{0, 5}, {20, 30}}), ranges({{3, 8}}), 10, 10,
       {{K::local, 0, 5}, {K::zero, 5, 8}, {K::from_remote, 8, 10}}, true},
      {{}, {}, 0, 5, {}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto plan = coverage_plan(cases[i].covered, cases[i].zeroed, cases[i].len, cases[i].remote);
    EXPECT_EQ(plan.pieces, cases[i].want);
    EXPECT_EQ(plan.needs_remote, cases[i].needs_remote);
  }
  EXPECT_EQ(coverage_missing_len(ranges({{0, 10}}), 5, 10), 5);
  EXPECT_EQ(coverage_missing_len({}, 0, 7), 7);
  EXPECT_EQ(coverage_missing_len(ranges({{0, 3}, {5, 8}}), 0, 10), 4);
  EXPECT_TRUE(coverage_union_covers(ranges({{0, 5}}), ranges({{5, 10}}), 0, 10));
  EXPECT_TRUE(check_part_coverage(ranges({{0, 4}}), ranges({{6, 10}}), 10, "b", "k"));
  auto short_cover = check_part_coverage(ranges({{0, 9}}), {}, 10, "b", "k");
  ASSERT_FALSE(short_cover);
  EXPECT_EQ(short_cover.error().message(), "part inner data max covered end 9 is less than expected size 10, bucket b, key k");
}

TEST(PartDataTest, SegmentOfBaseAndUploadedSources) {
  const std::optional<PartSource> base = PartSource{"k", "e", 9, {}, 0};  // a base of 25 bytes, part at 16
  auto seg = part_segment(base, 16, 8);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->offset, 16);
  EXPECT_EQ(seg->length, 8);
  EXPECT_EQ(seg->source_size, 25);
  EXPECT_FALSE(seg->upload_id);
  // The source's size is the object's, not the end of the part's bytes in it.
  const std::optional<PartSource> inner = PartSource{"k", "e", 8, {}, 0, 100};
  seg = part_segment(inner, 16, 8);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->source_size, 100);
  EXPECT_EQ(seg->length, 8);
  const std::optional<PartSource> uploaded = PartSource{"k", "e", 5, "u", 3};
  seg = part_segment(uploaded, 16, 8);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->offset, 0);
  EXPECT_EQ(seg->length, 5);
  EXPECT_EQ(seg->source_size, 5);
  EXPECT_EQ(*seg->upload_id, "u");
  EXPECT_FALSE(part_segment(uploaded, 16, 0));
  EXPECT_FALSE(part_segment(std::nullopt, 0, 8));
}

class RwPartDataTest : public RwStreamTest {
 public:
  ContextSettings settings(std::uint64_t quota = 0, std::int64_t open_files = 0) {
    auto s = context_settings(kPart);
    quota_ = QuotaLimiter::create(quota);
    s.shared_temp_quota = quota_;
    s.max_open_disk_files = open_files;
    return s;
  }
  void put(const std::string& key, const std::string& data) {
    RandomWriteStreamContext ctx(settings());
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 0, data));
    ASSERT_TRUE(run(s->async_close()));
  }
  std::size_t gets() const { return count("GetObject"); }
  // Cuts the next `n` GET bodies of `key` short after `at` bytes (-1: every one).
  void cut_bodies(const std::string& key, int n, std::uint64_t at = 1000) {
    emulator::FaultRule rule;
    rule.method = "GET";
    rule.operation = "GetObject";
    rule.key_regex = "^" + key + "$";
    rule.count = n;
    rule.truncate_body_at = at;
    emu_->faults().add(rule);
  }

  // The stream's staging folder turned into a file: part files can be neither made nor opened
  // again (handles still open go on writing). mend() puts the folder back.
  struct BrokenFolder {
    fs::path folder;
    fs::path aside;
    explicit BrokenFolder(fs::path f) : folder(std::move(f)), aside(folder.string() + ".aside") {
      fs::create_directories(folder);
      fs::rename(folder, aside);
      std::ofstream(folder.string()) << "not a folder";
    }
    void mend() {
      if (aside.empty()) return;
      fs::remove(folder);
      fs::rename(aside, folder);
      aside.clear();
    }
    ~BrokenFolder() { mend(); }
  };
  // Part 3 of "o" holds a write, part 1 the object's bytes read since; at most one part file is
  // open (part 1's reader), so part 3's file is written again only by opening it again.
  void write_then_read(const RandomReadWriteStreamRef& s, const std::string& model) {
    ASSERT_TRUE(write(s, 2 * kPart + 5, "XY"));
    EXPECT_TRUE(read(s, 0, kPart) == model.substr(0, kPart));
    EXPECT_EQ(quota_->used(), 2u + kPart);
  }

  std::shared_ptr<QuotaLimiter> quota_;
};

// The error of a part that only an unreadable uploaded part holds: its text, logged once at error
// level under the stream's module, naming the stream's current key.
TEST_F(RwPartDataTest, RemotePartUnsupportedNamesThePartAndTheStream) {
  RandomWriteStreamContext ctx(context_settings(kPart));
  auto s = open(ctx, "dir/unsupported");
  base::log::LogCapture capture("error");
  const UniError error = remote_part_unsupported(*s->write_context(), 3);
  const std::string text =
      "get uploaded part is not supported, but part 3 requires remote uploaded part read, "
      "stream_id=qoz://bkt/dir/unsupported#0, bucket=bkt, key=dir/unsupported";
  EXPECT_EQ(error.message(), text);
  EXPECT_TRUE(error.is_client());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::error);
  EXPECT_EQ(events[0].target, common_log_target());
  EXPECT_EQ(events[0].message, "[random_read_write_stream] " + text);
  EXPECT_EQ(events[0].field("module"), "qoznativeclient_core::random_write_stream");
  (void)run(ctx.close());
}

// Bytes read from the object once are kept with the part: reading them again, before or after a
// write elsewhere in the part, needs nothing of the service (which refuses every GET from then
// on), and the commit sends the right bytes.
TEST_F(RwPartDataTest, RemoteBytesReadOnceStayLocal) {
  std::string model = pattern(3 * kPart + 100);
  put("o", model);
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "o");
  ASSERT_TRUE(write(s, kPart + 10, "XYZ"));
  model.replace(kPart + 10, 3, "XYZ");
  const auto before = gets();
  EXPECT_TRUE(read(s, 100, 2 * kPart) == model.substr(100, 2 * kPart));
  EXPECT_GE(gets() - before, 1u);
  // Counting GETs would not do: the windows the fills' streams read ahead past their parts may
  // still reach the service's log after the read.
  refuse_all("GetObject", 403);
  EXPECT_TRUE(read(s, 200, 2 * kPart - 200) == model.substr(200, 2 * kPart - 200));
  EXPECT_TRUE(read(s, 0, kPart) == model.substr(0, kPart));
  EXPECT_EQ(s->status().kind, Kind::opened);
  emu_->faults().clear();
  ASSERT_TRUE(write(s, 5, "abc"));
  model.replace(5, 3, "abc");
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("o") == model);
}

// A read whose parts cannot keep the object's bytes (the temp-file quota is full) gives way and is
// read again after 5, 10, 20, ... ms. Room that frees during a pause lets the read keep the bytes,
// so reading them again asks the service for nothing; with no room after yield_retry_limit
// attempts the bytes come straight from the service and nothing is kept. The pauses are seen
// through the back-off's sleep.
TEST_F(RwPartDataTest, ReadWithoutRoomBacksOffAndTriesAgain) {
  struct Case {
    const char* name;
    int limit;            // yield_retry_limit
    std::size_t free_at;  // the held quota goes back in this pause (0: never)
    std::vector<int> pauses;
    bool kept;
  };
  const Case cases[] = {
      {"room-frees", 32, 2, {5, 10}, true},
      {"room-never-frees", 3, 0, {5, 10, 20}, false},
  };
  for (const auto& c : cases) {
    const std::string key = fmt::format("no-room-{}", c.name);
    SCOPED_TRACE(key);
    const std::string content = pattern(2 * 64, 9);
    ASSERT_TRUE(emu_->put_object("bkt", key, content));
    HeldRoom room{c.free_at};
    auto cs = context_settings(64, 4 * 64);
    cs.yield_retry_limit = c.limit;
    room.install(cs);
    RandomWriteStreamContext ctx(cs);
    auto s = open(ctx, key);
    ASSERT_TRUE(room.hold(ctx.temp_quota()));
    const auto before = gets();
    EXPECT_TRUE(read(s, 10, 100) == content.substr(10, 100));
    EXPECT_EQ(room.pauses, c.pauses);
    const auto first = gets() - before;
    EXPECT_GE(first, 1u);
    EXPECT_EQ(room.quota->used() - room.held, c.kept ? 2u * 64 : 0u);
    // Kept bytes are read locally; bytes that were not kept are asked for again.
    EXPECT_TRUE(read(s, 0, 2 * 64) == content);
    if (c.kept) {
      EXPECT_EQ(gets() - before, first);
    } else {
      EXPECT_GT(gets() - before, first);
    }
    EXPECT_EQ(s->status().kind, Kind::opened);
    room.give_back();
    ASSERT_TRUE(run(ctx.close(/*remove_stream_folder=*/true)));
  }
}

// The object's bytes around a part's writes are fetched with one GET when a read keeps them
// locally, and the commit then sends the part from there.
TEST_F(RwPartDataTest, OneGetForThePiecesAroundWrites) {
  std::string model = pattern(kPart, 2);
  put("g", model);
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "g");
  for (const std::int64_t at : {100, 5000, 40000}) {
    ASSERT_TRUE(write(s, at, "abc"));
    model.replace(static_cast<std::size_t>(at), 3, "abc");
  }
  const auto before = gets();
  EXPECT_TRUE(read(s, 0, kPart) == model);
  auto closed = run(s->async_close());
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(stored("g") == model);
  EXPECT_EQ(gets() - before, 1u);
}

// The service cuts GET bodies short: reads, and the fill a commit makes, ask again for the rest
// of the body instead of failing.
TEST_F(RwPartDataTest, CutBodiesAreAskedAgain) {
  std::string model = pattern(2 * kPart + 500, 3);
  put("c", model);
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "c");
  cut_bodies("c", 2);
  EXPECT_TRUE(read(s, 0, kPart) == model.substr(0, kPart));
  ASSERT_TRUE(write(s, kPart + 7, "hello"));
  model.replace(kPart + 7, 5, "hello");
  cut_bodies("c", 2);
  ASSERT_TRUE(write(s, 2 * kPart + 1, "!"));
  model[2 * kPart + 1] = '!';
  auto closed = run(s->async_close());
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(stored("c") == model);
}

// A body cut more often than the retries allow fails the read with the service's cut, and the
// stream reads fine afterwards.
TEST_F(RwPartDataTest, BodyCutBeyondTheRetriesFailsTheRead) {
  const std::string model = pattern(kPart, 5);
  put("r", model);
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "r");
  cut_bodies("r", kRemoteReadRetries + 1, 10);
  auto got = run(s->async_read(0, kPart));
  EXPECT_FALSE(got);
  EXPECT_TRUE(read(s, 0, kPart) == model);
}

// A fill cut off inside a remote piece records none of that piece, though its first bytes reached
// the part file: the next fill asks for the piece from its start again.
TEST_F(RwPartDataTest, FillCutOffMidPieceAsksForThePieceFromItsStart) {
  const std::string model = pattern(kPart, 9);
  put("m", model);
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "m");
  cut_bodies("m", kRemoteReadRetries + 1, 1000);
  EXPECT_FALSE(run(s->async_read(0, kPart)));
  emu_->clear_requests();
  EXPECT_TRUE(read(s, 0, kPart) == model);
  std::vector<std::string> asked;
  for (const auto& r : emu_->requests()) {
    if (r.operation == "GetObject") asked.push_back(r.header("Range").value_or("(none)"));
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().rfind("bytes=0-", 0), 0u) << asked.front();
  // Read again, the part is held locally whole.
  emu_->clear_requests();
  EXPECT_TRUE(read(s, 0, kPart) == model);
  EXPECT_EQ(gets(), 0u);
  ASSERT_TRUE(run(ctx.close()));
}

// A read whose fill cannot make the part file fails, and changes nothing else: the stream goes
// on, and its writes are committed once the folder is back.
TEST_F(RwPartDataTest, FillWithoutPartFileLeavesTheStreamUsable) {
  std::string model = pattern(3 * kPart + 100, 4);
  put("o", model);
  const auto cs = settings(1 << 30, 1);
  RandomWriteStreamContext ctx(cs);
  auto s = open(ctx, "o");
  write_then_read(s, model);
  model.replace(2 * kPart + 5, 2, "XY");
  {
    BrokenFolder broken(staging_dir_path(cs.staging_root, "bkt", "o"));
    EXPECT_FALSE(run(s->async_read(kPart, 100)));
    EXPECT_EQ(s->status().kind, Kind::opened);
    EXPECT_EQ(quota_->used(), 2u + kPart);
    EXPECT_TRUE(read(s, 0, kPart) == model.substr(0, kPart));  // held locally: no fill
  }
  EXPECT_TRUE(read(s, 0, 3 * kPart + 100) == model);
  ASSERT_TRUE(write(s, 10, "hi"));
  model.replace(10, 2, "hi");
  auto closed = run(s->async_close());
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(stored("o") == model);
}

// A fill that cannot write into the file of a part holding the user's bytes (here the commit's)
// fails the stream: the part cannot be sent without them.
TEST_F(RwPartDataTest, FailedFillOfChangedBytesFailsTheStream) {
  const std::string model = pattern(3 * kPart + 100, 4);
  put("o", model);
  const auto cs = settings(1 << 30, 1);
  RandomWriteStreamContext ctx(cs);
  auto s = open(ctx, "o");
  write_then_read(s, model);
  BrokenFolder broken(staging_dir_path(cs.staging_root, "bkt", "o"));
  auto flushed = run(s->async_flush());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(s->status().kind, Kind::aborted);
  EXPECT_EQ(s->status().reason, flushed.error().to_string());
  EXPECT_TRUE(stored("o") == model);
  broken.mend();
  ASSERT_TRUE(run(s->async_abort()));
}

// A part copied into the open upload while clean holds only its source's bytes: when its file
// cannot be opened again for a fill, the read fails and the stream goes on (the commit that
// failed before it then completes).
TEST_F(RwPartDataTest, CopiedPartWhoseFileFailsKeepsTheStream) {
  std::string model = pattern(3 * kPart + 100, 6);
  put("cp", model);
  const auto cs = settings(1 << 30, 1);
  RandomWriteStreamContext ctx(cs);
  auto s = open(ctx, "cp");
  // Part 1 keeps the first bytes of a read the service cut short for good (every body: the
  // windows the fill's stream reads ahead take cuts as well).
  cut_bodies("cp", -1, 10);
  EXPECT_FALSE(run(s->async_read(0, kPart)));
  emu_->faults().clear();
  ASSERT_TRUE(write(s, 2 * kPart + 5, "XY"));  // part 3's file takes the only open slot
  model.replace(2 * kPart + 5, 2, "XY");
  refuse_all("CompleteMultipartUpload", 503);
  ASSERT_FALSE(run(s->async_flush()));
  emu_->faults().clear();
  ASSERT_EQ(s->status().kind, Kind::opened);
  ASSERT_GE(count("UploadPartCopy"), 1u);
  {
    BrokenFolder broken(staging_dir_path(cs.staging_root, "bkt", "cp"));
    EXPECT_FALSE(run(s->async_read(20, 100)));
    EXPECT_EQ(s->status().kind, Kind::opened);
  }
  EXPECT_TRUE(read(s, 0, 3 * kPart + 100) == model);
  auto closed = run(s->async_close());
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(stored("cp") == model);
}

// A temp-file quota too small to hold a part: the commit streams each part's body from its local
// bytes, the object and zeros instead of staging the part whole.
TEST_F(RwPartDataTest, PartsTooBigForTheQuotaAreStreamed) {
  std::string model = pattern(3 * kPart + 10, 7);
  put("q", model);
  RandomWriteStreamContext ctx(settings(4096));
  auto s = open(ctx, "q");
  ASSERT_TRUE(write(s, 100, "first"));
  model.replace(100, 5, "first");
  ASSERT_TRUE(write(s, 3 * kPart + 20, "tail"));  // grows the object: the gap reads as zeros
  model.resize(3 * kPart + 20, '\0');
  model += "tail";
  cut_bodies("q", 1);
  auto closed = run(s->async_close());
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(stored("q") == model);
  EXPECT_LE(quota_->used(), 4096u);
}

// A streamed body whose part file cannot be opened ends with the open's error: the open failure is
// counted once per attempt, no read failure is counted, and the body logs nothing of its own (the
// upload's failure line names the error).
TEST_F(RwPartDataTest, StreamedBodyReportsAnUnopenablePartFileByItsError) {
  const std::string model = pattern(kPart - 10, 8);
  put("u", model);
  auto cs = settings(4096);
  auto metrics = std::make_shared<nc::testing::RecordingMetrics>();
  auto core = std::make_shared<ClientCore>(*cs.client);
  core->metrics = metrics;
  cs.client = core;
  RandomWriteStreamContext ctx(cs);
  auto s = open(ctx, "u");
  ASSERT_TRUE(write(s, 100, "first"));
  base::log::LogCapture capture("debug");
  {
    BrokenFolder broken(staging_dir_path(cs.staging_root, "bkt", "u"));
    auto closed = run(s->async_close());
    ASSERT_FALSE(closed);
    EXPECT_NE(closed.error().to_string().find("Not a directory"), std::string::npos) << closed.error().to_string();
  }
  std::size_t opens = 0;
  for (const auto& call : metrics->calls()) {
    EXPECT_NE(call.name, "qozclient.read.file.failed");
    if (call.name != "qozclient.open.file.failed") continue;
    ++opens;
    EXPECT_EQ(call.labels, (std::vector<std::pair<std::string, std::string>>{{"bucket", "bkt"}}));
  }
  EXPECT_GE(opens, 1u);
  EXPECT_EQ(capture.count("[local_file]"), 0u);
  EXPECT_GE(capture.count("[random_read_write_stream] put object stream in bucket bkt with key u failed"), 1u);
  EXPECT_TRUE(stored("u") == model);
  (void)run(s->async_abort());
}

// A streamed body whose part file ends before the bytes it holds for the part fails with "early
// eof"; nothing of the part reaches the object.
TEST_F(RwPartDataTest, StreamedBodyOfAShortenedPartFileEndsEarly) {
  const std::string model = pattern(kPart - 10, 9);
  put("e", model);
  auto cs = settings(4096);
  RandomWriteStreamContext ctx(cs);
  auto s = open(ctx, "e");
  ASSERT_TRUE(write(s, 100, "first"));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(staging_dir_path(cs.staging_root, "bkt", "e"))) {
    std::filesystem::resize_file(entry.path(), 50);
    ++files;
  }
  ASSERT_EQ(files, 1u);
  auto closed = run(s->async_close());
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().to_string().find("early eof"), std::string::npos) << closed.error().to_string();
  EXPECT_TRUE(stored("e") == model);
  (void)run(s->async_abort());
}

// The temp-file quota is charged per byte first written to a part file and stays charged while the
// file is on disk: a part whose upload failed keeps its file and its charge when its stream is
// dropped, and gives both back when a truncation cuts it away.
TEST_F(RwPartDataTest, QuotaFollowsStagedBytes) {
  const auto staged_bytes = [&] {
    std::uint64_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp_)) {
      if (entry.is_regular_file()) n += entry.file_size();
    }
    return n;
  };
  std::size_t files = 0;
  {
    RandomWriteStreamContext ctx(settings(1 << 30));
    auto s = open(ctx, "t");
    ASSERT_TRUE(write(s, 0, std::string(10, 'a')));
    EXPECT_EQ(quota_->used(), 10u);
    ASSERT_TRUE(write(s, 5, std::string(10, 'b')));
    EXPECT_EQ(quota_->used(), 15u);
    ASSERT_TRUE(write(s, 0, std::string(15, 'c')));
    EXPECT_EQ(quota_->used(), 15u);
    ASSERT_TRUE(write(s, 2 * kPart, std::string(kPart, 'd')));
    EXPECT_EQ(quota_->used(), 15u + kPart);

    emulator::FaultRule refuse;
    refuse.operation = "UploadPart";
    refuse.count = -1;
    refuse.status = 403;
    emu_->faults().add(refuse);
    EXPECT_FALSE(run(s->async_flush()));
    emu_->faults().clear();
    // A part is made whole for its upload (part 2 of zeros) unless its task started after another
    // part's refusal had failed the stream and stood back: parts 1 and 3 keep the files their
    // writes made either way, and every byte on disk is charged.
    files = staged_files();
    EXPECT_GE(files, 2u);
    EXPECT_GE(quota_->used(), 15u + kPart);
    EXPECT_EQ(quota_->used(), staged_bytes());
    auto cut = run(s->async_truncate(0));
    if (cut) {
      EXPECT_EQ(staged_files(), 0u);
      EXPECT_EQ(quota_->used(), 0u);
      return;
    }
  }
  // The stream refused the truncation after its failure: its files stay for recovery, but with
  // the stream gone nothing can commit them, so they no longer hold back other writers' quota.
  EXPECT_EQ(staged_files(), files);
  EXPECT_EQ(quota_->used(), 0u);
}

// A part dropped with its stream keeps its file only while the file may hold bytes the service
// lacks; a file that repeats the service goes, and so does its charge.
TEST_F(RwPartDataTest, DroppedCleanPartsLeaveNoFile) {
  const std::string model = pattern(2 * kPart, 9);
  put("d", model);
  {
    RandomWriteStreamContext ctx(settings(1 << 30));
    auto s = open(ctx, "d");
    EXPECT_TRUE(read(s, 0, 2 * kPart) == model);
    EXPECT_EQ(staged_files(), 2u);
    EXPECT_EQ(quota_->used(), static_cast<std::uint64_t>(2 * kPart));
  }
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_EQ(quota_->used(), 0u);
}

// Staging files are entered in the open-file bound when they are made: random writes over many
// parts hold no more part files open than the bound allows.
TEST_F(RwPartDataTest, OpenPartFilesStayWithinTheBound) {
  RandomWriteStreamContext ctx(settings(0, 3));
  auto s = open(ctx, "f");
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(write(s, ((i * 7) % 24) * kPart + i, "x"));
  std::size_t open_staging = 0;
  const std::string root = temp_.string();
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[4096];
      const auto path = fmt::format("/proc/self/fd/{}", entry->d_name);
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(root)) ++open_staging;
    }
    ::closedir(dir);
  }
  EXPECT_LE(open_staging, 3u);
  ASSERT_TRUE(run(s->async_close()));
}

// A metrics sink that holds the first answered object read (a part's fill) until released, counts
// the part uploads the service took, and runs `on_file_failure` inside the task whose local file
// operation failed, before that task goes on.
class FillGate final : public MetricsSink {
 public:
  boost::asio::awaitable<void> counter(std::string_view name, std::uint64_t, MetricLabels labels) override {
    if (name.ends_with(".file.failed")) {
      if (on_file_failure) on_file_failure();
      co_return;
    }
    if (name != "uniclient.req.succeed") co_return;
    const auto action = std::ranges::find_if(labels, [](const MetricLabel& l) { return l.first == "action"; });
    if (action == labels.end()) co_return;
    if (action->second == "upload_part") {
      {
        std::lock_guard lock(mutex_);
        ++uploads_;
      }
      changed_.notify_all();
      co_return;
    }
    if (action->second != "get_object") co_return;
    auto opened = open_.notified();
    {
      std::lock_guard lock(mutex_);
      if (held_ || is_open_) co_return;
      held_ = true;
    }
    changed_.notify_all();
    co_await std::move(opened);
  }
  boost::asio::awaitable<void> histogram(std::string_view, std::int64_t, MetricLabels) override { co_return; }
  boost::asio::awaitable<void> gauge(std::string_view, std::string_view, MetricLabels) override { co_return; }

  // Park the test (false after 10 s): until the read is held, or `n` part uploads were taken.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  bool wait_uploads(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return uploads_ >= n; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      is_open_ = true;
    }
    open_.notify_all();
  }

  std::function<void()> on_file_failure;  // set before the sink is used

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool is_open_ = false;
  std::size_t uploads_ = 0;
  base::Notify open_;
};

// A flush pass's upload of a part fills the part from the object; a commit's send of that part
// waits for it. The fill's local write fails, which drops the part's local data with the user's
// change in it and fails the stream: the commit then sends nothing more, completes nothing and
// answers the failure, and the object keeps its old version (the waiting send must not fill the
// part from the object again and send it without the change).
TEST_F(RwPartDataTest, CommitNeverSendsAPartWhoseChangesAFailedPassFillDropped) {
  const std::string model = pattern(kPart, 11);
  ASSERT_TRUE(emu_->put_object("bkt", "o", model));
  auto gate = std::make_shared<FillGate>();
  std::optional<BrokenFolder> broken;
  gate->on_file_failure = [&broken] {
    if (broken) broken->mend();  // room for a fill again from the failure on
  };
  auto cs = settings(0, 1);  // one open part file: part 1's is opened again for the fill
  auto client = std::make_shared<ClientCore>(*cs.client);
  client->metrics = gate;
  cs.client = client;
  RandomWriteStreamContext ctx(cs);
  auto s = open(ctx, "o");
  ASSERT_TRUE(write(s, 5, "XYZ"));        // part 1: a change over the object's bytes
  ASSERT_TRUE(write(s, kPart, "tail"));   // part 2 holds the end; part 1 is behind it
  auto pass = base::spawn(runtime_.executor(), ctx.run_flush_pass());
  ASSERT_TRUE(gate->wait_held());  // the pass's fill of part 1 has the object's bytes, held
  auto flushing = base::spawn(runtime_.executor(), s->async_flush());
  ASSERT_TRUE(gate->wait_uploads(1));  // the commit sent part 2; its send of part 1 waits for the pass
  broken.emplace(staging_dir_path(cs.staging_root, "bkt", "o"));
  gate->open();
  auto pass_done = pass.join_blocking();
  ASSERT_TRUE(pass_done);
  auto flushed = flushing.join_blocking();
  ASSERT_TRUE(flushed);
  ASSERT_FALSE(*flushed);
  EXPECT_EQ(s->status().kind, Kind::aborted);
  EXPECT_EQ(count("CompleteMultipartUpload"), 0u);
  EXPECT_EQ(count("PutObject"), 0u);
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_TRUE(stored("o") == model);
  ASSERT_TRUE(run(s->async_abort()));
  ASSERT_TRUE(run(ctx.close()));
}

// Drives a body producer over `plan` and reads its body to the end: the bytes, the size of each
// chunk, and the failure that ended it, if any.
struct DrainedBody {
  std::string bytes;
  std::vector<std::size_t> chunks;
  std::optional<UniError> failure;
};

class RwBodyProducerTest : public RwPartDataTest {
 public:
  DrainedBody drain(ForceRecycleBodyPlan plan, const std::shared_ptr<WriteContext>& context) {
    auto queue = std::make_shared<BodyQueue>(kBodyQueueItems);
    auto producer = base::spawn(runtime_.executor(), force_recycle_remote_body(std::move(plan), context, queue));
    auto body = queue_body(queue, std::make_shared<std::uint64_t>(0));
    DrainedBody out;
    for (;;) {
      auto got = run(body->next());
      if (!got) {
        out.failure = got.error();
        break;
      }
      if (!*got) break;
      out.bytes += (**got).as_string_view();
      out.chunks.push_back((**got).bytes.size());
    }
    body.reset();
    EXPECT_TRUE(producer.join_blocking());
    return out;
  }
  static BodySegment segment(BodySegment::Kind kind, std::int64_t start, std::int64_t end) {
    BodySegment seg;
    seg.kind = kind;
    seg.start = start;
    seg.end = end;
    return seg;
  }
  static BodySegment memory(const std::string& bytes) {
    auto seg = segment(BodySegment::Kind::in_memory, 0, std::ssize(bytes));
    const auto b = bytes_of(bytes);
    seg.data = std::make_shared<const std::vector<std::byte>>(b.begin(), b.end());
    return seg;
  }
};

constexpr std::int64_t kMiB = 1 << 20;

// The body carries the plan's pieces in plan order: memory copies and zeros in chunks of at most
// 1 MiB, ranges of the part file, and ranges of the source read through one stream (a later range
// going on from its own start).
TEST_F(RwBodyProducerTest, SendsThePiecesInPlanOrder) {
  const std::string object = pattern(3 * kPart, 11);
  put("src", object);
  auto found = run(timed::head_object(core(), "bkt", "src", std::nullopt, std::nullopt));
  ASSERT_TRUE(found);
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "src");

  const std::string file_bytes = pattern(2 * kMiB + 100, 12);
  const auto path = temp_ / "body-part-file";
  std::ofstream(path, std::ios::binary) << file_bytes;
  const std::string memory_bytes = pattern(kMiB + 5, 13);

  ForceRecycleBodyPlan plan;
  plan.part_file_path = path.string();
  plan.remote = RemoteSegment{"src", found->object.etag, std::nullopt, 0, std::ssize(object), kPart, 2 * kPart};
  plan.segments.push_back(memory(memory_bytes));
  plan.segments.push_back(segment(BodySegment::Kind::remote, 10, 300));
  plan.segments.push_back(segment(BodySegment::Kind::local_file, 7, 2 * kMiB + 100));
  plan.segments.push_back(segment(BodySegment::Kind::zeros, 0, kMiB + 1));
  plan.segments.push_back(segment(BodySegment::Kind::remote, 1000, 2 * kPart));
  plan.segments.push_back(segment(BodySegment::Kind::zeros, 5, 5));

  auto body = drain(std::move(plan), s->write_context());
  ASSERT_FALSE(body.failure) << body.failure->to_string();
  const std::string expected = memory_bytes + object.substr(kPart + 10, 290) + file_bytes.substr(7) +
                               std::string(kMiB + 1, '\0') + object.substr(kPart + 1000, 2 * kPart - 1000);
  ASSERT_EQ(body.bytes.size(), expected.size());
  EXPECT_TRUE(body.bytes == expected);
  EXPECT_EQ(body.chunks.front(), static_cast<std::size_t>(kMiB));
  for (const auto n : body.chunks) EXPECT_LE(n, static_cast<std::size_t>(kMiB));
  (void)run(s->async_abort());
}

// A failure ends the body with one error item after what was already sent; a body dropped unread
// stops a producer waiting on the full queue, so that its join completes.
TEST_F(RwBodyProducerTest, FailuresEndTheBodyAndADroppedBodyStopsTheProducer) {
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "f");
  const auto short_file = temp_ / "body-short-file";
  std::ofstream(short_file, std::ios::binary) << "0123456789";
  const struct {
    const char* name;
    std::optional<std::string> path;
    BodySegment::Kind kind;
    std::string sent;  // before the failure
    std::string failure;
  } cases[] = {
      {"no file", (temp_ / "gone").string(), BodySegment::Kind::zeros, "", "No such file or directory"},
      {"short file", short_file.string(), BodySegment::Kind::local_file, "ab", "early eof"},
      {"no file open", std::nullopt, BodySegment::Kind::local_file, "ab",
       "local file is missing for force recycle upload"},
      {"no source", std::nullopt, BodySegment::Kind::remote, "ab",
       "remote stream is missing for force recycle upload, stream_id=[qoz://bkt/f#0] bucket=[bkt] key=[f] "
       "remote_key=[None] range=[4, 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForceRecycleBodyPlan plan;
    plan.part_file_path = c.path;
    plan.segments.push_back(memory("ab"));
    plan.segments.push_back(segment(c.kind, 4, 20));
    auto body = drain(std::move(plan), s->write_context());
    EXPECT_EQ(body.bytes, c.sent);
    ASSERT_TRUE(body.failure);
    EXPECT_EQ(body.failure->to_string(), c.failure);
  }

  auto queue = std::make_shared<BodyQueue>(kBodyQueueItems);
  ForceRecycleBodyPlan plan;
  plan.segments.push_back(segment(BodySegment::Kind::zeros, 0, 64 * kMiB));
  auto producer = base::spawn(runtime_.executor(), force_recycle_remote_body(std::move(plan), s->write_context(), queue));
  auto body = queue_body(queue, std::make_shared<std::uint64_t>(0));
  while (queue->size() < kBodyQueueItems) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  body.reset();
  EXPECT_TRUE(producer.join_blocking());
  EXPECT_TRUE(queue->is_closed());
  (void)run(s->async_abort());
}

// A forced put whose part file was removed fails with the body's own text; a put the service
// refuses before it reads the body fails with the service's answer. Neither changes the object.
TEST_F(RwBodyProducerTest, ForcedPutFailsWithTheBodysOrTheServicesError) {
  const std::string model = pattern(kPart - 10, 14);
  put("g", model);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "file removed");
    auto cs = settings(4096);
    RandomWriteStreamContext ctx(cs);
    auto s = open(ctx, "g");
    ASSERT_TRUE(write(s, 100, "first"));
    if (refused) {
      emulator::FaultRule rule;
      rule.operation = "PutObject";
      rule.key_regex = "^g$";
      rule.count = -1;
      rule.status = 403;
      rule.error_code = "AccessDenied";
      emu_->faults().add(rule);
    } else {
      for (const auto& entry : fs::directory_iterator(staging_dir_path(cs.staging_root, "bkt", "g"))) {
        fs::remove(entry.path());
      }
    }
    auto closed = run(s->async_close());
    ASSERT_FALSE(closed);
    if (refused) {
      EXPECT_EQ(closed.error().status_code(), 403) << closed.error().to_string();
    } else {
      EXPECT_NE(closed.error().to_string().find("No such file or directory"), std::string::npos)
          << closed.error().to_string();
    }
    EXPECT_TRUE(stored("g") == model);
    (void)run(s->async_abort());
    emu_->faults().clear();
  }
}

// Polls `done` every millisecond for at most 10 s; answers whether it came to hold.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// A streamed put dropped while it sends (its producer waiting for the source's bytes) counts no
// request on the stream and logs nothing. Its producer is not cancelled with it: it receives the
// answer of the GET it waited for, ends by itself at its next send, closing its read of the source
// without a failure line; the context's close joins it, and the stream's data goes with it.
TEST_F(RwBodyProducerTest, DroppedStreamedPutCountsNothingAndItsProducerEndsByItself) {
  const std::string model = pattern(kPart - 10, 15);
  put("dropped", model);
  auto ctx = std::make_unique<RandomWriteStreamContext>(settings());
  auto s = open(*ctx, "dropped");
  ASSERT_TRUE(write(s, 100, "abc"));  // the rest is the object's: the forced put streams it from there
  base::log::LogCapture capture("error");
  emulator::FaultRule slow;
  slow.operation = "GetObject";
  slow.key_regex = "^dropped$";
  slow.delay = std::chrono::milliseconds(1500);
  emu_->faults().add(slow);
  const auto requests = s->write_context()->request_count.load();
  const auto gets_before = count("GetObject");
  auto closing = base::spawn(runtime_.executor(), s->force_async_close_and_recycle());
  // The producer's GET reached the service, which holds it: the put is under way, its body waiting.
  ASSERT_TRUE(eventually([&] { return emu_->faults().pending() == 0; }));
  closing.abort();
  (void)closing.join_blocking();
  EXPECT_EQ(s->write_context()->request_count.load(), requests);
  const std::weak_ptr<WriteContext> data = s->write_context();
  s.reset();
  ASSERT_TRUE(run(ctx->close()));
  // The close returned once the producer had ended: nothing holds the stream's data any more (the
  // producer held it until its end, the GET's answer 1.5 s away when the put was dropped).
  ctx.reset();
  EXPECT_TRUE(data.expired());
  // The service answered the GET whole: the producer read it, it was not cut off.
  EXPECT_TRUE(eventually([&] { return count("GetObject") == gets_before + 1; }));
  EXPECT_EQ(capture.count("force recycle read remote failed"), 0u);
  EXPECT_EQ(capture.count("put object stream in bucket"), 0u);
  EXPECT_TRUE(stored("dropped") == model);
}

// Two reads of a part whose bytes are all in the service, at the same time: one fills the part
// with one GET; the other waits for it and reads the kept bytes.
TEST_F(RwPartDataTest, ConcurrentReadsOfAMissingPartSendOneGet) {
  const std::string model = pattern(kPart, 16);  // one part: no window reads past it
  put("both", model);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RandomWriteStreamContext ctx(settings());
    auto s = open(ctx, "both");
    emulator::FaultRule slow;
    slow.operation = "GetObject";
    slow.key_regex = "^both$";
    slow.delay = std::chrono::milliseconds(200);
    emu_->faults().add(slow);
    const auto before = gets();
    auto first = base::spawn(runtime_.executor(), s->async_read(10, 100));
    auto second = base::spawn(runtime_.executor(), s->async_read(kPart - 300, 300));
    auto a = first.join_blocking();
    auto b = second.join_blocking();
    ASSERT_TRUE(a && *a) << (a ? a->error().to_string() : "task failed");
    ASSERT_TRUE(b && *b) << (b ? b->error().to_string() : "task failed");
    EXPECT_TRUE(**a == model.substr(10, 100));
    EXPECT_TRUE(**b == model.substr(kPart - 300, 300));
    EXPECT_EQ(gets() - before, 1u);
    emu_->faults().clear();
    ASSERT_TRUE(run(ctx.close()));
  }
}

// Reads [at, at + out.size()) of `part` as a read of the stream does, the part's lock held shared.
boost::asio::awaitable<UniResult<void>> read_part(PartWriteStream& part, std::int64_t at, std::span<char> out) {
  auto shared = co_await part.lock.read();
  co_return co_await part.read(at, std::as_writable_bytes(out), kPart, false);
}

// A read finds the part's bytes missing while another task holds the part's data shared: its fill
// cannot take the data exclusively and waits for a release. The release of that shared hold wakes
// it; it then fills the part with one GET.
TEST_F(RwPartDataTest, AFillWaitingForTheDataIsWokenByTheReleaseOfASharedHold) {
  const std::string model = pattern(kPart, 17);
  put("held", model);
  RandomWriteStreamContext ctx(settings());
  auto s = open(ctx, "held");
  {
    PartWriteStream part(s->write_context(), 1);
    std::optional<PartWriteStream::DataHold<false>> held(run(part.read_data()));
    const auto before = gets();
    std::string out(100, '\0');
    auto reading = base::spawn(runtime_.executor(), read_part(part, 10, std::span(out)));
    ASSERT_TRUE(eventually([&] { return part.release_notify.has_waiters(); }));
    EXPECT_EQ(gets(), before);
    held.reset();
    if (!eventually([&] { return reading.is_finished(); })) {
      reading.abort();
      (void)reading.join_blocking();
      FAIL() << "the fill was not woken by the release of the shared hold";
    }
    auto got = reading.join_blocking();
    ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "task failed");
    EXPECT_TRUE(out == model.substr(10, 100));
    EXPECT_TRUE(part.local.covers(0, kPart));
    EXPECT_EQ(gets() - before, 1u);
  }
  ASSERT_TRUE(run(ctx.close()));
}

// A user's write of `bytes` at part offset `at`, the part's lock held exclusively.
boost::asio::awaitable<bool> write_part(PartWriteStream& part, std::int64_t at, std::string_view bytes) {
  auto exclusive = co_await part.lock.write();
  if (!co_await part.write_local(at, std::as_bytes(std::span(bytes)))) co_return false;
  part.mark_written();
  co_return true;
}

// What a fill whose local write failed does to the part, once it has the data exclusively: its
// local data goes, and where that data held the user's changes the stream fails.
boost::asio::awaitable<void> drop_local_data(PartWriteStream& part, bool held_changes) {
  const PartWriteStream::DataHold<true> exclusive(co_await part.data_lock.write(), part.release_notify);
  co_await part.release_local();
  if (held_changes) part.context->record_stream_error("local write failed: no space left on device");
}

// A read fills the missing bytes of a part; while its GET is held, another task queues for the
// part's data exclusively and, once the fill is done, drops the local data as a failed fill does.
// The read looks at the part again before it reads: it answers the object's bytes (never zeros),
// and where the dropped data held the user's change it answers the stream's failure rather than
// the object's older bytes.
TEST_F(RwPartDataTest, AReadLooksAgainWhenAnotherTaskDropsWhatItsFillMade) {
  const std::string model = pattern(kPart, 18);
  struct Case {
    const char* name;
    bool changed;
  };
  for (const Case c : {Case{"clean", false}, Case{"changed", true}}) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("drop-{}", c.name);
    ASSERT_TRUE(emu_->put_object("bkt", key, model));
    auto gate = std::make_shared<FillGate>();
    auto cs = settings();
    auto client = std::make_shared<ClientCore>(*cs.client);
    client->metrics = gate;
    cs.client = client;
    // A memory part: dropping it waits for nothing but the lock (see the loop below).
    auto pool = BufferPool::create(kPart, 0, QuotaLimiter::create(0));
    ASSERT_TRUE(pool);
    cs.memory_pool = *pool;
    RandomWriteStreamContext ctx(cs);
    auto s = open(ctx, key);
    {
      PartWriteStream part(s->write_context(), 1);
      if (c.changed) {
        ASSERT_TRUE(run(write_part(part, 50, "XYZ")));
      }
      std::string out(100, '\0');
      auto reading = base::spawn(runtime_.executor(), read_part(part, 10, std::span(out)));
      ASSERT_TRUE(gate->wait_held());
      ASSERT_TRUE(part.data_lock.is_write_locked());  // the read's fill, waiting for its GET
      // The dropping task runs on a loop of its own, driven from here: polled, it waits in the
      // lock's queue, so that it has the data before the read's next hold of it. Only the fill's
      // release posts into the loop, before the read goes on: the read's end orders it before the
      // loop goes.
      boost::asio::io_context loop;
      bool dropped = false;
      boost::asio::co_spawn(loop, drop_local_data(part, c.changed), [&](std::exception_ptr) { dropped = true; });
      loop.poll();
      ASSERT_FALSE(dropped);
      gate->open();
      const auto work = boost::asio::make_work_guard(loop);
      while (!dropped) loop.run_one();
      auto got = reading.join_blocking();
      ASSERT_TRUE(got);
      if (c.changed) {
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().message(), "local write failed: no space left on device");
      } else {
        ASSERT_TRUE(*got) << got->error().to_string();
        EXPECT_TRUE(out == model.substr(10, 100));
        EXPECT_TRUE(part.has_file() && part.file_path().empty());  // filled again, in memory
      }
    }
    if (c.changed) {
      ASSERT_TRUE(run(s->async_abort()));
    }
    ASSERT_TRUE(run(ctx.close()));
  }
}

}  // namespace
}  // namespace qoz::nc::rw::testing
