#include "platform/win/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using qoz::platform::win::local_app_data_dir;
using qoz::platform::win::system_temp_dir;

qoz::platform::win::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(LocalAppData, FallsBackInItsOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
      {{{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", "/x"}}, ""},  // set but empty stays relative
      {{{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state"},
      {{{"HOME", ""}}, system_temp_dir()},
      {{}, system_temp_dir()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_app_data_dir(env_of(c.vars)), c.expected) << c.expected;
  }
}

}  // namespace
