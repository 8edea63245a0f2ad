#include "sdk/qoz/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "base/log_filter.hpp"
#include "base/time.hpp"
#include "base/virtual_clock.hpp"
#include "tests/support/scoped_time_zone.hpp"

namespace qoz::sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class SdkLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qoz-sdk-log-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string today() const { return base::format_utc_date(vclock.system_now()); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  base::VirtualClock vclock{base::SteadyTime{}, sys_days{2024y / 1 / 9} + 23h};
  base::ScopedClock use{vclock};
  fs::path dir;
};

TEST_F(SdkLogFiles, ContinuesTheHighestIndexOfTheDay) {
  fs::create_directories(dir);
  for (auto name : {"0", "3", "", "-1", "x", "+2"}) {
    std::ofstream(dir / fmt::format("common.{}.{}.log", today(), name)) << "old";
  }
  auto w = SdkLogFileWriter::open(sdk_log_file_config_for(dir, "common"));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->index(), 3U);
  EXPECT_EQ(w->written(), 3U);
  ASSERT_TRUE(w->write_line("new\n"));
  EXPECT_EQ(read(dir / fmt::format("common.{}.3.log", today())), "oldnew\n");
}

TEST_F(SdkLogFiles, RotatesBySizeAndDateWithoutSplittingLinesAndPrunesAtEachSwitch) {
  // 23:00 UTC is already the next morning here: names and the roll follow the UTC date.
  test_support::ScopedTimeZone zone("Asia/Shanghai");
  auto config = sdk_log_file_config_for(dir, "audit");
  config.max_file_size = 10;
  config.max_file_number = 3;
  auto w = SdkLogFileWriter::open(config);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->current_path().filename().string(), "audit.2024-01-09.0.log");
  ASSERT_TRUE(w->write_line("12345"));
  ASSERT_TRUE(w->write_line("67890"));  // exactly full: same file
  EXPECT_EQ(w->index(), 0U);
  ASSERT_TRUE(w->write_line("x"));  // one byte more: next index
  EXPECT_EQ(w->index(), 1U);
  ASSERT_TRUE(w->write_line(std::string(25, 'L')));  // longer than a file: whole, in a fresh one
  EXPECT_EQ(w->index(), 2U);
  EXPECT_EQ(read(w->current_path()).size(), 25U);
  // Three files so far; the switch to a fourth removes the one written longest ago.
  for (unsigned i = 0; i < 3; ++i) {
    const fs::path file = dir / fmt::format("audit.2024-01-09.{}.log", i);
    fs::last_write_time(file, fs::file_time_type::clock::now() - hours(10 - i));
  }
  vclock.advance(2h);  // past midnight UTC
  ASSERT_TRUE(w->write_line("day2"));
  EXPECT_EQ(w->index(), 0U);
  EXPECT_EQ(w->current_path().filename().string(), "audit.2024-01-10.0.log");
  std::set<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir)) kept.insert(entry.path().filename().string());
  EXPECT_EQ(kept, (std::set<std::string>{"audit.2024-01-09.1.log", "audit.2024-01-09.2.log", "audit.2024-01-10.0.log"}));
}

// A switch whose new file cannot be opened (here the folder is away for a moment; chmod does not
// stop root) loses only the lines of that moment: a later line opens the file the switch chose,
// and a size switch does not skip numbers while it waits.
TEST_F(SdkLogFiles, ASwitchThatCannotOpenItsFileIsTriedAgainByLaterLines) {
  for (const bool by_date : {true, false}) {
    SCOPED_TRACE(by_date ? "day switch" : "size switch");
    fs::remove_all(dir);
    auto config = sdk_log_file_config_for(dir, "common");
    config.max_file_size = 16;
    config.max_file_number = 5;
    auto w = SdkLogFileWriter::open(config);
    ASSERT_TRUE(w) << w.error();
    const fs::path first = w->current_path();
    ASSERT_TRUE(w->write_line("before\n"));

    const fs::path away = dir.string() + ".away";
    fs::rename(dir, away);
    if (by_date) vclock.advance(24h);  // the first line after midnight (UTC)
    const std::string lost = by_date ? "lost\n" : "lost-line\n";  // the latter passes the size
    EXPECT_FALSE(w->write_line(lost));
    EXPECT_FALSE(w->write_line(lost));
    EXPECT_EQ(w->index(), by_date ? 0U : 1U);
    fs::rename(away, dir);

    ASSERT_TRUE(w->write_line("after\n"));
    const std::string expected_name =
        fmt::format("common.{}.{}.log", today(), by_date ? 0 : 1);
    EXPECT_EQ(w->current_path().filename().string(), expected_name);
    EXPECT_EQ(read(dir / expected_name), "after\n");
    EXPECT_EQ(read(first), "before\n");
    ASSERT_TRUE(w->write_line("more\n"));  // the reopened file is the current one
    EXPECT_EQ(read(dir / expected_name), "after\nmore\n");
  }
}

