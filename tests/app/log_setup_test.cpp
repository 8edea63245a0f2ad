#include "app/log_setup.hpp"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qoz::app {
namespace {

platform::win::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LogLevels, ParseAndPrecedence) {
  EXPECT_EQ(parse_log_level("  DeBug\t").value(), "debug");
  // Any Unicode white space around the word, as a configuration file may hold it.
  EXPECT_EQ(parse_log_level("\u3000warn\u00a0").value(), "warn");
  for (std::string_view bad : {"", "  ", "verbose", "warning"}) {
    ASSERT_FALSE(parse_log_level(bad)) << bad;
    EXPECT_EQ(parse_log_level(bad).error().text, "日志级别必须为 trace/debug/info/warn/error/off");
  }
  auto env = env_of({{"QOZ_FUSE_LOG_LEVEL", "error"}, {"NC_LOG_LEVEL", ""}});
  EXPECT_EQ(resolve_log_level(std::string("warn"), "QOZ_FUSE_LOG_LEVEL", env).value(), "warn");
  EXPECT_EQ(resolve_log_level(std::nullopt, "QOZ_FUSE_LOG_LEVEL", env).value(), "error");
  EXPECT_FALSE(resolve_log_level(std::nullopt, "NC_LOG_LEVEL", env));  // set but empty
  EXPECT_EQ(resolve_log_level(std::nullopt, "NC_AUDIT_LEVEL", env).value(), "info");
  // A value that is not UTF-8 counts as unset, even one that is no level at all.
  auto bytes = env_of({{"NC_LOG_LEVEL", "debug\xff"}, {"QOZ_FUSE_LOG_LEVEL", "\xc3("}});
  EXPECT_EQ(resolve_log_level(std::nullopt, "NC_LOG_LEVEL", bytes).value(), "info");
  EXPECT_EQ(resolve_log_level(std::nullopt, "QOZ_FUSE_LOG_LEVEL", bytes).value(), "info");
}

TEST(LogLevels, OneFilePerTargetAtItsLevel) {
  fs::FuseConfig config;
  config.log_dir = "/var/log/x";
  config.audit_log_level = "debug";
  config.log_max_file_number = 7;
  auto plan = log_plan(config, false, env_of({{"QOZ_FUSE_LOG_LEVEL", "warn"}}));
  ASSERT_TRUE(plan);
  std::vector<std::pair<std::string, std::string>> targets;
  for (const auto& t : plan->targets) targets.emplace_back(t.target, t.level);
  EXPECT_EQ(targets, (std::vector<std::pair<std::string, std::string>>{
                         {"common", "info"}, {"audit", "debug"}, {"qoz_fuse_lite", "warn"}, {"qoz_fsp", "warn"}}));
  EXPECT_EQ(plan->max_file_size, 30ULL << 20);
  EXPECT_EQ(plan->max_file_number, 7u);
  EXPECT_TRUE(plan->rotate_daily);
  EXPECT_FALSE(plan->console_directives);
  config.nc_log_level = "chatty";
  EXPECT_FALSE(log_plan(config, false, env_of({})));
}

// The console: log_level wins over the facility's filter variable, which wins over info; the
// core's level variable does not apply; NO_COLOR set non-empty turns the colours off.
TEST(LogLevels, ConsoleFilterAndColour) {
  fs::FuseConfig config;
  struct Case {
    std::optional<std::string> log_level;
    std::map<std::string, std::string> env;
    std::string console;
    bool colour;
  } cases[] = {
      {std::nullopt, {}, "info", true},
      {" Warn ", {{"QOZ_LOG", "debug"}}, "warn", true},
      {std::nullopt, {{"QOZ_LOG", "info,qoz_fsp=trace"}, {"QOZ_FUSE_LOG_LEVEL", "error"}}, "info,qoz_fsp=trace", true},
      {std::nullopt, {{"QOZ_LOG", "qoz_fsp=loud"}, {"NO_COLOR", ""}}, "info", true},
      {std::nullopt, {{"QOZ_LOG", "qoz_fsp\xff=debug"}}, "info", true},  // not UTF-8: unset
      {std::nullopt, {{"NO_COLOR", "1"}}, "info", false},
  };
  for (const Case& c : cases) {
    config.log_level = c.log_level;
    auto plan = log_plan(config, true, env_of(c.env));
    ASSERT_TRUE(plan) << c.console;
    EXPECT_EQ(plan->console_directives, c.console);
    EXPECT_EQ(plan->console_colour, c.colour) << c.console;
  }
}

}  // namespace
}  // namespace qoz::app
