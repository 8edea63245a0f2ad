#include "core/scheduler/memory_budget.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log_capture.hpp"

namespace qoz::fs {
namespace {

struct Files {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("qoz-mem-" + std::to_string(::getpid()));
  Files() { std::filesystem::create_directories(dir); }
  ~Files() { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = (dir / name).string();
    std::ofstream(p) << text;
    return p;
  }
  std::string missing(const std::string& name) { return (dir / name).string(); }
};

TEST(MemoryBudget, CgroupLimitWinsOverMeminfo) {
  Files f;
  const auto meminfo = f.write("meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\n");
  struct Case {
    std::optional<std::string> v2, v1;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, std::nullopt, 17179869184ULL},        // 16 GiB
      {"max\n", std::nullopt, 17179869184ULL},             // no limit set
      {"2147483648\n", std::nullopt, 2147483648ULL},       // 2 GiB limit
      {std::nullopt, "9223372036854771712\n", 17179869184ULL},  // v1 without a limit
      {std::nullopt, "1073741824\n", 1073741824ULL},
  };
  for (const auto& c : cases) {
    MemorySources s{c.v2 ? f.write("v2", *c.v2) : f.missing("nov2"),
                    c.v1 ? f.write("v1", *c.v1) : f.missing("nov1"), meminfo};
    EXPECT_EQ(total_physical_memory(s), c.want);
    std::filesystem::remove(f.dir / "v2");
    std::filesystem::remove(f.dir / "v1");
  }
}

TEST(MemoryBudget, UnreadableGivesNothingWithOneWarning) {
  Files f;
  base::log::LogCapture capture("warn");
  for (const auto& meminfo : {f.missing("none"), f.write("zero", "MemTotal: 0 kB\n")}) {
    MemorySources s{f.missing("a"), f.missing("b"), meminfo};
    EXPECT_FALSE(total_physical_memory(s));
  }
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].field("fallback_bytes"), "1073741824");
}

}  // namespace
}  // namespace qoz::fs
