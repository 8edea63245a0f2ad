#include "sdk/qoz/logging.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "base/virtual_clock.hpp"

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

  std::string today() const {
    return fmt::format("{:%Y-%m-%d}", floor<seconds>(vclock.system_now()));
  }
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

TEST_F(SdkLogFiles, RotatesBySizeAndDateWithoutSplittingLines) {
  auto config = sdk_log_file_config_for(dir, "audit");
  config.max_file_size = 10;
  auto w = SdkLogFileWriter::open(config);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_line("12345"));
  ASSERT_TRUE(w->write_line("67890"));  // exactly full: same file
  EXPECT_EQ(w->index(), 0U);
  ASSERT_TRUE(w->write_line("x"));  // one byte more: next index
  EXPECT_EQ(w->index(), 1U);
  ASSERT_TRUE(w->write_line(std::string(25, 'L')));  // longer than a file: whole, in a fresh one
  EXPECT_EQ(w->index(), 2U);
  EXPECT_EQ(read(w->current_path()).size(), 25U);
  vclock.advance(2h);  // past midnight UTC
  ASSERT_TRUE(w->write_line("day2"));
  EXPECT_EQ(w->index(), 0U);
  EXPECT_EQ(w->current_path().filename().string(), "audit.2024-01-10.0.log");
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
  }
  EXPECT_NE(read(dir / fmt::format("common.{}.0.log", today())).find("to the common file"), std::string::npos);
  EXPECT_EQ(read(dir / fmt::format("common.{}.0.log", today())).find("below the primary level"), std::string::npos);
  EXPECT_NE(read(dir / fmt::format("audit.{}.0.log", today())).find("to the audit file"), std::string::npos);
  auto again = init_sdk_logging({"other", "info"}, {}, dir, 1 << 20, true, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(sdk_log_target(), "common");  // set once per process
  base::log::replace_sinks({});
}

// Lines reach the file while the writer lives: the first after a quiet spell at once, a burst
// in rounds, each in the order it was logged.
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

}  // namespace
}  // namespace qoz::sdk
