#include "app/log_setup.hpp"

#include <map>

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
  for (std::string_view bad : {"", "  ", "verbose", "warning"}) {
    ASSERT_FALSE(parse_log_level(bad)) << bad;
    EXPECT_EQ(parse_log_level(bad).error().text, "日志级别必须为 trace/debug/info/warn/error/off");
  }
  auto env = env_of({{"QOZ_FUSE_LOG_LEVEL", "error"}, {"NC_LOG_LEVEL", ""}});
  EXPECT_EQ(resolve_log_level(std::string("warn"), "QOZ_FUSE_LOG_LEVEL", env).value(), "warn");
  EXPECT_EQ(resolve_log_level(std::nullopt, "QOZ_FUSE_LOG_LEVEL", env).value(), "error");
  EXPECT_FALSE(resolve_log_level(std::nullopt, "NC_LOG_LEVEL", env));  // set but empty
  EXPECT_EQ(resolve_log_level(std::nullopt, "NC_AUDIT_LEVEL", env).value(), "info");
}

TEST(LogLevels, OneFilePerTargetAtItsLevel) {
  fs::FuseConfig config;
  config.log_dir = "/var/log/x";
  config.audit_log_level = "debug";
  auto options = log_options(config, false, env_of({{"QOZ_FUSE_LOG_LEVEL", "warn"}}));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->directives, "off,common=info,audit=debug,qoz_fuse_lite=warn,qoz_fsp=warn");
  ASSERT_EQ(options->files.size(), 4u);
  EXPECT_EQ(options->files[1].path, std::filesystem::path("/var/log/x/audit.log"));
  EXPECT_EQ(options->files[1].directives, "off,audit=debug");
  EXPECT_EQ(options->files[0].max_bytes, 30ULL << 20);
  EXPECT_FALSE(options->to_stderr);
  config.nc_log_level = "chatty";
  EXPECT_FALSE(log_options(config, false, env_of({})));
}

}  // namespace
}  // namespace qoz::app
