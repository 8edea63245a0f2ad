// The random read-write stream checked against an in-memory model file, plus one test per rule the
// model alone would not pin down.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>

#include "base/log_capture.hpp"
#include "base/log_sink.hpp"
#include "base/task.hpp"
#include "base/virtual_clock.hpp"
#include "nativeclient/services/file_slot.hpp"
#include "nativeclient/services/timed_calls.hpp"
#include "tests/nativeclient/jov_fixture.hpp"
#include "tests/nativeclient/rw/rw_fixture.hpp"

namespace qoz::nc::rw::testing {
namespace {

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

// Random positional writes, reads, truncates down and up, flushes, recycles and reopenings over
// tiny parts, a temp-file quota of three parts and two open staging files at most, with one-off
// service faults the SDK retries, commits whose creation or completion fails once (or whose answer
// is lost) and are tried again, a second stream that holds quota while idle (the writer's trigger
// makes the recycle commit it), and unmounts with a reopen in a new context. The flush loop opens
// multipart uploads for the settled parts of the growing file and sends them between the
// operations; the write policy is "remote" (conditional uploads) or "local" by seed; a closed
// stream now and then gets a metadata change, which reopens it and reaches the object (by the
// flush loop's push or the next close).
// After every flush and at the end the objects equal the models; every read equals the model.
void run_model(RwStreamTest& t, std::uint64_t seed) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  constexpr std::int64_t kPart = 64;
  std::mt19937_64 rng(seed);
  const std::string key = fmt::format("model/{}", seed);
  const std::string other_key = fmt::format("model/{}-idle", seed);
  // Two one-off faults of each kind, which the SDK's resends get past. The first set meets either
  // stream; the sets added anew after a step's own faults meet the stream's key only: the idle
  // stream's requests (the recycle's forced close, any time in the background) may be between
  // resends then, and two sets in a row would fail a request the model expects to go through.
  auto add_baseline_faults = [&](const std::string& key_regex) {
    for (const char* op : {"UploadPart", "PutObject", "GetObject", "UploadPartCopy", "CompleteMultipartUpload"}) {
      emulator::FaultRule r;
      r.operation = op;
      r.key_regex = key_regex;
      r.status = 503;
      r.count = 2;
      t.emu_->faults().add(r);
    }
  };
  add_baseline_faults("");
  const std::string only_key = fmt::format("^{}$", key);
  // Both background loops run all the time, on top of the operations.
  auto settings = t.context_settings(kPart, 3 * kPart);
  settings.flush_interval = std::chrono::milliseconds(3);
  settings.recycle_interval = std::chrono::milliseconds(5);
  settings.max_open_disk_files = 2;  // staging files are closed and reopened all the time
  settings.recycle_local_cache = seed % 2 == 1;  // odd seeds read parts back from open uploads
  settings.remote_write_policy = seed % 5 < 3;
  // Most seeds stage some parts in memory: one block a part, room under half the quota for one to
  // three parts, so that parts go to memory and to files side by side. One seed in four has blocks
  // smaller than a part: every part goes to a file.
  auto memory_quota = QuotaLimiter::create(static_cast<std::uint64_t>(2 * (1 + seed % 3) * kPart));
  if (seed % 4 != 0) {
    auto pool = BufferPool::create(seed % 4 == 1 ? kPart / 2 : kPart, 0, memory_quota);
    ASSERT_TRUE(pool);
    settings.memory_pool = *pool;
  }
  auto ctx = std::make_unique<RandomWriteStreamContext>(settings);
  std::string model;
  std::string other_model;
  auto stream = t.open(*ctx, key);
  ASSERT_TRUE(stream);
  auto other = t.open(*ctx, other_key);
  ASSERT_TRUE(other);
  auto check_stored = [&](const char* when) {
    auto got = t.stored(key);
    ASSERT_TRUE(got) << when;
    ASSERT_EQ(got->size(), model.size()) << when;
    ASSERT_TRUE(*got == model) << when << ": object differs from the model";
  };
  // After the stream failed: the object is what the last commit left, either the last explicit
  // commit or a forced one of the recycle since; the stream is dropped and opened anew on it.
  // `states`: the model after the last explicit commit and after each write since (the recycle
  // may have committed any of them by force).
  auto reopen_after_failure = [&](const std::vector<std::string>& states, const char* when) {
    ASSERT_TRUE(stream->status().kind == StreamStatus::Kind::aborted ||
                stream->status().kind == StreamStatus::Kind::invalid)
        << when;
    auto got = t.stored(key);
    ASSERT_TRUE(got) << when;
    ASSERT_TRUE(std::find(states.begin(), states.end(), *got) != states.end())
        << when << ": object is none of the states since the last commit";
    model = *got;
    (void)t.run(stream->async_abort());
    ctx->remove_if_registered("bkt", key, 0, stream);
    stream = t.open(*ctx, key);
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->size(), static_cast<std::int64_t>(model.size()));
  };
  // Whether a background step failed the stream: the flush loop's part uploads and the recycle's
  // forced close and uploads run beside the model's steps, so a fault set up for a step (a broken
  // staging folder, a refused part) may meet one of them instead, and that fails the stream as it
  // would fail the step's own request, perhaps only after the step ended.
  // Each of them holds an upload permit until its failure is on the stream: once every permit is
  // free at one time, no step that began under the fault is still on its way.
  auto failed_in_background = [&] {
    {
      auto all = t.run(stream->write_context()->settings.permits->acquire(
          static_cast<std::size_t>(settings.request_concurrency)));
      EXPECT_TRUE(all);
    }
    const auto kind = stream->status().kind;
    return kind == StreamStatus::Kind::aborted || kind == StreamStatus::Kind::invalid;
  };
  // A failed local write, once in a seed: the stream's staging folder turns into a file, so part
  // files can neither be made nor opened again (open handles still write), until one write fails
  // (or eight went through). A background step that meets the broken folder fails the stream too.
  const bool breaks_folder = seed % 5 == 2;
  const int break_at = 20 + static_cast<int>(seed % 60);
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    if (breaks_folder && step == break_at) {
      auto flushed = t.run(stream->async_flush());
      ASSERT_TRUE(flushed) << flushed.error().to_string();
      check_stored("before the folder breaks");
      std::vector<std::string> states{model};
      const fs::path folder = staging_dir_path(settings.staging_root, "bkt", key);
      const fs::path aside = folder.string() + ".aside";
      std::error_code ec;
      fs::create_directories(folder, ec);
      fs::rename(folder, aside);
      { std::ofstream(folder.string()) << "not a folder"; }
      bool failed = false;
      for (int i = 0; i < 8 && !failed; ++i) {
        const std::int64_t at = static_cast<std::int64_t>(rng() % (model.size() + 4 * kPart));
        const std::string data = random_bytes(rng, 1 + rng() % kPart);
        failed = !t.write(stream, at, data);
        if (!failed) {
          if (static_cast<std::size_t>(at) + data.size() > model.size()) model.resize(at + data.size(), '\0');
          model.replace(static_cast<std::size_t>(at), data.size(), data);
          states.push_back(model);
        }
      }
      // Back in place; a background step may have made the folder anew meanwhile: the files move in.
      fs::remove(folder, ec);
      fs::rename(aside, folder, ec);
      if (fs::exists(aside)) {
        fs::create_directories(folder, ec);
        for (const auto& entry : fs::directory_iterator(aside)) {
          fs::rename(entry.path(), folder / entry.path().filename(), ec);
        }
        fs::remove_all(aside, ec);
      }
      // Background steps run in the window too and may meet the broken folder: see
      // failed_in_background.
      if (failed || failed_in_background()) {
        reopen_after_failure(states, failed ? "after a failed local write" : "after a background step failed");
        if (t.HasFatalFailure()) return;
      }
      continue;
    }
    const auto pick = rng() % 100;
    const std::int64_t size = static_cast<std::int64_t>(model.size());
    if (pick < 40) {
      const std::int64_t at = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size + 2 * kPart));
      const std::string data = random_bytes(rng, 1 + rng() % (2 * kPart));
      auto wrote = t.write(stream, at, data);
      ASSERT_TRUE(wrote) << wrote.error().to_string();
      if (static_cast<std::size_t>(at) + data.size() > model.size()) model.resize(at + data.size(), '\0');
      model.replace(static_cast<std::size_t>(at), data.size(), data);
    } else if (pick < 63) {
      const std::int64_t at = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size + 10));
      const std::int64_t n = static_cast<std::int64_t>(rng() % (3 * kPart));
      const std::string expect = at >= size ? std::string() : model.substr(at, n);
      if (rng() % 3 == 0) {
        // Reads of the same parts at once (they share the parts' locks; one fills, the other waits
        // for the fill and reads it).
        auto first = base::spawn(t.runtime_.executor(), stream->async_read(at, n));
        auto second = base::spawn(t.runtime_.executor(), stream->async_read(at, n));
        for (auto* task : {&first, &second}) {
          auto got = t.runtime_.block_on(task->join());
          ASSERT_TRUE(got && *got && **got) << "concurrent read " << at << "+" << n;
          ASSERT_TRUE(***got == expect) << "concurrent read " << at << "+" << n;
        }
      } else {
        ASSERT_TRUE(t.read(stream, at, n) == expect) << "read " << at << "+" << n;
      }
    } else if (pick < 74) {
      const std::int64_t to = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(size + 3 * kPart));
      auto cut = t.run(stream->async_truncate(to));
      ASSERT_TRUE(cut) << cut.error().to_string();
      model.resize(static_cast<std::size_t>(to), '\0');
    } else if (pick < 86) {
      // Now and then the commit's creation or completion fails once (or its answer is lost): a
      // failed flush leaves the stream open and the next one commits.
      // (A lost answer costs the client's wait for it: rarer than the refusals.)
      const auto roll = rng() % 16;
      const std::uint64_t fault = roll < 11 ? 0 : roll < 13 ? 1 : roll < 15 ? 2 : 3;
      if (fault != 0) {
        emulator::FaultRule r;
        r.operation = fault == 1 ? "CreateMultipartUpload" : "CompleteMultipartUpload";
        r.key_regex = only_key;
        if (fault == 3) {
          r.drop_after_run = true;
        } else {
          r.status = 403;
          r.error_code = "AccessDenied";
        }
        t.emu_->faults().add(r);
      }
      auto flushed = t.run(stream->async_flush());
      if (!flushed) {
        ASSERT_NE(fault, 0u) << flushed.error().to_string();
        ASSERT_EQ(stream->status().kind, StreamStatus::Kind::opened) << flushed.error().to_string();
        flushed = t.run(stream->async_flush());
      }
      ASSERT_TRUE(flushed) << flushed.error().to_string();
      EXPECT_EQ(flushed->size, static_cast<std::int64_t>(model.size()));
      check_stored("after flush");
      if (fault != 0) {
        // A fault the commit did not meet (a single put) must not hit a later step.
        t.emu_->faults().clear();
        add_baseline_faults(only_key);
      }
    } else if (pick < 88) {
      (void)t.run(stream->force_recycle_uploaded_part_local_cache());
    } else if (pick < 90) {
      // The recycle's forced close: it commits without taking quota and closes, or stands back.
      auto forced = t.run(stream->force_async_close_and_recycle());
      ASSERT_TRUE(forced) << forced.error().to_string();
      if (stream->status().kind == StreamStatus::Kind::closed) check_stored("after a forced close");
    } else if (pick < 91 && size > 2 * kPart) {
      // A commit of many parts with one part upload refused: the stream fails and the upload goes.
      auto flushed = t.run(stream->async_flush());
      ASSERT_TRUE(flushed) << flushed.error().to_string();
      std::vector<std::string> states{model};
      for (std::int64_t at = 0; at < size; at += kPart) {
        const std::string data = random_bytes(rng, 1 + rng() % 8);
        ASSERT_TRUE(t.write(stream, at, data));
        if (static_cast<std::size_t>(at) + data.size() > model.size()) model.resize(at + data.size(), '\0');
        model.replace(static_cast<std::size_t>(at), data.size(), data);
        states.push_back(model);
      }
      t.emu_->faults().clear();
      emulator::FaultRule refused;
      refused.operation = "UploadPart";
      refused.key_regex = only_key;
      refused.status = 400;
      t.emu_->faults().add(refused);
      auto refused_flush = t.run(stream->async_flush());
      t.emu_->faults().clear();
      add_baseline_faults(only_key);
      // A part upload of the flush loop already on its way may meet the refusal instead: the
      // flush then sends that part itself and may commit, and the stream fails all the same.
      if (refused_flush) check_stored("after a commit the refusal missed");  // a forced commit sent every part first
      if (!refused_flush || failed_in_background()) {
        reopen_after_failure(states, "after a refused part");
        if (t.HasFatalFailure()) return;
      }
    } else if (pick < 94) {
      // The other stream holds at most one part of quota and then idles.
      const std::int64_t at = static_cast<std::int64_t>(rng() % (kPart / 2));
      const std::string data = random_bytes(rng, 1 + rng() % (kPart / 2));
      auto wrote = t.write(other, at, data);
      ASSERT_TRUE(wrote) << wrote.error().to_string();
      if (static_cast<std::size_t>(at) + data.size() > other_model.size()) other_model.resize(at + data.size(), '\0');
      other_model.replace(static_cast<std::size_t>(at), data.size(), data);
    } else if (pick < 98) {
      auto closed = t.run(stream->async_close());
      ASSERT_TRUE(closed) << closed.error().to_string();
      check_stored("after close");
      if (rng() % 2 == 0) {
        const std::string value = std::to_string(step);
        ASSERT_TRUE(t.run(stream->async_update_attr(false, UniTextMap{{"step", value}})));
        ASSERT_EQ(stream->status().kind, StreamStatus::Kind::opened);
        closed = t.run(stream->async_close());
        ASSERT_TRUE(closed) << closed.error().to_string();
        auto head = t.run(timed::head_object(t.core(), "bkt", key, std::nullopt, std::nullopt));
        ASSERT_TRUE(head) << head.error().to_string();
        ASSERT_TRUE(head->object.meta.contains("step"));
        ASSERT_EQ(head->object.meta.at("step"), value);
        check_stored("after a metadata change");
      }
      ctx->remove_if_registered("bkt", key, 0, stream);
      stream = t.open(*ctx, key);
      ASSERT_TRUE(stream);
      ASSERT_EQ(stream->size(), static_cast<std::int64_t>(model.size()));
    } else {
      // Unmount and mount again: every stream is committed, and a new context opens the objects.
      auto closed = t.run(ctx->close(/*remove_stream_folder=*/true));
      ASSERT_TRUE(closed) << closed.error().to_string();
      check_stored("after unmount");
      ASSERT_TRUE(t.stored(other_key) == other_model);
      stream.reset();
      other.reset();
      ctx = std::make_unique<RandomWriteStreamContext>(settings);
      stream = t.open(*ctx, key);
      other = t.open(*ctx, other_key);
      ASSERT_TRUE(stream && other);
      ASSERT_EQ(stream->size(), static_cast<std::int64_t>(model.size()));
      ASSERT_TRUE(t.read(stream, 0, static_cast<std::int64_t>(model.size())) == model);
    }
    ASSERT_LE(ctx->temp_quota()->used(), 3u * kPart);
  }
  ASSERT_TRUE(t.read(stream, 0, static_cast<std::int64_t>(model.size()) + 5) == model);
  ASSERT_TRUE(t.read(other, 0, static_cast<std::int64_t>(other_model.size()) + 5) == other_model);
  auto closed = t.run(ctx->close());
  ASSERT_TRUE(closed) << closed.error().to_string();
  check_stored("at the end");
  EXPECT_TRUE(t.stored(other_key) == other_model);
  EXPECT_EQ(ctx->temp_quota()->used(), 0u);
  stream.reset();
  other.reset();
  EXPECT_EQ(memory_quota->used(), 0u);
}

