#include "base/log_setup.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log_capture.hpp"
#include "base/uuid.hpp"
#include "base/virtual_clock.hpp"

namespace qoz::base::log {
namespace {

namespace fs = std::filesystem;

class LogSetupTest : public testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static LogOptions files_only(std::string directives, fs::path file) {
    LogOptions options;
    options.directives = std::move(directives);
    options.to_stderr = false;
    options.files.emplace_back();
    options.files.back().path = std::move(file);
    return options;
  }

  static std::size_t count_lines(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }

  fs::path dir_ = fs::temp_directory_path() / ("qoz-log-test-" + uuid_v4());
};

TEST_F(LogSetupTest, WritesFilteredEventsToFilesAndRestoresDefaultsAfter) {
  {
    LogOptions options = files_only("info,qoz_sdk=debug", dir_ / "logs" / "main.log");
    FileLog audit;
    audit.path = dir_ / "audit.log";
    audit.rotation = FileLog::Rotation::none;
    audit.directives = "off,audit=info";
    options.files.push_back(audit);
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    EXPECT_TRUE(enabled(Level::debug, "qoz_sdk::dns"));
    EXPECT_FALSE(enabled(Level::debug, "qoz_fsp"));
    QLOG(debug, "qoz_sdk::dns", "resolved", kv("host", "example"));
    QLOG(debug, "qoz_fsp", "dropped");
    QLOG(info, "audit", "[write_stream] summary", kv("bytes", 10));
    QLOG(warn, "qoz_fsp", "卸载完成");
  }
  EXPECT_FALSE(enabled(Level::info, "qoz_sdk"));  // back to the default
  const std::string main_log = read(dir_ / "logs" / "main.log");
  EXPECT_NE(main_log.find("DEBUG qoz_sdk::dns: resolved host=example\n"), std::string::npos)
      << main_log;
  EXPECT_EQ(main_log.find("dropped"), std::string::npos);
  EXPECT_NE(main_log.find(" WARN qoz_fsp: 卸载完成\n"), std::string::npos);
  EXPECT_EQ(count_lines(main_log, "\n"), 3U);
  const std::string audit_log = read(dir_ / "audit.log");
  EXPECT_EQ(count_lines(audit_log, "\n"), 1U) << audit_log;
  EXPECT_NE(audit_log.find("audit: [write_stream] summary bytes=10"), std::string::npos);
}

TEST_F(LogSetupTest, ReplacedGuardLeavesTheNewConfigurationInPlace) {
  auto first = init_logging(files_only("info", dir_ / "first.log"));
  ASSERT_TRUE(first.has_value()) << first.error();
  QLOG(info, "t", "to first");
  auto second = init_logging(files_only("debug", dir_ / "second.log"));
  ASSERT_TRUE(second.has_value()) << second.error();
  first = std::unexpected(std::string("closed"));  // drops the first guard
  QLOG(debug, "t", "to second");
  EXPECT_TRUE(enabled(Level::debug, "t"));
  second = std::unexpected(std::string("closed"));
  EXPECT_FALSE(enabled(Level::info, "t"));
  EXPECT_NE(read(dir_ / "first.log").find("to first"), std::string::npos);
  EXPECT_EQ(read(dir_ / "first.log").find("to second"), std::string::npos);
  EXPECT_NE(read(dir_ / "second.log").find("to second"), std::string::npos);
}

TEST_F(LogSetupTest, FullQueueMakesWritersWaitInsteadOfDropping) {
  {
    LogOptions options = files_only("info", dir_ / "busy.log");
    options.queue_capacity = 16;
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 2000; ++i) QLOG(info, "load", "line", kv("t", t), kv("i", i));
      });
    }
  }
  EXPECT_EQ(count_lines(read(dir_ / "busy.log"), "load: line"), 8000U);
}

TEST_F(LogSetupTest, QueuedLinesKeepTheirOrderAndAllReachTheFileAtShutdown) {
  {
    LogOptions options = files_only("info", dir_ / "order.log");
    options.flush_interval = std::chrono::hours(1);  // only the threshold and shutdown drain
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    for (int i = 0; i < 5000; ++i) QLOG(info, "seq", "line", kv("i", i));
  }
  const std::string text = read(dir_ / "order.log");
  EXPECT_EQ(count_lines(text, "\n"), 5000U);
  std::size_t pos = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string needle = "seq: line i=" + std::to_string(i) + "\n";
    const std::size_t at = text.find(needle, pos);
    ASSERT_NE(at, std::string::npos) << "line " << i << " missing or out of order";
    pos = at + needle.size();
  }
}

