#include "base/log_setup.hpp"

#include <filesystem>
#include <fstream>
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