// The model's runs log thousands of warnings (every injected fault, every give-way): they are kept
// out of the output, and the last of them are printed with a failure, next to its message.
class LogTail final : public base::log::Sink {
 public:
  void write(const base::log::Record& record) noexcept override {
    try {
      std::lock_guard lock(mutex_);
      lines_.push_back(record.line(base::log::SpanAdmission::all()));
      if (lines_.size() > kKept) lines_.pop_front();
    } catch (...) {
    }
  }
  void print() {
    std::lock_guard lock(mutex_);
    std::cerr << "last " << lines_.size() << " log lines:\n";
    for (const auto& line : lines_) std::cerr << line << '\n';
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static constexpr std::size_t kKept = 60;
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

TEST_F(RwStreamTest, MatchesTheModelAcrossSeeds) {
  auto tail = std::make_shared<LogTail>();
  base::log::replace_sinks({tail});
  struct Restore {
    ~Restore() { base::log::replace_sinks({}); }
  } restore;
  // The same seeds on every run, so that a failure can be run again; a soak run names its own
  // first seed (`QOZ_RW_SEED`) and how many (`QOZ_RW_SEEDS`).
  std::uint64_t first = 100;
  if (const char* s = std::getenv("QOZ_RW_SEED")) first = std::strtoull(s, nullptr, 10);
  int fresh = 8;
  if (const char* s = std::getenv("QOZ_RW_SEEDS")) fresh = std::max(1, std::atoi(s));
  // Seeds kept from earlier failures run first, then the run's own.
  std::vector<std::uint64_t> seeds{1, 2, 3, 42};
  for (int i = 0; i < fresh; ++i) {
    // A seed runs once: a second run would open the object the first one left.
    if (std::find(seeds.begin(), seeds.end(), first + i) == seeds.end()) seeds.push_back(first + i);
  }
  for (auto seed : seeds) {
    emu_->faults().clear();
    tail->clear();
    run_model(*this, seed);
    if (HasFatalFailure() || HasNonfatalFailure()) {
      tail->print();
      ADD_FAILURE() << "reproduce with QOZ_RW_SEED=" << seed;
      return;
    }
  }
}

// After a truncate and a grow the old bytes never come back: the grown range reads zeros, from
// the stream and from the flushed object, also for a part recreated past the truncation point.
TEST_F(RwStreamTest, TruncateThenGrowReadsZeros) {
  const std::string base(300, 'b');
  ASSERT_TRUE(emu_->put_object("bkt", "t", base));
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "t");
  ASSERT_TRUE(run(s->async_truncate(100)));
  ASSERT_TRUE(run(s->async_truncate(300)));
  std::string expect = base.substr(0, 100) + std::string(200, '\0');
  EXPECT_TRUE(read(s, 0, 300) == expect);
  auto flushed = run(s->async_flush());
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_TRUE(stored("t") == expect);
}

// A flush after a call that changed no byte (an empty write) of a one-part object already stored
// under the stream's key sends nothing: no put and no copy of the object onto itself, so a version
// another client stored meanwhile stays and the flush succeeds, under either write policy.
TEST_F(RwStreamTest, FlushWithoutAChangedByteSendsNothing) {
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    const std::string key = remote ? "same-r" : "same-l";
    ASSERT_TRUE(emu_->put_object("bkt", key, "0123456789"));
    auto settings = context_settings(64);
    settings.remote_write_policy = remote;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 4, ""));
    ASSERT_TRUE(emu_->put_object("bkt", key, "another!!!"));
    emu_->clear_requests();
    auto flushed = run(s->async_flush());
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    auto closed = run(s->async_close());
    ASSERT_TRUE(closed) << closed.error().to_string();
    for (const auto& r : emu_->requests()) {
      EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method << " " << r.operation;
    }
    EXPECT_TRUE(stored(key) == "another!!!");
    ASSERT_TRUE(run(ctx.close()));
  }
  // An attribute change beside a write that changed no byte goes out alone, as one metadata
  // request: no put, copy or part, for a file of one part and of several.
  struct AttrCase {
    std::string key;
    std::string base;
    std::int64_t empty_write_at;
  };
  for (const auto& c : {AttrCase{"same-a", "0123456789", 4},
                        AttrCase{"parts-attr", letters(3 * kSmallPart - 10), 2 * kSmallPart}}) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(emu_->put_object("bkt", c.key, c.base));
    RandomWriteStreamContext ctx(context_settings(kSmallPart));
    auto s = open(ctx, c.key);
    ASSERT_TRUE(write(s, c.empty_write_at, ""));
    ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"mode", "0600"}})));
    emu_->clear_requests();
    ASSERT_TRUE(run(s->async_flush()));
    ASSERT_TRUE(run(s->async_close()));
    std::vector<std::string> sent;
    for (const auto& r : emu_->requests()) {
      if (r.method != "GET" && r.method != "HEAD") sent.push_back(r.operation);
    }
    EXPECT_EQ(sent, std::vector<std::string>{"SetObjectMeta"});
    auto meta = run(timed::head_object(core(), "bkt", c.key, std::nullopt, std::nullopt));
    ASSERT_TRUE(meta) << meta.error().to_string();
    EXPECT_EQ(meta->object.meta.at("mode"), "0600");
    EXPECT_TRUE(stored(c.key) == c.base);
    ASSERT_TRUE(run(ctx.close()));
  }
}