TEST_F(SdkLogFiles, PrunesTheOldestBeyondTheCount) {
  fs::create_directories(dir);
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / fmt::format("common.2020-01-0{}.0.log", i + 1);
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - hours(100 - i));
  }
  std::ofstream(dir / "other.2020-01-01.0.log") << "x";
  auto config = sdk_log_file_config_for(dir, "common");
  config.max_file_number = 3;
  auto w = SdkLogFileWriter::open(config);
  ASSERT_TRUE(w);
  EXPECT_FALSE(fs::exists(dir / "common.2020-01-01.0.log"));
  EXPECT_FALSE(fs::exists(dir / "common.2020-01-02.0.log"));
  EXPECT_TRUE(fs::exists(dir / "common.2020-01-04.0.log"));
  EXPECT_TRUE(fs::exists(dir / "other.2020-01-01.0.log"));
}

TEST(SdkLogFilter, PrefixAndLevel) {
  auto f = build_target_filter("audit", "info");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->allows(base::log::Level::warn, "audit"));
  EXPECT_TRUE(f->allows(base::log::Level::info, "audit::x"));
  EXPECT_FALSE(f->allows(base::log::Level::debug, "audit"));
  EXPECT_FALSE(f->allows(base::log::Level::error, "common"));
  EXPECT_FALSE(build_target_filter("audit", "off")->allows(base::log::Level::error, "audit"));
  EXPECT_EQ(build_target_filter("audit", "loud").error(), "invalid log directive: audit=loud");
}

