#include "sdk/qoz/reader/file_body_reader.hpp"
#include "sdk/qoz/reader/outputs.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/task.hpp"

namespace qoz::sdk {
namespace {

class FileBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qoz-file-body-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& data) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Reads the whole body; between the first and the second chunk runs `between`.
  std::expected<std::string, std::string> drain(RequestBody& body, std::function<void()> between = {}) {
    auto result = base::block_on(runtime_.executor(), [&]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      std::string out;
      bool first = true;
      for (;;) {
        auto chunk = co_await body.source->next();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return out;
        out.append((*chunk)->as_string_view());
        if (first && between) between();
        first = false;
      }
    }());
    return std::move(*result);
  }

  base::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 1, .name = "file-body"}};
  std::filesystem::path dir_;
};

TEST_F(FileBodyTest, OffsetsAndOpenErrors) {
  const std::string data(200'000, 'x');
  const auto path = write("f", data);
  auto whole = open_file_body(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->length, 200'000);
  EXPECT_EQ(whole->kind, RequestBody::Kind::file);
  EXPECT_EQ(drain(*whole)->size(), 200'000U);

  auto tail = open_file_body_at(path, 199'990);
  EXPECT_EQ(drain(*tail)->size(), 10U);
  auto capped = open_file_body_at(path, 10, 5);
  EXPECT_EQ(capped->length, 5);
  EXPECT_EQ(drain(*capped)->size(), 5U);
  EXPECT_EQ(open_file_body_at(path, 200'000)->length, 0);

  EXPECT_EQ(open_file_body_at(path, -1).error().message(), "invalid offset for file stream");
  EXPECT_EQ(open_file_body_at(path, 200'001).error().message(), "offset exceeds file size");
  auto missing = open_file_body((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open file error");
  ASSERT_TRUE(missing.error().source());
  EXPECT_EQ(missing.error().source()->kind, QozErrorCause::Kind::io);
}

TEST_F(FileBodyTest, ShrinkFailsAndGrowthIsCut) {
  const std::string data(3 * kFileBodyChunk, 'a');
  const auto path = write("shrink", data);
  auto body = open_file_body(path);
  auto shrunk = drain(*body, [&] { std::filesystem::resize_file(path, kFileBodyChunk + 100); });
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error(),
            fmt::format("premature end, expected {}, actual {}", 3 * kFileBodyChunk, kFileBodyChunk + 100));

  const auto grow_path = write("grow", data);
  auto grow = open_file_body(grow_path);
  auto grown = drain(*grow, [&] { std::ofstream(grow_path, std::ios::app) << "more bytes"; });
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->size(), data.size());
}

TEST_F(FileBodyTest, ReadBodyLimited) {
  struct Case {
    std::size_t limit;
    std::string expected;
  };
  for (const Case& c : {Case{0, ""}, Case{4, "abcd"}, Case{5, "abcde"}, Case{100, "abcdefgh"}}) {
    auto source = http::make_chunks_source({http::Chunk::from_string("abcd"), http::Chunk::from_string("efgh")});
    std::string sink;
    auto n = base::block_on(runtime_.executor(), read_body_limited(*source, sink, c.limit));
    ASSERT_TRUE(n && *n) << c.limit;
    EXPECT_EQ(**n, c.expected.size());
    EXPECT_EQ(sink, c.expected);
  }
  // A body failing midway keeps what was appended.
  const auto path = write("short", std::string(2 * kFileBodyChunk, 's'));
  auto body = open_file_body(path);
  std::filesystem::resize_file(path, 10);
  std::string sink;
  auto n = base::block_on(runtime_.executor(), read_body_limited(*body->source, sink, 1 << 20));
  ASSERT_TRUE(n);
  ASSERT_FALSE(*n);
  EXPECT_EQ(sink.size(), 10U);
}

}  // namespace
}  // namespace qoz::sdk