// The same for every size, a file of several parts and an empty one too: a commit in which no
// part holds a changed byte, every part still reads the stored object and that object is still
// under the stream's key sends nothing (no put, and no multipart upload copying the object onto
// itself, both refused or overwriting once another client replaced the file). Whether the stream
// was opened on the object or committed it itself, and whether a flush, a close or the recycle's
// forced close commits, the other client's version stays and the answer is the stream's object.
TEST_F(RwStreamTest, CommitWithoutAChangedByteSendsNothingAtAnySize) {
  const std::string other = letters(2 * kSmallPart + 5, 'A');
  enum class End : std::uint8_t { flush, close, forced };
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, std::size_t{3 * kSmallPart - 10}}) {
    const std::string base = letters(size);
    for (const bool remote : {true, false}) {
      for (const bool committed : {false, true}) {
        for (const End end : {End::flush, End::close, End::forced}) {
          const std::string key =
              fmt::format("same-{}-{}-{}-{}", size, remote ? "remote" : "local", committed ? "committed" : "opened",
                          end == End::flush ? "flush" : end == End::close ? "close" : "forced");
          SCOPED_TRACE(key);
          ASSERT_TRUE(emu_->put_object("bkt", key, base));
          auto settings = context_settings(kSmallPart);
          settings.remote_write_policy = remote;
          RandomWriteStreamContext ctx(settings);
          auto s = open(ctx, key);
          std::string content = base;
          if (committed) {
            // The stream's own commit becomes the object its parts read.
            if (size == 0) {
              ASSERT_TRUE(run(s->async_truncate(0)));
            } else {
              ASSERT_TRUE(write(s, static_cast<std::int64_t>(size / 2), "Z"));
              content[size / 2] = 'Z';
            }
            ASSERT_TRUE(run(s->async_flush()));
            ASSERT_TRUE(stored(key) == content);
          }
          ASSERT_TRUE(write(s, std::min<std::int64_t>(4, static_cast<std::int64_t>(size)), ""));
          ASSERT_TRUE(emu_->put_object("bkt", key, other));
          emu_->clear_requests();
          if (end == End::flush) {
            auto flushed = run(s->async_flush());
            ASSERT_TRUE(flushed) << flushed.error().to_string();
            EXPECT_EQ(flushed->size, static_cast<std::int64_t>(size));
            EXPECT_EQ(flushed->etag, s->write_context()->object_base()->etag);
          }
          if (end != End::forced) {
            auto closed = run(s->async_close());
            ASSERT_TRUE(closed) << closed.error().to_string();
            EXPECT_EQ(closed->size, static_cast<std::int64_t>(size));
          } else {
            auto done = run(s->force_async_close_and_recycle());
            ASSERT_TRUE(done) << done.error().to_string();
          }
          for (const auto& r : emu_->requests()) {
            EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method << " " << r.operation;
          }
          EXPECT_TRUE(stored(key) == other);
          EXPECT_EQ(open_uploads(), 0u);
          EXPECT_NE(s->status().kind, StreamStatus::Kind::invalid);
          EXPECT_NE(s->status().kind, StreamStatus::Kind::aborted);
          ASSERT_TRUE(run(ctx.close()));
        }
      }
    }
  }
}

// A file cut to nothing while its multipart upload is open is committed through that upload as one
// empty part 1: the object is stored empty, whether part 1 held local data or was never touched.
TEST_F(RwStreamTest, CutToNothingUnderAnOpenUploadStoresAnEmptyObject) {
  for (const bool part1_written : {true, false}) {
    const std::string key = fmt::format("emptied-{}", part1_written ? "written" : "untouched");
    SCOPED_TRACE(key);
    ASSERT_TRUE(emu_->put_object("bkt", key, letters(3 * kSmallPart)));
    RandomWriteStreamContext ctx(context_settings(kSmallPart));
    auto s = open(ctx, key);
    if (part1_written) {
      ASSERT_TRUE(write(s, 0, "abc"));
    }
    ASSERT_TRUE(write(s, kSmallPart, letters(kSmallPart, 'q')));  // part 2 whole and passed
    ASSERT_TRUE(run(ctx.run_flush_pass()));
    ASSERT_EQ(open_uploads(), 1u);
    ASSERT_TRUE(run(s->async_truncate(0)));
    auto flushed = run(s->async_flush());
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_EQ(flushed->size, 0);
    EXPECT_TRUE(stored(key) == std::string());
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
    ASSERT_TRUE(run(ctx.close()));
  }
}

// A part sent ahead into the open upload and then cut off by a truncate back to the object's size
// leaves nothing to commit: the flush (or the recycle's forced close) sends no copy and no
// completion, answers the object, and aborts the upload, which holds only the removed part. The
// other client's version stays and the stream goes on. An abort that fails leaves the answer as it
// is and the upload for the next commit to abort; an attribute change is still pushed by the close
// or the flush (nothing would carry it to the object later), once: the abort that ends the upload
// later sends it no more.
TEST_F(RwStreamTest, UploadHoldingOnlyRemovedPartsLeavesNothingToCommit) {
  const std::string base = letters(3 * kSmallPart);
  const std::string other = letters(2 * kSmallPart + 5, 'A');
  enum class End : std::uint8_t {
    flush,
    forced,
    flush_abort_refused,
    close_abort_refused,
    retired_abort_refused,
    attr_close_abort_refused,
    attr_flush_abort_refused
  };
  for (const End end : {End::flush, End::forced, End::flush_abort_refused, End::close_abort_refused,
                        End::retired_abort_refused, End::attr_close_abort_refused, End::attr_flush_abort_refused}) {
    const std::string key = fmt::format("removed-{}", static_cast<int>(end));
    SCOPED_TRACE(key);
    ASSERT_TRUE(emu_->put_object("bkt", key, base));
    auto settings = context_settings(kSmallPart);
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 3 * kSmallPart, letters(kSmallPart + 1, 'q')));  // part 4 whole and passed
    ASSERT_TRUE(run(ctx.run_flush_pass()));
    ASSERT_EQ(count("UploadPart"), 1u);
    ASSERT_EQ(open_uploads(), 1u);
    ASSERT_TRUE(run(s->async_truncate(3 * kSmallPart)));
    const std::string etag = s->write_context()->object_base()->etag;
    ASSERT_TRUE(emu_->put_object("bkt", key, other));
    emu_->clear_requests();
    const bool closed_abort_refused = end == End::close_abort_refused || end == End::retired_abort_refused ||
                                      end == End::attr_close_abort_refused;
    const bool attr = end == End::attr_close_abort_refused || end == End::attr_flush_abort_refused;
    const bool flush_abort_refused = end == End::flush_abort_refused || end == End::attr_flush_abort_refused;
    if (flush_abort_refused || closed_abort_refused) refuse_all("AbortMultipartUpload", 403);
    if (attr) {
      ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"mode", "0600"}})));
    }
    if (closed_abort_refused) {
      // The close's own try is refused too: the context's close ends the upload, or the abort
      // that retires the stream once it was detached (closed too long, or replaced by an open).
      ASSERT_TRUE(run(s->async_close()));
      EXPECT_EQ(open_uploads(), 1u);
      if (end == End::attr_close_abort_refused) {
        EXPECT_EQ(count("SetObjectMeta"), 1u);
        auto head = run(timed::head_object(core(), "bkt", key, std::nullopt, std::nullopt));
        ASSERT_TRUE(head) << head.error().to_string();
        EXPECT_EQ(head->object.meta.at("mode"), "0600");
      }
      emu_->faults().clear();
      if (end == End::retired_abort_refused) {
        ASSERT_TRUE(s->try_detach_closed(std::chrono::seconds(0)));
        ASSERT_EQ(s->status().kind, StreamStatus::Kind::detached);
        (void)run(s->async_abort());
        EXPECT_EQ(open_uploads(), 0u);
      }
      ASSERT_TRUE(run(ctx.close()));
      EXPECT_EQ(open_uploads(), 0u);
      // Sent once by the close, never again by the abort that ends the upload.
      EXPECT_EQ(count("SetObjectMeta"), end == End::attr_close_abort_refused ? 1u : 0u);
      for (const char* op : {"UploadPart", "UploadPartCopy", "CompleteMultipartUpload", "PutObject", "CopyObject"}) {
        EXPECT_EQ(count(op), 0u) << op;
      }
      EXPECT_TRUE(stored(key) == other);
      continue;
    }
    if (end == End::forced) {
      auto done = run(s->force_async_close_and_recycle());
      ASSERT_TRUE(done) << done.error().to_string();
    } else {
      auto flushed = run(s->async_flush());
      ASSERT_TRUE(flushed) << flushed.error().to_string();
      EXPECT_EQ(flushed->size, 3 * kSmallPart);
      EXPECT_EQ(flushed->etag, etag);
    }
    for (const char* op : {"UploadPart", "UploadPartCopy", "CompleteMultipartUpload", "PutObject", "CopyObject"}) {
      EXPECT_EQ(count(op), 0u) << op;
    }
    EXPECT_TRUE(stored(key) == other);
    EXPECT_NE(s->status().kind, StreamStatus::Kind::invalid);
    EXPECT_NE(s->status().kind, StreamStatus::Kind::aborted);
    if (attr) {
      EXPECT_EQ(count("SetObjectMeta"), 1u);
      auto head = run(timed::head_object(core(), "bkt", key, std::nullopt, std::nullopt));
      ASSERT_TRUE(head) << head.error().to_string();
      EXPECT_EQ(head->object.meta.at("mode"), "0600");
    }
    if (flush_abort_refused) {
      EXPECT_EQ(open_uploads(), 1u);
      EXPECT_FALSE(s->write_context()->upload_id().empty());
      emu_->faults().clear();
      auto again = run(s->async_flush());
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->etag, etag);
      EXPECT_EQ(count("CompleteMultipartUpload"), 0u);
    }
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_TRUE(s->write_context()->upload_id().empty());
    ASSERT_TRUE(run(ctx.close()));
    EXPECT_TRUE(stored(key) == other);
    EXPECT_EQ(count("SetObjectMeta"), attr ? 1u : 0u);  // the second flush and the close send it no more
  }
}

