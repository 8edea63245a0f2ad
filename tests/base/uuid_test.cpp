#include "base/uuid.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qoz::base {
namespace {

TEST(Uuid, V4Shape) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000U);
}

TEST(Uuid, V7ShapeTimestampAndOrder) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(uuid_v7());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (const auto& id : ids) ASSERT_TRUE(std::regex_match(id, shape)) << id;
  // Identifiers made one after another sort in creation order, even within one millisecond.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  const std::string first_ms = ids.front().substr(0, 8) + ids.front().substr(9, 4);
  const auto millis = static_cast<std::int64_t>(std::stoull(first_ms, nullptr, 16));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after + 1);
}

TEST(Uuid, V7UniqueAcrossThreads) {
  std::vector<std::vector<std::string>> per_thread(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : per_thread) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 2000; ++i) out.push_back(uuid_v7());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : per_thread) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 8000U);
}

}  // namespace
}  // namespace qoz::base