TEST_F(SdkLogFiles, InitWritesEachTargetToItsFiles) {
  EXPECT_EQ(sdk_log_target(), "common");
  {
    auto guards = init_sdk_logging({"", ""}, {{"audit", "info"}, {"qoz_fsp", ""}}, dir, 1 << 20,
                                   true, 0);
    ASSERT_TRUE(guards) << guards.error();
    EXPECT_EQ(guards->size(), 2U);
    EXPECT_EQ(sdk_log_target(), "common");
    QLOG(warn, sdk_log_target(), "to the common file", base::log::kv("n", 1));
    QLOG(info, "common", "below the primary level");
    QLOG(info, "audit", "to the audit file");
    QLOG(error, "common", "卸载完成");
  }
  EXPECT_NE(read(dir / fmt::format("common.{}.0.log", today())).find("to the common file"), std::string::npos);
  EXPECT_EQ(read(dir / fmt::format("common.{}.0.log", today())).find("below the primary level"), std::string::npos);
  EXPECT_NE(read(dir / fmt::format("audit.{}.0.log", today())).find("to the audit file"), std::string::npos);
  // File lines name where the event was logged, after the target.
  const std::string common = read(dir / fmt::format("common.{}.0.log", today()));
  EXPECT_NE(common.find("common: tests/sdk/qoz/logging_test.cpp:"), std::string::npos) << common;
  // Each event once, as one line; UTF-8 text whole.
  EXPECT_EQ(std::count(common.begin(), common.end(), '\n'), 2) << common;
  EXPECT_TRUE(common.ends_with(": 卸载完成\n")) << common;
  auto again = init_sdk_logging({"other", "info"}, {}, dir, 1 << 20, true, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(sdk_log_target(), "common");  // set once per process
  base::log::replace_sinks({});
}

// Lines reach the file while the writer lives, a lone line and a burst alike, each in the order
// it was logged.
TEST_F(SdkLogFiles, QueuedLinesReachTheFileInOrderWhileTheWriterLives) {
  auto guards = init_sdk_logging({"common", "info"}, {}, dir, 1 << 30, false, 0);
  ASSERT_TRUE(guards) << guards.error();
  const auto file = dir / fmt::format("common.{}.0.log", today());
  auto wait_for_text = [&](const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (read(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  QLOG(info, "common", "alone", base::log::kv("n", -1));
  EXPECT_TRUE(wait_for_text("n=-1"));
  for (int n = 0; n < 3000; ++n) QLOG(info, "common", "burst", base::log::kv("n", n));
  EXPECT_TRUE(wait_for_text("n=2999"));
  QLOG(warn, "common", "after the burst");
  EXPECT_TRUE(wait_for_text("after the burst"));
  const std::string text = read(file);
  std::size_t at = text.find("n=-1");
  for (int n = 0; n < 3000 && at != std::string::npos; ++n) {
    at = text.find(fmt::format("n={}\n", n), at);
    ASSERT_NE(at, std::string::npos) << "line " << n << " missing or out of order";
  }
  guards->clear();
  base::log::replace_sinks({});
}

// Dropping the guard writes out every line still queued, in order, before its thread ends: here
// the lines of a burst that ends right before the drop.
TEST_F(SdkLogFiles, DroppingTheGuardWritesOutEveryQueuedLine) {
  constexpr int kLines = 5000;
  {
    auto guards = init_sdk_logging({"common", "info"}, {}, dir, 1 << 30, false, 0);
    ASSERT_TRUE(guards) << guards.error();
    for (int n = 0; n < kLines; ++n) QLOG(info, "common", "queued", base::log::kv("n", n));
  }
  base::log::replace_sinks({});
  const std::string text = read(dir / fmt::format("common.{}.0.log", today()));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines);
  std::size_t at = 0;
  for (int n = 0; n < kLines; ++n) {
    at = text.find(fmt::format("queued n={}\n", n), at);
    ASSERT_NE(at, std::string::npos) << "line " << n << " missing or out of order";
  }
}

// A set-up that cannot finish (a refused level word, a folder that cannot be made) says why and
// leaves the sinks and the filter as they were.
TEST_F(SdkLogFiles, RefusedSetUpChangesNothing) {
  fs::create_directories(dir);
  std::ofstream(dir / "plain-file") << "x";
  struct Case {
    const char* name;
    std::vector<SdkLogTargetLevel> others;
    fs::path directory;
    std::string error;
  };
  const Case cases[] = {
      {"level word", {{"audit", "loud"}}, dir / "logs", "invalid log directive: audit=loud"},
      {"folder", {}, dir / "plain-file" / "logs", (dir / "plain-file").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::LogCapture capture("info");
    auto guards = init_sdk_logging({"common", "info"}, c.others, c.directory, 1 << 20, true, 0);
    ASSERT_FALSE(guards);
    EXPECT_NE(guards.error().find(c.error), std::string::npos) << guards.error();
    QLOG(info, "other", "still captured");
    EXPECT_EQ(capture.count("still captured"), 1U);
  }
}

// A file that cannot be written (its folder went away at the switch to the next day's file) loses
// the lines of the outage without notice: nothing on stderr, nothing to the code that logged, and
// the writer still ends as usual. (That later lines reach the file again once it can be opened is
// the writer's own test above.)
TEST_F(SdkLogFiles, AnOutageOfTheFileLosesItsLinesWithoutNotice) {
  const fs::path away = dir.string() + ".away";
  const std::string first_day = today();
  ::testing::internal::CaptureStderr();
  {
    auto guards = init_sdk_logging({"common", "info"}, {}, dir, 1 << 20, true, 0);
    ASSERT_TRUE(guards) << guards.error();
    fs::rename(dir, away);
    vclock.advance(2h);  // past midnight UTC: the next line opens a new file
    for (int n = 0; n < 3; ++n) QLOG(info, "common", "lost", base::log::kv("n", n));
  }  // the guard's end writes out what was queued
  base::log::replace_sinks({});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir));
  // The lines went nowhere: not into the file of the day before either.
  EXPECT_EQ(read(away / fmt::format("common.{}.0.log", first_day)), "");
  EXPECT_TRUE(fs::exists(away / fmt::format("common.{}.0.log", first_day)));
  fs::remove_all(away);
}

// Stands in for the console: keeps the lines its own filter lets through, without file and line.
class RecordingSink final : public base::log::Sink {
 public:
  explicit RecordingSink(base::log::LevelFilter filter) : filter_(std::move(filter)) {}
  void write(const base::log::Record& record) noexcept override {
    if (!filter_.allows(record.level, record.target)) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(record.line(base::log::SpanAdmission(filter_)));
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  base::log::LevelFilter filter_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The files' levels quiet the files only: the console shows what its own level lets through,
// other components' warnings included.
TEST_F(SdkLogFiles, TheConsoleIsNotCappedByTheFilesLevels) {
  const auto console_filter = *base::log::LevelFilter::parse("info");
  auto console = std::make_shared<RecordingSink>(console_filter);
  {
    auto guards = init_sdk_logging({"common", "error"}, {{"qoz_fsp", "error"}}, dir, 1 << 20, true, 0,
                                   console, console_filter);
    ASSERT_TRUE(guards) << guards.error();
    QLOG(info, "qoz_fsp::mount", "mounted for the console");
    QLOG(warn, "jov_sdk::client", "a warning of another component");
    QLOG(debug, "qoz_fsp::mount", "below the console level");
    QLOG(error, "qoz_fsp::mount", "an error for both");
  }
  const std::string shown = console->text();
  EXPECT_NE(shown.find("qoz_fsp::mount: mounted for the console"), std::string::npos) << shown;
  EXPECT_NE(shown.find("jov_sdk::client: a warning of another component"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("below the console level"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("logging_test.cpp"), std::string::npos) << "the console shows no source line";
  const std::string file = read(dir / fmt::format("qoz_fsp.{}.0.log", today()));
  EXPECT_EQ(file.find("mounted for the console"), std::string::npos) << file;
  EXPECT_NE(file.find("an error for both"), std::string::npos) << file;
  base::log::replace_sinks({});
  base::log::set_filter(base::log::LevelFilter(base::log::Level::warn));
}

// A writer that cannot keep up costs the logging thread nothing: past the queue's capacity lines
// are dropped without notice, never waited for (the file is a pipe nobody reads until every line
// is logged, so a caller that waited would never finish). What is kept is whole and in order.
TEST_F(SdkLogFiles, AFullQueueDropsLinesInsteadOfBlocking) {
  fs::create_directories(dir);
  const fs::path pipe = dir / fmt::format("common.{}.0.log", today());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  constexpr int kLogged = 400'000;
  std::string received;
  std::thread drain;
  {
    auto guards = init_sdk_logging({"common", "info"}, {}, dir, std::uint64_t(1) << 40, false, 0);
    ASSERT_TRUE(guards) << guards.error();
    for (int n = 0; n < kLogged; ++n) QLOG(info, "common", "line", base::log::kv("n", n));
    // Only now does anyone read: the guard's end writes out what was kept.
    drain = std::thread([&] {
      ::fcntl(reader, F_SETFL, 0);
      char buf[65536];
      for (;;) {
        const ssize_t got = ::read(reader, buf, sizeof buf);
        if (got <= 0) break;
        received.append(buf, static_cast<std::size_t>(got));
      }
    });
  }
  drain.join();
  ::close(reader);
  base::log::replace_sinks({});
  ASSERT_TRUE(received.ends_with('\n'));
  std::istringstream lines(received);
  int last = -1;  // the number of the previous line kept
  int kept = 0;
  for (std::string line; std::getline(lines, line);) {
    // Each line is one event, whole: "<time>  INFO common: <file>:<line>: line n=<n>".
    constexpr std::string_view kEvent = ": line n=";
    const auto at = line.find(kEvent);
    ASSERT_TRUE(line.find(" INFO common: tests/sdk/qoz/logging_test.cpp:") != std::string::npos && at != std::string::npos)
        << line;
    const std::string number = line.substr(at + kEvent.size());
    ASSERT_TRUE(!number.empty() && std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) << line;
    const int n = std::stoi(number);
    ASSERT_GT(n, last) << "out of order: " << line;
    last = n;
    ++kept;
  }
  EXPECT_GE(kept, 128'000);  // a full queue's worth reached the file
  EXPECT_LT(kept, kLogged);  // the rest was dropped
}

}  // namespace
}  // namespace qoz::sdk