// A file of several parts committed by the stream, then cut back to its first part: the first part
// carries the whole object's etag from the completion, yet is not the object, and the cut is
// stored by every kind of commit.
TEST_F(RwStreamTest, CutBackToTheFirstPartOfACommittedFileIsStored) {
  enum class End : std::uint8_t { flush, close, forced };
  for (const End end : {End::flush, End::close, End::forced}) {
    const std::string key = fmt::format("cut-first-{}", static_cast<int>(end));
    SCOPED_TRACE(key);
    emu_->clear_requests();
    RandomWriteStreamContext ctx(context_settings(kSmallPart));
    auto s = open(ctx, key);
    const std::string content = letters(3 * kSmallPart + 7, 'k');
    ASSERT_TRUE(write(s, 0, content));
    auto committed = run(s->async_flush());
    ASSERT_TRUE(committed) << committed.error().to_string();
    ASSERT_EQ(count("CompleteMultipartUpload"), 1u);
    ASSERT_TRUE(run(s->async_truncate(kSmallPart)));
    if (end == End::forced) {
      auto done = run(s->force_async_close_and_recycle());
      ASSERT_TRUE(done) << done.error().to_string();
    } else {
      auto done = end == End::close ? run(s->async_close()) : run(s->async_flush());
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(done->size, kSmallPart);
    }
    EXPECT_TRUE(stored(key) == content.substr(0, kSmallPart));
    ASSERT_TRUE(run(ctx.close()));
  }
}

// A commit of several parts still goes out when anything differs from the stored object under the
// stream's key: a part written (even with the bytes it had), a part whose bytes no longer come from
// the object (cut off and grown back), another size, another key, or a part that went ahead into
// an open multipart upload.
TEST_F(RwStreamTest, CommitOfSeveralPartsWithAChangeStillGoesOut) {
  const std::string base = letters(3 * kSmallPart - 10);
  struct Case {
    const char* name;
    std::function<void(RwStreamTest&, const RandomReadWriteStreamRef&, std::string&, std::string&)> change;
    bool pass = false;  // the flush pass runs after the change
    bool remote = true;  // a renamed stream whose object stayed under the old key writes unconditionally
  };
  const Case cases[] = {
      {"one byte of part 2",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model, std::string&) {
         ASSERT_TRUE(t.write(s, kSmallPart + 3, "Z"));
         model[kSmallPart + 3] = 'Z';
       }},
      {"the same bytes again",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model, std::string&) {
         ASSERT_TRUE(t.write(s, 5, model.substr(5, 4)));
       }},
      {"cut to a part boundary and grown back",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model, std::string&) {
         ASSERT_TRUE(t.run(s->async_truncate(2 * kSmallPart)));
         ASSERT_TRUE(t.run(s->async_truncate(static_cast<std::int64_t>(model.size()))));
         model = model.substr(0, 2 * kSmallPart) + std::string(model.size() - 2 * kSmallPart, '\0');
       }},
      {"grown by a byte",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model, std::string&) {
         ASSERT_TRUE(t.write(s, static_cast<std::int64_t>(model.size()), "!"));
         model += "!";
       }},
      {"renamed",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string&, std::string& key) {
         key += "-renamed";
         ASSERT_TRUE(t.run(s->async_rebind_key(key, std::nullopt, nullptr)));
         ASSERT_TRUE(t.write(s, 4, ""));
       },
       false,
       false},
      {"part 1 uploaded ahead with the same bytes",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model, std::string&) {
         ASSERT_TRUE(t.write(s, 0, model.substr(0, kSmallPart)));
       },
       true},
  };
  for (const auto& c : cases) {
    std::string key = fmt::format("change-{}", c.name);
    SCOPED_TRACE(key);
    ASSERT_TRUE(emu_->put_object("bkt", key, base));
    auto settings = context_settings(kSmallPart);
    settings.remote_write_policy = c.remote;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    std::string model = base;
    emu_->clear_requests();
    c.change(*this, s, model, key);
    if (c.pass) {
      ASSERT_TRUE(run(ctx.run_flush_pass()));
      EXPECT_EQ(count("UploadPart"), 1u);
      EXPECT_FALSE(s->write_context()->upload_id().empty());
    }
    auto flushed = run(s->async_flush());
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_EQ(flushed->size, static_cast<std::int64_t>(model.size()));
    EXPECT_EQ(count("CompleteMultipartUpload"), 1u);
    EXPECT_TRUE(stored(key) == model);
    EXPECT_EQ(open_uploads(), 0u);
    ASSERT_TRUE(run(ctx.close()));
  }
}

// A part written in its middle over a base object is uploaded whole: the gaps come from the base
// object. Untouched parts are copied on the service, not sent again.
TEST_F(RwStreamTest, PartialPartIsFilledAndUntouchedPartsAreCopied) {
  std::string base(64 * 4, '\0');
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(emu_->put_object("bkt", "p", base));
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "p");
  ASSERT_TRUE(write(s, 64 + 10, "XYZ"));
  ASSERT_TRUE(run(s->async_flush()));
  base.replace(74, 3, "XYZ");
  EXPECT_TRUE(stored("p") == base);
  EXPECT_EQ(count("UploadPartCopy"), 3u);
  EXPECT_EQ(count("UploadPart"), 1u);
}

// A failed flush at close-and-invalidate is reported (a warning, and the context's close fails),
// and the unflushed data stays on disk: also when a forced close that a recycle pass picked before
// the close began gets the stream only after the close's flush failed. The other streams close all
// the same.
TEST_F(RwStreamTest, CloseAndInvalidateKeepsDataAfterFailedFlush) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "k");
  ASSERT_TRUE(write(s, 0, std::string(100, 'x')));
  auto other = open(ctx, "k-other");
  ASSERT_TRUE(write(other, 0, "one part"));
  emulator::FaultRule r;
  r.operation = "UploadPart";
  r.status = 500;
  r.count = -1;
  emu_->faults().add(r);
  base::log::LogCapture capture("warn");
  auto closed = run(ctx.close(/*remove_stream_folder=*/true));
  EXPECT_FALSE(closed);
  EXPECT_TRUE(capture.contains("[write_stream_context] async close and invalid failed, bucket: bkt, key: k, "));
  EXPECT_TRUE(stored("k-other") == "one part");
  EXPECT_EQ(other->status().kind, StreamStatus::Kind::invalid);
  EXPECT_FALSE(stored("k"));
  EXPECT_EQ(staged_files(), 2u);
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::aborted);
  const std::size_t uploads = open_uploads();
  ASSERT_TRUE(run(s->force_async_close_and_recycle()));
  EXPECT_EQ(staged_files(), 2u);
  EXPECT_EQ(open_uploads(), uploads);
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::aborted);
  // The abort of the failed stream releases what no stream can commit any more: its data and upload.
  ASSERT_TRUE(run(s->async_abort()));
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_EQ(open_uploads(), 0u);
}

// The service's CRC-64 answer is compared with the bytes sent; a mismatch fails the flush and the
// stream, for a single put and for a part upload.
TEST_F(RwStreamTest, CrcMismatchFailsTheFlush) {
  for (const auto& [operation, length] : {std::pair{"PutObject", 40}, std::pair{"UploadPart", 100}}) {
    SCOPED_TRACE(operation);
    RandomWriteStreamContext ctx(context_settings(64));
    auto s = open(ctx, fmt::format("crc-{}", operation));
    ASSERT_TRUE(write(s, 0, std::string(length, 'c')));
    emulator::FaultRule r;
    r.operation = operation;
    r.wrong_crc64 = true;
    emu_->faults().add(r);
    auto flushed = run(s->async_flush());
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().message().find("crc64"), std::string::npos) << flushed.error().to_string();
    EXPECT_EQ(s->status().kind, StreamStatus::Kind::aborted);
  }
}

