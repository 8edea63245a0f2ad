#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace qoz::app {
namespace {

std::variant<Cli, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/qoz-fsp");
  return parse_cli(args);
}

TEST(Cli, MountFormFillsEveryField) {
  auto result = parse({"/qoz/mybucket:/dir/sub", "z:", "-c", "/etc/x.toml", "-o", "ak=1,sk=2", "-f"});
  ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
  const auto& cli = std::get<Cli>(result);
  EXPECT_FALSE(cli.unmount);
  EXPECT_EQ(cli.mount.source, (fs::MountSource{"mybucket", "dir/sub"}));
  EXPECT_EQ(cli.mount.mountpoint, "Z:");
  EXPECT_EQ(cli.mount.config, std::filesystem::path("/etc/x.toml"));
  EXPECT_EQ(cli.mount.options, "ak=1,sk=2");
  EXPECT_TRUE(cli.mount.foreground);
  EXPECT_FALSE(cli.mount.background_worker);
}

// "mount" is no subcommand: as the first word it is a bare bucket name.
TEST(Cli, TheWordMountIsABucketName) {
  auto result = parse({"mount", "Z:"});
  ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
  const auto& cli = std::get<Cli>(result);
  EXPECT_EQ(cli.mount.source, (fs::MountSource{"mount", std::nullopt}));
  EXPECT_EQ(cli.mount.mountpoint, "Z:");
}

TEST(Cli, UnmountForm) {
  auto result = parse({"unmount", "--mount", "q:"});
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  ASSERT_TRUE(std::get<Cli>(result).unmount);
  EXPECT_EQ(std::get<Cli>(result).unmount->mount, "Q:");
  EXPECT_EQ(std::get<Cli>(result).unmount->timeout_seconds, 120u);
  result = parse({"unmount", "--mount", "Q:", "--timeout-seconds", "7"});
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  EXPECT_EQ(std::get<Cli>(result).unmount->timeout_seconds, 7u);
}

TEST(Cli, RefusalsExitWithCodeTwoAndTheProgramsMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the report on stderr
  };
  const Case cases[] = {
      // A value the program refuses: the argument, the value and the program's message.
      {{"qoz://b", "Z:"}, "参数 <SOURCE> 的值 'qoz://b' 无效：挂载源格式为 /qoz/<bucket>[:/prefix]，不支持 qoz:// URI"},
      {{"/qoz/", "Z:"}, "参数 <SOURCE> 的值 '/qoz/' 无效：挂载源缺少桶名"},
      {{"/qoz/b", "Z:\\"}, "参数 <MOUNTPOINT> 的值 'Z:\\' 无效：挂载点必须是盘符，例如 Z:"},
      {{"/qoz/b", "Z"}, "参数 <MOUNTPOINT> 的值 'Z' 无效：挂载点必须是盘符，例如 Z:"},
      {{"/qoz/b", "1:"}, "挂载点必须是盘符，例如 Z:"},
      {{"unmount", "--mount", "z:\\"}, "参数 --mount <MOUNT> 的值 'z:\\' 无效：挂载点必须是盘符，例如 Z:"},
      {{"/qoz/b"}, "MOUNTPOINT"},
      {{"/qoz/b", "Z:", "-f", "--background-worker"}, "background-worker"},
      {{"unmount", "--mount", "Z:", "--timeout-seconds", "0"}, "参数 --timeout-seconds <TIMEOUT_SECONDS> 的值 '0' 无效"},
      {{"unmount", "--mount", "Z:", "--timeout-seconds", "-3"}, "timeout-seconds"},
      {{"unmount", "Z:"}, ""},
      {{"unmount"}, "--mount"},
      // Once a mount-form argument is given "unmount" is an ordinary value.
      {{"-f", "unmount", "--mount", "Z:"}, ""},
      // Every value but the configuration file's path must be UTF-8.
      {{"/qoz/b\xff", "Z:"}, "UTF-8"},
      {{"/qoz/b", "Z:", "-o", "ak=\xff"}, "UTF-8"},
      {{"/qoz/b", "Z:", "--options=ak=\xfe"}, "UTF-8"},
      {{"unmount", "--mount", "Z:", "--timeout-seconds", "1\xff"}, "UTF-8"},
      {{"help", "mount"}, "mount"},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result)) << testing::PrintToString(c.args);
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.code, 2) << testing::PrintToString(c.args);
    EXPECT_NE(exit.err.find(c.message), std::string::npos)
        << testing::PrintToString(c.args) << ": " << exit.err;
  }
}

TEST(Cli, HelpGoesToStdoutWithCodeZeroAndHidesTheWorkerFlag) {
  for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"help"}}) {
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.code, 0);
    EXPECT_NE(exit.out.find("前台运行"), std::string::npos) << exit.out;
    EXPECT_NE(exit.out.find("qoz-fsp"), std::string::npos);
    EXPECT_EQ(exit.out.find("background-worker"), std::string::npos) << exit.out;
  }
  for (auto args : {std::vector<std::string>{"unmount", "--help"}, std::vector<std::string>{"help", "unmount"}}) {
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(result));
    EXPECT_EQ(std::get<CliExit>(result).code, 0);
    EXPECT_NE(std::get<CliExit>(result).out.find("TIMEOUT_SECONDS"), std::string::npos);
  }
}

// The configuration file's path is the one value taken as the system gives it, UTF-8 or not.
TEST(Cli, TheConfigPathNeedNotBeUtf8) {
  for (auto args : {std::vector<std::string>{"/qoz/b", "Z:", "-c", "/etc/\xff.toml"},
                    std::vector<std::string>{"/qoz/b", "Z:", "--config=/etc/\xff.toml"}}) {
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
    EXPECT_EQ(std::get<Cli>(result).mount.config, std::filesystem::path("/etc/\xff.toml"));
  }
}

}  // namespace
}  // namespace qoz::app