TEST_F(LogSetupTest, AnErrorReachesTheFileWithoutWaitingForTheInterval) {
  LogOptions options = files_only("info", dir_ / "urgent.log");
  options.flush_interval = std::chrono::hours(1);
  options.flush_level = Level::error;
  auto guard = init_logging(options);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  QLOG(info, "t", "quiet line");
  EXPECT_EQ(guard->queued_lines(), 1U);  // an info line does not wake the writer
  QLOG(error, "t", "loud line");
  // Only the error can have woken the writer; this loop ends once it has written both lines.
  std::string text;
  for (int spins = 0; spins < 10'000'000; ++spins) {
    text = read(dir_ / "urgent.log");
    if (text.find("loud line") != std::string::npos) break;
    std::this_thread::yield();
  }
  const auto quiet = text.find("quiet line");
  const auto loud = text.find("loud line");
  ASSERT_NE(loud, std::string::npos) << text;
  ASSERT_NE(quiet, std::string::npos) << text;
  EXPECT_LT(quiet, loud);
}

// Each overflow drops the oldest lines without making the caller wait, and the file then says how
// many went missing, once, just before the first line that survived.
TEST_F(LogSetupTest, FullQueueDropsTheOldestAndTheFileSaysHowManyWhenAskedTo) {
  {
    LogOptions options = files_only("info", dir_ / "drop.log");
    options.queue_capacity = 16;
    options.drop_when_full = true;
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    {
      auto held = guard->hold_writer();
      for (int i = 0; i < 26; ++i) QLOG(info, "d", "line", kv("i", i));
      EXPECT_EQ(guard->queued_lines(), 16U);
    }
    guard->flush();
    {
      auto held = guard->hold_writer();
      for (int j = 0; j < 20; ++j) QLOG(info, "d", "again", kv("j", j));
    }
  }
  // The file, line by line: each warning with its own overflow's count, where the lost lines were.
  std::vector<std::string> want;
  want.push_back("WARN qoz::base::log_setup: log lines dropped count=10");
  for (int i = 10; i < 26; ++i) want.push_back("d: line i=" + std::to_string(i));
  want.push_back("WARN qoz::base::log_setup: log lines dropped count=4");
  for (int j = 4; j < 20; ++j) want.push_back("d: again j=" + std::to_string(j));
  std::istringstream text(read(dir_ / "drop.log"));
  std::vector<std::string> got;
  for (std::string line; std::getline(text, line);) got.push_back(line);
  ASSERT_EQ(got.size(), want.size()) << read(dir_ / "drop.log");
  for (std::size_t n = 0; n < want.size(); ++n) {
    EXPECT_TRUE(got[n].ends_with(want[n])) << "line " << n << ": " << got[n];
  }
}

// The queue is shared by the files; a file is told only of the lines it lost.
TEST_F(LogSetupTest, OnlyTheFileThatLostLinesSaysSo) {
  {
    LogOptions options = files_only("info", dir_ / "a.log");
    options.files[0].directives = "off,a=info";
    options.files.emplace_back();
    options.files.back().path = dir_ / "b.log";
    options.files.back().directives = "off,b=info";
    options.queue_capacity = 16;
    options.drop_when_full = true;
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    auto held = guard->hold_writer();
    for (int i = 0; i < 3; ++i) QLOG(info, "a", "old", kv("i", i));
    for (int i = 0; i < 16; ++i) QLOG(info, "b", "new", kv("i", i));
  }
  const std::string a = read(dir_ / "a.log");
  const std::string b = read(dir_ / "b.log");
  EXPECT_EQ(count_lines(a, "\n"), 1U) << a;
  EXPECT_NE(a.find("log lines dropped count=3\n"), std::string::npos) << a;
  EXPECT_EQ(count_lines(b, "\n"), 16U) << b;
  EXPECT_EQ(b.find("log lines dropped"), std::string::npos) << b;
}