// Failures the stream finds itself are logged once at ERROR with their bracketed prefix, and the
// caller gets the same text without it.
TEST_F(RwStreamTest, OwnFailuresAreLoggedWithTheirPrefixAndAnsweredWithout) {
  struct Case {
    const char* name;
    std::string_view prefix;
    std::string_view module;
    std::string_view answer_start;
    std::function<UniResult<void>(const std::string& key)> fail;
  };
  const auto flushed = [&](RandomWriteStreamContext& ctx, const std::string& key, const std::string& data,
                           const std::function<void()>& before) -> UniResult<void> {
    auto s = open(ctx, key);
    if (auto wrote = write(s, 0, data); !wrote) return wrote;
    before();
    auto done = run(s->async_flush());
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  };
  const Case cases[] = {
      {"crc-put", "[random_read_write_stream]", kStreamLogModule, "put object encounter mismatch crc64, expected ",
       [&](const std::string& key) -> UniResult<void> {
         // The client's own check is off: the stream's comparison finds the mismatch.
         auto backend_settings = test_support::qoz_backend_settings(*emu_, runtime_.executor());
         backend_settings.enable_crc = false;
         auto unchecked = new_qoz_uni_client(std::move(backend_settings));
         if (!unchecked) return std::unexpected(std::move(unchecked.error()));
         auto settings = context_settings(64);
         auto client = std::make_shared<ClientCore>(*settings.client);
         client->backend = *unchecked;
         settings.client = client;
         UniResult<void> result;
         {
           RandomWriteStreamContext ctx(settings);
           result = flushed(ctx, key, "checked", [&] {
             emulator::FaultRule r;
             r.operation = "PutObject";
             r.wrong_crc64 = true;
             emu_->faults().add(r);
           });
         }
         (void)runtime_.block_on((*unchecked)->close());
         return result;
       }},
      {"part-file-short", "[local_file]", kFileSlotModule, "read failed, path=",
       [&](const std::string& key) {
         auto settings = context_settings(64);
         RandomWriteStreamContext ctx(settings);
         return flushed(ctx, key, "0123456789", [&] {
           for (const auto& entry : fs::directory_iterator(staging_dir_path(settings.staging_root, "bkt", key))) {
             fs::resize_file(entry.path(), 5);
           }
         });
       }},
      {"no-room", "[random_read_write_stream]", kStreamLogModule,
       "no room for a local part file after 2 recycles, bucket bkt, key ",
       [&](const std::string& key) {
         auto settings = context_settings(64, 10);
         settings.yield_retry_limit = 2;
         RandomWriteStreamContext ctx(settings);
         auto s = open(ctx, key);
         return write(s, 0, std::string(11, 'x'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->faults().clear();
    base::log::LogCapture capture("debug");
    auto failed = c.fail(fmt::format("own-{}", c.name));
    ASSERT_FALSE(failed);
    const std::string message = failed.error().message();
    EXPECT_TRUE(message.starts_with(c.answer_start)) << message;
    std::size_t logged = 0;
    for (const auto& event : capture.events()) {
      if (event.message != fmt::format("{} {}", c.prefix, message)) continue;
      ++logged;
      EXPECT_EQ(event.level, base::log::Level::error);
      EXPECT_EQ(event.field("module"), std::string(c.module));
    }
    EXPECT_EQ(logged, 1u);
  }
}

// A conflicting change of the object on the service (its entity tag moved) makes the stream
// invalid at the next flush instead of overwriting that change.
TEST_F(RwStreamTest, ChangedObjectMakesTheStreamInvalid) {
  ASSERT_TRUE(emu_->put_object("bkt", "c", "old"));
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "c");
  ASSERT_TRUE(write(s, 0, "new"));
  ASSERT_TRUE(emu_->put_object("bkt", "c", "other"));
  auto flushed = run(s->async_flush());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().status_code(), 412);
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::invalid);
  EXPECT_TRUE(stored("c") == "other");
}

// A multipart commit the service refuses because the object was created or changed after the
// upload was opened leaves no upload behind: parts read back from the upload come home first, the
// upload is aborted, and every part's bytes stay on disk. The refusal fails the commit, not the
// stream: the next flush sends the parts into a new upload and meets the same refusal.
TEST_F(RwStreamTest, RefusedCompletionAbortsTheUpload) {
  struct Case {
    bool existed;
    bool read_back_from_upload;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    const std::string key = fmt::format("refused-{}-{}", c.existed, c.read_back_from_upload);
    SCOPED_TRACE(key);
    emu_->clear_requests();
    if (c.existed) {
      ASSERT_TRUE(emu_->put_object("bkt", key, "old"));
    }
    auto settings = context_settings(64);
    settings.recycle_local_cache = c.read_back_from_upload;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    const std::string content(64 * 2 + 22, 'r');  // three parts
    ASSERT_TRUE(write(s, 0, content));
    ASSERT_TRUE(run(ctx.run_flush_pass()));  // opens the upload before the object changes
    ASSERT_EQ(open_uploads(), 1u);
    const auto files_before = staged_files();
    if (c.read_back_from_upload) {
      // The first two parts are read back from the upload: their local files are dropped.
      EXPECT_EQ(run(s->force_recycle_uploaded_part_local_cache()).value(), 2u);
      ASSERT_LT(staged_files(), files_before);
    }
    ASSERT_TRUE(emu_->put_object("bkt", key, "other"));
    auto flushed = run(s->async_flush());
    ASSERT_FALSE(flushed);
    // A condition that no longer holds (412), or an object created under a forbidden overwrite (409).
    const int status = flushed.error().status_code();
    EXPECT_EQ(status, c.existed ? 412 : 409) << flushed.error().to_string();
    EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
    std::size_t refusals = 0;
    for (const auto& r : emu_->requests()) refusals += r.operation == "CompleteMultipartUpload" && r.status == status;
    EXPECT_EQ(refusals, 1u);  // the multipart path was taken
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_EQ(staged_files(), files_before);
    EXPECT_TRUE(stored(key) == "other");
    EXPECT_TRUE(read(s, 0, content.size()) == content);
    auto again = run(s->async_flush());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status_code(), status) << again.error().to_string();
    EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_EQ(staged_files(), files_before);
    (void)run(ctx.close());
    EXPECT_TRUE(stored(key) == "other");
    EXPECT_EQ(open_uploads(), 0u);
  }
}

// A multipart commit whose part uploads or copies fail leaves the stream failed, and no later commit
// can complete its upload: the upload is aborted at once (parts read back from it come home first),
// the close reports the failure, the object stays as it was and the written bytes stay on disk.
TEST_F(RwStreamTest, FailedPartAbortsTheUpload) {
  struct Case {
    const char* name;
    const char* fault_operation;
    int status;
    bool read_back_from_upload;
  };
  const std::string base(64 * 3, 'b');  // three parts
  for (const Case c : {Case{"copy-412", "UploadPartCopy", 412, false}, Case{"upload-500", "UploadPart", 500, false},
                       Case{"copy-412-read-back", "UploadPartCopy", 412, true}}) {
    const std::string key = fmt::format("part-failed-{}", c.name);
    SCOPED_TRACE(key);
    emu_->faults().clear();
    ASSERT_TRUE(emu_->put_object("bkt", key, base));
    auto settings = context_settings(64);
    settings.recycle_local_cache = c.read_back_from_upload;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    if (c.read_back_from_upload) {
      // Part 1 written whole goes into the upload ahead of the commit and is read back from there.
      ASSERT_TRUE(write(s, 0, std::string(64, 'w')));
      ASSERT_TRUE(run(ctx.run_flush_pass()));
      ASSERT_EQ(open_uploads(), 1u);
      ASSERT_EQ(run(s->force_recycle_uploaded_part_local_cache()).value(), 1u);
    } else {
      ASSERT_TRUE(write(s, 64 + 10, "XYZ"));  // part 2 is uploaded, parts 1 and 3 copied
    }
    const auto files_before = staged_files();
    emulator::FaultRule r;
    r.operation = c.fault_operation;
    r.status = c.status;
    r.count = -1;
    emu_->faults().add(r);
    auto closed = run(s->async_close());
    ASSERT_FALSE(closed);
    // The service's refusal answers, also when a part stood back because another had already
    // failed the stream.
    EXPECT_EQ(closed.error().status_code(), c.status) << closed.error().to_string();
    EXPECT_EQ(s->status().kind, c.status == 412 ? StreamStatus::Kind::invalid : StreamStatus::Kind::aborted);
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_TRUE(stored(key) == base);
    EXPECT_EQ(staged_files(), files_before + (c.read_back_from_upload ? 1u : 0u));
    emu_->faults().clear();
    (void)run(ctx.close());
    EXPECT_TRUE(stored(key) == base);
    EXPECT_EQ(open_uploads(), 0u);
  }
}

// A stream whose base object was replaced behind it (another client wrote a new version of the same
// size, and the stream still stands on the old one) never mixes the versions: every read of the
// base and every copy from it is conditional on the version the stream recorded, as is the commit,
// so the read or the commit fails with 412 and the new version stays whole.
struct StaleBaseCase {
  const char* name;
  std::int64_t size;
  bool upload_open_before;  // a flush pass opened the upload while the base was still current
  bool read_only;           // the stream only reads an untouched range
  bool forced = false;      // the quota's forced close commits it: part 2 written whole, the rest copied
  bool refused_at_create = false;  // the upload's creation is refused: the commit fails, not the stream
};
constexpr StaleBaseCase kStaleBaseCases[] = {
    {"one-part", 40, false, false},
    {"parts", 64 * 3, false, false, false, true},
    {"parts-upload-open", 64 * 3, true, false},
    {"read", 64 * 3, false, true},
    {"parts-forced", 64 * 3, false, false, true},
};

TEST_F(RwStreamTest, StaleBaseNeverMixesVersions) {
  for (const auto& c : kStaleBaseCases) {
    const std::string key = fmt::format("stale-{}", c.name);
    SCOPED_TRACE(key);
    const std::string v1(static_cast<std::size_t>(c.size), '1');
    const std::string v2(static_cast<std::size_t>(c.size), '2');
    ASSERT_TRUE(emu_->put_object("bkt", key, v1));
    auto settings = context_settings(64);
    // Under the "local" policy the commit carries no condition: the copies alone must hold.
    if (c.forced) settings.remote_write_policy = false;
    RandomWriteStreamContext ctx(settings);
    auto s = open(ctx, key);
    if (c.upload_open_before) {
      ASSERT_TRUE(write(s, 0, std::string(64, 'w')));
      ASSERT_TRUE(run(ctx.run_flush_pass()));  // part 1 is dirty behind the end: it opens the upload
      ASSERT_EQ(open_uploads(), 1u);
    }
    ASSERT_TRUE(emu_->put_object("bkt", key, v2));
    if (c.read_only) {
      auto got = run(s->async_read(70, 10));
      ASSERT_FALSE(got) << "read " << *got;
      EXPECT_EQ(got.error().status_code(), 412) << got.error().to_string();
    } else if (c.forced) {
      ASSERT_TRUE(write(s, 64, std::string(64, 'W')));
      auto done = run(s->force_async_close_and_recycle());
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().status_code(), 412) << done.error().to_string();
      (void)run(s->async_abort());  // as the recycle retires the failed stream
    } else {
      ASSERT_TRUE(write(s, c.size / 2, "XYZ"));  // a part written in its middle: the rest is the base's
      auto closed = run(s->async_close());
      ASSERT_FALSE(closed);
      // The service's refusal answers, whichever part task ran first.
      EXPECT_EQ(closed.error().status_code(), 412) << closed.error().to_string();
    }
    EXPECT_EQ(s->status().kind, c.refused_at_create ? StreamStatus::Kind::opened : StreamStatus::Kind::invalid);
    EXPECT_TRUE(stored(key) == v2);
    EXPECT_EQ(open_uploads(), 0u);
    (void)run(ctx.close());
    EXPECT_TRUE(stored(key) == v2);
  }
}

// A write that finds the temp-file quota full commits the stream and drops its local files, then
// goes on; a write needing more than the whole quota fails after the bounded number of rounds.
TEST_F(RwStreamTest, QuotaPressureRecyclesAndGivesUpBounded) {
  {
    RandomWriteStreamContext ctx(context_settings(64, 64));
    auto s = open(ctx, "q");
    const std::string data(64 * 3 + 5, 'q');
    auto wrote = write(s, 0, data);
    ASSERT_TRUE(wrote) << wrote.error().to_string();
    EXPECT_TRUE(read(s, 0, 500) == data);
    ASSERT_TRUE(run(s->async_flush()));
    EXPECT_TRUE(stored("q") == data);
    EXPECT_LE(ctx.temp_quota()->used(), 64u);
  }
  auto settings = context_settings(64, 10);
  settings.yield_retry_limit = 2;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "tiny");
  auto wrote = write(s, 0, std::string(11, 'x'));
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().message().find("no room for a local part file"), std::string::npos);
}

TEST_F(RwStreamTest, BoundsAndStatusErrors) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "b");
  EXPECT_EQ(write(s, 64 * 10000 - 1, "x").error().message(), "write beyond the max size 640000");
  EXPECT_EQ(run(s->async_truncate(64 * 10000)).error().message(), "truncate beyond the max size 640000");
  EXPECT_EQ(run(s->async_read(-1, 1)).error().message(), "invalid read range, offset: -1, length: 1");
  EXPECT_EQ(run(s->async_read(1, INT64_MAX)).error().message(),
            fmt::format("read range overflow, offset: 1, length: {}", INT64_MAX));
  ASSERT_TRUE(run(s->async_abort()));
  EXPECT_EQ(s->status().reason, "invoke async_abort");
  EXPECT_EQ(write(s, 0, "x").error().message(), "invalid write stream status");
  EXPECT_EQ(run(s->async_flush()).error().message(), "invalid write stream status");
  // The status is answered before the bound, also by an empty write.
  EXPECT_EQ(write(s, 0, "").error().message(), "invalid write stream status");
  EXPECT_EQ(write(s, 64 * 10000 - 1, "x").error().message(), "invalid write stream status");
  EXPECT_EQ(run(s->async_truncate(64 * 10000)).error().message(), "invalid write stream status");
}

// An empty write is a write: a closed stream is opened again by it (so it is not detached as an
// idle closed one), and the next close commits the stream anew.
TEST_F(RwStreamTest, EmptyWriteOpensAClosedStream) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "e");
  ASSERT_TRUE(write(s, 0, "abc"));
  ASSERT_TRUE(run(s->async_close()));
  ASSERT_EQ(s->status().kind, StreamStatus::Kind::closed);
  ASSERT_TRUE(write(s, 3, ""));
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
  EXPECT_FALSE(s->try_detach_closed(std::chrono::seconds(0)));
  // Empty writes past the end make their parts but neither grow the file nor change a byte.
  ASSERT_TRUE(write(s, 64 * 3 + 5, ""));
  ASSERT_TRUE(write(s, 64 * 5, ""));
  EXPECT_EQ(s->size(), 3);
  EXPECT_TRUE(read(s, 0, 400) == "abc");
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::closed);
  EXPECT_TRUE(stored("e") == "abc");
  ASSERT_TRUE(write(s, 100, "z"));
  ASSERT_TRUE(run(s->async_close()));
  EXPECT_TRUE(stored("e") == std::string("abc") + std::string(97, '\0') + "z");
}

// The flush loop's work: dirty parts behind the end go into the open multipart upload ahead of the
// flush, which then sends the part holding the end and completes the upload.
TEST_F(RwStreamTest, BackgroundFlushUploadsDirtyPartsAhead) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "bg");
  ASSERT_TRUE(write(s, 0, std::string(200, 'a')));
  ASSERT_TRUE(run(s->force_async_close_and_recycle()));  // commits; no upload open now
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  EXPECT_EQ(count("UploadPart"), 4u);
  ASSERT_TRUE(write(s, 70, "bbb"));
  ASSERT_TRUE(write(s, 199, "cc"));
  // Not committed yet: an upload is open, as a forced part upload leaves one.
  auto created = run(timed::create_multipart_upload(core(), "bkt", "bg", UniWriteOptions{}, std::nullopt));
  ASSERT_TRUE(created);
  s->write_context()->set_upload_id(created->upload_id);
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  EXPECT_EQ(count("UploadPart"), 5u);  // part 2; part 4 holds the end and waits for the commit
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_EQ(count("UploadPart"), 6u);  // parts 2 and 4 were sent once, parts 1 and 3 copied
  std::string expect(201, 'a');
  expect.replace(70, 3, "bbb");
  expect.replace(199, 2, "cc");
  EXPECT_TRUE(stored("bg") == expect);
}

// Changes after the flush pass sent parts ahead win: an overwrite of an uploaded range is sent
// again, a truncate below uploaded parts leaves them out, down to one part completed from the open
// upload.
TEST_F(RwStreamTest, LaterChangesOverridePartsSentAhead) {
  RandomWriteStreamContext ctx(context_settings(kSmallPart));
  struct Change {
    const char* name;
    std::function<void(RwStreamTest&, const RandomReadWriteStreamRef&, std::string&)> apply;
  };
  const Change changes[] = {
      {"overwrite",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.write(s, 10, "OVERWRITTEN"));
         ASSERT_TRUE(t.write(s, kSmallPart - 3, "edge"));  // across parts 1 and 2
         model.replace(10, 11, "OVERWRITTEN");
         model.replace(kSmallPart - 3, 4, "edge");
       }},
      {"truncate into part 2",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.run(s->async_truncate(kSmallPart + 7)));
         model.resize(kSmallPart + 7);
       }},
      {"truncate to one part",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.run(s->async_truncate(20)));
         model.resize(20);
       }},
      {"truncate and grow",
       [](RwStreamTest& t, const RandomReadWriteStreamRef& s, std::string& model) {
         ASSERT_TRUE(t.run(s->async_truncate(kSmallPart / 2)));
         ASSERT_TRUE(t.write(s, 2 * kSmallPart, "tail"));
         model.resize(kSmallPart / 2);
         model.resize(2 * kSmallPart, '\0');
         model += "tail";
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string key = fmt::format("ahead/{}", change.name);
    auto s = open(ctx, key);
    std::string model = letters(4 * kSmallPart + 5);
    ASSERT_TRUE(write(s, 0, model));
    emu_->clear_requests();
    ASSERT_TRUE(run(ctx.run_flush_pass()));
    ASSERT_EQ(count("UploadPart"), 4u);  // part 5 holds the end
    change.apply(*this, s, model);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(read(s, 0, static_cast<std::int64_t>(model.size()) + 5) == model);
    ASSERT_TRUE(run(s->async_close()));
    EXPECT_TRUE(stored(key) == model);
  }
}