TEST_F(LogSetupTest, FullQueueHoldsTheCallerUntilTheWriterMakesRoom) {
  {
    LogOptions options = files_only("info", dir_ / "block.log");
    options.queue_capacity = 16;
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    std::atomic<int> logged{0};
    std::jthread caller;
    {
      auto held = guard->hold_writer();
      caller = std::jthread([&logged] {
        for (int i = 0; i < 40; ++i) {
          QLOG(info, "b", "line", kv("i", i));
          ++logged;
        }
      });
      while (guard->queued_lines() < 16) std::this_thread::yield();
      EXPECT_LE(logged.load(), 16);  // the 17th line waits for room
    }
    caller.join();
    EXPECT_EQ(logged.load(), 40);
  }
  const std::string text = read(dir_ / "block.log");
  EXPECT_EQ(count_lines(text, "\n"), 40U) << text;
  EXPECT_LT(text.find("i=16\n"), text.find("i=17\n"));
}

TEST_F(LogSetupTest, RotatesBySize) {
  {
    LogOptions options = files_only("info", dir_ / "small.log");
    options.files[0].max_bytes = 4096;
    options.files[0].max_files = 2;
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    for (int i = 0; i < 500; ++i) QLOG(info, "rot", "a line long enough to fill files", kv("i", i));
  }
  EXPECT_TRUE(fs::exists(dir_ / "small.log"));
  EXPECT_TRUE(fs::exists(dir_ / "small.1.log"));
  EXPECT_TRUE(fs::exists(dir_ / "small.2.log"));
  EXPECT_FALSE(fs::exists(dir_ / "small.3.log"));
  EXPECT_LE(fs::file_size(dir_ / "small.1.log"), 4096U);
  EXPECT_NE(read(dir_ / "small.log").find("i=499"), std::string::npos);
}

TEST_F(LogSetupTest, DailyFileCarriesTheDate) {
  {
    LogOptions options = files_only("info", dir_ / "sdk.log");
    options.files[0].rotation = FileLog::Rotation::daily;
    options.asynchronous = false;
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    QLOG(info, "qoz_sdk", "daily line");
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir_)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1U);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("sdk_") && name.ends_with(".log") && name.size() == 18) << name;
  EXPECT_NE(read(files[0]).find("daily line"), std::string::npos);
}

TEST_F(LogSetupTest, RollsDailyOrBySizeAndKeepsTheNewestFiles) {
  using namespace std::chrono;
  // 2024-01-02T23:50:00Z on a clock the test moves.
  VirtualClock vclock(steady_clock::now(), SystemTime{sys_days{2024y / 1 / 2}} + 23h + 50min);
  ScopedClock use(vclock);
  const std::string filler(100, 'x');
  auto options = files_only("info", dir_ / "qoz-fsp.log");
  options.files[0].rotation = FileLog::Rotation::daily_or_size;
  options.files[0].max_bytes = 1000;
  options.files[0].max_files = 4;
  auto names = [this] {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename());
    return out;
  };
  {
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    for (int i = 0; i < 12; ++i) QLOG(info, "roll", "before midnight", kv("fill", filler));
  }
  // About 150 bytes a line, 6 lines a file.
  EXPECT_EQ(names(), (std::set<std::string>{"qoz-fsp_2024-01-02.log", "qoz-fsp_2024-01-02.1.log"}));
  EXPECT_EQ(count_lines(read(dir_ / "qoz-fsp_2024-01-02.1.log"), "\n"), 6U);
  {
    // A restart on the same day continues the newest file while it has room.
    options.files[0].max_bytes = 2000;
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    QLOG(info, "roll", "after restart");
    vclock.advance(15min);
    QLOG(info, "roll", "next day");
  }
  EXPECT_NE(read(dir_ / "qoz-fsp_2024-01-02.1.log").find("after restart"), std::string::npos);
  const std::string next_day = read(dir_ / "qoz-fsp_2024-01-03.log");
  EXPECT_NE(next_day.find("2024-01-03T00:05:00.000000Z  INFO roll: next day"), std::string::npos)
      << next_day;
  {
    options.files[0].max_bytes = 200;  // one line a file from now on
    auto guard = init_logging(options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    for (int i = 0; i < 3; ++i) QLOG(info, "roll", "small files", kv("fill", filler));
  }
  EXPECT_EQ(names(), (std::set<std::string>{"qoz-fsp_2024-01-03.log", "qoz-fsp_2024-01-03.1.log",
                                            "qoz-fsp_2024-01-03.2.log",
                                            "qoz-fsp_2024-01-03.3.log"}));
}