// A background part upload that fails fails the stream, which leaves the live streams; nothing will
// complete its upload, so the context's close aborts it and releases the stream's data.
TEST_F(RwStreamTest, FailedBackgroundUploadIsAbortedAtContextClose) {
  auto settings = context_settings(64);
  settings.recycle_local_cache = true;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "bg-failed");
  ASSERT_TRUE(write(s, 0, std::string(64 * 3, 'a')));
  ASSERT_TRUE(run(ctx.run_flush_pass()));
  ASSERT_EQ(open_uploads(), 1u);
  ASSERT_EQ(run(s->force_recycle_uploaded_part_local_cache()).value(), 2u);  // parts 1 and 2 read back from it
  ASSERT_TRUE(write(s, 64, "b"));                               // part 2 is dirty again
  emulator::FaultRule r;
  r.operation = "UploadPart";
  r.status = 500;
  r.count = -1;
  emu_->faults().add(r);
  EXPECT_TRUE(run(ctx.run_flush_pass()));  // the part's task counts and logs the failure
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::aborted);
  // Its failure moved it from the live streams to those waiting for their abort.
  EXPECT_EQ(ctx.load("bkt", "bg-failed").value(), nullptr);
  EXPECT_EQ(ctx.failed_stream_count(), 1u);
  EXPECT_TRUE(run(ctx.close()));  // the failure was the stream's
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_EQ(staged_files(), 0u);  // no stream can commit its data: released with it
  EXPECT_FALSE(stored("bg-failed"));
}

// Close drains: a stream written but not flushed is committed by the context's close, however long
// its requests take. Its part uploads held at the service keep the close waiting (no stream's close
// is cut short); let go, the object holds every byte written into the stream's memory parts, and
// nothing is left staged in memory or on disk.
TEST_F(RwStreamTest, ContextCloseCommitsEveryStreamHoweverSlow) {
  {
    RandomWriteStreamContext ctx(context_settings(64));
    auto s = open(ctx, "d1");
    ASSERT_TRUE(write(s, 0, "hello"));
    ASSERT_TRUE(run(ctx.close()));
    EXPECT_TRUE(stored("d1") == "hello");
    EXPECT_EQ(staged_files(), 0u);
    EXPECT_EQ(run(ctx.open_stream_with("bkt", "d1", 0, OpenMode{})).error().message(), "RandomWriteStreamContext is closed");
  }
  base::VirtualClock vclock;
  base::ScopedClock use_clock(vclock);
  auto gate = std::make_shared<ParkedRequests>("upload_part");
  auto settings = settings_reporting_to(gate);
  auto memory_quota = QuotaLimiter::create(16 * kSmallPart);
  auto pool = BufferPool::create(kSmallPart, 0, memory_quota);
  ASSERT_TRUE(pool);
  settings.memory_pool = *pool;
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "d2");
  const std::string model = letters(3 * kSmallPart + 10);
  ASSERT_TRUE(write(s, 0, model));
  ASSERT_EQ(staged_files(), 0u);  // every part in memory
  auto closing = base::spawn(runtime_.executor(), ctx.close());
  ASSERT_TRUE(gate->wait_parked(4));  // the service has every part; their tasks are held
  vclock.advance(std::chrono::hours(1));  // far beyond any time a request may take
  EXPECT_FALSE(closing.is_finished());
  gate->release();
  auto closed = closing.join_blocking();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(*closed) << closed->error().to_string();
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::invalid);
  EXPECT_TRUE(stored("d2") == model);
  EXPECT_EQ(staged_files(), 0u);
  EXPECT_EQ(memory_quota->used(), 0u);
}

// Other readers of the file are handed the writer's own stream (load): they read its unflushed
// data, and their reads send nothing; a closed context refuses the load.
TEST_F(RwStreamTest, LoadHandsOtherReadersTheWritersStream) {
  ASSERT_TRUE(emu_->put_object("bkt", "r", "0123456789"));
  RandomWriteStreamContext ctx(context_settings(4));
  auto writer = open(ctx, "r");
  ASSERT_TRUE(write(writer, 2, "ab"));
  auto loaded = ctx.load("bkt", "r");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(*loaded, writer);
  EXPECT_TRUE(run((*loaded)->async_read(0, 20)) == std::string("01ab456789"));
  EXPECT_TRUE(stored("r") == "0123456789");
  EXPECT_FALSE(*ctx.load("bkt", "other"));
  ASSERT_TRUE(run(ctx.close(true)));
  EXPECT_FALSE(fs::exists(temp_ / "read_write_stream"));
  EXPECT_TRUE(stored("r") == "01ab456789");
  EXPECT_EQ(ctx.load("bkt", "r").error().message(), "RandomWriteStreamContext is closed");
}

// Writers running side by side on one stream, with both loops running and a quota of two parts:
// every byte lands where it was written.
TEST_F(RwStreamTest, ConcurrentWritersAllLand) {
  auto settings = context_settings(32, 64);
  settings.flush_interval = std::chrono::milliseconds(2);
  settings.recycle_interval = std::chrono::milliseconds(3);
  RandomWriteStreamContext ctx(settings);
  auto s = open(ctx, "cw");
  constexpr int kWriters = 6;
  constexpr int kPieces = 40;
  constexpr int kPiece = 7;
  auto writer = [](RandomReadWriteStreamRef s, int w) -> boost::asio::awaitable<UniResult<void>> {
    for (int i = 0; i < kPieces; ++i) {
      const std::string data(kPiece, static_cast<char>('A' + w));
      auto done = co_await s->async_write((static_cast<std::int64_t>(i) * kWriters + w) * kPiece, bytes_of(data));
      if (!done) co_return done;
    }
    co_return UniResult<void>{};
  };
  std::vector<base::JoinHandle<UniResult<void>>> tasks;
  for (int w = 0; w < kWriters; ++w) tasks.push_back(base::spawn(runtime_.executor(), writer(s, w)));
  for (auto& t : tasks) {
    auto done = runtime_.block_on(t.join()).value();
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "task failed");
  }
  std::string expect;
  for (int i = 0; i < kPieces * kWriters; ++i) expect += std::string(kPiece, static_cast<char>('A' + i % kWriters));
  EXPECT_TRUE(read(s, 0, 100000) == expect);
  ASSERT_TRUE(run(ctx.close()));
  EXPECT_TRUE(stored("cw") == expect);
}

// A stream whose object was unlinked while open: close refuses, the context's close discards its
// data instead of writing the object back.
TEST_F(RwStreamTest, PendingDeleteIsDiscardedAtContextClose) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "gone");
  ASSERT_TRUE(write(s, 0, "data"));
  ASSERT_TRUE(run(s->async_mark_pending_delete()));
  ASSERT_TRUE(write(s, 4, "more"));
  EXPECT_TRUE(read(s, 0, 8) == "datamore");
  EXPECT_EQ(run(s->async_close()).error().message(), "pending delete status cannot be closed");
  ASSERT_TRUE(run(ctx.close()));
  EXPECT_FALSE(stored("gone"));
  EXPECT_EQ(staged_files(), 0u);
}

// A rename moved the object: the stream follows it to the new key, keeps its unflushed changes,
// copies its untouched parts from the moved object and no longer answers under the old key.
TEST_F(RwStreamTest, RebindFollowsTheMovedObject) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "a");
  const std::string first = std::string(100, 'x') + std::string(100, 'y');
  ASSERT_TRUE(write(s, 0, first));
  ASSERT_TRUE(run(s->async_flush()));
  ASSERT_TRUE(write(s, 150, "CHANGED"));  // not flushed yet

  // The service moves the object: same bytes under "b", its own etag.
  ASSERT_TRUE(emu_->put_object("bkt", "b", first));
  auto head = run(timed::head_object(core(), "bkt", "b", std::nullopt, std::nullopt));
  ASSERT_TRUE(head);
  ASSERT_TRUE(run(timed::delete_object(core(), "bkt", "a", std::nullopt, std::nullopt, false)));

  ASSERT_TRUE(run(ctx.rebind_key("bkt", "a", "b", ObjectBase{"b", head->object.etag, 0, std::nullopt})));
  EXPECT_EQ(s->write_context()->key(), "b");
  EXPECT_EQ(ctx.load("bkt", "b").value(), s);
  EXPECT_EQ(ctx.load("bkt", "a").value(), nullptr);
  std::string expect = first;
  expect.replace(150, 7, "CHANGED");
  EXPECT_TRUE(read(s, 0, 200) == expect);
  ASSERT_TRUE(run(s->async_flush()));
  EXPECT_EQ(stored("b"), expect);
  EXPECT_FALSE(stored("a"));

  // A rebind that changes nothing returns at once; refusals leave the key alone.
  ASSERT_TRUE(run(ctx.rebind_key("bkt", "b", "b", std::nullopt)));
  auto other = open(ctx, "c");
  auto taken = run(ctx.rebind_key("bkt", "b", "c", std::nullopt));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "new key c already exists");
  EXPECT_EQ(s->write_context()->key(), "b");
  auto empty = run(s->async_rebind_key("", std::nullopt, nullptr));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "new key is empty");

  // A closed stream is open again at its new key; a pending-delete one stays pending delete.
  ASSERT_TRUE(run(s->async_close()));
  ASSERT_TRUE(run(ctx.rebind_key("bkt", "b", "d", std::nullopt)));
  EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
  ASSERT_TRUE(run(other->async_mark_pending_delete()));
  ASSERT_TRUE(run(ctx.rebind_key("bkt", "c", "e", std::nullopt)));
  EXPECT_EQ(other->status().kind, StreamStatus::Kind::pending_delete);
  ASSERT_TRUE(run(ctx.close()));
}

// A stream held for a rebind: background work skips it, its own flush waits for the guard, and
// what the holder does through the guard (the rebind) happens first; a pending writeback close
// refuses the hold.
TEST_F(RwStreamTest, HeldStreamWaitsForItsRebind) {
  RandomWriteStreamContext ctx(context_settings(64));
  auto s = open(ctx, "a");
  ASSERT_TRUE(write(s, 0, "hello"));
  auto held = run(s->async_pre_rebind_key());
  ASSERT_TRUE(held) << held.error().to_string();
  std::optional<PreRebindGuard> guard(std::move(*held));

  EXPECT_FALSE(run(s->try_force_recycle()));  // busy: skipped
  auto flush = s->async_flush();
  auto flushing = base::spawn(runtime_.executor(), std::move(flush));
  ASSERT_TRUE(run(ctx.rebind_key("bkt", "a", "b", std::nullopt, 0, &*guard)));
  EXPECT_EQ(ctx.load("bkt", "b").value(), s);
  EXPECT_FALSE(stored("a"));
  guard.reset();
  auto flushed = runtime_.block_on(flushing.join());
  ASSERT_TRUE(flushed && *flushed && **flushed);
  EXPECT_EQ(stored("b"), "hello");
  EXPECT_FALSE(stored("a"));

  s->write_context()->writeback_requested_ms.store(5);
  auto refused = run(s->async_pre_rebind_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot rebind a write stream with a pending writeback close");
  s->write_context()->writeback_requested_ms.store(0);
  ASSERT_TRUE(run(ctx.close()));
}

// A stream that cannot follow its object (detached, aborted or invalid) refuses the hold before
// the caller moves anything, and is left as it was.
TEST_F(RwStreamTest, FailedOrDetachedStreamRefusesTheRebindHold) {
  RandomWriteStreamContext ctx(context_settings(64));
  const struct {
    StreamStatus::Kind kind;
    const char* text;
  } cases[] = {
      {StreamStatus::Kind::detached, "write stream detached from context, please reload from context"},
      {StreamStatus::Kind::aborted, "invalid write stream status"},
      {StreamStatus::Kind::invalid, "invalid write stream status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string key = fmt::format("held-{}", static_cast<int>(c.kind));
    auto s = open(ctx, key);
    ASSERT_TRUE(write(s, 0, "kept"));
    s->write_context()->set_status(StreamStatus{c.kind, {}, "failed before"});
    auto refused = run(s->async_pre_rebind_key());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.text);
    auto moved = run(s->async_rebind_key(key + "-moved", std::nullopt, nullptr));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), c.text);
    EXPECT_EQ(s->write_context()->key(), key);
    EXPECT_EQ(s->status().kind, c.kind);
    EXPECT_TRUE(run(s->try_force_recycle()).has_value());  // not held: the lock was given back
    ASSERT_TRUE(run(s->async_abort()));
  }
  ASSERT_TRUE(run(ctx.close()));
}

// User metadata goes with the object's write, and a later change without new data is pushed by
// the next flush with a metadata request.
TEST_F(RwStreamTest, AttributesReachTheObject) {
  for (const std::int64_t size : {10, 150}) {  // one put, or a multipart upload
    SCOPED_TRACE(size);
    RandomWriteStreamContext ctx(context_settings(64));
    const std::string key = fmt::format("attrs-{}", size);
    auto s = open(ctx, key);
    ASSERT_TRUE(run(s->async_update_attr(true, UniTextMap{{"color", "red"}})));
    ASSERT_TRUE(write(s, 0, std::string(static_cast<std::size_t>(size), 'm')));
    ASSERT_TRUE(run(s->async_flush()));
    auto head = run(backend_->head_object("bkt", key, std::nullopt, std::nullopt));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->object.meta["color"], "red");
    const auto pushes = count("SetObjectMeta");
    ASSERT_TRUE(run(s->async_update_attr(false, UniTextMap{{"shape", "round"}})));
    ASSERT_TRUE(run(s->async_flush()));
    EXPECT_EQ(count("SetObjectMeta"), pushes + 1);
    head = run(backend_->head_object("bkt", key, std::nullopt, std::nullopt));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->object.meta["color"], "red");
    EXPECT_EQ(head->object.meta["shape"], "round");
    EXPECT_EQ(s->async_get_meta()->size(), 2u);
    ASSERT_TRUE(run(ctx.close()));
  }
}

TEST(RawOpenFileLimit, RaisedTowardsTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const auto now = raise_open_file_limit(static_cast<std::int64_t>(before.rlim_cur) + 100);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max >= before.rlim_cur + 356) {
    EXPECT_GE(now, before.rlim_cur + 356);
  } else {
    EXPECT_EQ(now, before.rlim_max);
  }
}

// The directory service opens a multipart upload without looking at the file; the commit's
// completion carries the stream's condition. A file created or changed by someone else after the
// stream saw it makes the commit fail and the stream invalid, and that file stays as it is.
class JovRwStreamTest : public jovtest::JovAdapterTest {
 protected:
  void SetUp() override {
    JovAdapterTest::SetUp();
    temp_ = fs::temp_directory_path() / fmt::format("nc-rw-jov-{}", ::getpid());
    fs::remove_all(temp_);
    fs::create_directories(temp_);
  }
  void TearDown() override { fs::remove_all(temp_); }
  ContextSettings settings() {
    auto c = std::make_shared<ClientCore>();
    c->backend = client;
    c->metrics = std::make_shared<NoopMetrics>();
    c->executor = runtime.executor();
    c->blocking = runtime.blocking_executor();
    ContextSettings s;
    s.client = c;
    s.staging_root = (temp_ / "read_write_stream").string();
    s.part_size = 64;
    s.request_concurrency = 4;
    s.flush_interval = std::chrono::milliseconds(0);
    s.recycle_interval = std::chrono::milliseconds(0);
    s.remote_write_policy = true;  // conditional uploads
    return s;
  }
  // An open on the version the service stores now, or for a new object when there is none.
  OpenMode on_stored(const std::string& key) {
    OpenMode mode;
    auto found = runtime.block_on(timed::head_object(settings().client, "i1#s1", key, std::nullopt, std::nullopt));
    if (found && *found) {
      mode.base = ObjectBase{key, (*found)->object.etag, (*found)->object.content_length, (*found)->object.hash_crc64ecma};
    }
    return mode;
  }
  fs::path temp_;
};

TEST_F(JovRwStreamTest, MultipartCommitKeepsTheWriteCondition) {
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "file changed meanwhile" : "file created meanwhile");
    const std::string key = existed ? "changed" : "created";
    if (existed) {
      ASSERT_TRUE(jov->put_file("i1", "s1", key, "old"));
    }
    RandomWriteStreamContext ctx(settings());
    auto opened = runtime.block_on(ctx.open_stream_with("i1#s1", key, 0, on_stored(key))).value();
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto s = opened->stream;
    const std::string content(300, 'n');  // five parts
    ASSERT_TRUE(runtime.block_on(s->async_write(0, bytes_of(content))).value());
    ASSERT_TRUE(jov->put_file("i1", "s1", key, "other"));
    (void)sent();
    // A refused completion fails the flush, not the stream: the next flush meets the same refusal.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto flushed = runtime.block_on(s->async_flush()).value();
      ASSERT_FALSE(flushed);
      EXPECT_EQ(flushed.error().status_code(), 412) << flushed.error().to_string();
      EXPECT_EQ(s->status().kind, StreamStatus::Kind::opened);
      EXPECT_EQ(data(key), "other");
      std::size_t completions = 0;
      for (const auto& r : sent()) completions += r.operation == "CompleteMultipartUpload";
      EXPECT_EQ(completions, 1u);  // the multipart path was taken
      EXPECT_EQ(jov->open_uploads("i1", "s1"), 0u);  // the refused upload was aborted at once
    }
    (void)runtime.block_on(ctx.close());  // reports the refusal again, the data kept on disk
    EXPECT_EQ(data(key), "other");
  }
}

// The directory service's multipart creation carries no condition: the reads of the base and the
// copies from it are what keep a replaced file from being mixed with the stream's old version.
TEST_F(JovRwStreamTest, StaleBaseNeverMixesVersions) {
  for (const auto& c : kStaleBaseCases) {
    const std::string key = fmt::format("stale-{}", c.name);
    SCOPED_TRACE(key);
    const std::string v1(static_cast<std::size_t>(c.size), '1');
    const std::string v2(static_cast<std::size_t>(c.size), '2');
    ASSERT_TRUE(jov->put_file("i1", "s1", key, v1));
    auto s_settings = settings();
    if (c.forced) s_settings.remote_write_policy = false;
    RandomWriteStreamContext ctx(s_settings);
    auto opened = runtime.block_on(ctx.open_stream_with("i1#s1", key, 0, on_stored(key))).value();
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto s = opened->stream;
    if (c.upload_open_before) {
      const std::string whole(64, 'w');
      ASSERT_TRUE(runtime.block_on(s->async_write(0, bytes_of(whole))).value());
      ASSERT_TRUE(runtime.block_on(ctx.run_flush_pass()).value());
      ASSERT_EQ(jov->open_uploads("i1", "s1"), 1u);
    }
    ASSERT_TRUE(jov->put_file("i1", "s1", key, v2));
    if (c.read_only) {
      auto got = runtime.block_on(s->async_read(70, 10)).value();
      ASSERT_FALSE(got) << "read " << *got;
      EXPECT_EQ(got.error().status_code(), 412) << got.error().to_string();
    } else if (c.forced) {
      ASSERT_TRUE(runtime.block_on(s->async_write(64, bytes_of(std::string(64, 'W')))).value());
      auto done = runtime.block_on(s->force_async_close_and_recycle()).value();
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().status_code(), 412) << done.error().to_string();
      (void)runtime.block_on(s->async_abort());  // as the recycle retires the failed stream
    } else {
      ASSERT_TRUE(runtime.block_on(s->async_write(c.size / 2, bytes_of("XYZ"))).value());
      auto closed = runtime.block_on(s->async_close()).value();
      ASSERT_FALSE(closed);
      // The service's refusal answers, whichever part task ran first.
      EXPECT_EQ(closed.error().status_code(), 412) << closed.error().to_string();
    }
    EXPECT_EQ(s->status().kind, StreamStatus::Kind::invalid);
    EXPECT_EQ(data(key), v2);
    EXPECT_EQ(jov->open_uploads("i1", "s1"), 0u);
    (void)runtime.block_on(ctx.close());
    EXPECT_EQ(data(key), v2);
  }
}

}  // namespace
}  // namespace qoz::nc::rw::testing