// A switch to a new file (the next day's, or the next of the day when one is full) that cannot
// open it, here because a plain file took the log folder's place: the failure is reported once on
// stderr, the lines of the outage are lost, and the first line after the folder is back opens that
// same file.
TEST_F(LogSetupTest, SwitchThatCannotOpenItsFileTriesAgainWithLaterLines) {
  using namespace std::chrono;
  VirtualClock vclock(steady_clock::now(), SystemTime{sys_days{2024y / 1 / 2}} + 23h + 50min);
  ScopedClock use(vclock);
  const fs::path logs = dir_ / "logs";
  auto options = files_only("info", logs / "qoz-fsp.log");
  options.files[0].rotation = FileLog::Rotation::daily_or_size;
  options.files[0].max_bytes = 1000;
  options.asynchronous = false;
  auto guard = init_logging(options);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  QLOG(info, "roll", "before midnight");
  auto outage = [&](const std::function<void()>& lines) {
    fs::rename(logs, dir_ / "away");
    std::ofstream(logs) << "not a folder";
    ::testing::internal::CaptureStderr();
    lines();
    guard->flush();
    const std::string reported = ::testing::internal::GetCapturedStderr();
    fs::remove(logs);
    fs::rename(dir_ / "away", logs);
    return reported;
  };

  vclock.advance(15min);
  const std::string at_midnight = outage([] {
    for (int i = 0; i < 3; ++i) QLOG(info, "roll", "lost at midnight", kv("i", i));
  });
  EXPECT_EQ(count_lines(at_midnight, "cannot open log file"), 1U) << at_midnight;
  EXPECT_NE(at_midnight.find((logs / "qoz-fsp_2024-01-03.log").string() + ": Not a directory"), std::string::npos)
      << at_midnight;
  QLOG(info, "roll", "back after midnight");

  const std::string at_size_switch = outage([] {
    QLOG(info, "roll", "lost at the size switch", kv("fill", std::string(1000, 'x')));
    QLOG(info, "roll", "lost after it");
  });
  EXPECT_EQ(count_lines(at_size_switch, "cannot open log file"), 1U) << at_size_switch;
  EXPECT_NE(at_size_switch.find("qoz-fsp_2024-01-03.1.log"), std::string::npos) << at_size_switch;
  QLOG(info, "roll", "back after the size switch");
  guard->flush();

  EXPECT_NE(read(logs / "qoz-fsp_2024-01-02.log").find("before midnight"), std::string::npos);
  const std::string day = read(logs / "qoz-fsp_2024-01-03.log");
  EXPECT_NE(day.find("back after midnight"), std::string::npos) << day;
  const std::string next = read(logs / "qoz-fsp_2024-01-03.1.log");
  EXPECT_NE(next.find("back after the size switch"), std::string::npos) << next;
  EXPECT_EQ((day + next).find("lost"), std::string::npos);
}

TEST_F(LogSetupTest, BadOptionsAreRefusedAndChangeNothing) {
  LogCapture capture("info");
  auto bad_filter = init_logging(files_only("info,x=loud", dir_ / "x.log"));
  ASSERT_FALSE(bad_filter.has_value());
  EXPECT_NE(bad_filter.error().find("loud"), std::string::npos);

  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain-file") << "x";
  auto bad_path = init_logging(files_only("info", dir_ / "plain-file" / "sub" / "x.log"));
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_NE(bad_path.error().find("plain-file"), std::string::npos) << bad_path.error();

  LogOptions bad_file_options = files_only("info", dir_ / "y.log");
  bad_file_options.files[0].directives = "nope";
  auto bad_file_filter = init_logging(bad_file_options);
  ASSERT_FALSE(bad_file_filter.has_value());

  QLOG(info, "still", "captured");
  EXPECT_EQ(capture.count("captured"), 1U);
  EXPECT_TRUE(enabled(Level::info, "x"));
}

TEST(LogDirectives, CanBeChangedAtRunTime) {
  LogCapture capture("info");
  ASSERT_TRUE(set_directives("warn,hot=trace").has_value());
  EXPECT_TRUE(enabled(Level::trace, "hot::x"));
  EXPECT_FALSE(enabled(Level::info, "cold"));
  EXPECT_FALSE(set_directives("bogus").has_value());
  EXPECT_TRUE(enabled(Level::trace, "hot::x"));
}

}  // namespace
}  // namespace qoz::base::log
